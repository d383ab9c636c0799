/*
 * Keeps certificates and private keys in an SQLite database, beside a separate file with the key
 * that seals the private ones. Opening checks folder and files for owner and mode, then loads or
 * makes the sealing key, the tables and a random identity; after that, calls work on one State
 * under its mutex. Storing writes a key's row first and seals it against the reference made from
 * that row. Using a key goes the other way: reference, row, access check, and only then unsealing.
 * The identity source at the end opens several keychains in turn and merges what they yield.
 */
#include "platform/keychain/Keychain.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quorbis/foundation/PlistCodec.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstring>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/UniqueFd.h"
#include "platform/cms/OpenSsl.h"
#include "platform/keychain/DerEncoding.h"
#include "platform/keychain/KeySealing.h"
#include "platform/sqlite/Sqlite.h"

namespace qb::platform::keychain {

namespace sql = qb::platform::sqlite;

namespace {

// A reference is 4 bytes of magic, 16 of keychain identity and 8 of row id, 28 in all. It is also
// the data a sealed key is bound to, so after a change of this layout the keys already stored
// would no longer open.
constexpr std::string_view kRefMagic = "QBK1";
constexpr std::size_t kKeychainIdBytes = 16;
constexpr std::size_t kRefBytes = 4 + kKeychainIdBytes + 8;

// Runs on each open, hence IF NOT EXISTS; a change made here does not alter tables that exist
// already. AUTOINCREMENT keeps SQLite from giving the id of a deleted row to a new one, so an old
// reference cannot come to name another item. The CHECK allows two shapes: kind 1 with certificate
// bytes and no sealed key, kind 2 with a sealed key and an access list but no certificate bytes.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS items(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind INTEGER NOT NULL,
  label TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  pubkey_hash BLOB NOT NULL,
  der BLOB,
  issuer BLOB,
  serial BLOB,
  sealed_key BLOB,
  extractable INTEGER NOT NULL DEFAULT 0,
  sensitive INTEGER NOT NULL DEFAULT 1,
  access BLOB,
  CHECK ((kind = 1 AND der IS NOT NULL AND sealed_key IS NULL) OR
         (kind = 2 AND der IS NULL AND sealed_key IS NOT NULL AND access IS NOT NULL)));
CREATE UNIQUE INDEX IF NOT EXISTS items_by_fingerprint ON items(kind, fingerprint);
CREATE INDEX IF NOT EXISTS items_by_issuer ON items(issuer, serial);
CREATE INDEX IF NOT EXISTS items_by_public_key ON items(pubkey_hash);
)sql";

// infoFromRow() reads these columns by position, from 0 for id to 8 for access, so both must
// change together. The sealed key is left out, so listings do not load it.
constexpr std::string_view kItemColumns =
    "SELECT id, kind, label, fingerprint, pubkey_hash, der, extractable, sensitive, access "
    "FROM items ";

// Sorts SQLite failures in two: a damaged file, or one that is no database, is Corrupt; the rest,
// a busy database for instance, is Io.
KeychainError sqlError(const std::error_code& code, std::string_view what) {
  const bool corrupt = sql::isResult(code, sql::ResultCode::Corrupt) ||
                       sql::isResult(code, sql::ResultCode::NotADatabase);
  return KeychainError{corrupt ? KeychainStatus::Corrupt : KeychainStatus::Io,
                       std::string(what) + ": " + code.message()};
}

std::string errnoText() { return std::strerror(errno); }

// A folder or file of the keychain: owned by the keychain's owner and closed to everyone else.
Result<void> checkOwnership(int fd, const std::string& path, uid_t owner, bool folder) {
  struct stat info {};
  // Works on the open descriptor and not on the path, so what is examined is the very object that
  // was opened, even if the name leads elsewhere by now.
  if (::fstat(fd, &info) != 0) {
    return keychainError(KeychainStatus::Io, path + ": cannot examine (" + errnoText() + ")");
  }
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    return keychainError(KeychainStatus::WrongOwnership,
                         path + (folder ? ": not a folder" : ": not a regular file"));
  }
  if (info.st_uid != owner) {
    return keychainError(KeychainStatus::WrongOwnership,
                         path + ": refused, owned by user " + std::to_string(info.st_uid) +
                             " instead of " + std::to_string(owner));
  }
  // No group or other bit may be set: 0640 & 077 leaves 040 and is refused, 0600 & 077 leaves 0
  // and passes.
  if ((info.st_mode & 077) != 0) {
    return keychainError(KeychainStatus::WrongOwnership,
                         path + ": refused, open to other users (mode " +
                             std::to_string(info.st_mode & 0777) + "); it must be " +
                             (folder ? "0700" : "0600"));
  }
  return {};
}

// Makes the missing folders of `path` (an absolute real path): the ones on the way 0755, the last
// `lastMode`, and the last handed to `owner` when given (a home made for its user).
Result<void> makeFolders(const std::string& path, mode_t lastMode,
                         std::optional<std::pair<uid_t, gid_t>> owner) {
  // Each round takes in one more part of the path: for /a/b it makes /a, then /a/b. Starting at 1
  // skips the leading slash. The path must not end in a slash, or its last real folder would count
  // as one on the way and get 0755.
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string built = path.substr(0, end);
    start = end + 1;
    const bool last = end == path.size();
    // A folder that is there already is accepted as it is, with no change of mode or owner. This
    // also covers another process making it at the same moment.
    if (::mkdir(built.c_str(), last ? lastMode : 0755) == 0) {
      if (last && owner && ::chown(built.c_str(), owner->first, owner->second) != 0) {
        return keychainError(KeychainStatus::Io, built + ": cannot hand over (" + errnoText() + ")");
      }
    } else if (errno != EEXIST) {
      return keychainError(KeychainStatus::Io, built + ": cannot create (" + errnoText() + ")");
    }
  }
  return {};
}

