/*
 * Keeps a SQLite log of the archivist's file edits, one row per action, with an FTS5 trigram index
 * that triggers keep in step. A write has two steps: insert_action stores the row as 'writing',
 * then mark_applied or erase_unwritten settles it. At open, settle_unfinished_writes resolves rows
 * left in 'writing' by comparing the file on disk with after_md. mark_reverted moves an applied
 * row to 'reverted' once. Each method holds the store's mutex around its one connection and turns
 * exceptions into Error values. get_action_store keeps one store per database file for the life of
 * the process.
 */
#include "archivist/action_store.h"

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

#include <chrono>
#include <map>
#include <memory>

namespace kovra::archivist {

namespace {

// A statement waits up to 10 s on a lock held by another connection before it fails.
constexpr int kBusyTimeoutMs = 10000;

// The FTS table uses external content and keeps no text of its own. The three triggers therefore
// mirror each insert, delete and update, passing the old values that FTS5's 'delete' command needs
// to drop the old terms. Trigram tokens mean queries shorter than 3 characters match nothing,
// which is why search_fts has a LIKE path.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS archivist_actions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  msg_anchor INTEGER,
  action_type TEXT NOT NULL,
  proposal_type TEXT NOT NULL,
  project_key TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_path TEXT NOT NULL,
  before_md TEXT,
  after_md TEXT NOT NULL,
  reason TEXT,
  confidence INTEGER,
  status TEXT NOT NULL DEFAULT 'applied',
  created_at INTEGER NOT NULL,
  decided_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_arch_session_status ON archivist_actions(session_id, status);
CREATE INDEX IF NOT EXISTS idx_arch_msg_anchor ON archivist_actions(session_id, msg_anchor);
CREATE INDEX IF NOT EXISTS idx_arch_status_created ON archivist_actions(status, created_at);
CREATE VIRTUAL TABLE IF NOT EXISTS archivist_actions_fts USING fts5(
  after_md, reason, project_key,
  content='archivist_actions', content_rowid='id', tokenize='trigram'
);
CREATE TRIGGER IF NOT EXISTS archivist_fts_ai AFTER INSERT ON archivist_actions BEGIN
  INSERT INTO archivist_actions_fts(rowid, after_md, reason, project_key)
  VALUES (new.id, new.after_md, new.reason, new.project_key);
END;
CREATE TRIGGER IF NOT EXISTS archivist_fts_ad AFTER DELETE ON archivist_actions BEGIN
  INSERT INTO archivist_actions_fts(archivist_actions_fts, rowid, after_md, reason, project_key)
  VALUES ('delete', old.id, old.after_md, old.reason, old.project_key);
END;
CREATE TRIGGER IF NOT EXISTS archivist_fts_au AFTER UPDATE ON archivist_actions BEGIN
  INSERT INTO archivist_actions_fts(archivist_actions_fts, rowid, after_md, reason, project_key)
  VALUES ('delete', old.id, old.after_md, old.reason, old.project_key);
  INSERT INTO archivist_actions_fts(rowid, after_md, reason, project_key)
  VALUES (new.id, new.after_md, new.reason, new.project_key);
END;
)SQL";

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An absent optional binds as SQL NULL.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

Error db_error(const std::exception& e) {
  return Error::io("档案记录库读写失败", e.what());
}

// Runs `body` and turns a database exception into an error value.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return db_error(e);
  }
}

// Directory errors are swallowed through ec. WAL lets readers work alongside the writer, and the
// schema is created in one transaction, so it is applied whole or not at all.
sqlite::Connection open_connection(const std::filesystem::path& db_path) {
  std::error_code ec;
  std::filesystem::create_directories(db_path.parent_path(), ec);
  auto conn = sqlite::Connection::open(db_path, {.busy_timeout_ms = kBusyTimeoutMs});
  conn.exec("PRAGMA journal_mode=WAL;");
  sqlite::Transaction tx(conn);
  conn.exec(kSchema);
  tx.commit();
  return conn;
}

}  // namespace

ActionStore::ActionStore(const std::filesystem::path& db_path) : conn_(open_connection(db_path)) {
  // Runs before the store is handed out, so callers never see a row left in 'writing' by an
  // earlier run.
  settle_unfinished_writes();
}

void ActionStore::settle_unfinished_writes() {
  MutexLock lock(mu_);
  for (const Json& row : conn_.query("SELECT id, file_path, after_md FROM archivist_actions WHERE status = 'writing'")) {
    const auto held = read_file(json_string(row, "file_path"));
    // A row counts as written only when the file exists and its content equals after_md exactly.
    // Otherwise, including a missing file, the row is deleted because the edit never landed.
    const bool written = held && *held == json_string(row, "after_md");
    if (written) conn_.execute("UPDATE archivist_actions SET status = 'applied' WHERE id = ?", {row["id"]});
    else conn_.execute("DELETE FROM archivist_actions WHERE id = ?", {row["id"]});
    log::get("archivist")->warn("[archivist] 上次退出时未完成的写入 #{}: {}", row["id"].dump(),
                                written ? "文件已写入, 记为已应用" : "文件未写入, 记录已删除");
  }
}

Result<int64_t> ActionStore::insert_action(const ActionRecord& r) {
  return guarded([&]() -> Result<int64_t> {
    MutexLock lock(mu_);
    // Returns the new row id. The status starts as 'writing' with decided_at NULL, and created_at
    // is Unix seconds.
    return conn_.insert(
        "INSERT INTO archivist_actions (session_id, msg_anchor, action_type, proposal_type, "
        "project_key, file_name, file_path, before_md, after_md, reason, confidence, status, "
        "created_at, decided_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,'writing',?,NULL)",
        {r.session_id, opt(r.msg_anchor), r.action_type, r.proposal_type, r.project_key,
         r.file_name, r.file_path, opt(r.before_md), r.after_md, opt(r.reason),
         opt(r.confidence), unix_now()});
  });
}

