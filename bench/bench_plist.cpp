// Reading and writing property lists, both forms, on values shaped like the peer comparison's
// corpus: a profile document, many small dictionaries, deep nesting, non-ASCII strings and large
// data. Each value is built once; its bytes are written once and checked to read back before
// anything is timed.
#include <benchmark/benchmark.h>
#include <quorbis/foundation/PlistCodec.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using qb::plist::Array;
using qb::plist::Data;
using qb::plist::Date;
using qb::plist::Dictionary;
using qb::plist::Format;
using qb::plist::Integer;
using qb::plist::Value;

// Generates five property-list values from seeded random numbers and times reading and writing
// each of them as XML and as binary. Each builder makes its own generator with a fixed seed, so
// its value does not depend on the other builders or on the order they run in. Main builds the
// values once, registers a read and a write benchmark for each form, and the benchmarks then share
// the values by pointer. Every draw advances the generator, so adding or removing one changes all
// the data drawn after it in that builder.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  // Gives 0 to n - 1; n must not be zero.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  double real() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  Data bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) {
      b = static_cast<std::uint8_t>(rng_());
    }
    return Data(std::move(out));
  }
  // Joins n words with single spaces; zero gives an empty string.
  std::string words(int n) {
    static const char* const kPool[] = {"alpha", "bravo",  "charlie", "delta", "echo",
                                        "golf",  "hotel",  "india",   "kilo",  "lima",
                                        "oscar", "quebec", "sierra",  "tango", "victor"};
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i > 0) {
        out += ' ';
      }
      out += kPool[below(std::size(kPool))];
    }
    return out;
  }
  std::string ident() {
    char buf[40];
    // The five groups and four hyphens make 36 characters, which fit the buffer with their
    // terminator. Each bound matches its field width, and the fixed 4 in front of the third group
    // leaves three random digits there.
    std::snprintf(buf, sizeof buf, "%08llX-%04llX-4%03llX-%04llX-%012llX",
                  static_cast<unsigned long long>(below(1ull << 32)),
                  static_cast<unsigned long long>(below(1 << 16)),
                  static_cast<unsigned long long>(below(1 << 12)),
                  static_cast<unsigned long long>(below(1 << 16)),
                  static_cast<unsigned long long>(below(1ull << 48)));
    return buf;
  }
  Date when() {
    // The draw covers 1,800 days in seconds and half of that is taken off, so dates fall within
    // 900 days on either side of the base, in whole seconds. A draw of 0 gives 1631520000.
    return Date::fromUnix(1709280000.0 + static_cast<double>(below(155520000)) - 77760000.0);
  }

 private:
  std::mt19937_64 rng_;
};

// One configuration with 300 payloads, 50 of each kind, whose fields differ by kind so that
// strings, numbers, dates, data and nested containers are mixed as in a real document.
Value profile() {
  Gen g(1);
  Array payloads;
  static const char* const kKinds[] = {"certificate", "wifi", "preferences",
                                       "passcode",    "vpn",  "restrictions"};
  for (int i = 0; i < 300; ++i) {
    // The kinds take turns, so payload 7 is a wifi payload.
    const std::string kind = kKinds[i % 6];
    Dictionary p{{"PayloadType", "org.example." + kind},
                 {"PayloadVersion", 1},
                 {"PayloadIdentifier", "org.example.fleet." + kind + "." + std::to_string(i)},
                 {"PayloadUUID", g.ident()},
                 {"PayloadDisplayName", kind + " " + std::to_string(i)},
                 {"PayloadDescription", g.words(4 + static_cast<int>(g.below(12)))},
                 {"Enabled", g.chance(0.9)}};
    // Certificates always carry data and the other kinds do about 60 times in 100. For a
    // certificate the || stops before the draw, so the order of the two conditions affects all
    // later random values.
    if (kind == "certificate" || g.chance(0.6)) {
      // The size lies between 1,024 and 4,096 bytes.
      p.set("PayloadContent", g.bytes(1024 + g.below(3073)));
    }
    if (kind == "certificate") {
      p.set("NotBefore", g.when());
      p.set("NotAfter", g.when());
    } else if (kind == "wifi") {
      p.set("NetworkName", "corp-lab");
      p.set("JoinAutomatically", g.chance(0.7));
      p.set("Authentication", Dictionary{{"Methods", Array{13, 17, 25}},
                                         {"TrustedServers", Array{"radius0.example.org"}},
                                         {"MinimumVersion", "1.2"}});
    } else if (kind == "preferences") {
      p.set("Managed",
            Array{Dictionary{
                {"settings", Dictionary{{"HomePage", "https://intranet.example.org/1"},
                                        {"RefreshMinutes", 5 + static_cast<int>(g.below(595))},
                                        {"Ratio", g.real() * 2},
                                        {"LastChanged", g.when()},
                                        {"Flags", Array{true, false, true, true}}}}}});
    } else if (kind == "passcode") {
      p.set("minLength", 4 + static_cast<int>(g.below(13)));
      p.set("requireAlphanumeric", g.chance(0.5));
    } else if (kind == "vpn") {
      p.set("Tunnel",
            Dictionary{{"Server", "vpn1.example.org"},
                       {"Rules", Array{Dictionary{{"Action", "Connect"},
                                                  {"Domains", Array{"*.example.org"}}}}}});
    } else {
      p.set("cameraAllowed", g.chance(0.5));
      p.set("blockedApps", Array{"org.example.app1", "org.example.app2"});
    }
    payloads.emplace_back(std::move(p));
  }
  return Dictionary{{"PayloadType", "Configuration"},
                    {"PayloadVersion", 1},
                    {"PayloadUUID", g.ident()},
                    {"PayloadDisplayName", "Fleet baseline"},
                    {"PayloadExpirationDate", g.when()},
                    {"ConsentText", Dictionary{{"default", g.words(40)}}},
                    {"PayloadContent", std::move(payloads)}};
}

