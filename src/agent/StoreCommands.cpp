/*
 * Turns profile store and device requests into exchanges with the agent: a dictionary is
 * serialized, sent with a command and a selector, and the reply is read back as profiles, a
 * dictionary or a status. Shared helpers do the exchange and yield a Listing or a StoreDone, and
 * two outer layers use them. The qb::agent functions keep the reason of a failure, while the MIG_
 * listings return just the profiles. Nothing is sent without a port from the agent lookup, and no
 * state is kept here between calls.
 */
#include "agent/StoreCommands.h"

#include <quorbis/foundation/ArchiveObject.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/plugins/ResultTransfer.h>

#include <string>

#include "agent/AgentRoutines.h"
#include "foundation/log/Log.h"
#include "foundation/plist/PlistConversions.h"
#include "platform/channel/Channel.h"
#include "platform/plist/ArrayElements.h"

namespace {

using qb::LogLevel;
using qb::logMessage;
using qb::agent::OptionalString;
using qb::agent::ProfileList;
using qb::agent::ReplyBuffer;
using qb::plist::Array;
using qb::plist::Dictionary;

using qb::agent::StoreDone;
using qb::agent::StoreResult;
using qb::agent::StoreSelector;
namespace keys = qb::agent::store_keys;

constexpr std::string_view kProfileKey = keys::kProfile;
constexpr std::string_view kUserNameKey = keys::kUserName;
// In provisioning requests this key carries the application identifier instead of a user's GUID.
constexpr std::string_view kUserGUIDKey = keys::kUserGuid;
constexpr std::string_view kProfileIdentifierKey = keys::kProfileIdentifier;
constexpr std::string_view kUserDictKey = keys::kUserDict;
constexpr std::string_view kWantComputerProfilesKey = keys::kWantComputerProfiles;
constexpr std::string_view kProfilesArrayKey = keys::kProfilesArray;
constexpr std::string_view kRemovalPasswordKey = keys::kRemovalPassword;

// The same command numbers serve both kinds of record; the selector alone tells the agent which
// kind is meant, so a wrong one would act on the other kind.
constexpr std::int32_t kProfiles = qb::agent::selectorNumber(StoreSelector::Profiles);
constexpr std::int32_t kProvisioning = qb::agent::selectorNumber(StoreSelector::Provisioning);

// A request in binary form; an empty buffer when it cannot be serialized (it is still sent).
struct Serialized {
  // None means that serialization failed. Callers that must not send an empty request test this
  // member, since bytes() looks the same for a failure and for no bytes.
  std::optional<qb::plist::Data> data;
  // The view points into `data`, so the object has to live until the exchange is over.
  std::span<const std::uint8_t> bytes() const {
    return data ? std::span<const std::uint8_t>(data->data(), data->size())
                : std::span<const std::uint8_t>();
  }
  long length() const { return data ? static_cast<long>(data->size()) : 0; }
  const char* exists() const { return data ? "TRUE" : "FALSE"; }
};

// The raw pointer and length are only there to satisfy the call; the returned data is what gets
// kept.
Serialized serialize(const Dictionary* dictionary) {
  const std::uint8_t* bytes = nullptr;
  std::int64_t length = 0;
  return Serialized{DataAndBytesAndLengthFromDictionary(dictionary, &bytes, &length)};
}

// Logs the length and whether there is data, never the content: a request may hold a removal
// password.
Serialized serializeLogged(const char* prefix, const Dictionary& request) {
  Serialized s = serialize(&request);
  logMessage(LogLevel::Debug, "%s inDictLength = %ld, inDictData = %s", prefix, s.length(),
             s.exists());
  return s;
}

// An absent value leaves the key out, while an empty string is stored as one, so the receiver can
// tell them apart.
void setString(Dictionary& d, std::string_view key, OptionalString value) {
  if (value) {
    d.set(key, std::string(*value));
  }
}

// The result views the string inside `value`. Using it within the same expression, as with
// setString, which copies, also works for a temporary.
OptionalString viewOrNone(const std::optional<std::string>& value) {
  return value ? OptionalString(*value) : std::nullopt;
}

// `text` must be the caller's NUL-terminated copy of `value`, because a string view cannot be
// printed with %s. It keeps an absent value apart from an empty one in the log.
const char* orNull(const std::string& text, OptionalString value) {
  return value ? text.c_str() : "(null)";
}

// The stub writes status and reply only when the exchange succeeded. After a failure they keep
// their zero and empty defaults, so look at transport before trusting a status of 0.
struct CommandResult {
  std::int32_t transport = 0;
  std::int32_t status = 0;
  ReplyBuffer reply;
};

CommandResult storeCommand(std::uint32_t port, const Serialized& request, std::int32_t command,
                           std::int32_t selector) {
  CommandResult r;
  r.transport =
      zevUsr_persistentstorecmd(port, request.bytes(), command, selector, &r.reply, &r.status);
  return r;
}

// The reply statuses share their numbers with payload errors of the plug-ins' domain, so their
// texts are named here rather than found by number.
std::optional<std::string_view> replyStatusText(std::int32_t code) {
  switch (code) {
    case qb::agent::kReplyPeerGone:
      return "kQBAgentReply_PeerGone";
    case qb::agent::kReplyMalformed:
      return "kQBAgentReply_Malformed";
    case qb::agent::kReplyIdMismatch:
      return "kQBAgentReply_NotOurs";
    default:
      return std::nullopt;
  }
}

// Transport, reply and agent codes all go unchanged into one error domain; isAgentUnavailable
// later tells them apart by number. Only the source of the text differs.
JXError storeError(std::int32_t code) {
  Dictionary info;
  if (const std::optional<std::string_view> key = replyStatusText(code)) {
    info.set(JXLocalizedDescriptionKey, JXLocalizedErrorString(*key));
  } else {
    info = MakeErrDict(code);
  }
  return JXError(std::string(qb::kProfileManagerErrorDomain), code, std::move(info));
}

JXError unreachable() { return storeError(qb::agent::kAgentUnreachable); }

// The profile of one listed record, or null (logged) when it makes none. The reply is ours alone:
// the record's payloads move into its profile.
std::shared_ptr<QBProfile> profileOfRecord(qb::plist::Value& value, const char* prefix) {
  // Null when the value is no dictionary. The initializer is still called then, so that such an
  // entry fails through the same logged path as a bad record.
  Dictionary* record = value.asDictionary();
  std::optional<JXError> error;
  std::shared_ptr<QBProfile> profile =
      record != nullptr
          ? QBProfile::initWithConfigurationProfileDictionary(std::move(*record), &error)
          : QBProfile::initWithConfigurationProfileDictionary(nullptr, &error);
  // An error with code 0 is not treated as a failure, and whether a profile came back is decided
  // separately.
  if (error && error->code() != 0) {
    logMessage(LogLevel::Failure, "%s convert to QBProfile failed err = %ld", prefix,
               static_cast<long>(error->code()));
  }
  if (profile) AddExtraProfileDictFieldsToQBProfile(record, profile.get());
  return profile;
}

// Hands each record of a listing reply to `visit` as a profile, in reply order, as the reply is
// read; false when the reply holds no "profilesarray" or cannot be read (logged), and then
// nothing after the failure is visited.
bool visitRecordsOf(std::span<const std::uint8_t> reply, const char* prefix,
                    const char* missingText, const qb::agent::ProfileVisitor& visit) {
  // A record that makes no profile is passed over, so one bad entry does not end the listing and
  // `visit` never receives null.
  auto take = [&](qb::plist::Value& value) {
    if (std::shared_ptr<QBProfile> profile = profileOfRecord(value, prefix)) {
      visit(std::move(profile));
    }
  };
  // The agent answers in binary form, read record by record; any other form is read whole.
  const qb::Expected<qb::plist::ArrayVisit, qb::plist::CodecError> streamed =
      qb::plist::visitBinaryArrayElements(reply, kProfilesArrayKey, take);
  // Visited ends the work. An error does not fall back to reading the reply whole, since records
  // handed over before the break would then be visited a second time. Any other result means that
  // the fallback below has to look.
  if (streamed && *streamed == qb::plist::ArrayVisit::Visited) return true;
  if (!streamed) {
    logMessage(LogLevel::Failure, "PropertyListCreateFromBytesAndLength error = %s",
               streamed.error().description().c_str());
  } else {
    std::optional<Dictionary> dictionary =
        DictionaryCreateFromBytesAndLength(reply.data(), static_cast<std::int64_t>(reply.size()));
    qb::plist::Value* array = dictionary ? dictionary->find(kProfilesArrayKey) : nullptr;
    // A missing key and a value that is not an array are treated alike: both end in the log line
    // and false.
    if (Array* records = array != nullptr ? array->asArray() : nullptr) {
      for (qb::plist::Value& value : *records) take(value);
      return true;
    }
  }
  logMessage(LogLevel::Failure, "%s %s", prefix, missingText);
  return false;
}

// The records of a listing reply, or none when the reply holds no "profilesarray" (logged).
std::optional<ProfileList> recordsOf(std::span<const std::uint8_t> reply, const char* prefix,
                                     const char* missingText) {
  // When the reply breaks off, the profiles gathered so far are dropped, unlike in the visitor
  // form, where they have already been handed over.
  ProfileList profiles;
  if (!visitRecordsOf(reply, prefix, missingText,
                      [&](std::shared_ptr<QBProfile> profile) {
                        profiles.push_back(std::move(profile));
                      })) {
    return std::nullopt;
  }
  return profiles;
}

}  // namespace

