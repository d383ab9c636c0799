#include "StoreCommands.h"

#include <quorbis/foundation/PlistCodec.h>

#include <iterator>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "PendingInstall.h"
#include "RecordRedaction.h"
#include "RemovalLocks.h"
#include "ServerIdentity.h"
#include "foundation/log/Log.h"
#include "platform/authorization/AuthorizationBackend.h"
#include "platform/base/ProcessContext.h"
#include "platform/plist/BinarySplice.h"

namespace qb::agentd {
namespace {

using plist::Dictionary;
using plist::Value;

constexpr std::string_view kProfileKey = agent::store_keys::kProfile;
constexpr std::string_view kUserNameKey = agent::store_keys::kUserName;
constexpr std::string_view kUserGuidKey = agent::store_keys::kUserGuid;
constexpr std::string_view kIdentifierKey = agent::store_keys::kProfileIdentifier;
constexpr std::string_view kUserDictKey = agent::store_keys::kUserDict;
constexpr std::string_view kWantComputerKey = agent::store_keys::kWantComputerProfiles;
constexpr std::string_view kProfilesArrayKey = agent::store_keys::kProfilesArray;
constexpr std::string_view kRemovalPasswordKey = agent::store_keys::kRemovalPassword;

// Why a request was not run; `status` is what the caller gets.
struct Refusal {
  std::int32_t status;
  std::string reason;
};

using Outcome = Expected<StoreCommandReply, Refusal>;

Unexpected<Refusal> badRequest(std::string reason) {
  return Unexpected(Refusal{kStatusBadRequest, std::move(reason)});
}
Unexpected<Refusal> notPermitted(std::string reason) {
  return Unexpected(Refusal{kStatusNotPermitted, std::move(reason)});
}
Unexpected<Refusal> storeFailure(const std::error_code& error) {
  // A dictionary that cannot be written in binary form (a string that is not valid UTF-8) is
  // the request's fault, not the store's.
  if (error == std::errc::invalid_argument) {
    return Unexpected(Refusal{kStatusBadRequest, "the dictionary cannot be stored"});
  }
  return Unexpected(Refusal{kStatusStoreFailure, "store failure: " + error.message()});
}

// A string field: absent is fine, any other kind or an oversized string is a bad request.
Expected<std::optional<std::string>, Refusal> optionalString(const Dictionary& request,
                                                             std::string_view key) {
  const Value* value = request.find(key);
  if (value == nullptr) return std::optional<std::string>();
  const std::string* text = value->asString();
  if (text == nullptr) return badRequest("\"" + std::string(key) + "\" is not a string");
  if (text->size() > kMaxKeyBytes) return badRequest("\"" + std::string(key) + "\" is too long");
  return std::optional<std::string>(*text);
}

Expected<std::string, Refusal> requiredString(const Dictionary& request, std::string_view key) {
  auto text = optionalString(request, key);
  if (!text) return Unexpected(text.error());
  if (!*text) return badRequest("\"" + std::string(key) + "\" is missing");
  return std::move(**text);
}

// Booleans arrive as booleans; a number is read as its truth value.
Expected<bool, Refusal> flag(const Dictionary& request, std::string_view key) {
  const Value* value = request.find(key);
  if (value == nullptr) return false;
  if (const bool* b = value->asBoolean()) return *b;
  if (value->isNumber()) return value->numberOr(0) != 0;
  return badRequest("\"" + std::string(key) + "\" is not a boolean");
}

// Whether `caller` may read what is filed under `guid` in the configuration-profile store.
bool mayRead(const Caller& caller, std::string_view guid) {
  return caller.isRoot() || guid == caller.userGuid || guid == kComputerLevel;
}

// Records as they leave the agent: whole for the super-user, without the secrets it may not hold
// for anyone else (RecordRedaction.h). Provisioning records carry no such values. A record that
// goes out as it is stored is copied into the reply without being decoded; one that changes on
// the way is decoded, changed and written again.
class ListingReply {
 public:
  ListingReply(const ProfileStore& store, const Caller& caller, bool provisioning,
               bool readableOnly, std::size_t sizeHint = 0)
      : store_(store), caller_(caller), provisioning_(provisioning), readableOnly_(readableOnly) {
    if (sizeHint != 0) splicer_.reserve(sizeHint);
  }

