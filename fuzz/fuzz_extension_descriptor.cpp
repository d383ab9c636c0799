// Extension descriptors and the desktop shell's extension metadata are files anyone who installs
// an extension writes, and the extension policy believes what they say. Property: an accepted
// descriptor has an identifier and, written back as a descriptor, reads back the same; accepted
// metadata has an identifier and the shell's extension point. Both readers take the same bytes.
#include <quorbis/foundation/PlistCodec.h>

#include <span>

#include "FuzzCheck.h"
#include "platform/extensions/ExtensionRegistry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto descriptor = qb::platform::decodeExtensionDescriptor(bytes)) {
    QB_FUZZ_CHECK(!descriptor->identifier.empty());
    qb::plist::Dictionary back{{"Identifier", descriptor->identifier},
                               {"DisplayName", descriptor->displayName},
                               {"Location", descriptor->location}};
    if (descriptor->firstRegisteredIdentifier) {
      back.set("FirstRegisteredIdentifier", *descriptor->firstRegisteredIdentifier);
    }
    if (const std::string* point =
            descriptor->attributes.getString(qb::platform::kExtensionPointAttribute)) {
      back.set("ExtensionPoint", *point);
    }
    auto xml = qb::plist::writeXml(qb::plist::Value(back));
    QB_FUZZ_CHECK(xml.has_value());
    auto reread = qb::platform::decodeExtensionDescriptor(*xml);
    QB_FUZZ_CHECK(reread.has_value() && *reread == *descriptor);
  }
  if (auto shell = qb::platform::decodeShellExtensionMetadata(bytes, "/x")) {
    QB_FUZZ_CHECK(!shell->identifier.empty());
    const std::string* point = shell->attributes.getString(qb::platform::kExtensionPointAttribute);
    QB_FUZZ_CHECK(point != nullptr && *point == qb::platform::kShellExtensionPoint);
  }
  return 0;
}
