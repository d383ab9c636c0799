// The keyed archive: our byte form of an object tree, read with a class allow-list.
//
// An archive is a binary property list. Property-list scalars (strings, numbers, booleans, data,
// dates) stand for themselves; every other object is an array whose first element names its class
// ("array", "dictionary", "set", "url", "null", "error", "object"), so a user's dictionary is never
// a property-list dictionary of the archive and no key of it can be mistaken for a tag. The format
// is described in docs/keyed-archive.md.
//
// Decoding builds values and nothing else: a class of ours is only ever handed back in its coded
// form (class and keyed fields), and only when the call allows it, so no byte string can bring
// any other code into play.
#pragma once

#include <quorbis/foundation/ArchiveObject.h>
#include <quorbis/foundation/Expected.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qb::archive {

/// Archives larger than this are refused unread.
inline constexpr std::size_t kMaxArchiveBytes = std::size_t{64} << 20;
/// The deepest nesting of archive forms either end accepts (below the property-list readers'
/// own limit, so that what we write we can read).
inline constexpr std::size_t kMaxArchiveDepth = 500;

/// Why an object could not be archived, or bytes could not be decoded.
struct ArchiveError {
  std::string message;
};

/// The archive of `root` with secure coding required: an object without a coded form, or a
/// member of an error or of a coded class outside that class's member classes, is refused, as is
/// text that is not valid UTF-8 and nesting deeper than `kMaxArchiveDepth`.
Expected<std::vector<std::uint8_t>, ArchiveError> archivedDataWithRootObject(const Object& root);

/// A secure unarchiver over one archive.
class KeyedUnarchiver {
 public:
  /// Reads the container. Fails for bytes that are too large, not a binary property list, or not
  /// an archive of this format and version.
  static Expected<KeyedUnarchiver, ArchiveError> open(std::span<const std::uint8_t> bytes);

  /// The root object, decoded with only `allowed` classes. Containers apply the same list to what
  /// they hold; errors and coded classes decode their members with their own member classes. Any
  /// class outside the list in effect, an unknown tag, or a form of the wrong shape fails the
  /// whole decode.
  Expected<Object, ArchiveError> decodeRootObject(const ClassList& allowed) const;

 private:
  explicit KeyedUnarchiver(plist::Value root) : root_(std::move(root)) {}
  plist::Value root_;
};

}  // namespace qb::archive
