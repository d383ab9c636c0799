/*
 * Keeps profile records in SQLite, one database per store, and for the Profiles store also an
 * account of which preference domains the records touch and which of them changed. Public
 * operations take the store's mutex; the helpers they call rely on that lock and, when writing, on
 * the caller's open transaction, so that records and account change together. The account is read
 * with changedDomains, then recordsForDomains, and closed with settleChangedDomains, given the
 * generation that was read first. Opening moves a database from its former name, checks it and
 * upgrades its schema before handing out the store.
 */
#include "Store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quorbis/foundation/PlistCodec.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "Recomposition.h"
#include "foundation/log/Log.h"
#include "platform/base/UniqueFd.h"

namespace qb::agentd {
namespace {

namespace sql = platform::sqlite;
using plist::Dictionary;

constexpr std::int64_t kSchemaVersion = 3;

// One transaction creates the whole schema, so an agent killed during its first start leaves
// either no schema or all of it.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS records (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  user_guid  TEXT NOT NULL,
  user_name  TEXT,
  identifier TEXT,
  uuid       TEXT,
  profile    BLOB NOT NULL,
  installer_pid   INTEGER,
  installer_start INTEGER
);
CREATE INDEX IF NOT EXISTS records_by_user ON records (user_guid);
CREATE INDEX IF NOT EXISTS records_by_identifier ON records (identifier, user_guid);
CREATE TABLE IF NOT EXISTS user_data (
  identifier TEXT NOT NULL,
  user_guid  TEXT NOT NULL,
  dictionary BLOB NOT NULL,
  PRIMARY KEY (identifier, user_guid)
) WITHOUT ROWID;
)sql";

// The account of managed preferences: which records contribute to which preference domain of
// their user, and which domains of a user changed since they were last composed (domain '' stands
// for every domain). Generations only grow, so a settling leaves what changed after its reading.
constexpr std::string_view kDomainSchema = R"sql(
CREATE TABLE IF NOT EXISTS record_domains (
  user_guid TEXT NOT NULL,
  domain    TEXT NOT NULL,
  record_id INTEGER NOT NULL,
  PRIMARY KEY (user_guid, domain, record_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS record_domains_by_record ON record_domains (record_id);
CREATE TABLE IF NOT EXISTS changed_domains (
  user_guid  TEXT NOT NULL,
  domain     TEXT NOT NULL,
  generation INTEGER NOT NULL,
  PRIMARY KEY (user_guid, domain)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS domain_generation (
  only  INTEGER PRIMARY KEY CHECK (only = 0),
  value INTEGER NOT NULL
);
INSERT OR IGNORE INTO domain_generation (only, value) VALUES (0, 0);
)sql";

// The domain that stands for all of a user's domains.
constexpr std::string_view kEveryDomain = "";

// A store of the first schema gains the columns that name the process that inserted a record;
// its records have none.
constexpr std::string_view kUpgradeFrom1 = R"sql(
ALTER TABLE records ADD COLUMN installer_pid INTEGER;
ALTER TABLE records ADD COLUMN installer_start INTEGER;
)sql";

// `visit` reads these columns by position, 0 to 5, so the two must change together. The left join
// keeps a record without a user dictionary, and column 3 is then null. The primary key of
// user_data allows one match at most, so the join never doubles a record.
constexpr std::string_view kSelectColumns =
    "SELECT r.id, r.user_guid, r.profile, u.dictionary, r.installer_pid, r.installer_start "
    "FROM records r "
    "LEFT JOIN user_data u ON u.identifier = r.identifier AND u.user_guid = r.user_guid ";

std::error_code invalidArgument() { return std::make_error_code(std::errc::invalid_argument); }

// Property-list dates count from a reference date of their own, so the distance between it and the
// Unix epoch is taken off.
double nowSinceReference() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count() - plist::Date::kUnixToReference;
}

const std::string* stringAt(const Dictionary& d, std::string_view key) { return d.getString(key); }

// Fails with invalid_argument when the dictionary holds something the binary format cannot carry;
// the writer's own reason is not passed on.
StoreResult<std::vector<std::uint8_t>> encode(const Dictionary& dictionary) {
  plist::WriteResult bytes = plist::writeBinary(plist::Value(dictionary));
  if (!bytes) return Unexpected(invalidArgument());
  return std::move(*bytes);
}

// Bytes that are not a binary property list and a list whose root is no dictionary both give
// nothing, so callers cannot tell the two apart.
std::optional<Dictionary> decode(std::span<const std::uint8_t> bytes) {
  plist::ReadResult value = plist::readBinary(bytes);
  if (!value || !value->isDictionary()) return std::nullopt;
  return std::move(*value->asDictionary());
}

// The database file must be a regular file of ours with one name, so that nobody who could
// plant a link in its place gets the agent to write through it.
StoreStatus checkDatabaseFile(const std::string& path) {
  // `lstat` looks at a symbolic link itself, which then fails the regular-file test; `stat` would
  // follow it. A link count of 2 would mean that the file has a second name somewhere.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file passes: this is a first start, and the schema is built later in `open`.
    if (errno == ENOENT) return {};
    return Unexpected(std::error_code(errno, std::system_category()));
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return Unexpected(std::make_error_code(std::errc::operation_not_permitted));
  }
  return {};
}

