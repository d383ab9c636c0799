#include "platform/plist/PlainText.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>

namespace qb::plist::detail {

#if defined(__x86_64__)
namespace {

// UTF-8 validation by table lookups on the nibbles of each byte and of the byte before it: every
// error shows up as a bit that the three lookups have in common. The two-and-three-byte
// continuation rule is checked separately. Below 16 bytes the scalar check is as fast.
constexpr char kTooShort = 1 << 0;
constexpr char kTooLong = 1 << 1;
constexpr char kOverlong3 = 1 << 2;
constexpr char kTooLarge = 1 << 3;
constexpr char kSurrogate = 1 << 4;
constexpr char kOverlong2 = 1 << 5;
constexpr char kTooLarge1000 = 1 << 6;
constexpr char kOverlong4 = 1 << 6;
constexpr char kTwoConts = static_cast<char>(1 << 7);
constexpr char kCarry = kTooShort | kTooLong | kTwoConts;

struct Tables {
  __m128i firstHigh, firstLow, secondHigh;
};

__attribute__((target("ssse3"))) Tables makeTables() {
  Tables t;
  t.firstHigh = _mm_setr_epi8(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
      kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
      kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  t.firstLow = _mm_setr_epi8(
      kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
      kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000);
  t.secondHigh = _mm_setr_epi8(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort,
      kTooShort);
  return t;
}

// One block: the UTF-8 error bits of `input` (given the block before it) or'ed into `error`,
// characters XML cannot carry or'ed into `refused`, and the growth of its escapes added to
// `growth`.
__attribute__((target("ssse3,popcnt"))) inline void checkBlock(const Tables& t, __m128i input,
                                                                __m128i previous, __m128i& error,
                                                                __m128i& refused,
                                                                std::size_t& growth) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
  const __m128i firstHigh =
      _mm_shuffle_epi8(t.firstHigh, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble));
  const __m128i firstLow = _mm_shuffle_epi8(t.firstLow, _mm_and_si128(prev1, nibble));
  const __m128i secondHigh =
      _mm_shuffle_epi8(t.secondHigh, _mm_and_si128(_mm_srli_epi16(input, 4), nibble));
  const __m128i cases = _mm_and_si128(_mm_and_si128(firstHigh, firstLow), secondHigh);

  const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
  const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
  const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  // A byte must be a continuation exactly when it is the third of a three-byte or the third or
  // fourth of a four-byte character; the lookups have marked the second bytes already.
  const __m128i must23 = _mm_and_si128(_mm_or_si128(third, fourth), high);
  error = _mm_or_si128(error, _mm_xor_si128(must23, _mm_and_si128(cases, high)));
  error = _mm_or_si128(error, _mm_and_si128(cases, _mm_set1_epi8(0x7F)));

  // Control characters other than tab, LF and CR, and U+FFFE and U+FFFF (EF BF BE, EF BF BF).
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(input, _mm_set1_epi8(0x1F)), input);
  const __m128i cr = _mm_cmpeq_epi8(input, _mm_set1_epi8('\r'));
  const __m128i allowed = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(input, _mm_set1_epi8('\t')),
                                                    _mm_cmpeq_epi8(input, _mm_set1_epi8('\n'))),
                                       cr);
  refused = _mm_or_si128(refused, _mm_andnot_si128(allowed, control));
  const __m128i nonCharacter = _mm_and_si128(
      _mm_and_si128(_mm_cmpeq_epi8(prev2, _mm_set1_epi8(static_cast<char>(0xEF))),
                    _mm_cmpeq_epi8(prev1, _mm_set1_epi8(static_cast<char>(0xBF)))),
      _mm_cmpeq_epi8(_mm_or_si128(input, _mm_set1_epi8(1)), _mm_set1_epi8(static_cast<char>(0xBF))));
  refused = _mm_or_si128(refused, nonCharacter);

  const int amp = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(input, _mm_set1_epi8('&')), cr));
  const int angle = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(input, _mm_set1_epi8('<')),
                                                   _mm_cmpeq_epi8(input, _mm_set1_epi8('>'))));
  growth += 4 * static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(amp))) +
            3 * static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(angle)));
}

__attribute__((target("ssse3,popcnt"))) std::optional<std::size_t> growthSsse3(
    const unsigned char* text, std::size_t size) {
  static const Tables tables = makeTables();
  __m128i error = _mm_setzero_si128();
  __m128i refused = _mm_setzero_si128();
  __m128i previous = _mm_setzero_si128();
  std::size_t growth = 0;
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    checkBlock(tables, input, previous, error, refused, growth);
    previous = input;
  }
  // The rest, padded with blanks; then one block of blanks, so that a character cut off at the end
  // shows up as too short.
  alignas(16) unsigned char tail[16];
  std::memset(tail, ' ', sizeof tail);
  std::memcpy(tail, text + i, size - i);
  const __m128i last = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
  checkBlock(tables, last, previous, error, refused, growth);
  checkBlock(tables, _mm_set1_epi8(' '), last, error, refused, growth);
  const __m128i bad = _mm_or_si128(error, refused);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) return std::nullopt;
  return growth;
}

bool haveSimd() {
  static const bool have = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
  return have;
}

}  // namespace

std::optional<std::size_t> xmlTextGrowth(const unsigned char* text, std::size_t size) {
  if (size < 16 || !haveSimd()) return std::nullopt;
  return growthSsse3(text, size);
}

#else

std::optional<std::size_t> xmlTextGrowth(const unsigned char*, std::size_t) {
  return std::nullopt;
}

#endif

}  // namespace qb::plist::detail
