#include <quorbis/foundation/PlistCodec.h>

#include "platform/plist/Readers.h"

namespace qb::plist {

ReadResult readBinary(std::span<const std::uint8_t>, const ReadLimits&, std::shared_ptr<const void>) {
  return Unexpected(CodecError{"not implemented yet", 0, false});
}

}  // namespace qb::plist