Status ActionStore::mark_applied(int64_t id) {
  return guarded([&]() -> Status {
    MutexLock lock(mu_);
    // The status condition makes this a no-op for a row that is already applied, reverted or
    // erased.
    conn_.execute("UPDATE archivist_actions SET status = 'applied' WHERE id = ? AND status = 'writing'", {id});
    return Status();
  });
}

Result<std::optional<Json>> ActionStore::get(int64_t id) {
  return guarded([&]() -> Result<std::optional<Json>> {
    MutexLock lock(mu_);
    auto rows = conn_.query("SELECT * FROM archivist_actions WHERE id = ?", {id});
    // An unknown id gives an empty optional, not an error.
    if (rows.empty()) return std::optional<Json>();
    return std::optional<Json>(std::move(rows.front()));
  });
}

Result<sqlite::Rows> ActionStore::list_recent(int64_t since_id, int limit, const std::string& status) {
  return guarded([&]() -> Result<sqlite::Rows> {
    MutexLock lock(mu_);
    // Newest first, and only ids above since_id: since_id 0 with limit 20 gives the 20 latest rows
    // with that status.
    return conn_.query(
        "SELECT * FROM archivist_actions WHERE status = ? AND id > ? ORDER BY id DESC LIMIT ?",
        {status, since_id, limit});
  });
}

Result<bool> ActionStore::exists_for_msg(const std::string& session_id, int64_t msg_anchor) {
  return guarded([&]() -> Result<bool> {
    MutexLock lock(mu_);
    // Any status counts, including 'writing' and 'reverted'.
    return !conn_
                .query("SELECT 1 FROM archivist_actions WHERE session_id = ? AND msg_anchor = ? LIMIT 1",
                       {session_id, msg_anchor})
                .empty();
  });
}

Result<bool> ActionStore::mark_reverted(int64_t id) {
  return guarded([&]() -> Result<bool> {
    MutexLock lock(mu_);
    sqlite::Transaction tx(conn_);
    // The status test is part of the update, so two undos racing change the row once.
    int64_t changed = conn_.execute(
        "UPDATE archivist_actions SET status = 'reverted', decided_at = ? "
        "WHERE id = ? AND status = 'applied'",
        {unix_now(), id});
    tx.commit();
    // False when the id is unknown or the row is not 'applied', for example when it is already
    // reverted or still writing.
    return changed > 0;
  });
}

Result<sqlite::Rows> ActionStore::search_fts(const std::string& raw_query, int limit,
                                            const std::string& status) {
  return guarded([&]() -> Result<sqlite::Rows> {
    const std::string query = text::trim(raw_query);
    if (query.empty()) return sqlite::Rows{};
    MutexLock lock(mu_);
    if (text::length(query) < 3) {
      // Too short for one trigram: scan. The query is a bound value, and its LIKE wildcards are
      // escaped so "%" and "_" match themselves.
      std::string pattern = "%";
      for (char c : query) {
        // Example: "5%" becomes the pattern "%5\%%", so only a literal percent sign matches.
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
      }
      pattern += '%';
      // ?2 is used for all three columns, and the plain ? before it is parameter 1, so status,
      // pattern and limit bind in that order.
      return conn_.query(
          "SELECT * FROM archivist_actions WHERE status = ? AND (after_md LIKE ?2 ESCAPE '\\' "
          "OR reason LIKE ?2 ESCAPE '\\' OR project_key LIKE ?2 ESCAPE '\\') "
          "ORDER BY id DESC LIMIT ?3",
          {status, pattern, limit});
    }
    // The trimmed text goes to MATCH as an FTS5 query, so a syntax error comes back as an Error
    // through guarded. FTS5 rank is lower for better matches, so ascending order lists the best
    // first.
    return conn_.query(
        "SELECT a.*, f.rank AS fts_rank FROM archivist_actions_fts f "
        "JOIN archivist_actions a ON a.id = f.rowid "
        "WHERE archivist_actions_fts MATCH ? AND a.status = ? ORDER BY f.rank LIMIT ?",
        {query, status, limit});
  });
}

Status ActionStore::erase_unwritten(int64_t id) {
  return guarded([&]() -> Status {
    MutexLock lock(mu_);
    // Deletes the row whatever its status.
    conn_.execute("DELETE FROM archivist_actions WHERE id = ?", {id});
    return Status();
  });
}

Result<ActionStore*> get_action_store(const std::string& user_id, const std::string& mode) {
  // Keyed by the database file rather than "user:mode", so a changed data root (tests) never
  // reaches a store of another root.
  static std::mutex cache_mu;
  static std::map<std::string, std::unique_ptr<ActionStore>> cache;  // guarded by cache_mu
  try {
    const auto path = paths::local_db_path(user_id, mode);
    // The path is worked out before the lock is taken. Entries are never erased, so a returned
    // pointer stays valid until the process exits.
    std::lock_guard lock(cache_mu);
    auto& slot = cache[path.string()];
    // Opening inside the lock means two callers never open the same file twice. If the constructor
    // throws, the slot stays empty and the next call tries again.
    if (!slot) slot = std::make_unique<ActionStore>(path);
    return slot.get();
  } catch (const std::exception& e) {
    log::get("archivist")->warn("[archivist] 打开档案记录库失败 {}:{}: {}", user_id, mode, e.what());
    return db_error(e);
  }
}

}  // namespace kovra::archivist