  RawRecordVisitor visitor() {
    return [this](const RawRecord& record) { add(record); };
  }

  StoreCommandReply finish() {
    StoreCommandReply reply;
    reply.encoded = splicer_.finish();
    return reply;
  }

 private:
  void add(const RawRecord& raw) {
    if (readableOnly_ && !caller_.isRoot() && !mayRead(caller_, raw.userGuid)) return;
    const bool whole = caller_.isRoot() || provisioning_;
    if (whole && !isAbandoned(raw)) {
      const bool copied =
          raw.userData
              ? splicer_.append(raw.profile, agent::store_keys::kInternalData, *raw.userData)
              : splicer_.append(raw.profile);
      if (copied) return;
    }
    std::optional<StoredRecord> record = store_.decodeRecord(raw);
    if (!record) return;
    if (!whole) {
      redactForOrdinaryCaller(record->profile, record->userGuid == caller_.userGuid
                                                   ? RecordOwner::Caller
                                                   : RecordOwner::SomeoneElse);
    }
    // The caller learns that nobody will finish this installation, so that it backs it out.
    if (isAbandoned(*record)) {
      Dictionary internal = *record->profile.getDictionary(agent::store_keys::kInternalData);
      internal.set(agent::store_keys::kInstallAbandoned, true);
      record->profile.set(agent::store_keys::kInternalData, std::move(internal));
    }
    const plist::WriteResult bytes = plist::writeBinary(Value(std::move(record->profile)));
    if (!bytes || !splicer_.append(*bytes)) {
      logMessage(LogLevel::Error, "agentd: record %lld cannot be listed; left out",
                 static_cast<long long>(raw.id));
    }
  }

  const ProfileStore& store_;
  const Caller& caller_;
  bool provisioning_;
  bool readableOnly_;
  plist::BinaryArraySplicer splicer_{agent::store_keys::kProfilesArray};
};

bool mayWrite(const Caller& caller, std::string_view guid) {
  return caller.isRoot() || guid == caller.userGuid;
}

class CommandRunner {
 public:
  CommandRunner(ProfileStore& store, const Caller& caller, const Dictionary& request)
      : store_(store), caller_(caller), request_(request) {}

  Outcome run(std::int32_t command) {
    // The provisioning store holds the device's records: anyone may read them, only the
    // super-user may change them.
    if (!caller_.isRoot() && provisioning() &&
        (command == kCommandRemoveStore || command == kCommandDeleteRecords ||
         command == kCommandInsert || command == kCommandSetUserDictionary)) {
      return notPermitted("the provisioning store is changed by the super-user only");
    }
    switch (command) {
      case kCommandRemoveStore:
        return removeStore();
      case kCommandRecordsWithIdentifier:
        return recordsWithIdentifier();
      case kCommandDeleteRecords:
        return deleteRecords();
      case kCommandRecordsForUser:
        return recordsForUser();
      case kCommandAllRecords:
        return allRecords();
      case kCommandInsert:
        return insert();
      case kCommandSetUserDictionary:
        return setUserDictionary();
      case kCommandUserDictionary:
        return userDictionary();
      case kCommandCheckRemovalPassword:
        return checkRemovalPassword();
      default:
        return badRequest("unknown command");
    }
  }