// A created or renamed name is sure to survive a power loss only once its folder is synced. The
// folder keeps its slash, so "/a/b" gives "/a/" and "/b" gives "/". This is best effort: a folder
// that cannot be opened or synced is not reported.
void syncFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// Moves the database `former` of `folder` (ending in "/") to `current`, its companions first: an
// agent stopped half way leaves the database under its former name, which the next start moves
// again, and the log that goes with it already in place. Nothing to do when `current` exists or
// `former` does not.
StoreStatus moveFormerStore(const std::string& folder, std::string_view former,
                            std::string_view current) {
  const std::string from = folder + std::string(former);
  const std::string to = folder + std::string(current);
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return Unexpected(std::error_code(errno, std::system_category()));
  if (::lstat(from.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Unexpected(std::error_code(errno, std::system_category()));
  }
  for (const char* suffix : {"-wal", "-shm", ""}) {
    const std::string source = from + suffix;
    const std::string target = to + suffix;
    if (::rename(source.c_str(), target.c_str()) != 0) {
      // The empty suffix stands for the database itself, which has to be there. A missing
      // companion is normal after a clean close, and also when an earlier start moved it and was
      // stopped before reaching the database.
      if (errno == ENOENT && *suffix != '\0') continue;  // no log or index to carry
      const std::error_code error(errno, std::system_category());
      logMessage(LogLevel::Error, "agentd: the store %s cannot be moved to %s: %s", source.c_str(),
                 target.c_str(), error.message().c_str());
      return Unexpected(error);
    }
  }
  // One sync covers all the renames, since both names lie in the same folder.
  syncFolderOf(to);
  logMessage(LogLevel::Debug, "agentd: the store %s is now %s", from.c_str(), to.c_str());
  return {};
}

}  // namespace

namespace {

// A visitor that decodes every record into `records`.
RawRecordVisitor decodingInto(const ProfileStore& store, std::vector<StoredRecord>& records) {
  // Both captures are references, so the visitor must not outlive the store or the vector. A
  // record that does not decode is skipped and the listing goes on.
  return [&store, &records](const RawRecord& raw) {
    if (std::optional<StoredRecord> record = store.decodeRecord(raw)) {
      records.push_back(std::move(*record));
    }
  };
}

// `visit` is given the decoding visitor and runs one of the visiting methods, which take the mutex
// themselves. If it fails half way, the records gathered so far are thrown away instead of being
// returned as a short list.
template <typename Visit>
StoreResult<std::vector<StoredRecord>> decodedListing(const ProfileStore& store, Visit&& visit) {
  std::vector<StoredRecord> records;
  if (StoreStatus listed = visit(decodingInto(store, records)); !listed) {
    return Unexpected(listed.error());
  }
  return records;
}

}  // namespace

StoreResult<std::unique_ptr<ProfileStore>> ProfileStore::open(const std::string& path,
                                                              StoreSelector selector,
                                                              const StoreOptions& options) {
  // Tested before SQLite gets the path, because opening it may already create or write files.
  if (StoreStatus file = checkDatabaseFile(path); !file) return Unexpected(file.error());
  // Noted before the database is opened, which may create it: a new file's name still needs its
  // folder synced at the end.
  const bool existed = ::access(path.c_str(), F_OK) == 0;

  sql::Result<sql::Database> db = sql::Database::open(path);
  if (!db) return Unexpected(db.error());
  // WAL with a sync of the log on every commit: an acknowledged write is on the disk. The
  // schema is ours; nothing in it should run code from the file.
  for (std::string_view pragma :
       {"PRAGMA journal_mode = WAL",
        options.durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = OFF",
        "PRAGMA trusted_schema = OFF", "PRAGMA cell_size_check = ON"}) {
    sql::Result<std::string> answer = db->queryText(pragma);
    if (!answer) return Unexpected(answer.error());
    // SQLite reports the journal mode in force and not an error when it cannot switch, so an
    // answer such as "delete" means that the write-ahead log is not available for this file.
    if (pragma == "PRAGMA journal_mode = WAL" && *answer != "wal") {
      return Unexpected(std::make_error_code(std::errc::not_supported));
    }
  }
  // quick_check leaves out the comparison of indexes with their tables that integrity_check makes,
  // which keeps the start short. Its answer is "ok" or a description of the damage.
  sql::Result<std::string> check = db->queryText("PRAGMA quick_check");
  if (!check) return Unexpected(check.error());
  if (*check != "ok") {
    logMessage(LogLevel::Error, "agentd: store %s fails its check: %s", path.c_str(),
               check->c_str());
    return Unexpected(
        std::error_code(static_cast<int>(sql::ResultCode::Corrupt), sql::sqliteCategory()));
  }

  sql::Result<std::int64_t> version = db->queryInt64("PRAGMA user_version");
  if (!version) return Unexpected(version.error());
  // A newer schema may hold tables that this code would not keep in step with the records, so the
  // file is refused before a record is read or written.
  if (*version > kSchemaVersion) {
    logMessage(LogLevel::Error, "agentd: store %s has schema %lld, newer than this agent's",
               path.c_str(), static_cast<long long>(*version));
    return Unexpected(std::make_error_code(std::errc::not_supported));
  }
  auto store = std::unique_ptr<ProfileStore>(new ProfileStore(std::move(*db), path, selector));
  if (*version < kSchemaVersion) {
    if (StoreStatus upgraded = store->upgrade(*version); !upgraded) {
      logMessage(LogLevel::Error, "agentd: store %s cannot be brought to schema %lld: %s",
                 path.c_str(), static_cast<long long>(kSchemaVersion),
                 upgraded.error().message().c_str());
      return Unexpected(upgraded.error());
    }
  }
  if (!existed) syncFolderOf(path);
  return store;
}

