// The reply dictionary of a listing store command is outside bytes, in any property-list form.
// Property: the conversion never gives more profiles than the reply has records, and every
// profile it gives passed validation (it has a UUID and an identifier).
#include <quorbis/foundation/PlistCodec.h>

#include "FuzzCheck.h"
#include "agent/StoreCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const std::span<const std::uint8_t> bytes(data, size);
  const qb::agent::ProfileList profiles =
      qb::agent::profilesFromListingReply(bytes, "fuzz", "missing return dictionary");
  std::size_t records = 0;
  if (auto value = qb::plist::read(bytes); value && value->asDictionary() != nullptr) {
    if (const auto* array = value->asDictionary()->getArray("profilesarray")) {
      records = array->size();
    }
  }
  QB_FUZZ_CHECK(profiles.size() <= records);
  for (const auto& profile : profiles) {
    QB_FUZZ_CHECK(profile != nullptr && profile->profileUUID() && profile->profileIdentifier());
  }
  return 0;
}