// An empty list can mean a listing without records or a reply that could not be read; only the log
// tells which.
ProfileList qb::agent::profilesFromListingReply(std::span<const std::uint8_t> reply,
                                                const char* prefix, const char* missingText) {
  return recordsOf(reply, prefix, missingText).value_or(ProfileList{});
}

namespace {

// What a listing gave: the profiles its reply held (what the reading wrappers return, whatever
// else happened) and, when it failed, why.
struct Listing {
  // May be filled even when `error` is set, and stays empty when a visitor took the profiles.
  ProfileList profiles;
  std::optional<JXError> error;
  // How many profiles went to a visitor instead.
  std::size_t visited = 0;

  // One of the two is always zero, as a listing either collects its profiles or hands them to a
  // visitor.
  std::size_t count() const { return profiles.size() + visited; }

  // Moves the error out, so the listing is used up; call it on a temporary.
  StoreDone done() && {
    if (error) return qb::Unexpected(std::move(*error));
    return std::monostate{};
  }

  // The error wins: profiles that came along with a failure are dropped here, whereas code that
  // reads `profiles` directly still gets them.
  StoreResult<ProfileList> outcome() && {
    if (error) return qb::Unexpected(std::move(*error));
    return std::move(profiles);
  }
};

// The profiles of a reply whose exchange succeeded; a failure when the agent's status is not 0 or
// the reply holds no records. With `visit`, the profiles go there as the reply is read (none when
// the agent's status is not 0), and a reply that breaks off fails after those before the break.
Listing listingOf(const CommandResult& r, const char* prefix, const char* missingText,
                  const qb::agent::ProfileVisitor* visit = nullptr) {
  Listing listing;
  if (visit != nullptr) {
    // The status has to be judged before reading, because a profile that has been visited cannot
    // be taken back.
    if (r.status != 0) {
      listing.error = storeError(r.status);
    } else if (!visitRecordsOf(r.reply.bytes, prefix, missingText,
                               [&](std::shared_ptr<QBProfile> profile) {
                                 // Counts what was really delivered, so after a reply that breaks
                                 // off the count covers the profiles before the break, next to the
                                 // error.
                                 ++listing.visited;
                                 (*visit)(std::move(profile));
                               })) {
      listing.error = storeError(qb::agent::kReplyMalformed);
    }
    return listing;
  }
  // Without a visitor the reply is read whatever the status says, so that a failed listing can
  // still give the profiles it held.
  std::optional<ProfileList> records = recordsOf(r.reply.bytes, prefix, missingText);
  if (records) listing.profiles = std::move(*records);
  // The agent's own status outranks an unreadable reply: status -43 with no records is reported as
  // -43, not as -300.
  if (r.status != 0) {
    listing.error = storeError(r.status);
  } else if (!records) {
    listing.error = storeError(qb::agent::kReplyMalformed);
  }
  return listing;
}

// Inserts and user-dictionary writes: the request is sent, the exchange logged, the status turned
// into an error. `*reached` tells whether an agent was found at all.
StoreDone statusCommand(const char* prefix, const Dictionary& request, std::int32_t command,
                        std::int32_t selector, bool* reached) {
  // The port decides `reached` before the early return, so both paths set it. statusWrapper relies
  // on it to recognise a missing agent.
  const std::uint32_t port = GetZEVAgentPort();
  *reached = port != 0;
  if (port == 0) {
    return qb::Unexpected(unreachable());
  }
  const Serialized data = serializeLogged(prefix, request);
  logMessage(LogLevel::Debug, "%s sending command = %d", prefix, command);
  const CommandResult r = storeCommand(port, data, command, selector);
  logMessage(LogLevel::Debug, "%s server returned result %d, status = %d", prefix, r.transport,
             r.status);
  // The transport code goes first because status is still 0 after a failed exchange: transport
  // -308 with status 0 must come out as -308, not as success.
  const std::int32_t code = r.transport != 0 ? r.transport : r.status;
  if (code != 0) return qb::Unexpected(storeError(code));
  return std::monostate{};
}

// The wrappers' form: none on success and, as for a missing agent, when none was reached.
std::optional<JXError> statusWrapper(StoreDone done, bool reached) {
  // Both tests come before error(), which may only be asked for when `done` holds a failure.
  if (done || !reached) return std::nullopt;
  return std::move(done).error();
}

// The listings by identifier (and by application identifier): failures logged as such.
Listing identifierListing(const char* prefix, const Dictionary& request, std::int32_t command,
                          std::int32_t selector, bool logSending) {
  // Without a port the listing stays empty and carries the unreachable error; the count line at
  // the end is logged either way.
  const std::uint32_t port = GetZEVAgentPort();
  Listing listing;
  if (port == 0) {
    listing.error = unreachable();
  } else {
    const Serialized data = serializeLogged(prefix, request);
    // Changes the log only; the request is sent in both cases.
    if (logSending) {
      logMessage(LogLevel::Debug, "%s sending command = %d", prefix, command);
    }
    const CommandResult r = storeCommand(port, data, command, selector);
    if (r.transport != 0) {
      logMessage(LogLevel::Failure, "%s server returned result %d", prefix, r.transport);
      listing.error = storeError(r.transport);
    } else {
      // A non-zero status is logged here but does not stop the reading: listingOf sets the error
      // and keeps whatever profiles the reply held.
      if (r.status != 0) {
        logMessage(LogLevel::Failure, "%s server returned status = %d", prefix, r.status);
      }
      listing = listingOf(r, prefix, "missing return dictionary");
    }
  }
  logMessage(LogLevel::Debug, "%s return count = %lu", prefix,
             static_cast<unsigned long>(listing.profiles.size()));
  return listing;
}

// `prefix` marks the log lines of the exchange and `conversionPrefix` those of reading the
// records. For all users they differ, so a record that fails there is logged under the name of the
// single-user listing.
Listing allRecordsListing(const char* prefix, const char* conversionPrefix,
                          const Dictionary& request, std::int32_t selector,
                          const qb::agent::ProfileVisitor* visit = nullptr) {
  const std::uint32_t port = GetZEVAgentPort();
  Listing listing;
  if (port == 0) {
    listing.error = unreachable();
  } else {
    const Serialized data = serializeLogged(prefix, request);
    logMessage(LogLevel::Debug, "%s sending command = %d", prefix, qb::agent::kCommandAllRecords);
    const CommandResult r = storeCommand(port, data, qb::agent::kCommandAllRecords, selector);
    logMessage(LogLevel::Debug, "%s server returned result %d, status = %d", prefix, r.transport,
               r.status);
    if (r.transport != 0) {
      listing.error = storeError(r.transport);
    } else {
      // Reached only when the transport is 0, so the status and reply that listingOf reads were
      // really written by the stub.
      listing = listingOf(r, conversionPrefix, "missing return array", visit);
    }
  }
  logMessage(LogLevel::Debug, "%s return count = %lu", prefix,
             static_cast<unsigned long>(listing.count()));
  return listing;
}

// Serves the list and the visitor form alike. An absent GUID is left out of the request, while the
// wish for computer profiles is sent in any case, true or false.
Listing userListing(OptionalString userGUID, bool wantComputerProfiles,
                    const qb::agent::ProfileVisitor* visit = nullptr) {
  constexpr const char* kPrefix = "MIG_ProfilesForUserAsQBProfile";
  const std::uint32_t port = GetZEVAgentPort();
  Listing listing;
  if (port == 0) {
    listing.error = unreachable();
  } else {
    // A copy for the log only; the request below is built from the optional, so that an absent
    // GUID does not turn into an empty one.
    const std::string guid(userGUID.value_or(""));
    logMessage(LogLevel::Debug, "%s userGUID = %s", kPrefix, orNull(guid, userGUID));
    Dictionary request;
    setString(request, kUserGUIDKey, userGUID);
    request.set(kWantComputerProfilesKey, wantComputerProfiles);
    const Serialized data = serialize(&request);
    logMessage(LogLevel::Debug, "%s inDictLength = %ld, inDictData = %s, command = %d", kPrefix,
               data.length(), data.exists(), qb::agent::kCommandRecordsForUser);
    const CommandResult r = storeCommand(port, data, qb::agent::kCommandRecordsForUser, kProfiles);
    if (r.transport != 0) {
      // The same code three times, twice signed and once unsigned: -308 also shows as 4294966988.
      logMessage(LogLevel::Failure, "%s call returned kern_result %d (%d) (%u)", kPrefix,
                 r.transport, r.transport, static_cast<unsigned>(r.transport));
      listing.error = storeError(r.transport);
    } else {
      if (r.status != 0) {
        logMessage(LogLevel::Failure, "%s server returned result %d", kPrefix, r.status);
      }
      listing = listingOf(r, kPrefix, "missing return dictionary", visit);
    }
  }
  logMessage(LogLevel::Debug, "%s return count = %lu", kPrefix,
             static_cast<unsigned long>(listing.count()));
  return listing;
}

// Sends no user key at all, and the command for all records instead of the one for a user's.
Listing allProfilesListing(bool wantComputerProfiles,
                           const qb::agent::ProfileVisitor* visit = nullptr) {
  Dictionary request;
  request.set(kWantComputerProfilesKey, wantComputerProfiles);
  return allRecordsListing("MIG_ProfilesForAllUsersAsQBProfile", "MIG_ProfilesForUserAsQBProfile",
                           request, kProfiles, visit);
}

// Either identifier may be absent; its key is then missing from the request, and what that selects
// is the agent's decision.
Listing identifierProfilesListing(OptionalString profileIdentifier, OptionalString userGUID) {
  Dictionary request;
  setString(request, kProfileIdentifierKey, profileIdentifier);
  setString(request, kUserGUIDKey, userGUID);
  return identifierListing("MIG_ProfilesFromIdentifierAsQBProfile", request,
                           qb::agent::kCommandRecordsWithIdentifier, kProfiles, true);
}

// Sends the full dictionary of each profile, not just its identifier, and gets one status back for
// the whole list.
StoreDone deleteRecords(const char* prefix, const ProfileList& profiles, std::int32_t selector,
                        OptionalString removalPassword = std::nullopt) {
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return qb::Unexpected(unreachable());
  }
  Array records;
  records.reserve(profiles.size());
  for (const auto& profile : profiles) {
    // Null entries are skipped. An empty list, or one of nulls only, is still sent, with an empty
    // array.
    if (profile) {
      records.emplace_back(profile->configurationProfileDictionary());
    }
  }
  Dictionary request;
  request.set(kProfilesArrayKey, std::move(records));
  // The key is present only when the caller gave a password; deleting provisioning profiles never
  // does.
  setString(request, kRemovalPasswordKey, removalPassword);
  const Serialized data = serializeLogged(prefix, request);
  logMessage(LogLevel::Debug, "%s sending command = %d", prefix, qb::agent::kCommandDeleteRecords);
  const CommandResult r = storeCommand(port, data, qb::agent::kCommandDeleteRecords, selector);
  logMessage(LogLevel::Debug, "%s server returned result %d, status = %d", prefix, r.transport,
             r.status);
  // A failed exchange outranks the status, which was not written then.
  const std::int32_t code = r.transport != 0 ? r.transport : r.status;
  if (code != 0) return qb::Unexpected(storeError(code));
  return std::monostate{};
}

