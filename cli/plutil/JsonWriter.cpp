/*
 * Serialises a property-list value to indented JSON text, or explains why it cannot. A single
 * Writer walks the value recursively, appending to one output string while a stack of tokens
 * records the way down to the value being written. The first value without a JSON form stores a
 * reason and every caller returns false at once, leaving the stack as it was. The error is then
 * built from that stack and the stored reason, so a Writer serves one document, and its text
 * counts only if the walk succeeded.
 */
#include "JsonWriter.h"

#include <quorbis/foundation/Utf8.h>

#include <cmath>
#include <string_view>
#include <vector>

#include "common/PlistText.h"

namespace qb::plutil {
namespace {

class Writer {
 public:
  // Appends the value at the current position without leading indentation or a trailing newline.
  // `depth` is the nesting level of the line it starts on, which the containers need to place
  // their closing bracket. After false, `out_` holds a partial document.
  bool write(const plist::Value& value, int depth) {
    switch (value.kind()) {
      case plist::Kind::Null:
        out_ += "null";
        return true;
      case plist::Kind::Boolean:
        out_ += *value.asBoolean() ? "true" : "false";
        return true;
      case plist::Kind::Integer:
        out_ += cli::formatInteger(*value.asInteger());
        return true;
      case plist::Kind::Real:
        // JSON numbers cannot spell NaN or infinity, so both are turned away before any number
        // text is appended.
        if (!std::isfinite(*value.asReal())) {
          return fail(std::isnan(*value.asReal()) ? "NaN has no JSON form"
                                                  : "an infinite real has no JSON form");
        }
        out_ += cli::formatReal(*value.asReal());
        return true;
      case plist::Kind::String:
        return writeString(*value.asString());
      case plist::Kind::Data:
        return fail("data has no JSON form");
      case plist::Kind::Date:
        return fail("a date has no JSON form");
      case plist::Kind::Uid:
        return fail("a UID has no JSON form");
      case plist::Kind::Array:
        return writeArray(*value.asArray(), depth);
      case plist::Kind::Dictionary:
        return writeDictionary(*value.asDictionary(), depth);
    }
    // The switch has no default, so only a kind outside its cases gets here.
    return fail("unknown value");
  }

  std::string& out() { return out_; }
  // Joins the tokens left in `path_`, so it is meaningful only after a failed write. A failure at
  // index 1 of the array under key "a/b" gives "/a~1b/1"; at the root the stack is empty and so is
  // the pointer.
  JsonError error() const {
    std::string pointer;
    for (const std::string& token : path_) {
      pointer += '/';
      // JSON Pointer escapes: "~" as "~0", "/" as "~1".
      for (const char c : token) {
        if (c == '~') {
          pointer += "~0";
        } else if (c == '/') {
          pointer += "~1";
        } else {
          pointer += c;
        }
      }
    }
    return JsonError{pointer, reason_};
  }

 private:
  bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  bool writeString(std::string_view text) {
    if (!plist::unicode::isValidUtf8(text)) {
      return fail("a string that is not valid UTF-8 has no JSON form");
    }
    cli::appendJsonString(out_, text);
    return true;
  }

  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  bool writeArray(const plist::Array& array, int depth) {
    if (array.empty()) {
      out_ += "[]";
      return true;
    }
    out_ += '[';
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (i > 0) {
        out_ += ',';
      }
      newline(depth + 1);
      // The token goes on before the element is written and comes off only on success. The early
      // return keeps it, and that is how error() learns the position.
      path_.push_back(std::to_string(i));
      if (!write(array[i], depth + 1)) {
        return false;
      }
      path_.pop_back();
    }
    newline(depth);
    out_ += ']';
    return true;
  }

  bool writeDictionary(const plist::Dictionary& dict, int depth) {
    if (dict.empty()) {
      out_ += "{}";
      return true;
    }
    out_ += '{';
    bool first = true;
    for (const auto& entry : dict) {
      if (!first) {
        out_ += ',';
      }
      first = false;
      newline(depth + 1);
      path_.push_back(entry.key);
      if (!writeString(entry.key)) {
        // Replaces the reason writeString has just set, so that the message blames the key and not
        // its value.
        reason_ = "a key that is not valid UTF-8 has no JSON form";
        return false;
      }
      out_ += ": ";
      if (!write(entry.value, depth + 1)) {
        return false;
      }
      path_.pop_back();
    }
    newline(depth);
    out_ += '}';
    return true;
  }

  std::string out_;
  std::vector<std::string> path_;
  std::string reason_;
};

}  // namespace

std::string JsonError::description() const {
  return reason + (pointer.empty() ? " at the top level" : " at " + pointer);
}

Expected<std::string, JsonError> writeJson(const plist::Value& value) {
  Writer writer;
  if (!writer.write(value, 0)) {
    return Unexpected(writer.error());
  }
  writer.out() += '\n';
  // out() yields a reference to a member, which a plain return would copy; the move hands over the
  // buffer of the finished text.
  return std::move(writer.out());
}

}  // namespace qb::plutil
