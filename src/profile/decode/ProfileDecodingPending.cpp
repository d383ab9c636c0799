// Until the CMS decoding is wired in: plain property-list documents only.
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/profile/QBProfile.h>

// Unreadable bytes and a property list whose top level is not a dictionary end in the same
// unsupported-format error and a null profile.
std::shared_ptr<QBProfile> QBProfile::initWithData(std::span<const std::uint8_t> data,
                                                   std::optional<JXError>* error) {
  // Owns the tree that `dictionary` points into, so it has to stay alive until the profile is
  // built.
  auto parsed = qb::plist::read(data);
  const qb::plist::Dictionary* dictionary = parsed ? parsed->asDictionary() : nullptr;
  if (dictionary == nullptr) {
    qb::setError(error, JXError(std::string(kQBProfileErrorDomain),
                                kQBProfileError_UnsupportedProfileFormat, MakeErrDict(-100)));
    return nullptr;
  }
  return initWithConfigurationProfileDictionary(dictionary, error);
}
