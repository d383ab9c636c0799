// Profile documents are outside bytes: plain property lists, signed messages, encrypted payloads.
// Decoding must give a result for every non-empty input, and a profile only when it is valid.
#include <quorbis/profile/QBProfile.h>

#include "FuzzCheck.h"
#include "platform/log/SystemLog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Keep the decoders' diagnostics out of the fuzzer's output.
  qb::platform::LogCapture quiet;
  const std::span<const std::uint8_t> bytes(data, size);

  std::optional<JXError> error;
  auto decoded = QBProfile::decodeProfileData(bytes, &error);
  if (size == 0) {
    QB_FUZZ_CHECK(!decoded && error && error->code() == -100);
    return 0;
  }
  QB_FUZZ_CHECK(decoded.has_value());
  const auto* success = decoded->find("success");
  QB_FUZZ_CHECK(success != nullptr && success->isBoolean());
  if (const auto* profile = decoded->find("profile")) QB_FUZZ_CHECK(profile->isDictionary());
  // Without a profile there is always a reason.
  if (decoded->find("profile") == nullptr) QB_FUZZ_CHECK(error.has_value());

  std::optional<JXError> initError;
  auto profile = QBProfile::initWithData(bytes, &initError);
  if (profile == nullptr) {
    QB_FUZZ_CHECK(initError.has_value());
    return 0;
  }
  QB_FUZZ_CHECK(!initError.has_value());
  QB_FUZZ_CHECK(profile->profileUUID() && profile->profileIdentifier());
  const std::int32_t state = profile->verificationState();
  QB_FUZZ_CHECK(state >= 0 && state <= 2);
  QB_FUZZ_CHECK(profile->verificationState() == state);  // cached, not recomputed
  (void)profile->signerName();
  (void)profile->firstInvalidSignerCertificateData();
  return 0;
}