// Ten thousand dictionaries with the same eight keys, so the cost of many small containers and
// repeated keys dominates.
Value smallDicts() {
  Gen g(2);
  // The values sit at or near the edges of integer widths: 255 is the largest in one byte, 65536
  // is one past two bytes and 1 << 31 is one past a signed 32-bit value. (1 << 62) + 1 cannot be
  // held exactly by a double, so a codec that went through one would fail the read-back check.
  static const std::int64_t kLimits[] = {
      0, -1, 255, 65536, 1ll << 31, -(1ll << 40), (1ll << 62) + 1};
  static const char* const kOwners[] = {"ops", "build", "qa", "infra", "desk", "lab"};
  Array items;
  items.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "item-%05d", i);
    items.emplace_back(Dictionary{{"id", i},
                                  {"name", name},
                                  {"enabled", g.chance(0.5)},
                                  {"ratio", g.real()},
                                  {"created", g.when()},
                                  {"tags", Array{"a", "c"}},
                                  {"owner", kOwners[g.below(6)]},
                                  {"limit", Integer(kLimits[g.below(7)])}});
  }
  return items;
}

// Builds nested levels from the inside out, with dictionaries at odd depths and arrays at even
// ones. Depth 3 gives a dictionary whose child is an array that holds the leaf dictionary. The
// depth must be at least 1, since only 1 ends the recursion.
Value chain(Gen& g, int depth, int n) {
  if (depth == 1) {
    return Dictionary{{"leaf", "end-" + std::to_string(n)}, {"note", g.words(3)}};
  }
  Value inner = chain(g, depth - 1, n);
  if (depth % 2) {
    return Dictionary{{"level", std::to_string(depth)},
                      {"child", std::move(inner)},
                      {"tag", "t" + std::to_string(g.below(1000))}};
  }
  return Array{"level-" + std::to_string(depth), std::move(inner), g.words(2)};
}

Value deep64() {
  Gen g(3);
  Array chains;
  for (int n = 0; n < 40; ++n) {
    // 63 levels in each chain plus the outer array make 64.
    chains.push_back(chain(g, 63, n));
  }
  return chains;
}

Value unicode() {
  Gen g(4);
  static const char* const kScripts[] = {
      "àáâãäåæçèéêëìíîïñòóôõöøùúûüýÿß",
      "αβγδεζηθικλμνξοπρστυφχψω",
      "абвгдеёжзийклмнопрстуфхцчшщ",
      "的一是不了人我在有他这为之大来以个中上们到说国和",
      "ابتثجحخدذرزسشصضطظعغفقكلمنهوي",
      "😀😁😂🤣😃😄😅😆😉😊😋😎😍😘🥰🙂🤗🤩🤔🐍🚀",
  };
  // Code points of each script, so that random picks stay whole characters.
  std::vector<std::vector<std::string>> scripts;
  for (const char* s : kScripts) {
    std::vector<std::string> chars;
    for (const char* p = s; *p;) {
      const auto c = static_cast<unsigned char>(*p);
      // The first byte of a UTF-8 character tells its length: 0xC3 starts two bytes, 0xE7 three
      // and 0xF0 four. This holds because p moves by whole characters and so always stands on a
      // first byte.
      const int len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      chars.emplace_back(p, static_cast<std::size_t>(len));
      p += len;
    }
    scripts.push_back(std::move(chars));
  }
  // Makes n picks, all from a single script chosen per call.
  auto text = [&](int n) {
    const auto& script = scripts[g.below(scripts.size())];
    std::string out;
    for (int i = 0; i < n; ++i) {
      const double r = g.real();
      // About 8 picks in 100 are a space and 3 in 100 add three characters that are special in
      // XML, so the XML writer has escaping to do. Such a pick makes the text longer than n
      // characters.
      out += r < 0.08   ? std::string(" ")
             : r < 0.11 ? std::string("<&\"")
                        : script[g.below(script.size())];
    }
    return out;
  };
  Dictionary d;
  for (int i = 0; i < 2500; ++i) {
    std::string key = "key-" + std::to_string(i);
    // Every fourth key gets a non-ASCII ending. The index in front keeps the keys distinct
    // whatever the random part is.
    if (i % 4 == 0) {
      key += "-" + text(3);
    }
    // Every fifth value is plain ASCII and the others have 4 to 199 picks. The mix matters for the
    // binary form, which stores ASCII strings in one byte per character and the rest as UTF-16.
    d.set(key, i % 5 ? Value(text(4 + static_cast<int>(g.below(196))))
                     : Value("ascii only " + std::to_string(i)));
  }
  Array lists;
  for (int i = 0; i < 50; ++i) {
    Array l;
    for (int k = 0; k < 8; ++k) {
      l.emplace_back(text(12));
    }
    lists.emplace_back(std::move(l));
  }
  d.set("lists", std::move(lists));
  return d;
}