StoreStatus ProfileStore::upgrade(std::int64_t version) {
  // One transaction: an agent killed during the upgrade leaves the store as it was.
  sql::Result<sql::Transaction> transaction = sql::Transaction::begin(db_);
  if (!transaction) return Unexpected(transaction.error());
  // Version 0 gets the full tables, installer columns included, version 1 gets just those two
  // columns, and version 2 needs neither. What follows is shared by all three.
  if (version == 0) {
    if (sql::Status made = db_.exec(kSchema); !made) return made;
  } else if (version == 1) {
    if (sql::Status made = db_.exec(kUpgradeFrom1); !made) return made;
  }
  if (sql::Status made = db_.exec(kDomainSchema); !made) return made;
  if (selector_ == StoreSelector::Profiles) {
    // The records of an earlier schema are entered in the account of domains; the managed
    // preferences of every user they name, and the device's, are composed whole once, so files
    // that no record sets any more go as they always did.
    sql::Result<sql::Statement> records =
        db_.prepare("SELECT id, user_guid, profile FROM records ORDER BY id");
    if (!records) return Unexpected(records.error());
    // Starting with the device level marks it even when no record names it. On a new file it is
    // the only entry, so the generation goes from 0 to 1 and one row for every domain waits to be
    // composed.
    std::set<std::string, std::less<>> guids{std::string(kComputerLevel)};
    for (;;) {
      sql::Result<bool> row = records->step();
      if (!row) return Unexpected(row.error());
      if (!*row) break;
      const std::string guid(records->columnText(1));
      guids.insert(guid);
      // A record that does not decode has no domains to enter, but its user is already in `guids`
      // and is still composed anew. The select can stay open meanwhile because indexDomains writes
      // to other tables than `records`.
      if (std::optional<Dictionary> profile = decode(records->columnBlob(2))) {
        if (StoreStatus indexed = indexDomains(records->columnInt64(0), guid, *profile); !indexed) {
          return indexed;
        }
      }
    }
    for (const std::string& guid : guids) {
      if (StoreStatus marked = markChanged(guid, DomainSet{std::string(kEveryDomain)}); !marked) {
        return marked;
      }
    }
  }
  if (sql::Status done = db_.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
      !done) {
    return done;
  }
  return transaction->commit();
}

// Takes one new generation and stamps all the given domains with it, over any older stamp. With
// the counter at 7, marking a and b writes both at 8, so a settling that had read 7 leaves them
// alone. An empty set returns before the counter is touched. The caller holds the lock and an open
// transaction, without which counter and marks could part.
StoreStatus ProfileStore::markChanged(std::string_view userGuid, const DomainSet& domains) {
  if (domains.empty()) return {};
  if (sql::Status bumped = db_.exec("UPDATE domain_generation SET value = value + 1"); !bumped) {
    return bumped;
  }
  sql::Result<std::int64_t> generation = db_.queryInt64("SELECT value FROM domain_generation");
  if (!generation) return Unexpected(generation.error());
  sql::Result<sql::Statement> mark = db_.prepare(
      "INSERT INTO changed_domains (user_guid, domain, generation) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (user_guid, domain) DO UPDATE SET generation = excluded.generation");
  if (!mark) return Unexpected(mark.error());
  for (const std::string& domain : domains) {
    // SQLite takes new bindings only on a statement that has been reset after its last step; on
    // the first round this does nothing.
    mark->reset();
    (void)mark->bindText(1, userGuid);
    (void)mark->bindText(2, domain);
    (void)mark->bindInt64(3, *generation);
    if (sql::Status done = mark->run(); !done) return done;
  }
  return {};
}

// Enters the record under its user for each domain that preferenceDomainsOf finds, then marks
// those domains changed. Entering the same record twice adds no second row, because the key is
// made of all three columns, but the domains are marked again.
StoreStatus ProfileStore::indexDomains(std::int64_t id, std::string_view userGuid,
                                       const Dictionary& record) {
  const DomainSet domains = preferenceDomainsOf(record);
  if (domains.empty()) return {};
  sql::Result<sql::Statement> add = db_.prepare(
      "INSERT OR IGNORE INTO record_domains (user_guid, domain, record_id) VALUES (?1, ?2, ?3)");
  if (!add) return Unexpected(add.error());
  for (const std::string& domain : domains) {
    add->reset();
    (void)add->bindText(1, userGuid);
    (void)add->bindText(2, domain);
    (void)add->bindInt64(3, id);
    if (sql::Status done = add->run(); !done) return done;
  }
  return markChanged(userGuid, domains);
}

// Marks the domains that these records contribute to. `forget` is true when the records are about
// to be deleted and their entries must go as well, and false when only their user data changed and
// they go on contributing. Stores other than Profiles keep no such account.
StoreStatus ProfileStore::markRecordsChanged(std::span<const std::int64_t> ids, bool forget) {
  if (selector_ != StoreSelector::Profiles || ids.empty()) return {};
  sql::Result<sql::Statement> domains =
      db_.prepare("SELECT user_guid, domain FROM record_domains WHERE record_id = ?1");
  if (!domains) return Unexpected(domains.error());
  // Gathered per user before marking, so that two records which set the same domain for one user
  // lead to one mark, and each user takes one generation per call.
  std::map<std::string, DomainSet, std::less<>> changed;
  for (const std::int64_t id : ids) {
    domains->reset();
    (void)domains->bindInt64(1, id);
    for (;;) {
      sql::Result<bool> row = domains->step();
      if (!row) return Unexpected(row.error());
      if (!*row) break;
      // Copied into the map, since a column's text is valid only until the next step.
      changed[std::string(domains->columnText(0))].emplace(domains->columnText(1));
    }
  }
  for (const auto& [guid, set] : changed) {
    if (StoreStatus marked = markChanged(guid, set); !marked) return marked;
  }
  // The entries go last because the loop above learns from them what to mark.
  if (!forget) return {};
  sql::Result<sql::Statement> drop = db_.prepare("DELETE FROM record_domains WHERE record_id = ?1");
  if (!drop) return Unexpected(drop.error());
  for (const std::int64_t id : ids) {
    drop->reset();
    (void)drop->bindInt64(1, id);
    if (sql::Status done = drop->run(); !done) return done;
  }
  return {};
}