// Returns -1 when no agent was found, the request could not be serialized or the exchange failed;
// otherwise the agent's status, unchanged, with 0 for success.
std::int32_t removeStoreFile(const char* prefix, std::int32_t selector) {
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return -1;
  }
  const Dictionary request;
  const Serialized data = serializeLogged(prefix, request);
  // The other store commands send an empty buffer when serialization fails. Here it stops the
  // call, so the removal command never goes out with a broken request.
  if (!data.data) {
    return -1;
  }
  logMessage(LogLevel::Debug, "%s sending command = %d", prefix, qb::agent::kCommandRemoveStore);
  const CommandResult r = storeCommand(port, data, qb::agent::kCommandRemoveStore, selector);
  if (r.transport != 0) {
    logMessage(LogLevel::Failure, "%s server returned result %d", prefix, r.transport);
    return -1;
  }
  if (r.status != 0) {
    logMessage(LogLevel::Failure, "%s server returned status = %d", prefix, r.status);
  }
  return r.status;
}

// A null profile leaves its key out but does not stop the request; refusing it is left to the
// agent.
Dictionary insertRequest(const QBProfile* profile, OptionalString userName,
                         OptionalString userGUID) {
  Dictionary request;
  if (profile != nullptr) {
    request.set(kProfileKey, profile->configurationProfileDictionary());
  }
  setString(request, kUserNameKey, userName);
  setString(request, kUserGUIDKey, userGUID);
  return request;
}

