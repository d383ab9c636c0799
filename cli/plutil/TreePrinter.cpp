/*
 * Renders a property-list value as an indented tree for people to read. A recursive function
 * appends to one shared string, with helpers for quoted text, byte previews and indentation.
 * Unlike a converter it has no failure path: null, data, dates and UIDs have a notation here too,
 * and long data is shortened. Containers place the indentation and line breaks around their
 * children, so a leaf appends only its own text.
 */
#include "TreePrinter.h"

#include <cstdio>

#include "common/PlistText.h"

namespace qb::plutil {
namespace {

constexpr std::size_t kDataPreviewBytes = 16;

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `c < 0x20` test
    // below. As unsigned values they are copied unchanged, which keeps multi-byte UTF-8 text
    // readable.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // The longest result is four characters and the terminator, for example "\x1b" for an
          // escape byte.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void appendData(std::string& out, const plist::Data& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '<';
  out += std::to_string(data.size());
  out += data.size() == 1 ? " byte" : " bytes";
  if (!data.empty()) {
    out += ": ";
    // Twenty bytes print as "<20 bytes: ", 32 hex digits and "...>". The count is always the full
    // size, so the dots only say that the preview stops early.
    const std::size_t shown = std::min(data.size(), kDataPreviewBytes);
    for (std::size_t i = 0; i < shown; ++i) {
      // High half first, so 0x0a becomes "0a" and every byte takes two digits.
      out += kHex[data.data()[i] >> 4];
      out += kHex[data.data()[i] & 0xf];
    }
    if (shown < data.size()) {
      out += "...";
    }
  }
  out += '>';
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Expects the cursor to be where the value begins and leaves it right after the value. `depth` is
// the level of the line holding the opening bracket: children are indented one level more, and the
// closing bracket returns to it.
void print(std::string& out, const plist::Value& value, int depth) {
  switch (value.kind()) {
    case plist::Kind::Null:
      out += "null";
      return;
    case plist::Kind::Dictionary: {
      const plist::Dictionary& dict = *value.asDictionary();
      if (dict.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (const auto& entry : dict) {
        indent(out, depth + 1);
        appendQuoted(out, entry.key);
        out += " = ";
        print(out, entry.value, depth + 1);
        out += '\n';
      }
      indent(out, depth);
      out += '}';
      return;
    }
    case plist::Kind::Array: {
      const plist::Array& array = *value.asArray();
      if (array.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < array.size(); ++i) {
        indent(out, depth + 1);
        out += '[';
        out += std::to_string(i);
        out += "] = ";
        print(out, array[i], depth + 1);
        out += '\n';
      }
      indent(out, depth);
      out += ']';
      return;
    }
    case plist::Kind::String:
      appendQuoted(out, *value.asString());
      return;
    case plist::Kind::Data:
      appendData(out, *value.asData());
      return;
    case plist::Kind::Integer:
      out += cli::formatInteger(*value.asInteger());
      return;
    case plist::Kind::Real:
      out += cli::formatReal(*value.asReal());
      return;
    case plist::Kind::Boolean:
      out += *value.asBoolean() ? "true" : "false";
      return;
    case plist::Kind::Date:
      // formatDate() can come back empty, so the result is tested before use; the branch below
      // then prints the raw seconds.
      if (auto text = cli::formatDate(*value.asDate(), cli::DateFraction::Trimmed)) {
        out += *text;
      } else {
        // No calendar form: show what is stored.
        out += "<date ";
        out += cli::formatReal(value.asDate()->secondsSinceReference);
        out += " s from 2001-01-01T00:00:00Z>";
      }
      return;
    case plist::Kind::Uid:
      out += "<uid ";
      out += std::to_string(value.asUid()->value);
      out += '>';
      return;
  }
}

}  // namespace

std::string printTree(const plist::Value& value) {
  std::string out;
  print(out, value, 0);
  out += '\n';
  return out;
}

}  // namespace qb::plutil