// Reports what changed for one user together with the highest generation among the rows, which is
// what settleChangedDomains wants back. Rows a at 5 and b at 8 give the domains a and b and
// generation 8.
StoreResult<ChangedDomains> ProfileStore::changedDomains(std::string_view userGuid) {
  std::lock_guard lock(mutex_);
  sql::Result<sql::Statement> select =
      db_.prepare("SELECT domain, generation FROM changed_domains WHERE user_guid = ?1");
  if (!select) return Unexpected(select.error());
  (void)select->bindText(1, userGuid);
  ChangedDomains changed;
  // Set outright, so that finding no rows reads as nothing changed.
  changed.all = false;
  for (;;) {
    sql::Result<bool> row = select->step();
    if (!row) return Unexpected(row.error());
    if (!*row) break;
    const std::string_view domain = select->columnText(0);
    if (domain == kEveryDomain) {
      changed.all = true;
    } else {
      changed.domains.emplace(domain);
    }
    changed.generation = std::max(changed.generation, select->columnInt64(1));
  }
  // Cleared after the loop because the row for every domain may come anywhere among the others.
  // The generation still counts the rows dropped here, so settling removes them too.
  if (changed.all) changed.domains.clear();
  return changed;
}

// First collects the ids of the contributing records, then loads each record once. If record 3
// sets domains a and b and record 1 sets b, asking for both gives records 1 and 3. An empty domain
// set gives an empty list, not every record, and the device's records come only when its own GUID
// is asked for.
StoreResult<std::vector<StoredRecord>> ProfileStore::recordsForDomains(std::string_view userGuid,
                                                                       const DomainSet& domains) {
  std::lock_guard lock(mutex_);
  sql::Result<sql::Statement> contributors =
      db_.prepare("SELECT record_id FROM record_domains WHERE user_guid = ?1 AND domain = ?2");
  if (!contributors) return Unexpected(contributors.error());
  std::set<std::int64_t> ids;
  for (const std::string& domain : domains) {
    contributors->reset();
    (void)contributors->bindText(1, userGuid);
    (void)contributors->bindText(2, domain);
    for (;;) {
      sql::Result<bool> row = contributors->step();
      if (!row) return Unexpected(row.error());
      if (!*row) break;
      ids.insert(contributors->columnInt64(0));
    }
  }
  sql::Result<sql::Statement> one = db_.prepare(std::string(kSelectColumns) + "WHERE r.id = ?1");
  if (!one) return Unexpected(one.error());
  std::vector<StoredRecord> records;
  records.reserve(ids.size());
  for (const std::int64_t id : ids) {  // ascending: the order of installation
    one->reset();
    (void)one->bindInt64(1, id);
    if (StoreStatus found = visit(*one, decodingInto(*this, records)); !found) {
      return Unexpected(found.error());
    }
  }
  return records;
}

// Drops the marks up to the generation that was read and leaves later ones. If the reader saw a
// and b at 8 and b was marked again at 9 while it worked, a goes and b stays for the next round.
// Passing a generation newer than the one read would lose such a change.
StoreStatus ProfileStore::settleChangedDomains(std::string_view userGuid, std::int64_t generation) {
  std::lock_guard lock(mutex_);
  sql::Result<sql::Statement> settle =
      db_.prepare("DELETE FROM changed_domains WHERE user_guid = ?1 AND generation <= ?2");
  if (!settle) return Unexpected(settle.error());
  (void)settle->bindText(1, userGuid);
  (void)settle->bindInt64(2, generation);
  return settle->run();
}

// Steps a bound statement to its end and hands over each row. The statement must select
// kSelectColumns, and the caller must hold the lock. The text and blobs in the record point into
// the current row, so a visitor has to copy what it wants to keep after it returns.
StoreStatus ProfileStore::visit(sql::Statement& statement, const RawRecordVisitor& visitor) {
  for (;;) {
    sql::Result<bool> row = statement.step();
    if (!row) return Unexpected(row.error());
    if (!*row) return {};
    RawRecord record;
    record.id = statement.columnInt64(0);
    record.userGuid = statement.columnText(1);
    record.profile = statement.columnBlob(2);
    if (!statement.columnIsNull(3)) record.userData = statement.columnBlob(3);
    // Both installer columns are written together or left null together, so testing the first is
    // enough. The start time was stored as a signed number and is cast back here.
    if (!statement.columnIsNull(4)) {
      record.installer =
          Installer{statement.columnInt64(4), static_cast<std::uint64_t>(statement.columnInt64(5))};
    }
    visitor(record);
  }
}

// Asks the guard about each row until it refuses one. The walk cannot be broken off from inside
// the visitor, so the remaining rows are merely stepped over. No rows at all means a pass, and a
// read error is reported ahead of a refusal.
StoreStatus ProfileStore::passesGuard(sql::Statement& statement, const RecordGuard& guard) {
  bool refused = false;
  StoreStatus read = visit(statement, [&](const RawRecord& raw) {
    if (refused) return;
    // A record that does not decode is judged as an empty one: the guard still decides.
    std::optional<StoredRecord> record = decodeRecord(raw);
    refused = !guard(record ? *record
                            : StoredRecord{raw.id, std::string(raw.userGuid), {}, raw.installer});
  });
  if (!read) return read;
  if (refused) return Unexpected(std::make_error_code(std::errc::operation_not_permitted));
  return {};
}

std::optional<StoredRecord> ProfileStore::decodeRecord(const RawRecord& raw) const {
  std::optional<Dictionary> profile = decode(raw.profile);
  if (!profile) {
    // Only our own writer fills this column; a record that does not read back is damage, and
    // a listing without it is better than no listing.
    logMessage(LogLevel::Error, "agentd: record %lld of %s does not decode; left out",
               static_cast<long long>(raw.id), path_.c_str());
    return std::nullopt;
  }
  // The dictionary from user_data takes the place of the record's own internalData. When there is
  // none, or it does not decode, the copy inside the record stands.
  if (raw.userData) {
    if (std::optional<Dictionary> userData = decode(*raw.userData)) {
      profile->set("internalData", std::move(*userData));
    }
  }
  return StoredRecord{raw.id, std::string(raw.userGuid), std::move(*profile), raw.installer};
}