// A null dictionary leaves the key out, while an empty one is sent as an empty dictionary, so the
// two stay distinct for the agent.
Dictionary userDictionaryRequest(const Dictionary* userDictionary, OptionalString profileIdentifier,
                                 OptionalString userGUID) {
  Dictionary request;
  if (userDictionary != nullptr) {
    request.set(kUserDictKey, *userDictionary);
  }
  setString(request, kProfileIdentifierKey, profileIdentifier);
  setString(request, kUserGUIDKey, userGUID);
  return request;
}

}  // namespace

// ----- the core

StoreResult<ProfileList> qb::agent::listProfilesForUser(OptionalString userGUID,
                                                        bool wantComputerProfiles) {
  // Either the complete list or the error: a non-zero status discards profiles that came with it,
  // which MIG_ProfilesForUserAsQBProfile would return.
  return userListing(userGUID, wantComputerProfiles).outcome();
}

StoreResult<ProfileList> qb::agent::listProfilesForAllUsers(bool wantComputerProfiles) {
  return allProfilesListing(wantComputerProfiles).outcome();
}

StoreDone qb::agent::visitProfilesForUser(OptionalString userGUID, bool wantComputerProfiles,
                                          const ProfileVisitor& visit) {
  // The visitor is borrowed by address for this call only. Profiles it received before an error
  // stay delivered, so the caller must check the result before treating them as the full set.
  return userListing(userGUID, wantComputerProfiles, &visit).done();
}

StoreDone qb::agent::visitProfilesForAllUsers(bool wantComputerProfiles,
                                              const ProfileVisitor& visit) {
  return allProfilesListing(wantComputerProfiles, &visit).done();
}

