// Readable output in aligned "Label:  value" lines.
#pragma once

#include <string>
#include <string_view>

namespace qb::profiles {

// Collects output lines in one string, which take() moves out once the last line has been added.
class TextFields {
 public:
  void field(std::string_view indent, std::string_view label, std::string_view value) {
    std::string text(indent);
    text += label;
    text += ':';
    // The indent is not counted. "Root" gets 19 spaces (24 - 4 - 1); the 23 characters of
    // "Unfinished installation" leave no room and get one. Comparing first keeps the unsigned
    // subtraction from wrapping.
    text.append(label.size() + 1 < kColumn ? kColumn - label.size() - 1 : 1, ' ');
    text += value;
    line(text);
  }
  void line(std::string_view text) {
    text_ += text;
    text_ += '\n';
  }
  std::string take() { return std::move(text_); }

 private:
  static constexpr std::size_t kColumn = 24;
  std::string text_;
};

}  // namespace qb::profiles