// This listing and the two after it are the visiting methods with decoding on top: same selection
// and order, less the records that do not decode. The decoding runs inside the visitor and so
// under the lock.
StoreResult<std::vector<StoredRecord>> ProfileStore::recordsForUser(
    std::optional<std::string_view> userGuid, bool includeDevice) {
  return decodedListing(*this, [&](const RawRecordVisitor& visitor) {
    return visitRecordsForUser(userGuid, includeDevice, visitor);
  });
}

StoreResult<std::vector<StoredRecord>> ProfileStore::recordsWithIdentifier(
    std::string_view identifier, std::optional<std::string_view> userGuid) {
  return decodedListing(*this, [&](const RawRecordVisitor& visitor) {
    return visitRecordsWithIdentifier(identifier, userGuid, visitor);
  });
}

StoreResult<std::vector<StoredRecord>> ProfileStore::allRecords(bool includeDevice) {
  return decodedListing(*this, [&](const RawRecordVisitor& visitor) {
    return visitAllRecords(includeDevice, visitor);
  });
}

// Lists the user's records first and the device's after them, each group by ascending id. The
// whole is therefore not in id order: user records 2 and 5 with device record 1 come as 2, 5, 1.
StoreStatus ProfileStore::visitRecordsForUser(std::optional<std::string_view> userGuid,
                                              bool includeDevice, const RawRecordVisitor& visitor) {
  std::lock_guard lock(mutex_);
  sql::Result<sql::Statement> statement =
      db_.prepare(std::string(kSelectColumns) + "WHERE r.user_guid = ?1 ORDER BY r.id");
  if (!statement) return Unexpected(statement.error());
  auto listUnder = [&](std::string_view guid) -> StoreStatus {
    statement->reset();
    if (sql::Status bound = statement->bindText(1, guid); !bound) return bound;
    return visit(*statement, visitor);
  };
  if (userGuid) {
    if (StoreStatus listed = listUnder(*userGuid); !listed) return listed;
  }
  // When the user asked for is the device level itself, its records have been listed just above
  // and must not come twice.
  if (includeDevice && (!userGuid || *userGuid != kComputerLevel)) {
    if (StoreStatus listed = listUnder(kComputerLevel); !listed) return listed;
  }
  return {};
}

StoreStatus ProfileStore::visitRecordsWithIdentifier(std::string_view identifier,
                                                     std::optional<std::string_view> userGuid,
                                                     const RawRecordVisitor& visitor) {
  std::lock_guard lock(mutex_);
  sql::Result<sql::Statement> statement =
      db_.prepare(std::string(kSelectColumns) +
                  "WHERE r.identifier = ?1 AND (?2 IS NULL OR r.user_guid = ?2) ORDER BY r.id");
  if (!statement) return Unexpected(statement.error());
  (void)statement->bindText(1, identifier);
  // A null second parameter switches the user test off, so the same query also lists the
  // identifier across all users, the device level included.
  if (userGuid) {
    (void)statement->bindText(2, *userGuid);
  } else {
    (void)statement->bindNull(2);
  }
  return visit(*statement, visitor);
}

StoreStatus ProfileStore::visitAllRecords(bool includeDevice, const RawRecordVisitor& visitor) {
  std::lock_guard lock(mutex_);
  sql::Result<sql::Statement> statement =
      db_.prepare(std::string(kSelectColumns) + "WHERE ?1 OR r.user_guid <> ?2 ORDER BY r.id");
  if (!statement) return Unexpected(statement.error());
  // With 1 the first half of the condition lets every row through; with 0 the second half decides
  // and leaves out the device's records.
  if (sql::Status bound = statement->bindInt64(1, includeDevice ? 1 : 0); !bound) {
    return Unexpected(bound.error());
  }
  if (sql::Status bound = statement->bindText(2, kComputerLevel); !bound) {
    return Unexpected(bound.error());
  }
  return visit(*statement, visitor);
}

// Takes no lock, because its callers already hold it. A missing row is a success with nothing in
// it, apart from a read error. The bytes are copied since the blob belongs to the statement, which
// ends with this method.
StoreResult<std::optional<std::vector<std::uint8_t>>> ProfileStore::keptUserDictionary(
    std::string_view identifier, std::string_view userGuid) {
  sql::Result<sql::Statement> stored =
      db_.prepare("SELECT dictionary FROM user_data WHERE identifier = ?1 AND user_guid = ?2");
  if (!stored) return Unexpected(stored.error());
  (void)stored->bindText(1, identifier);
  (void)stored->bindText(2, userGuid);
  sql::Result<bool> row = stored->step();
  if (!row) return Unexpected(row.error());
  if (!*row) return std::optional<std::vector<std::uint8_t>>();
  const std::span<const std::uint8_t> blob = stored->columnBlob(0);
  return std::optional<std::vector<std::uint8_t>>(std::in_place, blob.begin(), blob.end());
}

StoreResult<std::optional<Dictionary>> ProfileStore::userDictionary(std::string_view identifier,
                                                                    std::string_view userGuid) {
  std::lock_guard lock(mutex_);
  StoreResult<std::optional<std::vector<std::uint8_t>>> kept =
      keptUserDictionary(identifier, userGuid);
  if (!kept) return Unexpected(kept.error());
  // A row in user_data settles the answer even when it does not decode: the result is then
  // nothing, and the records are not consulted.
  if (*kept) return decode(**kept);

  // With AUTOINCREMENT a later record has a higher id, so the highest one is the latest insertion.
  sql::Result<sql::Statement> newest = db_.prepare(
      "SELECT profile FROM records WHERE identifier = ?1 AND user_guid = ?2 "
      "ORDER BY id DESC LIMIT 1");
  if (!newest) return Unexpected(newest.error());
  (void)newest->bindText(1, identifier);
  (void)newest->bindText(2, userGuid);
  sql::Result<bool> row = newest->step();
  if (!row) return Unexpected(row.error());
  if (!*row) return std::optional<Dictionary>();
  std::optional<Dictionary> profile = decode(newest->columnBlob(0));
  if (!profile) return std::optional<Dictionary>();
  if (const Dictionary* internal = profile->getDictionary("internalData")) return *internal;
  return std::optional<Dictionary>();
}