StoreResult<ProfileList> qb::agent::listProfilesWithIdentifier(OptionalString profileIdentifier,
                                                               OptionalString userGUID) {
  return identifierProfilesListing(profileIdentifier, userGUID).outcome();
}

StoreDone qb::agent::insertProfile(const QBProfile* profile, OptionalString userName,
                                   OptionalString userGUID, OptionalString removalPassword) {
  bool reached = false;
  // The password is added to the common request here, so MIG_InsertProfile, which uses that
  // request as it is, sends no password key.
  Dictionary request = insertRequest(profile, userName, userGUID);
  setString(request, kRemovalPasswordKey, removalPassword);
  // `reached` is not looked at: a missing agent already comes back as an error in the result, and
  // the core functions do not hide it.
  return statusCommand("MIG_InsertProfile", request, kCommandInsert, kProfiles, &reached);
}

StoreDone qb::agent::deleteProfiles(const ProfileList& profiles, OptionalString removalPassword) {
  return deleteRecords("MIG_DeleteExistingQBProfiles", profiles, kProfiles, removalPassword);
}

StoreDone qb::agent::setUserDictionary(const Dictionary* userDictionary,
                                       OptionalString profileIdentifier, OptionalString userGUID) {
  bool reached = false;
  return statusCommand("MIG_SetUserDictionary",
                       userDictionaryRequest(userDictionary, profileIdentifier, userGUID),
                       kCommandSetUserDictionary, kProfiles, &reached);
}

bool qb::agent::removalPasswordWithheld(const QBProfile& profile) {
  // A password the agent withheld is left as an empty data value: no profile stores one so.
  const qb::plist::Value* stored = GetProfileRemovalPassword(&profile);
  // An absent password gives false as well, so false does not mean that a password is at hand.
  return stored != nullptr && stored->isData() && stored->asData()->empty();
}

// Leaves the comparison to the agent, since this process may hold only the emptied value. The
// profile is named by its identifier, its user's GUID and its own UUID, the last under the payload
// UUID key; parts the profile lacks are left out. Success means status 0.
StoreDone qb::agent::checkRemovalPassword(const QBProfile& profile,
                                          std::optional<std::string_view> password) {
  Dictionary request;
  setString(request, kProfileIdentifierKey, viewOrNone(profile.profileIdentifier()));
  setString(request, kUserGUIDKey, viewOrNone(profile.assignedUserGUID()));
  setString(request, keys::kPayloadUUID, viewOrNone(profile.profileUUID()));
  setString(request, keys::kRemovalPassword, password);
  bool reached = false;
  return statusCommand("MIG_CheckRemovalPassword", request,
                       qb::agent::kCommandCheckRemovalPassword, kProfiles, &reached);
}

bool qb::agent::isAgentUnavailable(const JXError& error) {
  // The domain is tested first, because the same numbers may mean something else in another
  // domain.
  if (error.domain() != kProfileManagerErrorDomain) return false;
  const std::int64_t code = error.code();
  // No agent at the lookup, one that went away without answering, or a connection that broke.
  return code == kReplyPeerGone || (code >= platform::channel::kSendInvalidDestination &&
                                    code <= platform::channel::kReceiveControlTruncated);
}

// ----- the wrappers: a missing agent and a failed listing read as nothing

std::optional<JXError> MIG_InsertProfile(const QBProfile* profile, OptionalString userName,
                                         OptionalString userGUID) {
  bool reached = false;
  StoreDone done = statusCommand("MIG_InsertProfile", insertRequest(profile, userName, userGUID),
                                 qb::agent::kCommandInsert, kProfiles, &reached);
  // None covers both success and a missing agent; callers that need the difference use
  // qb::agent::insertProfile.
  return statusWrapper(std::move(done), reached);
}

// Returns the profiles the reply held even when the agent's status was not 0. The reason of a
// failure reaches the log only, so an empty list is no proof that the user has none.
ProfileList MIG_ProfilesForUserAsQBProfile(OptionalString userGUID, bool wantComputerProfiles) {
  return userListing(userGUID, wantComputerProfiles).profiles;
}

// Drops the error in the same way; visitProfilesForAllUsers reports it and avoids holding the
// whole list.
ProfileList MIG_ProfilesForAllUsersAsQBProfile(bool wantComputerProfiles) {
  return allProfilesListing(wantComputerProfiles).profiles;
}

ProfileList MIG_ProfilesFromIdentifierAsQBProfile(OptionalString profileIdentifier,
                                                  OptionalString userGUID) {
  return identifierProfilesListing(profileIdentifier, userGUID).profiles;
}

// False stands for every failure, a missing agent included, and no removal password is sent.
bool MIG_DeleteExistingQBProfiles(const ProfileList& profiles) {
  return qb::agent::deleteProfiles(profiles).has_value();
}

std::int32_t MIG_RemovePersistentStoreFile() {
  return removeStoreFile("MIG_RemovePersistentStoreFile", kProfiles);
}

std::optional<JXError> MIG_SetUserDictionary(const Dictionary* userDictionary,
                                             OptionalString profileIdentifier,
                                             OptionalString userGUID) {
  bool reached = false;
  StoreDone done = statusCommand("MIG_SetUserDictionary",
                                 userDictionaryRequest(userDictionary, profileIdentifier, userGUID),
                                 qb::agent::kCommandSetUserDictionary, kProfiles, &reached);
  // With no agent this returns none, as after a successful write, while
  // qb::agent::setUserDictionary returns the unreachable error.
  return statusWrapper(std::move(done), reached);
}

