// What quorbis-profiles prints for outside bytes: whatever the document holds, the JSON form is
// one line of well-formed JSON whose "ok" matches the outcome, the readable forms carry no
// control character but their line ends and are valid UTF-8, and a failure is one of the
// documented errors.
#include <quorbis/foundation/FileSystemRoot.h>
#include <quorbis/profile/QBProfile.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "profiles/ProfileReport.h"

namespace {

// A strict recursive-descent check of JSON text (RFC 8259), strings as valid UTF-8.
class JsonCheck {
 public:
  // The parser keeps a view, so the text must outlive it. Each instance checks one text, because
  // the position only moves forward.
  explicit JsonCheck(std::string_view text) : text_(text) {}

  // The value must use up the whole text: in "{}}" the object ends at offset 2 of 3, so the
  // leftover brace makes this false.
  bool document() {
    if (!value(0)) return false;
    return at_ == text_.size();
  }

 private:
  // Bounds the recursion on deeply nested input. The outermost value has depth 0, so 65 nested
  // arrays pass and a 66th fails.
  static constexpr int kMaxDepth = 64;

  // Picks the rule from the current character alone and skips no space itself, so object() and
  // array() skip it first. Anything unrecognised falls to number(), which refuses it for want of a
  // digit.
  bool value(int depth) {
    if (depth > kMaxDepth || at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }
  // Entered with the position on the opening brace. A comma always demands another key, so
  // {"a":1,} fails in string(). Keys are not remembered, so duplicates pass.
  bool object(int depth) {
    ++at_;
    if (eat('}')) return true;
    do {
      skipSpace();
      if (!string()) return false;
      if (!eat(':')) return false;
      skipSpace();
      if (!value(depth + 1)) return false;
    } while (eat(','));
    return eat('}');
  }
  bool array(int depth) {
    ++at_;
    if (eat(']')) return true;
    do {
      skipSpace();
      if (!value(depth + 1)) return false;
    } while (eat(','));
    return eat(']');
  }
  // Checks escapes for form only and gathers the other bytes in raw, whose UTF-8 is judged at the
  // closing quote. Text that ends before that quote is refused.
  bool string() {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    std::string raw;
    for (++at_; at_ < text_.size(); ++at_) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return utf8(raw);
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at_ >= text_.size()) return false;
        const char e = text_[at_];
        if (e == 'u') {
          // Leaves the position on the fourth hex digit; the outer loop's own increment then steps
          // past it.
          for (int i = 0; i < 4; ++i) {
            if (++at_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[at_])))
              return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      raw += static_cast<char>(c);
    }
    return false;
  }
  bool number() {
    const std::size_t start = at_;
    eat('-');
    // A leading zero stands alone: in "01" the 1 stays unread, and the caller then finds neither a
    // separator nor the end.
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return at_ > start;
  }
  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }
  bool word(std::string_view w) {
    // substr shortens the piece at the end of the text, so a cut-off "tru" compares unequal
    // instead of reading past the end.
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  // Spaces before the character are consumed even when it does not match.
  bool eat(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Only the plain space counts as a gap; a tab or line break between tokens makes the document
  // fail.
  void skipSpace() {
    while (at_ < text_.size() && text_[at_] == ' ') ++at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;

 public:
  // Static, so that printableText can use it without a parser. Here n is the number of
  // continuation bytes and cp the code point built so far.
  static bool utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      std::size_t n = 0;
      std::uint32_t cp = 0;
      if (b < 0x80) {
        ++i;
        continue;
      } else if (b >= 0xC2 && b <= 0xDF) {
        n = 1, cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        n = 2, cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        n = 3, cp = b & 0x07;
      } else {
        // A stray continuation byte, C0 or C1 (which could only begin overlong forms), or a lead
        // above F4.
        return false;
      }
      for (std::size_t k = 1; k <= n; ++k) {
        if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
          return false;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      }
      const std::uint32_t minimum = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
      // Refuses what the lead byte alone cannot rule out: E0 80 80 is an overlong 0, ED A0 80 the
      // surrogate D800, F4 90 80 80 is 0x110000.
      if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      i += n + 1;
    }
    return true;
  }
};

bool printableText(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return false;
  }
  // C1 controls are two-byte sequences C2 80 .. C2 9F.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    // C2 is never a continuation byte, so in valid UTF-8 this pair is always a whole character.
    if (static_cast<unsigned char>(text[i]) == 0xC2 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return false;
  }
  return JsonCheck::utf8(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No anchors, identities or bundles of this machine: a root that does not exist.
  static const bool rooted = [] {
    // Runs once per process, before the first document is described.
    QBSetFileSystemRoot("/nonexistent/quorbis-fuzz-root");
    return true;
  }();
  (void)rooted;

  std::shared_ptr<QBProfile> profile;
  qb::profiles::Report report =
      qb::profiles::describeProfile(std::span<const std::uint8_t>(data, size), &profile);
  // What plug-ins say of a payload is outside input too: each payload's own dictionary stands in
  // for its presentation, so that any value can reach the printers.
  if (report.profile && profile && profile->configurationItems()) {
    const qb::plist::Array& items = *profile->configurationItems();
    // Payloads and items are paired by index, and the shorter list ends the loop.
    for (std::size_t i = 0; i < report.profile->payloads.size() && i < items.size(); ++i) {
      if (const qb::plist::Dictionary* payload = items[i].asDictionary()) {
        report.profile->payloads[i].presentation = *payload;
      }
    }
  }
  // Exactly one of the two is set, which the branches below rely on.
  QB_FUZZ_CHECK(report.profile.has_value() != report.error.has_value());
  if (report.error) {
    const auto& e = *report.error;
    QB_FUZZ_CHECK((e.domain == "QBProfile" && e.code <= -100 && e.code >= -104 && e.code != -102) ||
                  (e.domain == "QBPropertyListErrorDomain" && e.code == 1));
  } else {
    const auto& p = *report.profile;
    QB_FUZZ_CHECK(p.verificationState >= 0 && p.verificationState <= 2);
    // State 2 and a failed signer's index come only together; the next check then implies at least
    // one certificate.
    QB_FUZZ_CHECK(p.indexOfFailedSigner.has_value() == (p.verificationState == 2));
    QB_FUZZ_CHECK(!p.indexOfFailedSigner || *p.indexOfFailedSigner < p.certificates.size());
    QB_FUZZ_CHECK(p.isSigned() == (p.verificationState != 0));
  }

  const std::string json = qb::profiles::renderJson(report);
  // Must come before the view below, whose length would wrap around for an empty string.
  QB_FUZZ_CHECK(!json.empty() && json.back() == '\n');
  const std::string_view line(json.data(), json.size() - 1);
  QB_FUZZ_CHECK(line.find('\n') == std::string_view::npos);
  QB_FUZZ_CHECK(JsonCheck(line).document());
  QB_FUZZ_CHECK(line.starts_with(report.profile ? R"({"ok": true, "profile": {)"
                                                : R"({"ok": false, "error": {)"));

  QB_FUZZ_CHECK(printableText(qb::profiles::renderVerdict(report, "f")));
  QB_FUZZ_CHECK(printableText(qb::profiles::renderText(report, "f")));
  return 0;
}
