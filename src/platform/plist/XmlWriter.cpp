#include <quorbis/foundation/PlistCodec.h>

namespace qb::plist {

WriteResult writeXml(const Value&) { return Unexpected(CodecError{"not implemented yet", 0, false}); }

}  // namespace qb::plist
