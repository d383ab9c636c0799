// Until the trust layer is wired in: every profile reads as unsigned.
#include "profile/decode/SignerVerification.h"

namespace qb::profile {

std::int32_t calculateVerificationStateForCertificatesInfo(const qb::plist::Array*,
                                                           std::uint64_t* indexOfFailedSigner) {
  if (indexOfFailedSigner != nullptr) *indexOfFailedSigner = 0x7fffffffffffffffULL;
  return 0;
}

std::string signerNameForCertificatesInfo(const qb::plist::Array*) { return {}; }

}  // namespace qb::profile
