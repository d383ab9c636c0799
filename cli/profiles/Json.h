// A small writer for the one-line JSON objects quorbis-profiles prints. Members come out in the
// order they are added; texts from documents are made valid UTF-8 first.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <optional>
#include <string>
#include <string_view>

namespace qb::profiles {

/// Opens an object on `out` and closes it when it goes out of scope.
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  ~JsonObject() { out_ += '}'; }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  /// Starts the member `name`; the caller appends its value.
  std::string& member(std::string_view name);
  /// A string, or null when absent.
  void string(std::string_view name, const std::optional<std::string>& text);
  void boolean(std::string_view name, bool value);
  void integer(std::string_view name, long long value);
  /// Text that already is a JSON value.
  void raw(std::string_view name, std::string_view text);
  /// An ISO-8601 UTC date, or null.
  void date(std::string_view name, const std::optional<plist::Date>& date);

 private:
  std::string& out_;
  bool first_ = true;
};

/// Opens an array on `out`; `next` before each element, and the array is closed with the scope.
class JsonArray {
 public:
  explicit JsonArray(std::string& out) : out_(out) { out_ += '['; }
  ~JsonArray() { out_ += ']'; }
  JsonArray(const JsonArray&) = delete;
  JsonArray& operator=(const JsonArray&) = delete;

  std::string& next();

 private:
  std::string& out_;
  bool first_ = true;
};

/// A number as JSON text, or "null" for anything JSON cannot carry.
std::string jsonNumber(const std::optional<plist::Value>& value);

}  // namespace qb::profiles