 private:
  bool provisioning() const { return store_.selector() == StoreSelector::Provisioning; }
  // A listing of what `list` visits; with `readableOnly`, records the caller may not read are
  // left out.
  // With `large`, the reply's buffer is sized for the whole store at once: growing it record by
  // record would copy it over and over, and hold two copies while it does.
  template <typename List>
  Outcome listed(List&& list, bool readableOnly = false, bool large = false) const {
    std::size_t hint = 0;
    if (large) {
      if (StoreResult<std::int64_t> bytes = store_.fileBytes(); bytes && *bytes > 0) {
        hint = static_cast<std::size_t>(*bytes);
      }
    }
    ListingReply reply(store_, caller_, provisioning(), readableOnly, hint);
    if (StoreStatus done = list(reply.visitor()); !done) return storeFailure(done.error());
    return reply.finish();
  }
  Outcome emptyListing() const {
    return listed([](const RawRecordVisitor&) { return StoreStatus{}; });
  }
  bool readAllowed(std::string_view guid) const { return provisioning() || mayRead(caller_, guid); }

  Outcome removeStore() {
    if (!caller_.isRoot()) return notPermitted("only the super-user may remove the store");
    if (StoreStatus done = store_.removeAll(); !done) return storeFailure(done.error());
    return StoreCommandReply{};
  }

  Outcome recordsWithIdentifier() {
    auto identifier = requiredString(request_, kIdentifierKey);
    if (!identifier) return Unexpected(identifier.error());
    auto guid = optionalString(request_, kUserGuidKey);
    if (!guid) return Unexpected(guid.error());
    if (*guid && !readAllowed(**guid)) return notPermitted("records of another user");
    const std::optional<std::string_view> under =
        *guid ? std::optional<std::string_view>(**guid) : std::nullopt;
    return listed(
        [&](const RawRecordVisitor& visitor) {
          return store_.visitRecordsWithIdentifier(*identifier, under, visitor);
        },
        !provisioning());
  }

  Outcome recordsForUser() {
    auto guid = optionalString(request_, kUserGuidKey);
    if (!guid) return Unexpected(guid.error());
    if (provisioning()) {
      // Listed by application identifier; without one there is nothing to list.
      if (!*guid) return emptyListing();
      return listed([&](const RawRecordVisitor& visitor) {
        return store_.visitRecordsForUser(**guid, false, visitor);
      });
    }
    auto wantDevice = flag(request_, kWantComputerKey);
    if (!wantDevice) return Unexpected(wantDevice.error());
    if (*guid && !readAllowed(**guid)) return notPermitted("records of another user");
    const std::optional<std::string_view> under =
        *guid ? std::optional<std::string_view>(**guid) : std::nullopt;
    return listed(
        [&](const RawRecordVisitor& visitor) {
          return store_.visitRecordsForUser(under, *wantDevice, visitor);
        },
        false, true);
  }

  Outcome allRecords() {
    if (provisioning()) {
      return listed(
          [&](const RawRecordVisitor& visitor) { return store_.visitAllRecords(true, visitor); });
    }
    auto wantDevice = flag(request_, kWantComputerKey);
    if (!wantDevice) return Unexpected(wantDevice.error());
    if (caller_.isRoot()) {
      return listed(
          [&](const RawRecordVisitor& visitor) {
            return store_.visitAllRecords(*wantDevice, visitor);
          },
          false, true);
    }
    return listed(
        [&](const RawRecordVisitor& visitor) {
          return store_.visitRecordsForUser(caller_.userGuid, *wantDevice, visitor);
        },
        false, true);
  }