StoreResult<std::int64_t> ProfileStore::recordCount() {
  std::lock_guard lock(mutex_);
  return db_.queryInt64("SELECT count(*) FROM records");
}

// Multiplies the page count by the page size, so 25 pages of 4096 bytes give 102400. Free pages
// inside the database count, the separate log file does not.
StoreResult<std::int64_t> ProfileStore::fileBytes() {
  std::lock_guard lock(mutex_);
  sql::Result<std::int64_t> pages = db_.queryInt64("PRAGMA page_count");
  if (!pages) return Unexpected(pages.error());
  sql::Result<std::int64_t> pageSize = db_.queryInt64("PRAGMA page_size");
  if (!pageSize) return Unexpected(pageSize.error());
  return *pages * *pageSize;
}

// Adds a record beside the earlier ones of the same identifier instead of replacing them. Within
// one transaction the guard judges the earlier records, these take over the separately kept user
// dictionary, the new row goes in, its domains are entered and the kept dictionary is dropped. The
// new record thus starts with just the internalData it brought along.
StoreStatus ProfileStore::insert(const Dictionary& profile,
                                 std::optional<std::string_view> userName,
                                 std::string_view userGuid, const RecordGuard& guard,
                                 std::optional<Installer> installer) {
  Dictionary record = profile;
  const plist::Value* date = record.find("installationDate");
  // Anything but a number is replaced by the present time, because `matching` compares
  // installation dates as numbers.
  if (date == nullptr || !date->isNumber()) record.set("installationDate", nowSinceReference());
  if (selector_ == StoreSelector::Profiles) {
    // An assignment already in the profile is left as it is, so this field may differ from the
    // user_guid column. The queries here go by the column.
    if (record.getString("assignedUserGUID") == nullptr) {
      record.set("assignedUserGUID", std::string(userGuid));
    }
    if (userName && record.getString("assignedUserName") == nullptr) {
      record.set("assignedUserName", std::string(*userName));
    }
  }
  // Encoded before the lock is taken, so other callers do not wait for it and a failure leaves the
  // database untouched.
  StoreResult<std::vector<std::uint8_t>> blob = encode(record);
  if (!blob) return Unexpected(blob.error());
  // Both pointers lead into `record`, which must not change from here on. They are null when the
  // field is missing or not a string, and the columns then become null.
  const std::string* identifier = stringAt(record, "PayloadIdentifier");
  const std::string* uuid = stringAt(record, "PayloadUUID");

  std::lock_guard lock(mutex_);
  sql::Result<sql::Transaction> transaction = sql::Transaction::begin(db_);
  if (!transaction) return Unexpected(transaction.error());
  // Without an identifier there is no earlier revision to judge, so the guard is not asked.
  if (guard && identifier != nullptr) {
    sql::Result<sql::Statement> earlier = db_.prepare(
        std::string(kSelectColumns) + "WHERE r.identifier = ?1 AND r.user_guid = ?2");
    if (!earlier) return Unexpected(earlier.error());
    (void)earlier->bindText(1, *identifier);
    (void)earlier->bindText(2, userGuid);
    if (StoreStatus passed = passesGuard(*earlier, guard); !passed) return passed;
  }
  sql::Result<sql::Statement> add = db_.prepare(
      "INSERT INTO records (user_guid, user_name, identifier, uuid, profile, installer_pid, "
      "installer_start) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!add) return Unexpected(add.error());
  (void)add->bindText(1, userGuid);
  if (userName) {
    (void)add->bindText(2, *userName);
  } else {
    (void)add->bindNull(2);
  }
  (void)add->bindOptionalText(3, identifier);
  (void)add->bindOptionalText(4, uuid);
  (void)add->bindBlob(5, *blob);
  if (installer) {
    (void)add->bindInt64(6, installer->pid);
    (void)add->bindInt64(7, static_cast<std::int64_t>(installer->startTime));
  } else {
    (void)add->bindNull(6);
    (void)add->bindNull(7);
  }
  if (identifier != nullptr) {
    // The records already there keep what they read as: a revision being replaced stays intact
    // until the replacement has succeeded, and is what a failed one falls back on.
    if (StoreStatus kept = keepUserDictionaryInRecords(*identifier, userGuid); !kept) {
      return Unexpected(kept.error());
    }
  }
  if (sql::Status added = add->run(); !added) return Unexpected(added.error());
  if (selector_ == StoreSelector::Profiles) {
    // The row id is read straight after the insertion, as a later insertion could change it.
    if (StoreStatus indexed = indexDomains(db_.lastInsertRowId(), userGuid, record); !indexed) {
      return indexed;
    }
  }
  // The earlier records now carry this dictionary themselves. If it stayed, the join in
  // kSelectColumns would lay it over the new record as well, which would then read as having its
  // predecessor's state.
  if (identifier != nullptr) {
    sql::Result<sql::Statement> stale =
        db_.prepare("DELETE FROM user_data WHERE identifier = ?1 AND user_guid = ?2");
    if (!stale) return Unexpected(stale.error());
    (void)stale->bindText(1, *identifier);
    (void)stale->bindText(2, userGuid);
    if (sql::Status dropped = stale->run(); !dropped) return Unexpected(dropped.error());
  }
  return transaction->commit();
}

// Writes the dictionary kept in user_data into the internalData of each decodable record of this
// identifier and user, so that they read the same once the kept one is gone. It belongs inside the
// transaction of `insert` and must run before the new row is added, or that row would be rewritten
// too.
StoreStatus ProfileStore::keepUserDictionaryInRecords(std::string_view identifier,
                                                       std::string_view userGuid) {
  StoreResult<std::optional<std::vector<std::uint8_t>>> kept =
      keptUserDictionary(identifier, userGuid);
  if (!kept) return Unexpected(kept.error());
  if (!*kept) return {};
  const std::optional<Dictionary> userData = decode(**kept);
  // decodeRecord passes over such a dictionary as well, so the records read the same without it.
  if (!userData) return {};

  sql::Result<sql::Statement> records =
      db_.prepare("SELECT id, profile FROM records WHERE identifier = ?1 AND user_guid = ?2");
  if (!records) return Unexpected(records.error());
  (void)records->bindText(1, identifier);
  (void)records->bindText(2, userGuid);
  // The new blobs are gathered first and written after the select has ended: SQLite does not
  // define what a running select shows of rows that are changed under it.
  std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> rewritten;
  for (;;) {
    sql::Result<bool> next = records->step();
    if (!next) return Unexpected(next.error());
    if (!*next) break;
    std::optional<Dictionary> profile = decode(records->columnBlob(1));
    if (!profile) continue;
    profile->set("internalData", *userData);
    StoreResult<std::vector<std::uint8_t>> blob = encode(*profile);
    if (!blob) return Unexpected(blob.error());
    rewritten.emplace_back(records->columnInt64(0), std::move(*blob));
  }
  sql::Result<sql::Statement> update = db_.prepare("UPDATE records SET profile = ?1 WHERE id = ?2");
  if (!update) return Unexpected(update.error());
  for (const auto& [id, blob] : rewritten) {
    update->reset();
    (void)update->bindBlob(1, blob);
    (void)update->bindInt64(2, id);
    if (sql::Status done = update->run(); !done) return Unexpected(done.error());
  }
  return {};
}

// IS lets null match null, so a key without an identifier finds only records that have none, where
// `=` would find nothing. A missing user works the other way and matches every user. The caller
// holds the lock.
StoreResult<std::vector<std::int64_t>> ProfileStore::matching(const RecordKey& key) {
  sql::Result<sql::Statement> select = db_.prepare(
      "SELECT id, profile FROM records WHERE identifier IS ?1 AND uuid IS ?2 "
      "AND (?3 IS NULL OR user_guid = ?3)");
  if (!select) return Unexpected(select.error());
  (void)select->bindOptionalText(1, key.identifier ? &*key.identifier : nullptr);
  (void)select->bindOptionalText(2, key.uuid ? &*key.uuid : nullptr);
  (void)select->bindOptionalText(3, key.userGuid ? &*key.userGuid : nullptr);
  std::vector<std::int64_t> ids;
  for (;;) {
    sql::Result<bool> row = select->step();
    if (!row) return Unexpected(row.error());
    if (!*row) break;
    // The date exists only inside the blob, so it is compared after decoding, and exactly, with no
    // tolerance. A record that does not decode or has no numeric date never matches a key that
    // names one.
    if (key.installationDate) {
      std::optional<Dictionary> profile = decode(select->columnBlob(1));
      const plist::Value* date = profile ? profile->find("installationDate") : nullptr;
      if (date == nullptr || !date->isNumber() || date->numberOr(0) != *key.installationDate) {
        continue;
      }
    }
    ids.push_back(select->columnInt64(0));
  }
  return ids;
}

// Treats all the keys as one transaction: a refusal for any of them returns before a record is
// deleted. The result counts deleted records, and one that fits two keys counts once, since the
// first key has already taken it away when the second is matched.
StoreResult<std::int64_t> ProfileStore::remove(std::span<const RecordKey> keys,
                                                const RecordGuard& guard) {
  std::lock_guard lock(mutex_);
  sql::Result<sql::Transaction> transaction = sql::Transaction::begin(db_);
  if (!transaction) return Unexpected(transaction.error());
  if (guard) {
    // Judged in the same transaction as the deletion, so no record can slip in between.
    sql::Result<sql::Statement> guarded =
        db_.prepare(std::string(kSelectColumns) +
                    "WHERE r.identifier IS ?1 AND r.uuid IS ?2 AND (?3 IS NULL OR r.user_guid = ?3)");
    if (!guarded) return Unexpected(guarded.error());
    // This query does not look at the key's installationDate, so the guard judges every revision
    // that shares the identifier, UUID and user, not just the one the date picks out.
    for (const RecordKey& key : keys) {
      guarded->reset();
      (void)guarded->bindOptionalText(1, key.identifier ? &*key.identifier : nullptr);
      (void)guarded->bindOptionalText(2, key.uuid ? &*key.uuid : nullptr);
      (void)guarded->bindOptionalText(3, key.userGuid ? &*key.userGuid : nullptr);
      if (StoreStatus passed = passesGuard(*guarded, guard); !passed) {
        return Unexpected(passed.error());
      }
    }
  }
  sql::Result<sql::Statement> drop = db_.prepare("DELETE FROM records WHERE id = ?1");
  if (!drop) return Unexpected(drop.error());
  // User dictionaries of the identifier that no record stands for any more.
  sql::Result<sql::Statement> orphans = db_.prepare(
      "DELETE FROM user_data WHERE identifier = ?1 AND NOT EXISTS (SELECT 1 FROM records r "
      "WHERE r.identifier = user_data.identifier AND r.user_guid = user_data.user_guid)");
  if (!orphans) return Unexpected(orphans.error());

  std::int64_t removed = 0;
  for (const RecordKey& key : keys) {
    StoreResult<std::vector<std::int64_t>> ids = matching(key);
    if (!ids) return Unexpected(ids.error());
    // Has to come before the deletion below is committed and passes true, so the domains are
    // marked and the entries of the vanishing records dropped along with them.
    if (StoreStatus marked = markRecordsChanged(*ids, true); !marked) {
      return Unexpected(marked.error());
    }
    std::int64_t changed = 0;
    for (const std::int64_t id : *ids) {
      drop->reset();
      (void)drop->bindInt64(1, id);
      if (sql::Status done = drop->run(); !done) return Unexpected(done.error());
      changed += db_.changes();
    }
    removed += changed;
    // Cleaned by identifier alone because a key without a user may have removed records of several
    // users. A user who still has a record of the identifier, such as an older revision, keeps the
    // dictionary. With nothing deleted there can be no new orphan.
    if (changed > 0 && key.identifier) {
      orphans->reset();
      (void)orphans->bindText(1, *key.identifier);
      if (sql::Status done = orphans->run(); !done) return Unexpected(done.error());
    }
  }
  if (sql::Status done = transaction->commit(); !done) return Unexpected(done.error());
  return removed;
}

// Stores or replaces the one dictionary of this identifier and user. It is laid over all their
// records on reading, through the join, and the records themselves are not rewritten. No record
// has to exist for it.
StoreStatus ProfileStore::setUserDictionary(std::string_view identifier, std::string_view userGuid,
                                            const Dictionary& dictionary) {
  StoreResult<std::vector<std::uint8_t>> blob = encode(dictionary);
  if (!blob) return Unexpected(blob.error());
  std::lock_guard lock(mutex_);
  sql::Result<sql::Transaction> transaction = sql::Transaction::begin(db_);
  if (!transaction) return Unexpected(transaction.error());
  sql::Result<sql::Statement> put = db_.prepare(
      "INSERT INTO user_data (identifier, user_guid, dictionary) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (identifier, user_guid) DO UPDATE SET dictionary = excluded.dictionary");
  if (!put) return Unexpected(put.error());
  (void)put->bindText(1, identifier);
  (void)put->bindText(2, userGuid);
  (void)put->bindBlob(3, *blob);
  if (sql::Status done = put->run(); !done) return done;
  if (selector_ == StoreSelector::Profiles) {
    // The user data says whether an installation has finished, and so whether its records
    // contribute to the managed preferences.
    sql::Result<sql::Statement> records =
        db_.prepare("SELECT id FROM records WHERE identifier = ?1 AND user_guid = ?2");
    if (!records) return Unexpected(records.error());
    (void)records->bindText(1, identifier);
    (void)records->bindText(2, userGuid);
    std::vector<std::int64_t> ids;
    for (;;) {
      sql::Result<bool> row = records->step();
      if (!row) return Unexpected(row.error());
      if (!*row) break;
      ids.push_back(records->columnInt64(0));
    }
    // The records stay, so their domain entries are kept and only the marks are renewed.
    if (StoreStatus marked = markRecordsChanged(ids, false); !marked) return marked;
  }
  return transaction->commit();
}

StoreStatus ProfileStore::removeAll() {
  std::lock_guard lock(mutex_);
  sql::Result<sql::Transaction> transaction = sql::Transaction::begin(db_);
  if (!transaction) return Unexpected(transaction.error());
  if (selector_ == StoreSelector::Profiles) {
    // Every user the store had records for, and the device, has all its domains composed anew.
    sql::Result<sql::Statement> guids = db_.prepare("SELECT DISTINCT user_guid FROM records");
    if (!guids) return Unexpected(guids.error());
    // The device level is included even if it had no records. The users have to be read before the
    // deletion, as afterwards nothing would name them.
    std::set<std::string, std::less<>> emptied{std::string(kComputerLevel)};
    for (;;) {
      sql::Result<bool> row = guids->step();
      if (!row) return Unexpected(row.error());
      if (!*row) break;
      emptied.emplace(guids->columnText(0));
    }
    for (const std::string& guid : emptied) {
      if (StoreStatus marked = markChanged(guid, DomainSet{std::string(kEveryDomain)}); !marked) {
        return marked;
      }
    }
  }
  // changed_domains and the generation counter are left out on purpose: the marks just made still
  // have to be worked through, and a counter starting again from 0 would let a settling with an
  // old, higher generation drop new marks.
  if (sql::Status done =
          db_.exec("DELETE FROM records; DELETE FROM user_data; DELETE FROM record_domains;");
      !done) {
    return Unexpected(done.error());
  }
  // The commit comes first because a checkpoint cannot run inside a write transaction. TRUNCATE
  // then cuts the log file back to zero bytes.
  if (sql::Status done = transaction->commit(); !done) return Unexpected(done.error());
  // Give the space back; a failure here loses nothing.
  (void)db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return {};
}

// Hands out the pair only when both databases have opened; a failure of either gives an error and
// no stores.
StoreResult<std::unique_ptr<Stores>> Stores::open(const std::string& storeFolder,
                                                  const StoreOptions& options) {
  auto stores = std::unique_ptr<Stores>(new Stores());
  // "/a" becomes "/a/" and "/a/" stays as it is. An empty folder stays empty, which makes the file
  // names relative to the working directory.
  const std::string base =
      storeFolder.empty() || storeFolder.back() == '/' ? storeFolder : storeFolder + "/";
  // A store under its former name would otherwise be left behind, and the profiles it records
  // would read as never installed.
  if (StoreStatus moved = moveFormerStore(base, kFormerProfilesFile, kProfilesFile); !moved) {
    return Unexpected(moved.error());
  }
  StoreResult<std::unique_ptr<ProfileStore>> profiles =
      ProfileStore::open(base + std::string(kProfilesFile), StoreSelector::Profiles, options);
  if (!profiles) return Unexpected(profiles.error());
  StoreResult<std::unique_ptr<ProfileStore>> provisioning = ProfileStore::open(
      base + std::string(kProvisioningFile), StoreSelector::Provisioning, options);
  if (!provisioning) return Unexpected(provisioning.error());
  stores->profiles_ = std::move(*profiles);
  stores->provisioning_ = std::move(*provisioning);
  return stores;
}

// Takes any number, so the caller must check for null, the answer to an unknown selector. The
// store remains owned by this object and must not be used after it.
ProfileStore* Stores::store(std::int32_t selector) {
  switch (selector) {
    case static_cast<std::int32_t>(StoreSelector::Profiles):
      return profiles_.get();
    case static_cast<std::int32_t>(StoreSelector::Provisioning):
      return provisioning_.get();
    default:
      return nullptr;
  }
}

}  // namespace qb::agentd