// While it lives, this thread reaches files with the keychain owner's rights (its file-system
// user and group), when a privileged caller works on a user's keychain.
class OwnerAccess {
 public:
  // Switches only in a process running as root, and only for a location that has an owner folder
  // and an owner other than root; otherwise the object does nothing.
  explicit OwnerAccess(const KeychainLocation& location)
      : active_(!location.ownerFolder.empty() && location.owner != 0 && ::geteuid() == 0) {
    if (!active_) return;
    // Both calls return the id that was in force before, which the destructor puts back. The
    // effective user stays root, so a geteuid() check made meanwhile still sees 0.
    previousGroup_ = static_cast<gid_t>(::setfsgid(location.group));
    previousUser_ = static_cast<uid_t>(::setfsuid(location.owner));
  }
  ~OwnerAccess() {
    if (!active_) return;
    ::setfsuid(previousUser_);
    ::setfsgid(previousGroup_);
  }
  // A copy would put the old ids back a second time, possibly while another object relies on the
  // switched ones.
  OwnerAccess(const OwnerAccess&) = delete;
  OwnerAccess& operator=(const OwnerAccess&) = delete;

 private:
  bool active_;
  uid_t previousUser_ = 0;
  gid_t previousGroup_ = 0;
};

// Makes an empty file and returns it open for reading and writing. O_EXCL turns a name already
// taken, even by a symbolic link, into an error, so success means that this call made the file.
Result<UniqueFd> createOwnedFile(const std::string& path, const KeychainLocation& location) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return keychainError(KeychainStatus::Io, path + ": cannot create (" + errnoText() + ")");
  // Without this, root working for another user outside OwnerAccess would leave a file of its own,
  // which checkOwnership() then refuses.
  if (::geteuid() == 0 && ::fchown(fd.get(), location.owner, location.group) != 0) {
    // Taken before unlink, which may overwrite errno.
    const std::string reason = errnoText();
    ::unlink(path.c_str());
    return keychainError(KeychainStatus::Io, path + ": cannot hand over (" + reason + ")");
  }
  return fd;
}

Result<KeyEncryptionKey> readKeyFile(const std::string& path, uid_t owner) {
  // With O_NOFOLLOW a symbolic link as the last part of the path fails with ELOOP, which is
  // reported as wrong ownership and not as a read error.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return keychainError(errno == ELOOP ? KeychainStatus::WrongOwnership : KeychainStatus::Io,
                         path + ": cannot open (" + errnoText() + ")");
  }
  if (auto checked = checkOwnership(fd.get(), path, owner, false); !checked) {
    return Unexpected(checked.error());
  }
  KeyEncryptionKey kek{};
  std::uint8_t extra = 0;
  // The file must hold exactly 32 bytes. With 31 the first count is wrong; with 33 the second read
  // returns 1 instead of the 0 that marks the end of the file.
  const ssize_t n = ::read(fd.get(), kek.data(), kek.size());
  if (n != static_cast<ssize_t>(kek.size()) || ::read(fd.get(), &extra, 1) != 0) {
    OPENSSL_cleanse(kek.data(), kek.size());
    return keychainError(KeychainStatus::Corrupt, path + ": not a key-encryption key");
  }
  return kek;
}

// The key is written to a file of its own first and only then linked under its name, so nobody
// ever reads a key file that is still empty or half written.
Result<KeyEncryptionKey> createKeyFile(const std::string& path, const KeychainLocation& location) {
  KeyEncryptionKey kek{};
  if (auto random = randomBytes(kek); !random) return Unexpected(random.error());
  // The process id keeps two processes from sharing a staging file. A leftover with the same id is
  // removed first, because createOwnedFile() refuses a name that is taken.
  const std::string staging = path + ".new-" + std::to_string(::getpid());
  ::unlink(staging.c_str());
  auto fd = createOwnedFile(staging, location);
  if (!fd) return Unexpected(fd.error());
  // fsync comes before link, so the final name does not stand for contents that have yet to reach
  // the disk. Unlike rename, link fails when the name is taken, so a key file made by another
  // process is not replaced; open() then reads that one.
  const bool written =
      ::write(fd->get(), kek.data(), kek.size()) == static_cast<ssize_t>(kek.size()) &&
      ::fsync(fd->get()) == 0 && ::link(staging.c_str(), path.c_str()) == 0;
  const std::string reason = written ? std::string() : errnoText();
  ::unlink(staging.c_str());
  if (!written) {
    OPENSSL_cleanse(kek.data(), kek.size());
    return keychainError(KeychainStatus::Io, path + ": cannot write (" + reason + ")");
  }
  return kek;
}

// lstat does not follow links, so even a dangling symbolic link counts as existing. Any failure,
// such as a folder on the way that may not be searched, counts as absent.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Encodes the public half alone. store() hashes this encoding for certificates and keys alike,
// which is what lets identities() pair them.
std::vector<std::uint8_t> publicKeyDer(const EVP_PKEY* key) { return derOf(i2d_PUBKEY, key); }

std::vector<std::uint8_t> sha1(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(20);
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha1(), nullptr);
  out.resize(length);
  return out;
}

