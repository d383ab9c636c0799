/*
 * Packs and unpacks the framed bzip2 form of directory data, turns such data into
 * profile-information dictionaries, and asks the agent which of them a user has. A frame is a
 * four-byte mark, the unpacked length in four bytes, then a bzip2 stream. KYDataToProfileInfo can
 * unpack at two levels: the whole input may be a frame, and the dictionary parsed from it may hold
 * another under CompressedData, which comes out as Data. The agent requests look the agent up on
 * each call, and nothing here keeps state between calls.
 */
#include <quorbis/agent/DirectoryProfiles.h>

#include <quorbis/foundation/PlistCodec.h>

#include <cstring>
#include <string>

#include "agent/AgentRoutines.h"
#include "agent/directory/KYRequests.h"
#include "foundation/log/Log.h"
#include "foundation/plist/PlistConversions.h"
#include "platform/compress/Bzip2.h"

namespace {

using qb::LogLevel;
using qb::logMessage;
namespace compress = qb::platform::compress;

// Four characters without a terminating zero, so each comparison and copy gives the length 4
// itself. A bare bzip2 stream begins with "BZh" and therefore does not match.
constexpr char kMagic[4] = {'B', 'Z', '2', 'a'};
// Blocks of 200 kB: what the directory tools write.
constexpr int kBlockSize = 2;

constexpr std::string_view kCompressedDataKey = "CompressedData";
constexpr std::string_view kDataKey = "Data";

// Reads bytes 4 to 7, lowest byte first: 10 27 00 00 in hexadecimal gives 0x2710, or 10000. The
// caller must have checked the header size already, since the span's length is not looked at here.
std::uint32_t claimedLength(std::span<const std::uint8_t> data) {
  return static_cast<std::uint32_t>(data[4]) | static_cast<std::uint32_t>(data[5]) << 8 |
         static_cast<std::uint32_t>(data[6]) << 16 | static_cast<std::uint32_t>(data[7]) << 24;
}

const char* expandFailure(compress::ExpandStatus status) {
  switch (status) {
    case compress::ExpandStatus::Ok:
      return "none";
    case compress::ExpandStatus::Malformed:
      return "not a bzip2 stream";
    case compress::ExpandStatus::Truncated:
      return "stream ends early";
    case compress::ExpandStatus::TooLarge:
      return "stream expands past its claimed length";
    case compress::ExpandStatus::Trailing:
      return "bytes after the stream";
    case compress::ExpandStatus::NoMemory:
      return "out of memory";
  }
  // Reached only by a value that none of the cases names. With no default case, a compiler can
  // warn when a new status is left out.
  return "unknown";
}

std::string stringOr(const qb::plist::Dictionary& dictionary, std::string_view key) {
  const std::string* value = dictionary.getString(key);
  return value != nullptr ? *value : std::string("(null)");
}

std::string infoDescription(const qb::plist::Dictionary& dictionary) {
  return "<File: " + stringOr(dictionary, "Filename") +
         "; KYAttributeUUID: " + stringOr(dictionary, "KYAttributeUUID") + ">";
}

}  // namespace

// The size test has to come first, so that the comparison and the later read of the length stay
// inside the data. A match says nothing about the stream that follows; only unpacking checks that.
bool IsBZip2Compressed(std::span<const std::uint8_t> data) {
  return data.size() >= kBZip2FrameHeaderSize && std::memcmp(data.data(), kMagic, 4) == 0;
}

