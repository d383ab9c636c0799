// The local attribute store: what Linux does not keep about an account (its GUID, the guest
// marker, password policies), one property-list file per account, keyed by the numeric id so a
// renamed account keeps its attributes:
//
//   <root>/var/lib/quorbis/directory/users/<uid>.plist
//   <root>/var/lib/quorbis/directory/groups/<gid>.plist
//
// Each file is a dictionary from attribute name to an array of values (strings, data, numbers,
// booleans or dates). Files are readable by everyone and written only by their owner, the
// super-user: a file that anyone else could have written (another owner, or writable by group or
// others) is refused rather than believed, because its content decides rights (the guest marker)
// and identity (the GUID).
#pragma once

#include "platform/directory/UserDirectory.h"

#include <quorbis/foundation/Expected.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace qb::platform {

/// The computer's own record has one file, id 0: <root>/var/lib/quorbis/directory/computers/0.plist.
enum class AttributeOwner { User, Group, Computer };

/// The store's folder under the file-system root.
std::string attributeStoreFolder();

/// The attributes of a file's bytes: nothing when they are not a property-list dictionary whose
/// every value is an array of simple values (no nested arrays or dictionaries).
std::optional<AttributeMap> decodeAttributes(std::span<const std::uint8_t> bytes);
/// The XML form written to the files.
std::vector<std::uint8_t> encodeAttributes(const AttributeMap& attributes);

/// The stored attributes of an account; empty when it has no file. `bad_message` for a file that
/// does not decode, `operation_not_permitted` for one that is not trustworthy (see above).
Expected<AttributeMap, std::error_code> readStoredAttributes(AttributeOwner owner,
                                                             std::uint32_t id);

/// Writes the whole set (an empty set removes the file).
Expected<void, std::error_code> writeStoredAttributes(AttributeOwner owner, std::uint32_t id,
                                                      const AttributeMap& attributes);

/// The ids that have a file, in no particular order.
Expected<std::vector<std::uint32_t>, std::error_code> storedIds(AttributeOwner owner);

}  // namespace qb::platform
