// A small seam over SQLite: one database connection, prepared statements with bound parameters,
// and an immediate-mode transaction guard. Nothing above this layer includes <sqlite3.h>.
//
// Errors are std::error_code values in the "sqlite" category, whose values are SQLite's extended
// result codes, so that a caller can tell a busy database (SQLITE_BUSY) from a corrupt one
// (SQLITE_CORRUPT) without seeing SQLite itself.
//
// SQL text is always a literal of the caller's; values from outside are bound as parameters
// with their explicit length, never pasted into the text.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

struct sqlite3;
struct sqlite3_stmt;

namespace qb::platform::sqlite {

const std::error_category& sqliteCategory();

/// Primary result codes worth naming for callers (the low byte of an extended code).
enum class ResultCode : int {
  Busy = 5,
  Corrupt = 11,
  CantOpen = 14,
  NotADatabase = 26,
};
/// True when `code` is in the sqlite category and its primary code is `primary`.
bool isResult(const std::error_code& code, ResultCode primary);

template <typename T>
using Result = Expected<T, std::error_code>;
using Status = Expected<void, std::error_code>;

class Database;

/// A prepared statement. Parameters are numbered from 1, columns from 0, as in SQL.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Status bindText(int index, std::string_view text);
  Status bindBlob(int index, std::span<const std::uint8_t> bytes);
  Status bindInt64(int index, std::int64_t value);
  Status bindDouble(int index, double value);
  Status bindNull(int index);
  /// Text when given, NULL otherwise.
  Status bindOptionalText(int index, const std::string* text);

  /// Runs to the next row: true when a row is there, false when the statement is done.
  Result<bool> step();
  /// Runs a statement that returns no rows (or whose rows do not matter) to its end.
  Status run();
  /// Makes the statement ready to run again; bindings are kept until rebound or cleared.
  void reset();
  void clearBindings();

  bool columnIsNull(int column) const;
  std::int64_t columnInt64(int column) const;
  double columnDouble(int column) const;
  /// The text of a column, valid until the next step or reset; empty for NULL.
  std::string_view columnText(int column) const;
  /// The bytes of a column, valid until the next step or reset; empty for NULL.
  std::span<const std::uint8_t> columnBlob(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  std::error_code lastError(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

struct OpenOptions {
  bool create = true;
  /// Refuse a database path whose last component is a symbolic link.
  bool noFollow = true;
  /// How long a statement waits for another connection's lock before it reports Busy.
  int busyTimeoutMs = 10000;
};

/// One connection. Not shared between threads without the caller's own lock.
class Database {
 public:
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  static Result<Database> open(const std::string& path, const OpenOptions& options = {});

  /// Runs SQL text of one or more statements that take no parameters.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  /// The first column of the first row of a query without parameters, as text.
  Result<std::string> queryText(std::string_view sql);
  Result<std::int64_t> queryInt64(std::string_view sql);

  std::int64_t lastInsertRowId() const;
  /// Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  /// SQLite's message for the last failure of this connection.
  std::string lastErrorMessage() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

/// BEGIN IMMEDIATE on construction (through `begin`), ROLLBACK unless committed. Taking the write
/// lock at the start means a read-modify-write inside cannot fail half-way with Busy.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
  bool open_ = true;
};

}  // namespace qb::platform::sqlite
