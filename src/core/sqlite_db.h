// A thin RAII wrapper over SQLite: one Connection owns one sqlite3 handle and closes it on
// destruction; statements bind every value as a parameter (never spliced into the SQL text);
// rows come back as JSON objects keyed by column name, in column order. Errors surface as
// SqliteError carrying SQLite's result code. A Connection is not synchronised: open one per
// call, or guard a shared one with a mutex (the agent's checkpoint store does).
#pragma once

#include "core/errors.h"
#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kovra::sqlite {

namespace fs = std::filesystem;

class SqliteError : public RuntimeError {
 public:
  SqliteError(int code, const std::string& message) : RuntimeError(message), code_(code) {}
  int code() const { return code_; }  // the primary result code (SQLITE_BUSY, ...)
  bool busy() const;

 private:
  int code_;
};

// Values bound in order to the statement's "?" placeholders. null, booleans (as 0/1),
// integers, reals and texts bind as such; arrays and objects bind as their JSON text.
using Params = std::vector<Json>;
using Rows = std::vector<Json>;

struct OpenOptions {
  bool read_only = false;      // open an existing file only; never create one
  int busy_timeout_ms = 5000;  // how long a writer waits for another writer before SQLITE_BUSY
};

class Connection {
 public:
  // Opens (and, unless read-only, creates) the file. Throws SqliteError.
  static Connection open(const fs::path& path, const OpenOptions& options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a script of statements without parameters.
  void exec(std::string_view sql);
  // Every row of the statement.
  Rows query(std::string_view sql, const Params& params = {});
  // Rows changed by the statement.
  int64_t execute(std::string_view sql, const Params& params = {});
  // Runs an INSERT and returns the new row's id.
  int64_t insert(std::string_view sql, const Params& params = {});

  bool in_transaction() const;
  void close();
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction (takes the write lock up front, so a transaction that
// reads and then writes never fails half-way with a busy upgrade); ROLLBACK on destruction
// unless commit() was called.
class Transaction {
 public:
  explicit Transaction(Connection& conn, bool immediate = true);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace kovra::sqlite
