#include "agent/runtime/checkpoint.h"

#include "core/clock.h"
#include "core/paths.h"

namespace kovra::agent::runtime {

CheckpointStore::CheckpointStore(const std::filesystem::path& file) : db_(file) {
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
  std::string text = dump_json(messages);
  std::lock_guard lock(mutex_);
  Statement st(db_,
               "INSERT INTO agent_threads (thread_id, step, updated_at, messages) VALUES (?1, 1, ?2, ?3) "
               "ON CONFLICT(thread_id) DO UPDATE SET step = step + 1, updated_at = ?2, messages = ?3");
  st.bind(1, thread_id).bind(2, clock::now_iso()).bind(3, text);
  st.step();
}

std::optional<ThreadState> CheckpointStore::latest(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  Statement st(db_, "SELECT step, updated_at, messages FROM agent_threads WHERE thread_id = ?1");
  st.bind(1, thread_id);
  if (!st.step()) return std::nullopt;
  ThreadState state;
  state.step = st.column_int(0);
  state.updated_at = st.column_text(1);
  auto parsed = parse_json(st.column_text(2));
  if (!parsed || !parsed->is_array())
    throw CheckpointDamagedError("checkpoint of thread " + thread_id + " is damaged");
  state.messages = std::move(*parsed);
  return state;
}

std::string CheckpointStore::set_aside(const std::string& thread_id) {
  std::string aside = thread_id + ":damaged:" + clock::now_iso();
  std::lock_guard lock(mutex_);
  Statement st(db_, "UPDATE agent_threads SET thread_id = ?2 WHERE thread_id = ?1");
  st.bind(1, thread_id).bind(2, aside);
  st.step();
  return aside;
}

CheckpointStore& shared_checkpoint_store() {
  static CheckpointStore store(paths::deepagents_runtime_root() / "checkpoints.sqlite");
  return store;
}

}  // namespace kovra::agent::runtime
