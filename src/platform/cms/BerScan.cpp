#include "platform/cms/BerScan.h"

#include <algorithm>
#include <array>

namespace qb::platform::cms {
namespace {

// Deeper than anything the full decoder accepts, so this walk never refuses what it would take.
constexpr int kMaxDepth = 48;

// id-signedData, 1.2.840.113549.1.7.2, as a complete DER OBJECT IDENTIFIER.
constexpr std::array<std::uint8_t, 11> kSignedDataOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                         0xf7, 0x0d, 0x01, 0x07, 0x02};

struct Header {
  std::uint8_t identifier = 0;  // class, constructed bit and low tag number (0x1f for long tags)
  std::size_t contentStart = 0;
  std::optional<std::size_t> contentEnd;  // nothing for an indefinite length
  bool constructed() const { return (identifier & 0x20) != 0; }
};

class Walker {
 public:
  explicit Walker(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<Header> header(std::size_t at) const {
    Header h;
    if (at >= bytes_.size()) return std::nullopt;
    h.identifier = bytes_[at++];
    if ((h.identifier & 0x1f) == 0x1f) {  // long tag number: base-128, at most four octets
      for (int octets = 0;; ++octets) {
        if (at >= bytes_.size() || octets == 4) return std::nullopt;
        if ((bytes_[at++] & 0x80) == 0) break;
      }
    }
    if (at >= bytes_.size()) return std::nullopt;
    const std::uint8_t first = bytes_[at++];
    if (first == 0x80) {
      if (!h.constructed()) return std::nullopt;
      h.contentStart = at;
      return h;
    }
    std::size_t length = first;
    if (first > 0x80) {
      const std::size_t octets = first & 0x7f;
      if (octets > 4 || bytes_.size() - at < octets) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | bytes_[at++];
    }
    if (bytes_.size() - at < length) return std::nullopt;
    h.contentStart = at;
    h.contentEnd = at + length;
    return h;
  }

  bool endOfContents(std::size_t at) const {
    return bytes_.size() - at >= 2 && bytes_[at] == 0 && bytes_[at + 1] == 0;
  }

  /// Where the element that starts at `at` ends.
  std::optional<std::size_t> end(std::size_t at, int depth) const {
    auto h = header(at);
    if (!h) return std::nullopt;
    if (h->contentEnd) return h->contentEnd;
    if (depth >= kMaxDepth) return std::nullopt;
    std::size_t child = h->contentStart;
    while (!endOfContents(child)) {
      auto next = end(child, depth + 1);
      if (!next) return std::nullopt;
      child = *next;
    }
    return child + 2;
  }

  /// Calls `visit(start)` for each child of the constructed element `parent`; false when the
  /// children do not parse or `visit` says stop.
  template <typename Visit>
  bool children(const Header& parent, int depth, Visit&& visit) const {
    if (!parent.constructed() || depth >= kMaxDepth) return false;
    std::size_t child = parent.contentStart;
    for (;;) {
      if (parent.contentEnd ? child >= *parent.contentEnd : endOfContents(child)) return true;
      auto next = end(child, depth + 1);
      if (!next || (parent.contentEnd && *next > *parent.contentEnd)) return false;
      if (!visit(child)) return false;
      child = *next;
    }
  }

  bool isSignedDataOid(std::size_t at) const {
    return bytes_.size() - at >= kSignedDataOid.size() &&
           std::equal(kSignedDataOid.begin(), kSignedDataOid.end(), bytes_.begin() + at);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

std::optional<SignedDataCounts> countSignedData(std::span<const std::uint8_t> bytes) {
  const Walker walk(bytes);
  auto contentInfo = walk.header(0);
  if (!contentInfo || contentInfo->identifier != 0x30) return std::nullopt;
  if (!walk.isSignedDataOid(contentInfo->contentStart)) return std::nullopt;
  auto explicitTag = walk.header(contentInfo->contentStart + kSignedDataOid.size());
  if (!explicitTag || explicitTag->identifier != 0xa0) return std::nullopt;
  auto signedData = walk.header(explicitTag->contentStart);
  if (!signedData || signedData->identifier != 0x30) return std::nullopt;

  SignedDataCounts counts;
  int field = 0;
  auto count = [&](std::size_t at, std::size_t& into) {
    auto h = walk.header(at);
    return h && walk.children(*h, 4, [&](std::size_t) {
      ++into;
      return true;
    });
  };
  const bool ok = walk.children(*signedData, 3, [&](std::size_t at) {
    const std::uint8_t identifier = bytes[at];
    ++field;
    // version, digestAlgorithms, encapContentInfo, then the optional [0] and [1], signerInfos.
    if (field <= 3) return true;
    if (identifier == 0xa0) return count(at, counts.certificates);
    if (identifier == 0xa1) return count(at, counts.revocationLists);
    if (identifier == 0x31) return count(at, counts.signers);
    return false;
  });
  if (!ok) return std::nullopt;
  return counts;
}

}  // namespace qb::platform::cms
