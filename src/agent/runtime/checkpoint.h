// The agent's conversation memory: the latest message list of every thread, in one SQLite file
// (checkpoints.sqlite under the shared agent runtime directory). One connection is shared by all
// threads; `mutex_` serialises every use of it, so any thread may call any method.
//
// Layout (one row per thread; each save replaces the thread's row, so the file grows with the
// number of threads and the length of their conversations, not with the number of steps):
//   CREATE TABLE agent_threads (
//     thread_id  TEXT PRIMARY KEY,   -- "u<user>:<session key>" for chat turns
//     step       INTEGER NOT NULL,   -- number of saves so far for this thread
//     updated_at TEXT NOT NULL,      -- business-clock time stamp of the last save
//     messages   TEXT NOT NULL       -- JSON array of chat messages (OpenAI shape)
//   );
#pragma once

#include "core/thread_annotations.h"
#include "core/sqlite_db.h"
#include "core/json.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace kovra::agent::runtime {

// A saved row that cannot be parsed.
class CheckpointDamagedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ThreadState {
  long long step = 0;
  std::string updated_at;
  Json messages = Json::array();
};

class CheckpointStore {
 public:
  // Opens or creates the database and its table; throws sqlite::SqliteError.
  explicit CheckpointStore(const std::filesystem::path& file);

  void save(const std::string& thread_id, const Json& messages);
  // The thread's latest state; nullopt when the thread was never saved. A row whose messages
  // cannot be parsed raises CheckpointDamagedError rather than passing for an empty conversation.
  std::optional<ThreadState> latest(const std::string& thread_id);
  // Moves a damaged row aside (thread id + ":damaged:" + time) so the thread can start again
  // while the damaged text stays in the file for inspection. Returns the new id.
  std::string set_aside(const std::string& thread_id);

 private:
  Mutex mutex_;
  sqlite::Connection db_ GUARDED_BY(mutex_);
};

// The process-wide store in the shared agent runtime directory, opened on first use.
CheckpointStore& shared_checkpoint_store();

}  // namespace kovra::agent::runtime
