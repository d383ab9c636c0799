// What a stored record shows a caller who is not the super-user.
//
// The agent checks removal passwords itself, so a removal password never leaves it for such a
// caller, not even on the caller's own records. On records of the device and of other users the
// secret-bearing values of payloads are withheld as well: every payload's "Password", the
// "Password" of an identification payload's identity values, and the private-key material of
// certificate payloads (a PKCS#12 archive, or a PEM file holding a private key). The caller's own
// records keep their own credentials.
//
// A withheld value is replaced by an empty data value (so a lock still shows as a lock, and no
// text can ever match it), and the record gets a list under kWithheldKey naming each one: a
// dictionary with the payload's "PayloadUUID" and "PayloadType" (when it has them) and "Key",
// the key whose value was withheld ("PayloadIdentification.Password" for the nested one).
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <string_view>

namespace qb::agentd {

/// The record key of the list of withheld values; absent when nothing was withheld.
inline constexpr std::string_view kWithheldKey = "_withheldSecrets";

/// Whose record it is, seen from the caller.
enum class RecordOwner { Caller, SomeoneElse };

/// Whether `guess` opens the removal lock of `record`: true when the record has no removal
/// password (or an empty one) and the guess is empty too, or when the guess equals it. The
/// comparison takes the same time wherever the first difference is.
bool removalPasswordOpens(const plist::Dictionary& record, std::string_view guess);

/// Withholds from `record` what a caller who is not the super-user may not read.
void redactForOrdinaryCaller(plist::Dictionary& record, RecordOwner owner);

}  // namespace qb::agentd
