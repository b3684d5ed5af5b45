/*
 * Keeps each thread's latest message list in one SQLite row. save upserts the JSON text and counts
 * steps. latest reads the row and checks it. set_aside renames a damaged row's key so the thread
 * can start anew. Every use of the connection happens under mutex_.
 */
#include "agent/runtime/checkpoint.h"

#include "core/thread_annotations.h"
#include "core/clock.h"
#include "core/paths.h"

namespace kovra::agent::runtime {

CheckpointStore::CheckpointStore(const std::filesystem::path& file)
    : db_(sqlite::Connection::open(file)) {
  db_.exec("PRAGMA journal_mode=WAL;");
  // WAL with NORMAL sync: a crash never corrupts the file; a power cut may lose the last step.
  db_.exec("PRAGMA synchronous=NORMAL;");
  db_.exec(
      "CREATE TABLE IF NOT EXISTS agent_threads ("
      " thread_id TEXT PRIMARY KEY,"
      " step INTEGER NOT NULL,"
      " updated_at TEXT NOT NULL,"
      " messages TEXT NOT NULL)");
}

void CheckpointStore::save(const std::string& thread_id, const Json& messages) {
  // Serialising before taking the lock keeps the lock held only for the statement.
  std::string text = dump_json(messages);
  MutexLock lock(mutex_);
  // The first save inserts step 1. Each later save adds one and replaces the time stamp and
  // messages, so the third save leaves step 3.
  db_.execute(
      "INSERT INTO agent_threads (thread_id, step, updated_at, messages) VALUES (?1, 1, ?2, ?3) "
      "ON CONFLICT(thread_id) DO UPDATE SET step = step + 1, updated_at = ?2, messages = ?3",
      {thread_id, clock::now_iso(), text});
}

std::optional<ThreadState> CheckpointStore::latest(const std::string& thread_id) {
  MutexLock lock(mutex_);
  auto rows = db_.query("SELECT step, updated_at, messages FROM agent_threads WHERE thread_id = ?1",
                        {thread_id});
  if (rows.empty()) return std::nullopt;
  const Json& row = rows.front();
  ThreadState state;
  state.step = row["step"].get<long long>();
  state.updated_at = row["updated_at"].get<std::string>();
  auto parsed = row["messages"].is_string() ? parse_json(row["messages"].get<std::string>()) : std::nullopt;
  if (!parsed || !parsed->is_array())
    throw CheckpointDamagedError("checkpoint of thread " + thread_id + " is damaged");
  state.messages = std::move(*parsed);
  return state;
}

std::string CheckpointStore::set_aside(const std::string& thread_id) {
  std::string aside = thread_id + ":damaged:" + clock::now_iso();
  MutexLock lock(mutex_);
  // After the rename the old id has no row, so latest returns nullopt and the next save starts
  // again at step 1.
  db_.execute("UPDATE agent_threads SET thread_id = ?2 WHERE thread_id = ?1", {thread_id, aside});
  return aside;
}

CheckpointStore& shared_checkpoint_store() {
  // A function-local static, built on the first call. If the constructor throws, the next call
  // tries again.
  static CheckpointStore store(paths::deepagents_runtime_root() / "checkpoints.sqlite");
  return store;
}

}  // namespace kovra::agent::runtime
