// The signer verification of a profile, from its cert info records (the "CMSCertificatesInfo"
// user data: {"CertData": DER, "IsSignerCert": true} for each certificate of the message).
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qb::profile {

/// 0 when no record is marked as a signer; 1 when every signer's chain is trusted; 2 otherwise,
/// with `indexOfFailedSigner` set to the first failing record (else to 2^63 - 1).
std::int32_t calculateVerificationStateForCertificatesInfo(const qb::plist::Array* records,
                                                           std::uint64_t* indexOfFailedSigner);

/// The summary of the first signer record with certificate data, or the empty string.
std::string signerNameForCertificatesInfo(const qb::plist::Array* records);

}  // namespace qb::profile