// The result is the private key in the clear. store() wipes it right after sealing, and any
// further caller has to do the same.
Result<std::vector<std::uint8_t>> pkcs8Der(const cms::PrivateKey& key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, void (*)(PKCS8_PRIV_KEY_INFO*)> info(
      EVP_PKEY2PKCS8(key.state().key.get()), PKCS8_PRIV_KEY_INFO_free);
  std::vector<std::uint8_t> out = derOf(i2d_PKCS8_PRIV_KEY_INFO,
                                        static_cast<const PKCS8_PRIV_KEY_INFO*>(info.get()));
  if (out.empty()) return keychainError(KeychainStatus::Decode, "the key cannot be encoded");
  return out;
}

Result<cms::PrivateKey> keyFromPkcs8(std::span<const std::uint8_t> der) {
  // d2i moves the pointer it is given past the bytes it has read, so it gets one of its own.
  const unsigned char* cursor = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, void (*)(PKCS8_PRIV_KEY_INFO*)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())),
      PKCS8_PRIV_KEY_INFO_free);
  // Bytes that do not parse and a structure that yields no key both end as a null key, and so in
  // the same Corrupt error. The key does not depend on `info`, which is freed on return.
  cms::UniquePkey key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  if (!key) return keychainError(KeychainStatus::Corrupt, "a stored key does not decode");
  auto state = std::make_shared<cms::PrivateKey::State>();
  state->key = std::move(key);
  return cms::PrivateKey(std::move(state));
}

}  // namespace

// What the calls on one open keychain share. These methods do not lock: the caller holds the
// mutex, except in open(), where nobody else can reach the state yet.
struct Keychain::State {
  KeychainLocation location;
  std::string databasePath;
  std::vector<std::uint8_t> id;  // the keychain's identity, part of every reference
  KeyEncryptionKey kek{};
  // Not recursive: a method that holds it must not call item(), items() or useKey(), which lock it
  // themselves.
  mutable std::mutex mutex;
  mutable sql::Database db;

  explicit State(sql::Database database) : db(std::move(database)) {}
  // Wipes the sealing key, so that it does not linger in freed memory.
  ~State() { OPENSSL_cleanse(kek.data(), kek.size()); }

