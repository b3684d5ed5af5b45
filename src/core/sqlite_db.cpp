/*
 * Wraps SQLite: a Connection owns one handle, and query, execute and insert each prepare a fresh
 * Statement, bind Json parameters by position and step it to completion. Result rows become Json
 * objects keyed by column name. Every failure is thrown as SqliteError carrying the primary result
 * code. A Transaction begins in its constructor and is rolled back by its destructor unless commit
 * completed first.
 */
#include "core/sqlite_db.h"

#include "core/log.h"

#include <sqlite3.h>

#include <utility>

namespace kovra::sqlite {

namespace {

// Uses the connection's message when there is a handle and the generic text for the code
// otherwise; the mask keeps only the primary result code.
[[noreturn]] void raise(sqlite3* db, int rc, std::string_view context = {}) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!context.empty()) msg = std::string(context) + ": " + msg;
  throw SqliteError(rc & 0xFF, msg);
}

// A prepared statement, finalised on scope exit.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    // Only the first SQL statement in the text is compiled, and anything after it is ignored.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) raise(db, rc);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(const Params& params) {
    int expected = sqlite3_bind_parameter_count(stmt_);
    // The count must match exactly: a statement with two placeholders and one parameter throws
    // SQLITE_RANGE before anything is bound.
    if (static_cast<int>(params.size()) != expected) {
      throw SqliteError(SQLITE_RANGE, "wrong number of bound parameters: statement wants " +
                                          std::to_string(expected) + ", got " +
                                          std::to_string(params.size()));
    }
    for (size_t i = 0; i < params.size(); ++i) {
      const Json& v = params[i];
      int idx = static_cast<int>(i) + 1;
      int rc;
      if (v.is_null()) {
        rc = sqlite3_bind_null(stmt_, idx);
      } else if (v.is_boolean()) {
        rc = sqlite3_bind_int64(stmt_, idx, v.get<bool>() ? 1 : 0);
      } else if (v.is_number_integer()) {
        rc = sqlite3_bind_int64(stmt_, idx, v.get<int64_t>());
      } else if (v.is_number_unsigned()) {
        rc = sqlite3_bind_int64(stmt_, idx, static_cast<int64_t>(v.get<uint64_t>()));
      } else if (v.is_number_float()) {
        rc = sqlite3_bind_double(stmt_, idx, v.get<double>());
      } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away after binding.
        rc = sqlite3_bind_text(stmt_, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      } else {
        // Arrays and objects are stored as their JSON text.
        std::string s = dump_json(v);
        rc = sqlite3_bind_text(stmt_, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) raise(db_, rc);
    }
  }

  // Steps once; true while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    raise(db_, rc);
  }

  Json row() const {
    Json out = Json::object();
    int n = sqlite3_column_count(stmt_);
    for (int c = 0; c < n; ++c) {
      const char* name = sqlite3_column_name(stmt_, c);
      // Types are read for each value, so one column can yield different Json types across rows. A
      // later column with a duplicate name overwrites an earlier one, and blobs fall through to
      // the string branch.
      switch (sqlite3_column_type(stmt_, c)) {
        case SQLITE_NULL: out[name] = nullptr; break;
        case SQLITE_INTEGER: out[name] = static_cast<int64_t>(sqlite3_column_int64(stmt_, c)); break;
        case SQLITE_FLOAT: out[name] = sqlite3_column_double(stmt_, c); break;
        default: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
          int len = sqlite3_column_bytes(stmt_, c);
          out[name] = std::string(p ? p : "", static_cast<size_t>(len));
        }
      }
    }
    return out;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

bool SqliteError::busy() const { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

Connection Connection::open(const fs::path& path, const OpenOptions& options) {
  sqlite3* db = nullptr;
  // NOMUTEX means SQLite does not serialise access to the connection, so one connection must not
  // be used by two threads at once.
  int flags = SQLITE_OPEN_NOMUTEX | (options.read_only ? SQLITE_OPEN_READONLY
                                                        : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.string().c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // Open can still allocate a handle when it fails, so the handle is closed here; closing a null
    // handle does nothing.
    sqlite3_close(db);
    throw SqliteError(rc & 0xFF, "open " + path.filename().string() + ": " + msg);
  }
  // Turning extended codes off keeps error codes primary, which is what busy() compares against.
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (!db_) return;
  // sqlite3_close_v2 defers the close until every statement is finalised; ours always are.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  // Unlike query, exec runs every statement in the text but takes no parameters; the copy into
  // text provides the terminating nul.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(rc & 0xFF, msg);
  }
}

Rows Connection::query(std::string_view sql, const Params& params) {
  Statement stmt(db_, sql);
  stmt.bind(params);
  Rows rows;
  while (stmt.step()) rows.push_back(stmt.row());
  return rows;
}

int64_t Connection::execute(std::string_view sql, const Params& params) {
  Statement stmt(db_, sql);
  stmt.bind(params);
  // Any returned rows are stepped through and discarded, so the statement runs to completion
  // before the change count is read.
  while (stmt.step()) {
  }
  return sqlite3_changes64(db_);
}

int64_t Connection::insert(std::string_view sql, const Params& params) {
  execute(sql, params);
  // The rowid is per connection, so it refers to this statement only when the statement actually
  // inserted a row.
  return sqlite3_last_insert_rowid(db_);
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Transaction::Transaction(Connection& conn, bool immediate) : conn_(conn) {
  // BEGIN IMMEDIATE takes the write lock at once, so lock waits and busy errors happen here rather
  // than at the first write.
  conn_.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  // A commit that threw leaves done_ false, so ROLLBACK runs here. It is skipped when SQLite
  // already ended the transaction itself, and any failure is only logged because a destructor must
  // not throw.
  if (done_ || !conn_.in_transaction()) return;
  try {
    conn_.exec("ROLLBACK");
  } catch (const std::exception& e) {
    log::get("local_db")->warn("[local_db] rollback failed: {}", e.what());
  }
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  // done_ is set only after COMMIT succeeds.
  done_ = true;
}

}  // namespace kovra::sqlite