  Outcome deleteRecords() {
    const Value* value = request_.find(kProfilesArrayKey);
    if (value == nullptr || !value->isArray()) return badRequest("\"profilesarray\" is missing");
    const plist::Array& profiles = *value->asArray();
    if (profiles.size() > kMaxDeleteKeys) return badRequest("too many records to delete");
    std::vector<RecordKey> keys;
    keys.reserve(profiles.size());
    for (const Value& entry : profiles) {
      const Dictionary* profile = entry.asDictionary();
      if (profile == nullptr) return badRequest("a record to delete is not a dictionary");
      RecordKey key;
      auto identifier = optionalString(*profile, "PayloadIdentifier");
      auto uuid = optionalString(*profile, "PayloadUUID");
      auto guid = optionalString(*profile, "assignedUserGUID");
      if (!identifier) return Unexpected(identifier.error());
      if (!uuid) return Unexpected(uuid.error());
      if (!guid) return Unexpected(guid.error());
      key.identifier = std::move(*identifier);
      key.uuid = std::move(*uuid);
      key.userGuid = std::move(*guid);
      if (const Value* date = profile->find(agent::store_keys::kInstallationDate)) {
        if (!date->isNumber()) return badRequest("\"installationDate\" is not a number");
        key.installationDate = date->numberOr(0);
      }
      if (!caller_.isRoot()) {
        // Without a user, a caller's deletion reaches only its own records.
        if (!key.userGuid) key.userGuid = caller_.userGuid;
        if (!mayWrite(caller_, *key.userGuid)) return notPermitted("records of another user");
      }
      keys.push_back(std::move(key));
    }
    auto password = optionalString(request_, kRemovalPasswordKey);
    if (!password) return Unexpected(password.error());
    RemovalLocks locks(caller_, std::move(*password));
    StoreResult<std::int64_t> removed =
        locks.run([&](const RecordGuard& guard) { return store_.remove(keys, guard); });
    if (!removed) return lockedOrFailure(locks, removed.error());
    logMessage(LogLevel::Debug, "agentd: deleted %lld records for uid %u",
               static_cast<long long>(*removed), static_cast<unsigned>(caller_.uid));
    return StoreCommandReply{};
  }

  Outcome insert() {
    const Value* value = request_.find(kProfileKey);
    if (value == nullptr || !value->isDictionary()) return badRequest("\"profile\" is missing");
    const Dictionary& profile = *value->asDictionary();
    auto name = optionalString(request_, kUserNameKey);
    if (!name) return Unexpected(name.error());
    auto guid = optionalString(request_, kUserGuidKey);
    if (!guid) return Unexpected(guid.error());
    auto assigned = optionalString(profile, "assignedUserGUID");
    if (!assigned) return Unexpected(assigned.error());

    std::string filing;
    if (*guid) {
      filing = **guid;
    } else if (*assigned && !provisioning()) {
      filing = **assigned;
    } else if (!provisioning()) {
      if (caller_.isRoot()) return badRequest("no user to file the profile under");
      filing = caller_.userGuid;
    }
    if (!mayWrite(caller_, filing) ||
        (*assigned && !provisioning() && !mayWrite(caller_, **assigned))) {
      return notPermitted("a profile for another user or the device");
    }
    // A record of the same identifier for the same user is replaced: its lock holds as for a
    // deletion. (The provisioning store is the super-user's alone.)
    auto password = optionalString(request_, kRemovalPasswordKey);
    if (!password) return Unexpected(password.error());
    RemovalLocks locks(caller_, std::move(*password));
    // The process that inserts the record: while it runs, an unfinished installation is in
    // progress; once it is gone, nobody will finish it.
    std::optional<Installer> installer;
    if (const std::optional<std::uint64_t> start = processStartTime(caller_.pid)) {
      installer = Installer{caller_.pid, *start};
    }
    StoreStatus done;
    if (!caller_.isRoot()) {
      // Whose record it is comes from the connection: every user field is the caller's own,
      // whatever the request says.
      const std::optional<std::string> userName = userNameForUid(caller_.uid);
      Dictionary own = profile;
      own.set("assignedUserGUID", caller_.userGuid);
      if (userName) {
        own.set("assignedUserName", *userName);
      } else {
        own.erase("assignedUserName");
      }
      own.erase(kWithheldKey);
      done = locks.run([&](const RecordGuard& guard) {
        return store_.insert(own,
                             userName ? std::optional<std::string_view>(*userName) : std::nullopt,
                             caller_.userGuid, guard, installer);
      });
    } else {
      done = locks.run([&](const RecordGuard& guard) {
        return store_.insert(profile,
                             *name ? std::optional<std::string_view>(**name) : std::nullopt,
                             filing, guard, installer);
      });
    }
    if (!done) return lockedOrFailure(locks, done.error());
    return StoreCommandReply{};
  }