// None when there is no agent, the exchange failed, the reply cannot be read or it holds no user
// dictionary; just the last two write the closing log line.
std::optional<Dictionary> MIG_UserDictionaryForProfile(OptionalString profileIdentifier,
                                                       OptionalString userGUID) {
  constexpr const char* kPrefix = "MIG_UserDictionaryForProfile";
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return std::nullopt;
  }
  Dictionary request;
  setString(request, kProfileIdentifierKey, profileIdentifier);
  setString(request, kUserGUIDKey, userGUID);
  const Serialized data = serializeLogged(kPrefix, request);
  logMessage(LogLevel::Debug, "%s sending command = %d", kPrefix,
             qb::agent::kCommandUserDictionary);
  const CommandResult r = storeCommand(port, data, qb::agent::kCommandUserDictionary, kProfiles);
  logMessage(LogLevel::Debug, "%s server returned result %d, status = %d", kPrefix, r.transport,
             r.status);
  // Only a failed exchange stops here. A non-zero agent status has been logged, but the content of
  // the reply decides the result.
  if (r.transport != 0) {
    return std::nullopt;
  }
  logMessage(LogLevel::Debug, "%s outDictLength = %d", kPrefix, static_cast<int>(r.reply.size()));
  std::optional<Dictionary> reply =
      DictionaryCreateFromBytesAndLength(r.reply.data(), static_cast<std::int64_t>(r.reply.size()));
  // The pointer leads into `reply`, a local, so the dictionary is returned as a copy.
  if (const Dictionary* userDictionary = reply ? reply->getDictionary(kUserDictKey) : nullptr) {
    return *userDictionary;
  }
  logMessage(LogLevel::Debug, "%s no dict was returned", kPrefix);
  return std::nullopt;
}

namespace {

// The application identifier goes in under both the user name and the GUID key. The listing by
// application looks records up by the GUID key, so that one has to match.
StoreDone insertProvisioning(const QBProfile* profile, OptionalString applicationIdentifier,
                             bool* reached) {
  Dictionary request;
  if (profile != nullptr) {
    request.set(kProfileKey, profile->configurationProfileDictionary());
  }
  setString(request, kUserNameKey, applicationIdentifier);
  setString(request, kUserGUIDKey, applicationIdentifier);
  return statusCommand("MIG_InsertProvisioningProfile", request, qb::agent::kCommandInsert,
                       kProvisioning, reached);
}

// An empty request: the selector and the command for all records say everything.
Listing allProvisioningListing() {
  return allRecordsListing("MIG_AllProvisioningProfilesAsQBProfile",
                           "MIG_AllProvisioningProfilesAsQBProfile", Dictionary(), kProvisioning);
}

// Shared by the listing and by the wrapper that logs before calling it, so both show one name in
// the log.
constexpr const char* kApplicationListingPrefix =
    "MIG_ProvisioningProfilesForApplicationIdentifierAsQBProfile";

// The listing of one application identifier, which the caller has already checked is given.
Listing applicationListing(std::string_view applicationIdentifier) {
  Dictionary request;
  setString(request, kUserGUIDKey, applicationIdentifier);
  // Uses the command for a user's records, with the application identifier in the user's place.
  // The final false only leaves out the log line about sending.
  return identifierListing(kApplicationListingPrefix, request, qb::agent::kCommandRecordsForUser,
                           kProvisioning, false);
}

// The application identifier comes first, unlike in identifierProfilesListing, where the profile
// identifier does. Both have the same type, so a swap would compile and ask for the wrong records.
Listing provisioningIdentifierListing(OptionalString applicationIdentifier,
                                      OptionalString profileIdentifier) {
  Dictionary request;
  setString(request, kProfileIdentifierKey, profileIdentifier);
  setString(request, kUserGUIDKey, applicationIdentifier);
  return identifierListing("MIG_ProvisioningProfilesFromIdentifierAsQBProfile", request,
                           qb::agent::kCommandRecordsWithIdentifier, kProvisioning, true);
}

// Sends no password, so the agent sees no removal password key for this kind of record.
StoreDone deleteProvisioning(const ProfileList& profiles) {
  return deleteRecords("MIG_DeleteExistingProvisioningQBProfiles", profiles, kProvisioning);
}

}  // namespace

StoreDone qb::agent::insertProvisioningProfile(const QBProfile* profile,
                                               OptionalString applicationIdentifier) {
  bool reached = false;
  return insertProvisioning(profile, applicationIdentifier, &reached);
}

StoreResult<ProfileList> qb::agent::listAllProvisioningProfiles() {
  return allProvisioningListing().outcome();
}

// Takes a plain view because an identifier is required; the wrapper below checks its optional
// before it gets here.
StoreResult<ProfileList> qb::agent::listProvisioningProfilesForApplicationIdentifier(
    std::string_view applicationIdentifier) {
  return applicationListing(applicationIdentifier).outcome();
}

StoreResult<ProfileList> qb::agent::listProvisioningProfiles(OptionalString applicationIdentifier,
                                                             OptionalString profileIdentifier) {
  return provisioningIdentifierListing(applicationIdentifier, profileIdentifier).outcome();
}

StoreDone qb::agent::deleteProvisioningProfiles(const ProfileList& profiles) {
  return deleteProvisioning(profiles);
}

std::optional<JXError> MIG_InsertProvisioningProfile(const QBProfile* profile,
                                                     OptionalString applicationIdentifier) {
  bool reached = false;
  StoreDone done = insertProvisioning(profile, applicationIdentifier, &reached);
  // As with ordinary profiles, a missing agent is reported as none.
  return statusWrapper(std::move(done), reached);
}

ProfileList MIG_AllProvisioningProfilesAsQBProfile() { return allProvisioningListing().profiles; }

// Tells a wrong call from an empty answer: none when no identifier was given, an empty list when
// nothing was found or the request failed.
std::optional<ProfileList> MIG_ProvisioningProfilesForApplicationIdentifierAsQBProfile(
    OptionalString applicationIdentifier) {
  const std::string identifier(applicationIdentifier.value_or(""));
  logMessage(LogLevel::Debug, "%s applicationIdentifier = %s", kApplicationListingPrefix,
             orNull(identifier, applicationIdentifier));
  // An empty identifier passes this test and is sent; only an absent one is refused.
  if (!applicationIdentifier) {
    logMessage(LogLevel::SystemError, "%s invalid parameter sent to call",
               kApplicationListingPrefix);
    return std::nullopt;
  }
  return applicationListing(*applicationIdentifier).profiles;
}

