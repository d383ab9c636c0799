// Our codec as a peer of the property-list comparison kit: the kit's driver contract, with the
// peer named "ours".
//
//   plist_peer_driver parse|serialize xml|binary|openstep FILE ITERATIONS   -> one TSV line
//   plist_peer_driver canon auto|xml|binary|openstep FILE                   -> tagged JSON
//   plist_peer_driver convert xml|binary FILE                               -> FILE re-written
//
// Exit status: 0 done, 1 input rejected or operation failed, 2 usage, 3 unsupported (we read the
// old text form but never write it), 4 accepted without a tagged form (cannot arise: our readers
// reject reference cycles, and keys are always strings).

#include <quorbis/foundation/PlistCodec.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Files.h"
#include "common/PlistText.h"

namespace {

using qb::plist::Format;
using qb::plist::Value;

// Printed as the first TSV column and as the prefix of each error line.
constexpr const char* kPeer = "ours";
constexpr int kRejected = 1;
constexpr int kUsage = 2;
constexpr int kUnsupported = 3;
// tagged() exits with this when formatDate has no text for a date.
constexpr int kUnrenderable = 4;

// Messages go to stderr, so stdout carries only results. As the function never returns, callers
// can treat what they checked as settled, and parseForm may end on a call to it.
[[noreturn]] void die(int code, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kPeer, message.c_str());
  std::exit(code);
}

// FORMAT as named by the kit; "auto" is nothing.
std::optional<Format> parseForm(std::string_view name, bool allowAuto) {
  if (name == "xml") {
    return Format::Xml;
  }
  if (name == "binary") {
    return Format::Binary;
  }
  if (name == "openstep") {
    return Format::Text;
  }
  // Nothing comes back only when allowAuto is true. Callers that pass false may therefore
  // dereference the result without a test.
  if (name == "auto" && allowAuto) {
    return std::nullopt;
  }
  die(kUsage, "unknown format '" + std::string(name) + "'");
}

// The result is never null, since a failed read ends the program. The bytes stay in a shared
// pointer because data values read later may point into them.
std::shared_ptr<const std::vector<std::uint8_t>> slurp(const std::string& path) {
  std::string error;
  auto bytes = qb::cli::readInput(path, error);
  if (!bytes) {
    die(kRejected, "cannot read " + path + ": " + error);
  }
  return bytes;
}

// Reads `bytes` as `form` (by content when none); data values point into `bytes`.
qb::plist::ReadResult readAs(std::optional<Format> form,
                             const std::shared_ptr<const std::vector<std::uint8_t>>& bytes) {
  if (!form) {
    return qb::plist::read(bytes);
  }
  switch (*form) {
    case Format::Xml:
      return qb::plist::readXml(*bytes);
    case Format::Binary:
      // The last argument passes the buffer's shared owner along with the view of its bytes, as
      // the data values refer to that buffer.
      return qb::plist::readBinary(*bytes, {}, bytes);
    case Format::Text:
      return qb::plist::readText(*bytes);
  }
  // Reached only if the enum holds something other than the three forms above.
  return qb::plist::read(bytes);
}

// Ends the program with the reader's own description when the bytes are rejected, so callers get a
// complete tree.
Value readOrDie(std::optional<Format> form,
                const std::shared_ptr<const std::vector<std::uint8_t>>& bytes) {
  qb::plist::ReadResult value = readAs(form, bytes);
  if (!value) {
    die(kRejected, "rejected: " + value.error().description());
  }
  return std::move(*value);
}

// ---- benchmark ----------------------------------------------------------------------------

