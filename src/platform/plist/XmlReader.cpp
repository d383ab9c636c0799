#include <quorbis/foundation/PlistCodec.h>

#include "platform/plist/Readers.h"

namespace qb::plist {

ReadResult readXml(std::span<const std::uint8_t>, const ReadLimits&) {
  return Unexpected(CodecError{"not implemented yet", 0, false});
}

}  // namespace qb::plist

namespace qb::plist::detail {
bool looksLikeXml(std::span<const std::uint8_t>) { return false; }
}  // namespace qb::plist::detail