ProfileList MIG_ProvisioningProfilesAsQBProfile(OptionalString applicationIdentifier,
                                                OptionalString profileIdentifier) {
  return provisioningIdentifierListing(applicationIdentifier, profileIdentifier).profiles;
}

bool MIG_DeleteExistingProvisioningQBProfiles(const ProfileList& profiles) {
  return deleteProvisioning(profiles).has_value();
}

std::int32_t MIG_RemoveProvisioningPersistentStoreFile() {
  return removeStoreFile("MIG_RemoveProvisioningPersistentStoreFile", kProvisioning);
}

// Returns nothing, so the log is the only trace of a missing agent or a failed request. Neither
// missing authorization nor unserializable information stops the request: the routine takes two
// buffers, and an empty one is sent in the place of either.
void MIG_ProfileRecompositeZEVForUser(OptionalString userName, std::int32_t userId,
                                      OptionalString profileUUID, AuthorizationRef authorization,
                                      bool installAtLogin, const Dictionary* information) {
  constexpr const char* kPrefix = "MIG_ProfileRecompositeZEVForUser";
  const std::string name(userName.value_or(""));
  logMessage(LogLevel::Debug, "%s for username = %s with uid = %d", kPrefix, orNull(name, userName),
             userId);
  const std::uint32_t port = GetZEVAgentPort();
  logMessage(LogLevel::Debug, "%s found agent port %d", kPrefix, static_cast<int>(port));
  if (port == 0) {
    return;
  }
  const Serialized info = serialize(information);
  logMessage(LogLevel::Debug, "%s inDictLength = %ld, inDictData = %s", kPrefix, info.length(),
             info.exists());
  // An absent user and the computer level are both sent as an empty name; the uid goes along
  // unchanged.
  const std::string_view sentName =
      (!userName || *userName == kQBComputerLevel) ? std::string_view() : *userName;
  // Declared outside the branch because `externalForm` views it until the stub has returned.
  QBAuthorizationExternalForm form{};
  std::span<const std::uint8_t> externalForm;
  if (authorization != nullptr) {
    const int converted = QBAuthorizationMakeExternalForm(authorization, &form);
    logMessage(LogLevel::Debug, "%s QBAuthorizationMakeExternalForm returned %d", kPrefix,
               converted);
    // A form that could not be made is not sent: the agent would only see garbage.
    if (converted == kQBAuthorizationStatusSuccess) {
      externalForm = form;
    }
  } else {
    logMessage(LogLevel::Debug, "%s no auth ref provided", kPrefix);
  }
  // Authorization goes before information. Both are byte spans, so a swap would compile and hand
  // the agent each in the other's place.
  const std::int32_t result =
      zevUsr_recompositeprofilewithinfo(port, externalForm, info.bytes(), userId, sentName,
                                        profileUUID.value_or(""), installAtLogin ? 1 : 0);
  if (result != 0) {
    logMessage(LogLevel::Failure, "%s returned %d", kPrefix, result);
  }
}

// The outcome goes to the log alone; callers cannot tell whether the flag file was updated.
void UpdateProfilesFlagFile() {
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return;
  }
  const std::int32_t result = zevUsr_updateprofilesflagfile(port);
  logMessage(LogLevel::Debug, "UpdateProfilesFlagFile returned %d", result);
}

bool MIG_UpdateManagedLoginwindowDict(OptionalString key, OptionalString second,
                                      OptionalString third, const Dictionary* settings) {
  // Starts at -1 because the stub leaves it alone when the exchange fails; the log line below then
  // shows -1 next to the transport code.
  std::int32_t status = -1;
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return false;
  }
  // Null settings are sent as an empty dictionary, so for the agent null and empty are the same
  // here.
  const Dictionary empty;
  const Serialized data = serialize(settings != nullptr ? settings : &empty);
  // Checked because an empty buffer is not the same as an empty dictionary; nothing is sent if
  // serialization failed.
  if (!data.data) {
    return false;
  }
  const std::int32_t result = zevUsr_updatemanagedloginwindowdict(
      port, data.bytes(), key.value_or(""), second.value_or(""), third.value_or(""), &status);
  if (result != 0) {
    logMessage(LogLevel::Failure, "MIG_UpdateManagedLoginwindowDict returned %d (%d)", status,
               result);
  }
  // Two separate answers: the exchange has to succeed and the agent has to accept the settings.
  return result == 0 && status == 0;
}

bool MIG_CacheCloudRecordInfo(OptionalString fileName, const Dictionary* dictionary) {
  // Only an absent name is refused here; an empty one is sent on.
  if (!fileName) {
    return false;
  }
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return false;
  }
  // A failed serialization does not stop this request, unlike in MIG_UpdateManagedLoginwindowDict:
  // the agent gets an empty buffer and its status decides.
  const Serialized data = serialize(dictionary);
  logMessage(LogLevel::Debug, "MIG_CacheCloudRecordInfo inDictLength = %ld, inDictData = %s",
             data.length(), data.exists());
  std::int32_t status = 0;
  const std::int32_t result = zevUsr_cachecldoudrecordinfo(port, data.bytes(), *fileName, &status);
  logMessage(LogLevel::Debug, "MIG_CacheCloudRecordInfo server returned result %d, status = %d",
             result, status);
  return result == 0 && status == 0;
}

namespace {

// The two flag routines share one signature, so the stub comes in as a function pointer. An absent
// path is sent as an empty string, though the log shows it as (null), and the caller learns
// nothing of the outcome.
void flagRequest(const char* prefix, OptionalString path,
                 std::int32_t (*routine)(std::uint32_t, std::string_view, std::int32_t*)) {
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return;
  }
  const std::string text(path.value_or(""));
  logMessage(LogLevel::Debug, "%s calling on path = %s", prefix, orNull(text, path));
  std::int32_t status = 0;
  const std::int32_t result = routine(port, text, &status);
  logMessage(LogLevel::Debug, "%s server returned result %d, status = %d", prefix, status, result);
}

}  // namespace

void MIG_CloudConfigSetFlag(OptionalString flagFilePath) {
  flagRequest("MIG_CloudConfigSetFlag", flagFilePath, &zevUsr_cloudconfigsetflag);
}