  // The row id is written with its highest byte first: row 258 gives six zero bytes, then 01 02.
  // The result must stay the same for a given row, since it also opens that row's sealed key.
  PersistentRef refOf(std::int64_t rowid) const {
    PersistentRef ref(kRefBytes, 0);
    for (std::size_t i = 0; i < kRefMagic.size(); ++i) ref[i] = static_cast<std::uint8_t>(kRefMagic[i]);
    for (std::size_t i = 0; i < kKeychainIdBytes && i < id.size(); ++i) ref[4 + i] = id[i];
    const auto bits = static_cast<std::uint64_t>(rowid);
    for (std::size_t i = 0; i < 8; ++i) {
      ref[4 + kKeychainIdBytes + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    }
    return ref;
  }

  // The length is compared first, so the later reads stay within the reference. The row id is
  // shifted back together byte by byte: 01 02 at the end gives 1 * 256 + 2 = 258. A value returned
  // here does not mean that the row exists.
  std::optional<std::int64_t> rowOf(std::span<const std::uint8_t> ref) const {
    if (ref.size() != kRefBytes || !std::equal(kRefMagic.begin(), kRefMagic.end(), ref.begin()) ||
        !std::equal(id.begin(), id.end(), ref.begin() + 4)) {
      return std::nullopt;
    }
    std::uint64_t rowid = 0;
    for (std::size_t i = 4 + kKeychainIdBytes; i < kRefBytes; ++i) rowid = rowid << 8 | ref[i];
    return static_cast<std::int64_t>(rowid);
  }

  Result<ItemInfo> infoFromRow(const sql::Statement& row) const {
    ItemInfo info;
    info.ref = refOf(row.columnInt64(0));
    // The table's CHECK admits only kinds 1 and 2, so a row that is not a key is a certificate.
    info.kind = row.columnInt64(1) == 2 ? ItemKind::PrivateKey : ItemKind::Certificate;
    info.label = std::string(row.columnText(2));
    info.fingerprint = std::string(row.columnText(3));
    const auto hash = row.columnBlob(4);
    info.publicKeyHash.assign(hash.begin(), hash.end());
    if (info.kind == ItemKind::Certificate) {
      auto certificate = cms::Certificate::fromDer(row.columnBlob(5));
      if (!certificate) {
        return keychainError(KeychainStatus::Corrupt, "a stored certificate does not decode");
      }
      info.certificate = std::move(*certificate);
    }
    info.extractable = row.columnInt64(6) != 0;
    info.sensitive = row.columnInt64(7) != 0;
    // Certificates are stored with NULL here and come out without an access list. A list that
    // cannot be read is an error and not a missing one, so damage does not pass for an item
    // without rules.
    if (!row.columnIsNull(8)) {
      auto value = plist::read(row.columnBlob(8));
      std::optional<AccessObject> access = value ? AccessObject::fromPlist(*value) : std::nullopt;
      if (!access) return keychainError(KeychainStatus::Corrupt, "a stored access list is damaged");
      info.access = std::move(*access);
    }
    return info;
  }

  // `where` becomes part of the SQL text, so callers pass fixed clauses and hand over values
  // through `bind`. An empty `bind` means that there is nothing to fill in.
  Result<std::vector<ItemInfo>> query(std::string_view where,
                                      const std::function<sql::Status(sql::Statement&)>& bind) const {
    auto statement = db.prepare(std::string(kItemColumns) + std::string(where));
    if (!statement) return Unexpected(sqlError(statement.error(), "the keychain cannot be read"));
    if (bind) {
      if (auto bound = bind(*statement); !bound) {
        return Unexpected(sqlError(bound.error(), "the keychain cannot be read"));
      }
    }
    std::vector<ItemInfo> out;
    for (;;) {
      auto row = statement->step();
      if (!row) return Unexpected(sqlError(row.error(), "the keychain cannot be read"));
      if (!*row) break;
      // One row that does not decode fails the whole query, so the caller gets either every
      // matching item or an error, not a silently shortened list.
      auto info = infoFromRow(*statement);
      if (!info) return Unexpected(info.error());
      out.push_back(std::move(*info));
    }
    return out;
  }

  // Lets store() report a duplicate with a status of its own before the unique index would fail
  // the insert. The number behind `kind` has to agree with the 1 and 2 that store() writes.
  Result<bool> has(ItemKind kind, const std::string& fingerprint) const {
    auto statement = db.prepare("SELECT 1 FROM items WHERE kind = ?1 AND fingerprint = ?2");
    if (!statement) return Unexpected(sqlError(statement.error(), "the keychain cannot be read"));
    (void)statement->bindInt64(1, static_cast<int>(kind));
    (void)statement->bindText(2, fingerprint);
    auto row = statement->step();
    if (!row) return Unexpected(sqlError(row.error(), "the keychain cannot be read"));
    return *row;
  }

  Result<std::vector<std::uint8_t>> sealedKeyOf(std::int64_t rowid) const {
    auto statement = db.prepare("SELECT sealed_key FROM items WHERE id = ?1 AND kind = 2");
    if (!statement) return Unexpected(sqlError(statement.error(), "the keychain cannot be read"));
    (void)statement->bindInt64(1, rowid);
    auto row = statement->step();
    if (!row) return Unexpected(sqlError(row.error(), "the keychain cannot be read"));
    if (!*row) return keychainError(KeychainStatus::NotFound, "no such key in the keychain");
    // The bytes belong to the statement, which ends with this method, so they are copied out.
    const auto sealed = statement->columnBlob(0);
    return std::vector<std::uint8_t>(sealed.begin(), sealed.end());
  }

  // The key behind a row, unsealed; the caller has checked access.
  Result<cms::PrivateKey> unsealRow(std::int64_t rowid, const PersistentRef& ref) const {
    auto sealed = sealedKeyOf(rowid);
    if (!sealed) return Unexpected(sealed.error());
    // `ref` must equal the reference used for sealing. Sealed bytes moved to another row, or into
    // a keychain with another identity, meet a different reference and fail here as Corrupt.
    auto plain = unsealKey(kek, ref, *sealed);
    if (!plain) return Unexpected(plain.error());
    auto key = keyFromPkcs8(*plain);
    // Wiped before anyone looks at `key`, so it happens whether or not the bytes decoded.
    OPENSSL_cleanse(plain->data(), plain->size());
    return key;
  }
};

KeychainLocation Keychain::systemLocation() {
  // The empty owner folder keeps OwnerAccess inactive and makes open() skip the step that creates
  // a home.
  return KeychainLocation{underRoot("/var/db/Quorbis/Keychains"), "System", 0, 0, ""};
}

// Trailing slashes are cut, so /home/u/ and /home/u lead to the same files; a lone / stays,
// because the loop stops at one character. The home becomes the owner folder, which is what lets
// root act with the user's rights.
KeychainLocation Keychain::userLocation(const std::string& homeDirectory, uid_t uid, gid_t gid) {
  std::string home = homeDirectory;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return KeychainLocation{underRoot(home + "/.local/share/quorbis/keychains"), "login", uid, gid,
                          underRoot(home)};
}

// With `create` false, a missing home, folder or database ends in NotFound before anything is
// made. The steps build on each other: folder, sealing key, database file, then tables and
// identity.
Result<std::shared_ptr<Keychain>> Keychain::open(const KeychainLocation& location, bool create) {
  const std::string folder = location.folder;
  const std::string dbPath = folder + "/" + location.name + ".sqlite";
  const std::string keyPath = folder + "/" + location.name + ".key";
  if (!location.ownerFolder.empty() && !exists(location.ownerFolder)) {
    if (!create) return keychainError(KeychainStatus::NotFound, folder + ": no keychain there");
    // A home that is not there yet (a sandbox root) is made for its user.
    auto made = makeFolders(location.ownerFolder, 0700,
                            std::make_pair(location.owner, location.group));
    if (!made) return Unexpected(made.error());
  }
  // Starts only here because making a missing home may need the caller's own rights. From now on
  // folders and files are reached and made with the owner's.
  OwnerAccess ownerAccess(location);
  if (!exists(folder)) {
    if (!create) return keychainError(KeychainStatus::NotFound, folder + ": no keychain there");
    if (auto made = makeFolders(folder, 0700, std::nullopt); !made) {
      return Unexpected(made.error());
    }
  }
  {
    // A link in place of the folder shows up as ELOOP or ENOTDIR, a plain file as ENOTDIR; either
    // way it is not the keychain's own folder. The descriptor is needed only for the check and
    // closes with this block.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      return keychainError(errno == ELOOP || errno == ENOTDIR ? KeychainStatus::WrongOwnership
                                                              : KeychainStatus::Io,
                           folder + ": cannot open (" + errnoText() + ")");
    }
    if (auto checked = checkOwnership(dir.get(), folder, location.owner, true); !checked) {
      return Unexpected(checked.error());
    }
  }

  // Both are looked up before anything is made, so they keep telling what was there at the start.
  // haveDb later decides whether the file is checked for damage and how a missing identity is
  // judged.
  const bool haveDb = exists(dbPath);
  const bool haveKey = exists(keyPath);
  if (haveDb && !haveKey) {
    // Without its key the sealed keys are lost; a new key would only hide that.
    return keychainError(KeychainStatus::Corrupt,
                         keyPath + ": missing beside the keychain database; nothing was changed");
  }
  if (!haveDb && !create) return keychainError(KeychainStatus::NotFound, dbPath + ": no keychain");

  // The key is made before the database. If a run stops between the two, it leaves a key without a
  // database, which the next run simply uses; the other order would leave a database without its
  // key, which is refused above.
  auto kek = haveKey ? readKeyFile(keyPath, location.owner) : createKeyFile(keyPath, location);
  // Another process may have made the keychain at the same moment: take the key it made.
  if (!kek && !haveKey && exists(keyPath)) kek = readKeyFile(keyPath, location.owner);
  if (!kek) return Unexpected(kek.error());
  if (!haveDb) {
    auto made = createOwnedFile(dbPath, location);
    // A failure does not matter if the file is there after all, made by another process; it then
    // has to pass the same check below.
    if (!made && !exists(dbPath)) return Unexpected(made.error());
  }
  {
    UniqueFd db(::open(dbPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!db) {
      return keychainError(errno == ELOOP ? KeychainStatus::WrongOwnership : KeychainStatus::Io,
                           dbPath + ": cannot open (" + errnoText() + ")");
    }
    if (auto checked = checkOwnership(db.get(), dbPath, location.owner, false); !checked) {
      return Unexpected(checked.error());
    }
  }

  sql::OpenOptions options;
  // The file exists by now, if only empty, and SQLite takes an empty file for a new database.
  // Letting SQLite create it would bypass the owner and mode that createOwnedFile() sets.
  options.create = false;
  auto database = sql::Database::open(dbPath, options);
  if (!database) {
    return Unexpected(sqlError(database.error(), dbPath + ": the keychain does not open"));
  }
  auto state = std::make_unique<State>(std::move(*database));
  state->location = location;
  state->databasePath = dbPath;
  state->kek = *kek;
  // From here on the state's copy is the one in use, and its destructor wipes that.
  OPENSSL_cleanse(kek->data(), kek->size());

  // Only a database that was there before is checked, and ahead of the first write to it.
  // quick_check does not compare indexes with their tables; integrityCheck() runs the fuller and
  // slower test.
  if (haveDb) {
    auto check = state->db.queryText("PRAGMA quick_check");
    if (!check) {
      return Unexpected(sqlError(check.error(), dbPath + ": the keychain does not read"));
    }
    if (*check != "ok") {
      return keychainError(KeychainStatus::Corrupt,
                           dbPath + ": the keychain is damaged (" + *check + "); nothing was changed");
    }
  }
  if (auto schema = state->db.exec("PRAGMA foreign_keys = ON;"); !schema) {
    return Unexpected(sqlError(schema.error(), dbPath));
  }
  // Tables and identity are committed together, so a run that stops halfway does not leave new
  // tables without an identity.
  auto transaction = sql::Transaction::begin(state->db);
  if (!transaction) return Unexpected(sqlError(transaction.error(), dbPath));
  if (auto schema = state->db.exec(kSchema); !schema) {
    return Unexpected(sqlError(schema.error(), dbPath + ": the keychain's tables"));
  }
  auto idQuery = state->db.prepare("SELECT value FROM meta WHERE key = 'id'");
  if (!idQuery) return Unexpected(sqlError(idQuery.error(), dbPath));
  auto row = idQuery->step();
  if (!row) return Unexpected(sqlError(row.error(), dbPath));
  if (*row) {
    const auto stored = idQuery->columnBlob(0);
    state->id.assign(stored.begin(), stored.end());
    // The identity fills a fixed 16-byte field in each reference, so another length is taken as
    // damage.
    if (state->id.size() != kKeychainIdBytes) {
      return keychainError(KeychainStatus::Corrupt, dbPath + ": the keychain's identity is damaged");
    }
  } else {
    if (haveDb) {
      // A database with items but no identity is not one of ours, or was damaged.
      auto count = state->db.queryInt64("SELECT count(*) FROM items");
      // No rows is acceptable: the file may have been created without its first commit ever
      // happening, and it gets its identity now. A count that fails is treated like one above 0.
      if (!count || *count != 0) {
        return keychainError(KeychainStatus::Corrupt,
                             dbPath + ": the keychain has no identity; nothing was changed");
      }
    }
    state->id.resize(kKeychainIdBytes);
    if (auto random = randomBytes(state->id); !random) return Unexpected(random.error());
    auto insert = state->db.prepare("INSERT INTO meta(key, value) VALUES('id', ?1)");
    if (!insert) return Unexpected(sqlError(insert.error(), dbPath));
    (void)insert->bindBlob(1, state->id);
    if (auto ran = insert->run(); !ran) return Unexpected(sqlError(ran.error(), dbPath));
  }
  // When an identity was found, the query still stands on its row; the reset ends that read before
  // the commit.
  idQuery->reset();
  if (auto committed = transaction->commit(); !committed) {
    return Unexpected(sqlError(committed.error(), dbPath));
  }
  return std::shared_ptr<Keychain>(new Keychain(std::move(state)));
}

