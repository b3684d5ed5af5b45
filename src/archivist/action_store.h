// The archivist's ledger: every file write the archivist performed, with what the file held
// before, so the user can see it and undo it. One table `archivist_actions` in the local.db of
// each user and mode (beside the trading tables, which it does not touch), with a trigram
// full-text index kept in step by triggers.
//
// A row has two states: applied (born so by insert_action) -> reverted (mark_reverted, once).
// There is no way back and no deletion, except erase_unwritten: the writer records an action
// before it writes the file and takes the row back when the write fails, so that no write can
// exist without its undo record.
//
// One ActionStore per database file, cached for the life of the process; its one connection is
// used by one thread at a time (every operation holds mu_). Any thread may call.
#pragma once

#include "core/thread_annotations.h"
#include "core/json.h"
#include "core/sqlite_db.h"
#include "core/status.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace kovra::archivist {

struct ActionRecord {
  std::string session_id;
  std::optional<int64_t> msg_anchor;
  std::string action_type;    // create | update
  std::string proposal_type;  // sector | stock | theme | reflection
  std::string project_key;
  std::string file_name;
  std::string file_path;
  std::optional<std::string> before_md;  // nullopt: the file did not exist
  std::string after_md;
  std::optional<std::string> reason;
  std::optional<int64_t> confidence;
};

class ActionStore {
 public:
  // Opens (creating the parent directory and the schema when missing). Throws on failure.
  explicit ActionStore(const std::filesystem::path& db_path);

  Result<int64_t> insert_action(const ActionRecord& record);
  // The whole row, or nullopt when there is none.
  Result<std::optional<Json>> get(int64_t id);
  // Rows of `status` with id above since_id, highest id first.
  Result<sqlite::Rows> list_recent(int64_t since_id = 0, int limit = 10,
                                   const std::string& status = "applied");
  // True when any row (of any status) has this session and anchor.
  Result<bool> exists_for_msg(const std::string& session_id, int64_t msg_anchor);
  // True when the row moved from applied to reverted; false when missing or already reverted.
  Result<bool> mark_reverted(int64_t id);
  // Rows of `status` matching the query: a substring scan below 3 characters, else full-text
  // search ranked best first (each row then carries `fts_rank`).
  Result<sqlite::Rows> search_fts(const std::string& query, int limit = 20,
                                  const std::string& status = "applied");
  // Removes the row of a write that did not happen (the writer's roll-back).
  Status erase_unwritten(int64_t id);

 private:
  Mutex mu_;
  sqlite::Connection conn_ GUARDED_BY(mu_);
};

// The store of local.db of (user_id, mode), created on first use and kept.
Result<ActionStore*> get_action_store(const std::string& user_id, const std::string& mode);

}  // namespace kovra::archivist