  Outcome setUserDictionary() {
    const Value* value = request_.find(kUserDictKey);
    if (value == nullptr || !value->isDictionary()) return badRequest("\"userdict\" is missing");
    auto identifier = requiredString(request_, kIdentifierKey);
    if (!identifier) return Unexpected(identifier.error());
    auto guid = requiredString(request_, kUserGuidKey);
    if (!guid) return Unexpected(guid.error());
    if (!mayWrite(caller_, *guid)) return notPermitted("user data of another user or the device");
    StoreStatus done = store_.setUserDictionary(*identifier, *guid, *value->asDictionary());
    if (!done) return storeFailure(done.error());
    return StoreCommandReply{};
  }

  Outcome userDictionary() {
    auto identifier = requiredString(request_, kIdentifierKey);
    if (!identifier) return Unexpected(identifier.error());
    auto guid = requiredString(request_, kUserGuidKey);
    if (!guid) return Unexpected(guid.error());
    if (!readAllowed(*guid)) return notPermitted("user data of another user");
    auto found = store_.userDictionary(*identifier, *guid);
    if (!found) return storeFailure(found.error());
    StoreCommandReply reply;
    if (*found) reply.reply.set(kUserDictKey, std::move(**found));
    return reply;
  }

  // A write the locks stopped is refused (after the delay a wrong password costs); any other
  // failure is the store's.
  static Unexpected<Refusal> lockedOrFailure(const RemovalLocks& locks,
                                             const std::error_code& error) {
    if (error != std::errc::operation_not_permitted) return storeFailure(error);
    // Only this caller's reply waits: each connection is served on a thread of its own, and no
    // store lock is held here.
    if (locks.refusedWrongPassword()) {
      platform::ProcessContext::process().clock().sleepFor(kWrongPasswordDelay);
    }
    return notPermitted("a locked profile, without its removal password or the administrator "
                        "right");
  }

  // Ordinary callers never see a removal password, so the agent checks one for them: the
  // comparison takes the same time whatever the guess, and a wrong one costs a second, taken one
  // after the other for every caller so that guesses cannot be spread over connections.
  Outcome checkRemovalPassword() {
    if (provisioning()) return badRequest("provisioning profiles have no removal password");
    auto identifier = requiredString(request_, kIdentifierKey);
    if (!identifier) return Unexpected(identifier.error());
    auto guid = requiredString(request_, kUserGuidKey);
    if (!guid) return Unexpected(guid.error());
    auto uuid = optionalString(request_, agent::store_keys::kPayloadUUID);
    if (!uuid) return Unexpected(uuid.error());
    auto guess = optionalString(request_, agent::store_keys::kRemovalPassword);
    if (!guess) return Unexpected(guess.error());
    if (!readAllowed(*guid)) return notPermitted("records of another user");
    auto records = store_.recordsWithIdentifier(*identifier, std::string_view(*guid));
    if (!records) return storeFailure(records.error());
    const StoredRecord* found = nullptr;
    for (const StoredRecord& record : *records) {
      const std::string* recordUuid = record.profile.getString("PayloadUUID");
      if (!*uuid || (recordUuid != nullptr && *recordUuid == **uuid)) {
        found = &record;
        break;
      }
    }
    if (found == nullptr) return notPermitted("no such record");
    if (removalPasswordOpens(found->profile, guess->value_or(std::string()))) {
      return StoreCommandReply{};
    }
    static std::mutex mismatches;
    std::lock_guard serialized(mismatches);
    platform::ProcessContext::process().clock().sleepFor(kWrongPasswordDelay);
    return notPermitted("the removal password does not match");
  }