Keychain::Keychain(std::unique_ptr<State> state) : state_(std::move(state)) {}
Keychain::~Keychain() {
  // Closing the database may still touch its files.
  OwnerAccess ownerAccess(state_->location);
  // Done by hand because members are destroyed only after this body, when ownerAccess has already
  // given the rights back. Its destructor uses the ids it saved itself, so it does not matter that
  // the location is gone by then.
  state_.reset();
}

const KeychainLocation& Keychain::location() const { return state_->location; }
std::string Keychain::databasePath() const { return state_->databasePath; }

Result<std::vector<ImportedItem>> Keychain::store(const std::vector<DecodedItem>& decoded,
                                                  const StoreOptions& options) {
  OwnerAccess ownerAccess(state_->location);
  cms::ErrorQueueScope queue;
  std::lock_guard lock(state_->mutex);
  auto& db = state_->db;
  // The commit is the last step, after all items, so an import that fails at one item does not
  // commit the ones before it.
  auto transaction = sql::Transaction::begin(db);
  if (!transaction) return Unexpected(sqlError(transaction.error(), "the keychain is busy"));
  auto count = db.queryInt64("SELECT count(*) FROM items");
  if (!count) return Unexpected(sqlError(count.error(), "the keychain cannot be read"));
  // Each decoded item can add two rows, a certificate and a key, so 3 items ask for 6 free places.
  // This upper bound is used even when some items carry only one of the two.
  if (static_cast<std::size_t>(*count) + 2 * decoded.size() > kMaxKeychainItems) {
    return keychainError(KeychainStatus::TooLarge, "the keychain is full");
  }
  // One access list serves all keys of this import; certificates are stored without one.
  const AccessObject access = options.access ? *options.access : defaultAccess();
  const auto accessBytes = plist::writeBinary(access.toPlist());
  if (!accessBytes) return keychainError(KeychainStatus::Io, "the access list cannot be encoded");

  auto insert = db.prepare(
      "INSERT INTO items(kind, label, fingerprint, pubkey_hash, der, issuer, serial, sealed_key, "
      "extractable, sensitive, access) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  // A seal is bound to the reference, which needs the row id that only the insert hands out. A key
  // therefore goes in with a one-byte placeholder, since the CHECK refuses NULL there, and gets
  // its real bytes through this update in the same transaction.
  auto seal = db.prepare("UPDATE items SET sealed_key = ?1 WHERE id = ?2");
  if (!insert || !seal) {
    return Unexpected(sqlError(!insert ? insert.error() : seal.error(), "the keychain"));
  }

  std::vector<ImportedItem> out;
  for (const DecodedItem& item : decoded) {
    ImportedItem stored;
    stored.kind = item.kind;
    if (item.certificate) {
      const auto& der = item.certificate->der();
      const std::string fingerprint = sha256Hex(der);
      // Looks through the connection of the open transaction, so a certificate that occurs twice
      // in `decoded` is caught at its second turn. A duplicate ends the whole import and is not
      // skipped.
      auto present = state_->has(ItemKind::Certificate, fingerprint);
      if (!present) return Unexpected(present.error());
      if (*present) {
        return keychainError(KeychainStatus::Duplicate, "the certificate is already there");
      }
      // Borrowed from the certificate, so it must not be freed here.
      EVP_PKEY* publicKey = X509_get0_pubkey(cms::x509Of(*item.certificate));
      const auto issuer = normalizedIssuer(*item.certificate);
      const auto serial = serialNumber(*item.certificate);
      // The statement serves all rows. SQLite accepts new bindings only after a reset, and
      // clearing them keeps values of the previous row from carrying over.
      insert->reset();
      insert->clearBindings();
      (void)insert->bindInt64(1, 1);
      (void)insert->bindText(2, item.label);
      (void)insert->bindText(3, fingerprint);
      (void)insert->bindBlob(4, sha1(publicKeyDer(publicKey)));
      (void)insert->bindBlob(5, der);
      (void)insert->bindBlob(6, issuer);
      (void)insert->bindBlob(7, serial);
      (void)insert->bindNull(8);
      (void)insert->bindInt64(9, 0);
      (void)insert->bindInt64(10, 0);
      (void)insert->bindNull(11);
      if (auto ran = insert->run(); !ran) {
        return Unexpected(sqlError(ran.error(), "the certificate cannot be stored"));
      }
      // Names the row just inserted on this connection, so it has to be read before the next
      // insert.
      const std::int64_t rowid = db.lastInsertRowId();
      ItemInfo info;
      info.ref = state_->refOf(rowid);
      info.kind = ItemKind::Certificate;
      info.label = item.label;
      info.fingerprint = fingerprint;
      info.publicKeyHash = sha1(publicKeyDer(publicKey));
      info.certificate = item.certificate;
      info.sensitive = false;
      stored.certificate = std::move(info);
    }
    if (item.key) {
      // A key is recognised by its public half. Its sealed bytes could not serve for that, as they
      // differ each time because of the fresh nonce.
      const auto publicDer = publicKeyDer(item.key->state().key.get());
      const std::string fingerprint = sha256Hex(publicDer);
      auto present = state_->has(ItemKind::PrivateKey, fingerprint);
      if (!present) return Unexpected(present.error());
      if (*present) return keychainError(KeychainStatus::Duplicate, "the key is already there");
      // Only a key gets a substitute for an empty label; a certificate keeps the empty one.
      const std::string label = !item.label.empty() ? item.label : "Private Key";
      insert->reset();
      insert->clearBindings();
      (void)insert->bindInt64(1, 2);
      (void)insert->bindText(2, label);
      (void)insert->bindText(3, fingerprint);
      (void)insert->bindBlob(4, sha1(publicDer));
      (void)insert->bindNull(5);
      (void)insert->bindNull(6);
      (void)insert->bindNull(7);
      // Sealed below, once the row (and with it the reference the seal is bound to) exists.
      static constexpr std::uint8_t kPlaceholder[1] = {0};
      (void)insert->bindBlob(8, kPlaceholder);
      (void)insert->bindInt64(9, options.extractable ? 1 : 0);
      (void)insert->bindInt64(10, options.sensitive ? 1 : 0);
      (void)insert->bindBlob(11, *accessBytes);
      if (auto ran = insert->run(); !ran) {
        return Unexpected(sqlError(ran.error(), "the key cannot be stored"));
      }
      const std::int64_t rowid = db.lastInsertRowId();
      const PersistentRef ref = state_->refOf(rowid);
      auto plain = pkcs8Der(*item.key);
      if (!plain) return Unexpected(plain.error());
      // `ref` holds the same bytes that useKey() passes on when it unseals this row.
      auto sealed = sealKey(state_->kek, ref, *plain);
      // Comes before the check of `sealed`, so the plain key is wiped after a failed seal too.
      OPENSSL_cleanse(plain->data(), plain->size());
      if (!sealed) return Unexpected(sealed.error());
      seal->reset();
      (void)seal->bindBlob(1, *sealed);
      (void)seal->bindInt64(2, rowid);
      if (auto ran = seal->run(); !ran) {
        return Unexpected(sqlError(ran.error(), "the key cannot be stored"));
      }
      ItemInfo info;
      info.ref = ref;
      info.kind = ItemKind::PrivateKey;
      info.label = label;
      info.fingerprint = fingerprint;
      info.publicKeyHash = sha1(publicDer);
      info.extractable = options.extractable;
      info.sensitive = options.sensitive;
      info.access = access;
      stored.key = std::move(info);
    }
    out.push_back(std::move(stored));
  }
  // Both statements are ended first, because SQLite refuses a commit while a write is still under
  // way.
  insert->reset();
  seal->reset();
  if (auto committed = transaction->commit(); !committed) {
    return Unexpected(sqlError(committed.error(), "the import cannot be committed"));
  }
  return out;
}

Result<ItemInfo> Keychain::item(std::span<const std::uint8_t> ref) const {
  OwnerAccess ownerAccess(state_->location);
  std::lock_guard lock(state_->mutex);
  const auto rowid = state_->rowOf(ref);
  // References with a wrong length, magic or identity stop here without a query, under the same
  // status as a row that is gone.
  if (!rowid) return keychainError(KeychainStatus::NotFound, "not a reference of this keychain");
  auto found = state_->query("WHERE id = ?1", [&](sql::Statement& s) { return s.bindInt64(1, *rowid); });
  if (!found) return Unexpected(found.error());
  if (found->empty()) return keychainError(KeychainStatus::NotFound, "no such item in the keychain");
  return std::move(found->front());
}

Result<std::vector<ItemInfo>> Keychain::items() const {
  OwnerAccess ownerAccess(state_->location);
  std::lock_guard lock(state_->mutex);
  // There is nothing to bind, hence the null function. Row ids only grow, so this is the order in
  // which items were stored.
  return state_->query("ORDER BY id", nullptr);
}

Result<std::vector<ItemInfo>> Keychain::findCertificates(std::span<const std::uint8_t> issuer,
                                                         std::span<const std::uint8_t> serial) const {
  OwnerAccess ownerAccess(state_->location);
  std::lock_guard lock(state_->mutex);
  // Blobs are compared byte for byte, so `issuer` must have the form that normalizedIssuer()
  // produced at storing. More than one certificate can match, since only the fingerprint is
  // unique; key rows hold NULL in both columns.
  return state_->query("WHERE kind = 1 AND issuer = ?1 AND serial = ?2 ORDER BY id",
                       [&](sql::Statement& s) -> sql::Status {
                         if (auto b = s.bindBlob(1, issuer); !b) return b;
                         return s.bindBlob(2, serial);
                       });
}

Result<bool> Keychain::remove(std::span<const std::uint8_t> ref) {
  OwnerAccess ownerAccess(state_->location);
  std::lock_guard lock(state_->mutex);
  const auto rowid = state_->rowOf(ref);
  // A reference from elsewhere is no error here: it gives false, just like a row that is already
  // gone.
  if (!rowid) return false;
  // Deletes this one row only; the key that belongs to a removed certificate stays, and the other
  // way round.
  auto statement = state_->db.prepare("DELETE FROM items WHERE id = ?1");
  if (!statement) return Unexpected(sqlError(statement.error(), "the keychain"));
  (void)statement->bindInt64(1, *rowid);
  if (auto ran = statement->run(); !ran) {
    return Unexpected(sqlError(ran.error(), "the item cannot be removed"));
  }
  return state_->db.changes() > 0;
}

Result<cms::PrivateKey> Keychain::useKey(std::span<const std::uint8_t> ref,
                                         std::string_view purpose) {
  // item() locks and releases the mutex by itself, so it has to come before the lock below. The
  // access check also runs without the mutex and does not hold up other threads.
  auto info = item(ref);
  if (!info) return Unexpected(info.error());
  if (info->kind != ItemKind::PrivateKey || !info->access) {
    return keychainError(KeychainStatus::NotFound, "the reference names no private key");
  }
  if (auto allowed = checkUse(*info->access, info->label, purpose); !allowed) {
    return Unexpected(allowed.error());
  }
  OwnerAccess ownerAccess(state_->location);
  std::lock_guard lock(state_->mutex);
  // item() has accepted this reference, so rowOf() is sure to give a value. The mutex was free in
  // between, though: if the row was removed meanwhile, this ends in NotFound.
  return state_->unsealRow(*state_->rowOf(ref), info->ref);
}

Result<std::vector<std::uint8_t>> Keychain::exportKey(
    std::span<const std::uint8_t> ref, const std::optional<std::string>& passphrase) {
  auto info = item(ref);
  if (!info) return Unexpected(info.error());
  // Both refusals come before useKey(), so no key is unsealed for an export that cannot go ahead.
  // A certificate passes them and is turned away by useKey().
  if (info->kind == ItemKind::PrivateKey && !info->extractable) {
    return keychainError(KeychainStatus::NotExtractable, "the key may only be used, not exported");
  }
  if (info->kind == ItemKind::PrivateKey && info->sensitive && !passphrase) {
    return keychainError(KeychainStatus::NotExtractable,
                         "a sensitive key is exported only wrapped under a passphrase");
  }
  auto key = useKey(ref, "export");
  if (!key) return Unexpected(key.error());
  cms::ErrorQueueScope queue;
  cms::UniqueBio bio(BIO_new(BIO_s_mem()));
  // With a passphrase this writes an encrypted PKCS#8 structure under AES-256-CBC, without one a
  // plain PKCS#8 structure; only a key not marked sensitive gets that far without a passphrase.
  const bool written =
      bio && (passphrase ? i2d_PKCS8PrivateKey_bio(bio.get(), key->state().key.get(),
                                                   EVP_aes_256_cbc(), passphrase->data(),
                                                   static_cast<int>(passphrase->size()), nullptr,
                                                   nullptr) == 1
                         : i2d_PKCS8PrivateKey_bio(bio.get(), key->state().key.get(), nullptr,
                                                   nullptr, 0, nullptr, nullptr) == 1);
  if (!written) return keychainError(KeychainStatus::Io, "the key cannot be encoded");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the bytes are copied while the BIO still lives.
  // That buffer is then wiped; the returned copy is the caller's to look after.
  std::vector<std::uint8_t> out(data, data + length);
  OPENSSL_cleanse(data, static_cast<std::size_t>(length));
  return out;
}

cms::IdentityList Keychain::identities(std::string_view purpose) {
  return identities(purpose, [](const cms::Certificate&) { return true; });
}

// Pairs each wanted certificate with the key of the same public key hash. A certificate without a
// key here is left out quietly, while a key that may not be used leaves a line in `refused`.
cms::IdentityList Keychain::identities(
    std::string_view purpose, const std::function<bool(const cms::Certificate&)>& wanted) {
  cms::IdentityList list;
  // items() has given the mutex back when it returns, as useKey() below needs it for each key.
  auto all = items();
  if (!all) {
    list.refused.push_back(databasePath() + ": " + all.error().message);
    return list;
  }
  for (const ItemInfo& certificate : *all) {
    // The filter runs before useKey(), so no access is checked and no key unsealed for a
    // certificate that is not wanted.
    if (certificate.kind != ItemKind::Certificate || !wanted(*certificate.certificate)) continue;
    for (const ItemInfo& key : *all) {
      if (key.kind != ItemKind::PrivateKey || key.publicKeyHash != certificate.publicKeyHash) {
        continue;
      }
      const std::string origin = databasePath() + " (" + certificate.label + ")";
      auto used = useKey(key.ref, purpose);
      if (!used) {
        list.refused.push_back(origin + ": " + used.error().message);
        // Keys are unique by their public half, so there is no second candidate to try; the loop
        // goes on with the next certificate.
        break;
      }
      list.identities.push_back(cms::RecipientIdentity{*certificate.certificate, std::move(*used),
                                                       origin});
      break;
    }
  }
  return list;
}

Result<std::string> Keychain::integrityCheck() const {
  OwnerAccess ownerAccess(state_->location);
  std::lock_guard lock(state_->mutex);
  // Damage is not an error of this method: SQLite's findings come back as text, which is "ok" when
  // there are none.
  auto check = state_->db.queryText("PRAGMA integrity_check");
  if (!check) return Unexpected(sqlError(check.error(), "the integrity check"));
  return *check;
}

KeychainIdentitySource::KeychainIdentitySource(std::vector<KeychainLocation> locations)
    : locations_(std::move(locations)) {}

Expected<cms::IdentityList, cms::CmsError> KeychainIdentitySource::identities() const {
  return identitiesFor([](const cms::Certificate&) { return true; });
}

Expected<cms::IdentityList, cms::CmsError> KeychainIdentitySource::identitiesFor(
    const std::function<bool(const cms::Certificate&)>& wanted) const {
  cms::IdentityList list;
  for (const KeychainLocation& location : locations_) {
    // Opened for this round only and without creating anything. A place with no keychain is passed
    // over in silence; another failure leaves its message in `refused`, and the remaining
    // locations still get their turn.
    auto keychain = Keychain::open(location, false);
    if (!keychain) {
      if (keychain.error().status != KeychainStatus::NotFound) {
        list.refused.push_back(keychain.error().message);
      }
      continue;
    }
    cms::IdentityList found = (*keychain)->identities("decrypt a profile", wanted);
    // Appending keeps the order of `locations_`, and within one keychain the order in which its
    // certificates were stored.
    for (auto& identity : found.identities) list.identities.push_back(std::move(identity));
    for (auto& line : found.refused) list.refused.push_back(std::move(line));
  }
  return list;
}

}  // namespace qb::platform::keychain