std::string caseName(const std::string& path) {
  // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  std::string base = path.substr(path.find_last_of('/') + 1);
  const std::size_t dot = base.find_last_of('.');
  // Only the last extension is dropped: "data/a.b.plist" becomes "a.b". A name whose only dot
  // comes first, such as ".plist", is kept whole.
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// Runs op untimed a few times, then times each further run on its own and returns the middle time
// in nanoseconds. Iterations must be at least 1, or the median would index an empty vector;
// bench() checks this.
template <typename Op>
std::uint64_t medianNs(long iterations, Op op) {
  // A tenth of the iterations, held between 1 and 20: 5 gives 1, 100 gives 10 and 1000 gives 20.
  const long warmUp = std::clamp(iterations / 10, 1L, 20L);
  for (long i = 0; i < warmUp; ++i) {
    op();
  }
  std::vector<std::uint64_t> times;
  // Reserving up front keeps the vector from reallocating between samples.
  times.reserve(static_cast<std::size_t>(iterations));
  for (long i = 0; i < iterations; ++i) {
    const auto start = std::chrono::steady_clock::now();
    op();
    const auto end = std::chrono::steady_clock::now();
    times.push_back(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
  }
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  // An even count averages the two middle samples in whole nanoseconds: 10, 20, 30, 40 gives 25.
  // An odd count of 5 takes times[2].
  return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

int bench(const std::string& mode, const std::string& formName, const std::string& path,
          const std::string& iterationsText) {
  long iterations = 0;
  const auto [end, ec] = std::from_chars(iterationsText.data(),
                                         iterationsText.data() + iterationsText.size(), iterations);
  // from_chars stops at the first character it can't use, so the end pointer must be compared as
  // well: "10x" parses as 10 but is refused here.
  if (ec != std::errc() || end != iterationsText.data() + iterationsText.size() || iterations < 1) {
    die(kUsage, "ITERATIONS must be a whole number of at least 1");
  }
  const Format form = *parseForm(formName, false);
  // Refused before the file is read. Parsing the text form is still allowed.
  if (mode == "serialize" && form == Format::Text) {
    die(kUnsupported, "the old text form is read, never written");
  }
  const auto bytes = slurp(path);
  // For parse this stays the input size. For serialize the timed loop replaces it with the output
  // size, so the throughput refers to the bytes consumed or produced respectively.
  std::size_t size = bytes->size();
  std::uint64_t median = 0;

  if (mode == "parse") {
    // Checked once outside the timed loop: the file really is in the form being measured. The
    // tree is released before the loop, so the peak memory is that of one parse, as for the
    // other peers.
    {
      Format detected{};
      qb::plist::ReadResult first = qb::plist::read(bytes, {}, &detected);
      if (!first) {
        die(kRejected, "rejected: " + first.error().description());
      }
      if (detected != form) {
        die(kRejected, "the file is in the " + std::string(qb::plist::formatName(detected)) +
                           " form, not " + formName);
      }
    }
    // The timed call detects the form by content, which is why the form was checked beforehand.
    // The tree is destroyed when the lambda returns, so its release is part of the measured time.
    median = medianNs(iterations, [&] {
      qb::plist::ReadResult value = qb::plist::read(bytes);
      if (!value) {
        die(kRejected, "rejected: " + value.error().description());
      }
    });
  } else {
    // The source may be in a form other than the one being written. It is parsed once, outside the
    // timing.
    const Value tree = readOrDie(std::nullopt, bytes);
    median = medianNs(iterations, [&] {
      qb::plist::WriteResult out =
          form == Format::Xml ? qb::plist::writeXml(tree) : qb::plist::writeBinary(tree);
      if (!out || out->empty()) {
        die(kRejected,
            "serialize failed: " + (out ? std::string("empty output") : out.error().description()));
      }
      size = out->size();
    });
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Bytes per nanosecond times 1000 is megabytes per second: 2,000,000 bytes in 4,000,000 ns gives
  // 500. A median of 0 prints 0 instead of dividing by it.
  const double mbPerS = median ? static_cast<double>(size) * 1e3 / static_cast<double>(median) : 0;
  // The last column is the peak resident size of the whole process, input buffer included, in the
  // platform's own unit (kilobytes on Linux).
  std::printf("%s\t%s\t%s\t%s\t%zu\t%llu\t%.2f\t%ld\n", kPeer, mode.c_str(), formName.c_str(),
              caseName(path).c_str(), size, static_cast<unsigned long long>(median), mbPerS,
              usage.ru_maxrss);
  return 0;
}

// ---- canon: tagged JSON -------------------------------------------------------------------

void tagged(std::string& out, const Value& value) {
  using qb::plist::Kind;
  // Each value becomes an object with one member named after its kind, so integer 1 and real 1.0
  // stay apart as {"int": "1"} and {"real": "1.0"}. Numbers are written as strings, which keeps a
  // JSON reader from rounding them.
  switch (value.kind()) {
    case Kind::Null:
      out += "{\"null\": null}";
      return;
    case Kind::Boolean:
      out += *value.asBoolean() ? "{\"bool\": true}" : "{\"bool\": false}";
      return;
    case Kind::Integer:
      out += "{\"int\": \"" + qb::cli::formatInteger(*value.asInteger()) + "\"}";
      return;
    case Kind::Real:
      out += "{\"real\": \"" + qb::cli::formatReal(*value.asReal()) + "\"}";
      return;
    case Kind::String:
      out += "{\"string\": ";
      qb::cli::appendJsonString(out, *value.asString());
      out += '}';
      return;
    case Kind::Data:
      out += "{\"data\": \"" + qb::cli::base64Encode(value.asData()->bytes()) + "\"}";
      return;
    case Kind::Date: {
      std::optional<std::string> text =
          qb::cli::formatDate(*value.asDate(), qb::cli::DateFraction::SixDigits);
      // Exiting in the middle of the tree leaves no partial JSON behind, because canon() prints
      // only after the whole text is built.
      if (!text) {
        die(kUnrenderable, "accepted, but the value has no tagged form: a date of " +
                               qb::cli::formatReal(value.asDate()->secondsSinceReference) +
                               " s has no calendar form");
      }
      out += "{\"date\": \"" + *text + "\"}";
      return;
    }
    case Kind::Uid:
      out += "{\"uid\": \"" + std::to_string(value.asUid()->value) + "\"}";
      return;
    case Kind::Array: {
      out += "{\"array\": [";
      bool first = true;
      for (const Value& item : *value.asArray()) {
        if (!first) {
          out += ", ";
        }
        first = false;
        tagged(out, item);
      }
      out += "]}";
      return;
    }
    case Kind::Dictionary: {
      out += "{\"dict\": {";
      bool first = true;
      // Entries follow the dictionary's own iteration order; nothing is sorted here.
      for (const auto& entry : *value.asDictionary()) {
        if (!first) {
          out += ", ";
        }
        first = false;
        qb::cli::appendJsonString(out, entry.key);
        out += ": ";
        tagged(out, entry.value);
      }
      out += "}}";
      return;
    }
  }
}

int canon(const std::string& formName, const std::string& path) {
  const std::optional<Format> form = parseForm(formName, true);
  const auto bytes = slurp(path);
  const Value value = readOrDie(form, bytes);
  std::string out;
  tagged(out, value);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int convert(const std::string& formName, const std::string& path) {
  const Format form = *parseForm(formName, false);
  if (form == Format::Text) {
    die(kUnsupported, "the old text form is read, never written");
  }
  const auto bytes = slurp(path);
  // FORMAT names only the target; the source form is found from the content.
  const Value value = readOrDie(std::nullopt, bytes);
  qb::plist::WriteResult out = qb::plist::write(value, form);
  if (!out) {
    die(kRejected, "serialize failed: " + out.error().description());
  }
  // Written by length, as the binary form can contain zero bytes.
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    die(kUsage, "usage: plist_peer_driver MODE FORMAT FILE [ITERATIONS]");
  }
  const std::string mode = argv[1];
  if (mode == "parse" || mode == "serialize") {
    if (argc != 5) {
      die(kUsage, "usage: plist_peer_driver parse|serialize FORMAT FILE ITERATIONS");
    }
    return bench(mode, argv[2], argv[3], argv[4]);
  }
  if (argc != 4) {
    die(kUsage, "usage: plist_peer_driver canon|convert FORMAT FILE");
  }
  if (mode == "canon") {
    return canon(argv[2], argv[3]);
  }
  if (mode == "convert") {
    return convert(argv[2], argv[3]);
  }
  // Reached with exactly two arguments after the mode. It exits with 3, whereas a wrong argument
  // count exits with 2.
  die(kUnsupported, "unknown mode '" + mode + "'");
}