// Three blobs of 1 MiB each with different content: random bytes, nearly all zeros, and a
// repeating sequence.
Value dataBlobs() {
  Gen g(5);
  constexpr std::size_t kMiB = 1 << 20;
  std::vector<std::uint8_t> sparse(kMiB);
  for (auto& b : sparse) {
    // About 2 bytes in 100 are drawn, and a drawn byte can itself be zero.
    b = g.chance(0.02) ? static_cast<std::uint8_t>(g.below(256)) : 0;
  }
  std::vector<std::uint8_t> pattern(kMiB);
  for (std::size_t i = 0; i < kMiB; ++i) {
    // The cast keeps the low eight bits, so the bytes count from 0 to 255 and start again: index
    // 256 holds 0.
    pattern[i] = static_cast<std::uint8_t>(i);
  }
  return Dictionary{{"random", g.bytes(kMiB)},
                    {"sparse", Data(std::move(sparse))},
                    {"pattern", Data(std::move(pattern))},
                    {"names", Array{"random", "sparse", "pattern"}}};
}

void benchRead(benchmark::State& state, const Value& value, Format format) {
  qb::plist::WriteResult written = qb::plist::write(value, format);
  if (!written) {
    state.SkipWithError(("write failed: " + written.error().description()).c_str());
    return;
  }
  // The bytes are held by a shared pointer, so each read in the loop is handed the same buffer.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*written));
  qb::plist::ReadResult check = qb::plist::read(bytes);
  // Timing a reader that returns a wrong value would mean nothing, so the result must equal the
  // source value before the loop starts.
  if (!check || !(*check == value)) {
    state.SkipWithError("the written bytes do not read back as the value");
    return;
  }
  for (auto _ : state) {
    qb::plist::ReadResult v = qb::plist::read(bytes);
    benchmark::DoNotOptimize(v);
  }
  // The rate counts encoded bytes. The two forms of one value differ in size, so compare them by
  // time and not by bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}

void benchWrite(benchmark::State& state, const Value& value, Format format) {
  std::size_t size = 0;
  {
    // The trial write shows that the value can be encoded and gives its size; the block frees that
    // output before timing starts.
    qb::plist::WriteResult once = qb::plist::write(value, format);
    if (!once) {
      state.SkipWithError(("write failed: " + once.error().description()).c_str());
      return;
    }
    size = once->size();
  }
  for (auto _ : state) {
    qb::plist::WriteResult out = qb::plist::write(value, format);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

// Registers the benchmarks at run time, one for each case, form and direction: 5 x 2 x 2 = 20.
int main(int argc, char** argv) {
  struct Case {
    const char* name;
    Value (*make)();
  };
  static const Case kCases[] = {{"profile", profile},
                                {"small_dicts", smallDicts},
                                {"deep64", deep64},
                                {"unicode", unicode},
                                {"data_blobs", dataBlobs}};
  // Built once and kept for the whole run; the benchmarks refer to them.
  static std::vector<std::unique_ptr<Value>> values;
  for (const Case& c : kCases) {
    values.push_back(std::make_unique<Value>(c.make()));
    // The pointer stays valid while the vector grows, because only the unique_ptr moves and the
    // value stays where it is on the heap.
    const Value* value = values.back().get();
    for (const auto& [formName, format] :
         {std::pair{"xml", Format::Xml}, std::pair{"binary", Format::Binary}}) {
      // Before C++20 a lambda could not capture a structured binding, so it captures this plain
      // copy, by value, as it runs long after the loop has ended.
      const Format f = format;
      // The name is built from its parts, for example read/profile/xml, so a filter on the command
      // line can pick a direction, a value or a form.
      benchmark::RegisterBenchmark((std::string("read/") + c.name + "/" + formName).c_str(),
                                   [value, f](benchmark::State& s) { benchRead(s, *value, f); })
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((std::string("write/") + c.name + "/" + formName).c_str(),
                                   [value, f](benchmark::State& s) { benchWrite(s, *value, f); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  // Initialize removes the options it knows from argv, so whatever is left is unknown and ends the
  // program before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