std::optional<std::vector<std::uint8_t>> BZip2Compress(std::span<const std::uint8_t> data) {
  // Leaves room for data that grows under compression: 1% plus 600 bytes, so 10000 bytes get a
  // bound of 10700. As the bound must fit in 32 bits, the smaller input length does too, and the
  // cast for the header field below loses nothing.
  const float estimate = static_cast<float>(data.size()) * 1.01f + 600.0f;
  if (estimate > 4294967295.0f) {
    logMessage(LogLevel::Failure, "BZip2Compress data too large");
    return std::nullopt;
  }
  auto stream = compress::bzip2Compress(data, kBlockSize, static_cast<std::size_t>(estimate));
  if (!stream) return std::nullopt;
  std::vector<std::uint8_t> framed(kBZip2FrameHeaderSize, 0);
  std::memcpy(framed.data(), kMagic, 4);
  const auto length = static_cast<std::uint32_t>(data.size());
  // Lowest byte first, the order claimedLength reads.
  for (int i = 0; i < 4; ++i) framed[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  framed.insert(framed.end(), stream->begin(), stream->end());
  return framed;
}

std::optional<std::vector<std::uint8_t>> BZip2Decompress(std::span<const std::uint8_t> data) {
  if (!IsBZip2Compressed(data)) return std::nullopt;
  // The header is the sender's word: it bounds the expansion but allocates nothing by itself.
  const std::uint32_t claimed = claimedLength(data);
  if (claimed > kBZip2FramedMaxLength) {
    logMessage(LogLevel::Failure, "BZip2Decompress: claimed length %u is above the limit of %zu",
               claimed, kBZip2FramedMaxLength);
    return std::nullopt;
  }
  // The claimed length is also the ceiling for the expansion, so a small stream cannot grow past
  // what its header announced.
  compress::ExpandResult expanded =
      compress::bzip2Expand(data.subspan(kBZip2FrameHeaderSize), claimed);
  if (expanded.status == compress::ExpandStatus::TooLarge) {
    logMessage(LogLevel::Failure, "BZip2Decompress: decompressed length mismatch");
    return std::nullopt;
  }
  if (expanded.status != compress::ExpandStatus::Ok) {
    logMessage(LogLevel::Failure, "BZip2Decompress: %s", expandFailure(expanded.status));
    return std::nullopt;
  }
  // A stream shorter than its claim is as untrustworthy as a longer one: neither is what was sent.
  if (expanded.bytes.size() != claimed) {
    logMessage(LogLevel::Failure, "BZip2Decompress: decompressed length mismatch");
    return std::nullopt;
  }
  // A member of a local object is not moved implicitly on return; without std::move the whole
  // buffer would be copied.
  return std::move(expanded.bytes);
}

// Gives nothing for null input, unreadable data or a property list whose root is not a dictionary.
// Trouble with the inner CompressedData is no such failure: the dictionary then comes back as
// parsed, that key included, so a caller must look for Data before using it.
std::optional<qb::plist::Dictionary> KYDataToProfileInfo(const qb::plist::Data* data) {
  if (data == nullptr) return std::nullopt;
  std::span<const std::uint8_t> bytes = data->bytes();
  // Declared outside the branch because `bytes` may point into it until the property list has been
  // read.
  std::optional<std::vector<std::uint8_t>> expanded;
  if (IsBZip2Compressed(bytes)) {
    expanded = BZip2Decompress(bytes);
    // An unusable frame is parsed as it is, and then fails as a property list would.
    if (expanded) bytes = *expanded;
  }
  qb::plist::ReadResult value = qb::plist::read(bytes);
  if (!value) {
    logMessage(LogLevel::Failure, "Error converting KY data to property list: %s",
               value.error().description().c_str());
    return std::nullopt;
  }
  const qb::plist::Dictionary* dictionary = value->asDictionary();
  if (dictionary == nullptr) {
    logMessage(LogLevel::Failure, "Unserialized KY data is not a plist");
    return std::nullopt;
  }
  const qb::plist::Value* compressed = dictionary->find(kCompressedDataKey);
  if (compressed == nullptr || compressed->asData() == nullptr || compressed->asData()->empty()) {
    return *dictionary;
  }
  const std::string description = infoDescription(*dictionary);
  // Having both keys is logged but does not stop the work: a successful unpacking overwrites the
  // existing Data, a failed one leaves both keys in place.
  if (dictionary->contains(kDataKey)) {
    logMessage(LogLevel::Failure, "Data contains both '%s' and '%s' keys. %s",
               std::string(kCompressedDataKey).c_str(), std::string(kDataKey).c_str(),
               description.c_str());
  }
  std::optional<std::vector<std::uint8_t>> document =
      BZip2Decompress(compressed->asData()->bytes());
  // A frame that unpacks to zero bytes is treated like one that cannot be unpacked.
  if (document && !document->empty()) {
    qb::plist::Dictionary info = *dictionary;
    info.erase(kCompressedDataKey);
    info.set(kDataKey, qb::plist::Value(qb::plist::Data(std::move(*document))));
    return info;
  }
  logMessage(LogLevel::Failure, "Unable to decompress data. %s", description.c_str());
  return *dictionary;
}

// ManagedSource is set in every result; the other keys appear only when the source string is
// present and not empty, so a reader must expect them to be missing.
qb::plist::Dictionary GetUserDataForKYProfile(const qb::plist::Dictionary& info) {
  qb::plist::Dictionary userData;
  userData.set("ManagedSource", qb::plist::Value(std::string("KY")));
  constexpr std::pair<std::string_view, std::string_view> kCopied[] = {
      {"KYType", "KY_RecordType"},
      {"KYNode", "KY_RecordNode"},
      {"KYAttributeUUID", "KY_AttributeUUID"},
  };
  for (const auto& [from, to] : kCopied) {
    const std::string* value = info.getString(from);
    if (value != nullptr && !value->empty()) userData.set(to, qb::plist::Value(*value));
  }
  return userData;
}

bool MIG_HasKYProfiles(std::string_view userName) {
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) return false;
  std::int32_t has = 0;
  std::int32_t status = 0;
  if (zevUsr_haskyprofiles(port, userName, &has, &status) != 0) return false;
  return has != 0;
}

std::optional<qb::plist::Array> MIG_GetKYProfiles(std::string_view userName) {
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) return std::nullopt;
  qb::agent::ReplyBuffer reply;
  std::int32_t status = 0;
  if (zevUsr_getkyprofiles(port, userName, &reply, &status) != 0) return std::nullopt;
  // An empty array from the agent stays distinct from no result at all.
  return ArrayCreateFromBytesAndLength(reply.data(), static_cast<std::int64_t>(reply.size()));
}

// A null name is sent to the agent as an empty one, so the two cannot be told apart there.
bool HasKYProfiles(const std::string_view* userName) {
  const bool found = MIG_HasKYProfiles(userName != nullptr ? *userName : std::string_view());
  logMessage(LogLevel::Debug, "HasKYProfiles found = %s", found ? "YES" : "no");
  return found;
}

std::optional<qb::plist::Array> GetKYProfiles(const std::string_view* userName) {
  std::optional<qb::plist::Array> profiles =
      MIG_GetKYProfiles(userName != nullptr ? *userName : std::string_view());
  // The logged count is 0 both for an empty array and for a failed request; only the returned
  // optional separates them.
  logMessage(LogLevel::Debug, "GetKYProfiles array count = %lu",
             static_cast<unsigned long>(profiles ? profiles->size() : 0));
  return profiles;
}
