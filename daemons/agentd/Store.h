// The agent's persistent stores: installed configuration profiles and installed provisioning
// profiles, each in its own SQLite database in the store folder.
//
// A record is the profile dictionary as it arrived, kept in binary property-list form, plus the
// store's own fields: "installationDate" (set at insertion when the profile carries none), and
// for configuration profiles "assignedUserName" and "assignedUserGUID" when the profile does not
// name them itself. Every record is filed under one user GUID ("_computerlevel" for the device;
// the application identifier in the provisioning store); listings by user or by identifier go
// through indexes, so they cost what they return.
//
// A user dictionary (the profile's user data, written after installation) is kept per profile
// identifier and user; listings return it as the record's "internalData".
//
// For the managed preferences the store keeps an account (ProfileSource.h): which records
// contribute to which preference domain of their user, and which domains changed since they were
// last composed; every write brings it up to date in its own transaction.
//
// The databases run in WAL mode with synchronous=FULL: a write that returned success has reached
// the disk and survives a kill of the agent and a power loss. Every method is safe to call from
// several threads; writes take the database's write lock for their whole read-modify-write.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ProfileSource.h"
#include "agent/StoreProtocol.h"
#include "platform/sqlite/Sqlite.h"

namespace qb::agentd {

/// The pseudo user GUID of device records.
inline constexpr std::string_view kComputerLevel = "_computerlevel";

/// The two stores, by the selector of the store command routine.
using agent::StoreSelector;

template <typename T>
using StoreResult = Expected<T, std::error_code>;
using StoreStatus = Expected<void, std::error_code>;

/// The process that inserted a record: its pid and its start time (clock ticks after boot), which
/// tells it apart from a later process that got the same pid.
struct Installer {
  std::int64_t pid = 0;
  std::uint64_t startTime = 0;
};

/// A record as listings return it: the stored dictionary with the current user dictionary as its
/// "internalData", and the GUID it is filed under.
struct StoredRecord {
  std::int64_t id = 0;
  std::string userGuid;
  plist::Dictionary profile;
  /// The process that inserted the record, when the agent knew it.
  std::optional<Installer> installer;
};

/// A record as it is stored, for readers that pass it on without decoding it: the bytes of its
/// dictionary and of the user dictionary kept for it (which stands for its "internalData"). The
/// bytes are valid only during the visit.
struct RawRecord {
  std::int64_t id = 0;
  std::string_view userGuid;
  std::span<const std::uint8_t> profile;
  std::optional<std::span<const std::uint8_t>> userData;
  std::optional<Installer> installer;
};

/// Called for each record of a listing, in its order, with the store's lock held: it must not
/// call the store.
using RawRecordVisitor = std::function<void(const RawRecord&)>;

/// What a deletion matches: identifier and UUID exactly (absent matches only records that lack
/// it), the filing GUID when given (absent matches every user), and the installation date when
/// given (absent matches any). Two revisions of one document carry the same identifier and UUID;
/// only their dates tell them apart.
struct RecordKey {
  std::optional<std::string> identifier;
  std::optional<std::string> uuid;
  std::optional<std::string> userGuid;
  std::optional<double> installationDate;
};

/// Decides, inside a write's transaction, whether a stored record (as listings return it: its
/// dictionary with the user dictionary as "internalData", and its installer) may be deleted or
/// replaced. A record it refuses stops the whole write, which then changes nothing and fails with
/// std::errc::operation_not_permitted.
using RecordGuard = std::function<bool(const StoredRecord& stored)>;

struct StoreOptions {
  /// Sync the log on every commit. Only benchmarks and fuzzing, which measure or explore
  /// everything but the disk, turn it off.
  bool durable = true;
};

class ProfileStore {
 public:
  /// Opens (creating when missing) the database at `path`, a real path. Refuses a path that is a
  /// symbolic link, a file with other hard links or not owned by the agent's user, a database
  /// that fails its quick check, and a schema newer than this agent knows.
  static StoreResult<std::unique_ptr<ProfileStore>> open(const std::string& path,
                                                         StoreSelector selector,
                                                         const StoreOptions& options = {});

  StoreSelector selector() const { return selector_; }
  const std::string& path() const { return path_; }

  // ----- reads

  /// Records filed under `userGuid`, then (with `includeDevice`) the device records, each group
  /// in insertion order. A `userGuid` of "_computerlevel" is listed once.
  StoreResult<std::vector<StoredRecord>> recordsForUser(std::optional<std::string_view> userGuid,
                                                        bool includeDevice);
  /// The device records.
  StoreResult<std::vector<StoredRecord>> deviceRecords() {
    return recordsForUser(kComputerLevel, false);
  }
  /// Records with profile identifier `identifier`, under `userGuid` when given, else under any.
  StoreResult<std::vector<StoredRecord>> recordsWithIdentifier(
      std::string_view identifier, std::optional<std::string_view> userGuid);
  /// Every record; without `includeDevice` the device records are left out.
  StoreResult<std::vector<StoredRecord>> allRecords(bool includeDevice);
  /// The listings above, record by record as stored.
  StoreStatus visitRecordsForUser(std::optional<std::string_view> userGuid, bool includeDevice,
                                  const RawRecordVisitor& visitor);
  StoreStatus visitRecordsWithIdentifier(std::string_view identifier,
                                         std::optional<std::string_view> userGuid,
                                         const RawRecordVisitor& visitor);
  StoreStatus visitAllRecords(bool includeDevice, const RawRecordVisitor& visitor);
  /// The record as listings return it; nothing (logged) when its dictionary does not decode.
  std::optional<StoredRecord> decodeRecord(const RawRecord& raw) const;
  /// The user dictionary of a profile: the one stored for it, else the "internalData" of its
  /// newest record; nothing when neither exists.
  StoreResult<std::optional<plist::Dictionary>> userDictionary(std::string_view identifier,
                                                               std::string_view userGuid);
  StoreResult<std::int64_t> recordCount();
  /// The size of the store's file (its pages, used or free): at least what its records take, so
  /// that a listing of many of them can size its buffer once.
  StoreResult<std::int64_t> fileBytes();