  ProfileStore& store_;
  const Caller& caller_;
  const Dictionary& request_;
};

StoreCommandReply refused(const Caller& caller, std::int32_t command, std::int32_t selector,
                          const Refusal& refusal) {
  logMessage(LogLevel::Failure, "agentd: store command %d (store %d) from uid %u refused: %s",
             command, selector, static_cast<unsigned>(caller.uid), refusal.reason.c_str());
  StoreCommandReply reply;
  reply.status = refusal.status;
  // Listing commands still answer with an (empty) array, so that a caller sees "nothing" rather
  // than a malformed reply.
  if (agent::isListingCommand(command)) {
    reply.reply.set(kProfilesArrayKey, plist::Array{});
  }
  return reply;
}

// The reply as the command made it: a listing's reply comes written already.
StoreCommandReply runCommand(Stores& stores, const Caller& caller, std::int32_t command,
                             std::int32_t selector, const Dictionary& request) {
  ProfileStore* store = stores.store(selector);
  if (store == nullptr)
    return refused(caller, command, selector, {kStatusBadRequest, "no such store"});
  if (!caller.isRoot() && caller.userGuid.empty()) {
    return refused(caller, command, selector, {kStatusNotPermitted, "caller has no user GUID"});
  }
  Outcome outcome = CommandRunner(*store, caller, request).run(command);
  if (!outcome) return refused(caller, command, selector, outcome.error());
  return std::move(*outcome);
}

StoreCommandReply runCommand(Stores& stores, const Caller& caller, std::int32_t command,
                             std::int32_t selector, std::span<const std::uint8_t> request) {
  if (request.empty()) return runCommand(stores, caller, command, selector, Dictionary{});
  if (request.size() > kMaxStoreRequestBytes) {
    return refused(caller, command, selector, {kStatusBadRequest, "request too large"});
  }
  plist::ReadResult value = plist::read(request);
  if (!value) {
    return refused(caller, command, selector,
                   {kStatusBadRequest, "request does not parse: " + value.error().description()});
  }
  const Dictionary* dictionary = value->asDictionary();
  if (dictionary == nullptr) {
    return refused(caller, command, selector, {kStatusBadRequest, "request is not a dictionary"});
  }
  return runCommand(stores, caller, command, selector, *dictionary);
}

// The reply in its dictionary form.
StoreCommandReply decoded(StoreCommandReply reply) {
  if (!reply.encoded) return reply;
  plist::ReadResult value = plist::readBinary(*reply.encoded);
  reply.encoded.reset();
  if (value && value->isDictionary()) reply.reply = std::move(*value->asDictionary());
  return reply;
}

}  // namespace

StoreCommandReply runStoreCommand(Stores& stores, const Caller& caller, std::int32_t command,
                                  std::int32_t selector, const Dictionary& request) {
  return decoded(runCommand(stores, caller, command, selector, request));
}

StoreCommandReply runStoreCommand(Stores& stores, const Caller& caller, std::int32_t command,
                                  std::int32_t selector, std::span<const std::uint8_t> request) {
  return decoded(runCommand(stores, caller, command, selector, request));
}

std::optional<StoreWireReply> runStoreCommandForWire(Stores& stores, const Caller& caller,
                                                     std::int32_t command, std::int32_t selector,
                                                     std::span<const std::uint8_t> request) {
  StoreCommandReply reply = runCommand(stores, caller, command, selector, request);
  if (!reply.encoded) {
    plist::WriteResult bytes = plist::writeBinary(plist::Value(std::move(reply.reply)));
    if (!bytes) {
      logMessage(LogLevel::Error, "agentd: reply to store command %d cannot be written: %s",
                 command, bytes.error().description().c_str());
      return std::nullopt;
    }
    reply.encoded = std::move(*bytes);
  }
  return StoreWireReply{reply.status, std::move(*reply.encoded)};
}

}  // namespace qb::agentd
