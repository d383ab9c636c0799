/*
 * Wraps SQLite connections, prepared statements and transactions in move-only owners that release
 * their handle on destruction. A connection is opened first and prepares statements, which are
 * bound, stepped and read column by column; the one-value queries run that whole path themselves.
 * Failures come back as error codes in a category of their own, carrying SQLite's extended code
 * where the connection has one to give. Connections are opened without SQLite's mutex, so a
 * connection and the statements made from it must not be used by two threads at once.
 */
#include "platform/sqlite/Sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace qb::platform::sqlite {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int code) const override { return sqlite3_errstr(code); }
};

std::error_code codeOf(int rc) { return {rc, sqliteCategory()}; }

// Row and done are also successes in SQLite's numbering, not only zero, so all three map to an
// empty status.
Status statusOf(int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
  return Unexpected(codeOf(rc));
}

}  // namespace

const std::error_category& sqliteCategory() {
  static const Category category;
  return category;
}

// The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY. Comparing the whole value would miss such variants.
bool isResult(const std::error_code& code, ResultCode primary) {
  return code.category() == sqliteCategory() && (code.value() & 0xff) == static_cast<int>(primary);
}

// ----- Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized before its pointer is overwritten, or it would leak;
    // finalizing null does nothing.
    sqlite3_finalize(statement_);
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

// The connection remembers only its latest error, which may belong to another call. Its extended
// code is used only when the primary byte agrees with rc; otherwise rc itself is reported.
std::error_code Statement::lastError(int rc) const {
  const int extended = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
  return codeOf((extended & 0xff) == (rc & 0xff) ? extended : rc);
}

Status Statement::bindText(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer need not outlive the step.
  return statusOf(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                      SQLITE_UTF8));
}

Status Statement::bindBlob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob is still a blob, not NULL: give SQLite a non-null pointer.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  return statusOf(sqlite3_bind_blob64(statement_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

Status Statement::bindInt64(int index, std::int64_t value) {
  return statusOf(sqlite3_bind_int64(statement_, index, value));
}

Status Statement::bindDouble(int index, double value) {
  return statusOf(sqlite3_bind_double(statement_, index, value));
}

Status Statement::bindNull(int index) { return statusOf(sqlite3_bind_null(statement_, index)); }

// A null pointer binds SQL NULL, while an empty string stays an empty text value.
Status Statement::bindOptionalText(int index, const std::string* text) {
  return text != nullptr ? bindText(index, *text) : bindNull(index);
}

// True means a row is ready for the column readers, false that the statement has finished; an
// error is neither.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Unexpected(lastError(rc));
}

// Steps until the statement is done and discards the rows it yields, so it also suits statements
// that return some.
Status Statement::run() {
  for (;;) {
    Result<bool> row = step();
    if (!row) return Unexpected(row.error());
    if (!*row) return {};
  }
}

// The result is dropped because it only repeats the error of the last step. Bindings survive a
// reset, so values not bound again carry over to the next run unless they are cleared.
void Statement::reset() { sqlite3_reset(statement_); }
void Statement::clearBindings() { sqlite3_clear_bindings(statement_); }

bool Statement::columnIsNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t Statement::columnInt64(int column) const {
  return sqlite3_column_int64(statement_, column);
}

double Statement::columnDouble(int column) const {
  return sqlite3_column_double(statement_, column);
}

std::string_view Statement::columnText(int column) const {
  // The text is fetched before its size, since fetching may convert the value to UTF-8 and change
  // the byte count. The view points into SQLite's memory and ends with the next step, reset or
  // finalize.
  const unsigned char* text = sqlite3_column_text(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (text == nullptr || size <= 0) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::span<const std::uint8_t> Statement::columnBlob(int column) const {
  const void* blob = sqlite3_column_blob(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  // SQLite returns null for a zero-length blob as well as for NULL, so both give an empty span;
  // columnIsNull tells them apart.
  if (blob == nullptr || size <= 0) return {};
  return {static_cast<const std::uint8_t*>(blob), static_cast<std::size_t>(size)};
}

// ----- Database

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// The v2 close puts off freeing the connection until its last statement is finalized, so a
// Statement may be destroyed after its Database.
Database::~Database() { sqlite3_close_v2(db_); }

Result<Database> Database::open(const std::string& path, const OpenOptions& options) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  if (options.noFollow) flags |= SQLITE_OPEN_NOFOLLOW;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It holds the detailed error, so the code is
    // read before the handle is closed.
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return Unexpected(codeOf(extended));
  }
  sqlite3_busy_timeout(db, options.busyTimeoutMs);
  return Database(db);
}

Status Database::exec(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Unexpected(codeOf(sqlite3_extended_errcode(db_)));
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed along, so the text needs no terminating NUL. Only the first statement in
  // it is compiled, as the tail is not asked for.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return Unexpected(codeOf(sqlite3_extended_errcode(db_)));
  }
  return Statement(db_, statement);
}

Result<std::string> Database::queryText(std::string_view sql) {
  Result<Statement> statement = prepare(sql);
  if (!statement) return Unexpected(statement.error());
  Result<bool> row = statement->step();
  if (!row) return Unexpected(row.error());
  // No row gives an empty string, the same as a NULL or empty first column.
  if (!*row) return std::string();
  // Copied because the view dies with the local statement.
  return std::string(statement->columnText(0));
}

Result<std::int64_t> Database::queryInt64(std::string_view sql) {
  Result<Statement> statement = prepare(sql);
  if (!statement) return Unexpected(statement.error());
  Result<bool> row = statement->step();
  if (!row) return Unexpected(row.error());
  if (!*row) return std::int64_t{0};
  return statement->columnInt64(0);
}

std::int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
std::string Database::lastErrorMessage() const { return sqlite3_errmsg(db_); }

// ----- Transaction

Result<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock at the start, so contention shows up here and not at the first
  // write after reads.
  Status begun = db.exec("BEGIN IMMEDIATE");
  if (!begun) return Unexpected(begun.error());
  return Transaction(db);
}

// Clearing the source's flag leaves one object responsible for the rollback. Both keep a plain
// pointer to the Database, which must stay in place until the transaction ends.
Transaction::Transaction(Transaction&& other) noexcept
    : db_(other.db_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  if (open_) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Status done = db_->exec("COMMIT");
  // After a failed commit the flag stays set, so the caller may try again, and otherwise the
  // destructor rolls back.
  if (done) open_ = false;
  return done;
}

}  // namespace qb::platform::sqlite
