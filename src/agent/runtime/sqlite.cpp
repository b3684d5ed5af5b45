/*
 * Wraps the SQLite C API. Database opens one connection in read-write, create mode and turns every
 * failure into SqliteError. Each Statement prepares SQL against a Database it holds by reference,
 * so that Database must outlive it. bind, step and the column getters then act on that one
 * prepared statement.
 */
#include "agent/runtime/sqlite.h"

#include <sqlite3.h>

namespace kovra::agent::runtime {

namespace {
[[noreturn]] void raise(sqlite3* db, std::string_view what) {
  throw SqliteError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}
}  // namespace

Database::Database(const std::filesystem::path& file) {
  // NOMUTEX leaves the connection unserialised by SQLite itself.
  int rc = sqlite3_open_v2(file.string().c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "cannot open " + file.filename().string() + ": " +
                      (db_ ? sqlite3_errmsg(db_) : "out of memory");
    // SQLite may hand back a handle even when opening fails, so it is closed here before throwing;
    // closing a null handle is a no-op.
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(msg);
  }
  // Waits up to 5000 ms on a locked database before a call fails as busy.
  sqlite3_busy_timeout(db_, 5000);
}

Database::~Database() { sqlite3_close(db_); }

void Database::exec(std::string_view sql) {
  char* err = nullptr;
  std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "sqlite error";
    sqlite3_free(err);
    throw SqliteError(msg);
  }
}

Statement::Statement(Database& db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK)
    raise(db.handle(), "prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text may be gone once bind
  // returns.
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    raise(db_.handle(), "bind");
  return *this;
}

Statement& Statement::bind(int index, long long value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) raise(db_.handle(), "bind");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  raise(db_.handle(), "step");
}

std::string Statement::column_text(int index) const {
  const auto* p = sqlite3_column_text(stmt_, index);
  // A SQL NULL gives an empty string; the byte count keeps embedded zero bytes.
  return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, index))
           : std::string();
}

long long Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

}  // namespace kovra::agent::runtime