  // ----- writes

  /// Adds `profile` filed under `userGuid`, noting `installer` as the process that inserted it.
  /// The user dictionary of the same identifier and user moves into the records that stand for
  /// it (each keeps reading as it did) and no longer applies to the new record: the new record's
  /// own "internalData" is current. With a `guard`, each earlier record of that identifier and
  /// user must pass it.
  StoreStatus insert(const plist::Dictionary& profile, std::optional<std::string_view> userName,
                     std::string_view userGuid, const RecordGuard& guard = {},
                     std::optional<Installer> installer = std::nullopt);
  /// Removes every record that matches one of `keys`, and user dictionaries left without a
  /// record. Returns the number of records removed. All or nothing; with a `guard`, every
  /// matching record must pass it.
  StoreResult<std::int64_t> remove(std::span<const RecordKey> keys,
                                   const RecordGuard& guard = {});
  /// Replaces the user dictionary of a profile identifier and user.
  StoreStatus setUserDictionary(std::string_view identifier, std::string_view userGuid,
                                const plist::Dictionary& dictionary);
  /// Empties the store.
  StoreStatus removeAll();

  // ----- the account of managed preferences (configuration-profile store only)

  /// The preference domains of `userGuid` that changed since they were last settled: a record
  /// contributing to them came or went, or its user data changed (which says whether its
  /// installation finished). Everything, for a user or device the store has not composed yet.
  StoreResult<ChangedDomains> changedDomains(std::string_view userGuid);
  /// The records of `userGuid` whose payloads contribute to one of `domains`, in insertion order.
  StoreResult<std::vector<StoredRecord>> recordsForDomains(std::string_view userGuid,
                                                           const DomainSet& domains);
  /// Forgets the changes of `userGuid` up to `generation` (ChangedDomains::generation).
  StoreStatus settleChangedDomains(std::string_view userGuid, std::int64_t generation);

 private:
  ProfileStore(platform::sqlite::Database db, std::string path, StoreSelector selector)
      : db_(std::move(db)), path_(std::move(path)), selector_(selector) {}
  StoreStatus visit(platform::sqlite::Statement& statement, const RawRecordVisitor& visitor);
  /// Asks `guard` about each record `statement` (a selection of whole records) yields: a refusal
  /// is std::errc::operation_not_permitted.
  StoreStatus passesGuard(platform::sqlite::Statement& statement, const RecordGuard& guard);
  // Writes the user dictionary of `identifier` and `userGuid` into the records that stand for it.
  // Called inside a write transaction.
  // The stored bytes of the user dictionary kept for the identifier and user, or nothing (the
  // caller holds the lock).
  StoreResult<std::optional<std::vector<std::uint8_t>>> keptUserDictionary(
      std::string_view identifier, std::string_view userGuid);
  StoreStatus keepUserDictionaryInRecords(std::string_view identifier, std::string_view userGuid);
  // The ids of the records that `key` matches. Called with the lock held.
  StoreResult<std::vector<std::int64_t>> matching(const RecordKey& key);
  // Brings a store of schema `version` to the current one.
  StoreStatus upgrade(std::int64_t version);
  // The account of domains, inside a write transaction: `domains` of `userGuid` changed; record
  // `id` of `userGuid` contributes to the domains of `record` (which changed); the domains that
  // the records `ids` contribute to changed (and, with `forget`, they no longer do).
  StoreStatus markChanged(std::string_view userGuid, const DomainSet& domains);
  StoreStatus indexDomains(std::int64_t id, std::string_view userGuid,
                           const plist::Dictionary& record);
  StoreStatus markRecordsChanged(std::span<const std::int64_t> ids, bool forget);

  std::mutex mutex_;
  platform::sqlite::Database db_;
  std::string path_;
  StoreSelector selector_;
};

/// Both stores of one store folder.
class Stores {
 public:
  /// File names inside the store folder.
  static constexpr std::string_view kProfilesFile = "profiles.sqlite";
  static constexpr std::string_view kProvisioningFile = "ProvisioningProfiles.sqlite";
  /// The name earlier versions of the agent gave the profile store. A store found under it (with
  /// its -wal and -shm companions) is renamed to kProfilesFile before it is opened, so that a
  /// machine's installed profiles stay installed.
  static constexpr std::string_view kFormerProfilesFile = "ConfigurationProfiles.sqlite";

  /// Opens both stores in `storeFolder` (a real path), first moving a profile store under its
  /// former name to the current one when there is none under the current name. The caller is the
  /// only user of the folder (the agent holds its lock): nobody has the files open meanwhile.
  static StoreResult<std::unique_ptr<Stores>> open(const std::string& storeFolder,
                                                   const StoreOptions& options = {});

  ProfileStore& profiles() { return *profiles_; }
  ProfileStore& provisioning() { return *provisioning_; }
  /// The store of `selector`, or null for a selector that names none.
  ProfileStore* store(std::int32_t selector);

 private:
  std::unique_ptr<ProfileStore> profiles_;
  std::unique_ptr<ProfileStore> provisioning_;
};

}  // namespace qb::agentd