void MIG_CloudConfigClearFlag(OptionalString flagFilePath) {
  flagRequest("MIG_CloudConfigClearFlag", flagFilePath, &zevUsr_cloudconfigclearflag);
}

// The routine is one-way: a logged 0 means that the message was sent, not that the agent acted on
// it.
void MIG_CloudConfigUserMustEnroll() {
  const std::uint32_t port = GetZEVAgentPort();
  if (port == 0) {
    return;
  }
  const std::int32_t result = zevUsr_cloudconfigneedsenroll(port);
  logMessage(LogLevel::Debug, "MIG_CloudConfigUserMustEnroll returned %d", result);
}

// Uses the privileged lookup only, since the agent accepts this routine from the super-user alone.
// Absent value and user are sent as empty strings. A return of 0 means that the agent reported
// success or that no agent was found.
std::int32_t MIG_SetPasscodePolicy(std::string_view policyKey, OptionalString policyValue,
                                   OptionalString user, std::string_view payloadUUID) {
  const std::uint32_t port = GetZEVAgentPortPrivileged();
  logMessage(LogLevel::Debug, "MIG_SetPasscodePolicy found agent port %d", static_cast<int>(port));
  if (port == 0) {
    return 0;
  }
  std::int32_t status = 0;
  const std::int32_t result = zevUsr_setpasscodepolicy(port, policyKey, policyValue.value_or(""),
                                                       user.value_or(""), payloadUUID, &status);
  if (result != 0) {
    logMessage(LogLevel::Failure, "MIG_SetPasscodePolicy zevUsr_setpasscodepolicy returned %d",
               result);
  }
  logMessage(LogLevel::Debug, "MIG_SetPasscodePolicy zevUsr_setpasscodepolicy result = %d", status);
  // The transport code goes first; after a failed exchange status still has its initial 0 and
  // would read as success.
  return result != 0 ? result : status;
}

// Returns 0 with both outputs untouched when there is no agent, -50 when a dictionary cannot be
// serialized, the transport code when the exchange failed, and otherwise the agent's status.
// Either output pointer may be null.
std::int32_t MIG_CloudConfiguration(const Dictionary* configuration,
                                    const Dictionary* authorization,
                                    std::optional<qb::plist::Data>* data,
                                    std::optional<JXError>* error) {
  constexpr const char* kPrefix = "MIG_CloudConfiguration";
  const std::uint32_t port = GetZEVAgentPortPrivileged();
  logMessage(LogLevel::Debug, "%s found agent port %d", kPrefix, static_cast<int>(port));
  if (port == 0) {
    return 0;
  }
  const Serialized config = serialize(configuration);
  logMessage(LogLevel::Debug, "%s config data len = %ld", kPrefix, config.length());
  const Serialized auth = serialize(authorization);
  logMessage(LogLevel::Debug, "%s auth data len = %d", kPrefix, static_cast<int>(auth.length()));
  // Both dictionaries must be serializable before anything is sent; an empty buffer in either
  // place would reach the agent as a real argument.
  if (!config.data || !auth.data) {
    logMessage(LogLevel::Failure, "%s empty data found", kPrefix);
    return -50;
  }
  ReplyBuffer resultData;
  ReplyBuffer archivedError;
  std::int32_t status = 0;
  const std::int32_t result = zevUsr_cloudconfiguration(port, config.bytes(), auth.bytes(),
                                                        &resultData, &archivedError, &status);
  if (result != 0) {
    logMessage(LogLevel::Failure, "%s zevUsr_cloudconfiguration returned %d", kPrefix, result);
    return result;
  }
  logMessage(LogLevel::Debug, "%s zevUsr_cloudconfiguration result = %d", kPrefix, status);
  // Filled after every successful exchange, also when status is not 0, and with empty data when
  // the agent returned none.
  if (data != nullptr) {
    logMessage(LogLevel::Debug, "%s zevUsr_cloudconfiguration returned data length = %d", kPrefix,
               static_cast<int>(resultData.size()));
    *data = qb::plist::Data(resultData.bytes);
  }
  if (error != nullptr) {
    logMessage(LogLevel::Debug, "%s zevUsr_cloudconfiguration returned error data length = %d",
               kPrefix, static_cast<int>(archivedError.size()));
    // No bytes means that the agent reported no error; the caller's `error` then keeps what it
    // held.
    if (!archivedError.bytes.empty()) {
      // The class list names the error class alone. Bytes that do not decode, or that decode to
      // something else, are passed over without a change to `error`.
      std::optional<qb::archive::Object> decoded = QB_UnarchiveSecureObject(
          archivedError.bytes, qb::archive::ClassList{&qb::archive::ObjectClass::error()});
      if (const JXError* decodedError = decoded ? decoded->asError() : nullptr) {
        logMessage(LogLevel::Debug,
                   "%s zevUsr_cloudconfiguration returned error: %ld (%s) domain = %s", kPrefix,
                   static_cast<long>(decodedError->code()),
                   decodedError->localizedDescription().c_str(), decodedError->domain().c_str());
        qb::setError(error, *decodedError);
      }
    }
  }
  // The status comes back whether or not an error was decoded, so callers should look at both.
  return status;
}

// Returns -1 both when no agent was found and when the exchange failed; any other value is the
// agent's own status.
std::int32_t MIG_CloudConfigSkipEnrollment() {
  std::int32_t status = -1;
  const std::uint32_t port = GetZEVAgentPortPrivileged();
  if (port != 0) {
    const std::int32_t result = zevUsr_cloudconfigskipenroll(port, &status);
    if (result != 0) {
      logMessage(LogLevel::Failure, "zevUsr_cloudconfigskipenroll returned %d", result);
      // Keeps -1 as the answer to a failed exchange, whatever the variable holds after the call.
      status = -1;
    }
  }
  logMessage(LogLevel::Debug,
             "MIG_CloudConfigSkipEnrollment zevUsr_cloudconfigskipenroll result = %d", status);
  return status;
}
