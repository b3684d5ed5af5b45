// The archivist's ledger: every file write the archivist performed, with what the file held
// before, so the user can see it and undo it. One table `archivist_actions` in the local.db of
// each user and mode (beside the trading tables, which it does not touch), with a trigram
// full-text index kept in step by triggers.
//
// A row goes writing (born so by insert_action) -> applied (mark_applied, once the file is
// written) -> reverted (mark_reverted, once). The writer records an action before it writes the
// file, so that no write can exist without its undo record, and takes the row back
// (erase_unwritten) when the write fails. Only applied and reverted rows are ever listed: a row
// still writing when the process died is settled when the store opens again, applied when its
// file holds what it wrote, removed otherwise. There is no other way back and no deletion.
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

  // A new row in the writing state.
  Result<int64_t> insert_action(const ActionRecord& record);
  // Writing -> applied, once the file holds the row's after_md.
  Status mark_applied(int64_t id);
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
  // Settles the rows a killed process left writing (see above); called when the store opens.
  void settle_unfinished_writes();

  Mutex mu_;
  sqlite::Connection conn_ GUARDED_BY(mu_);
};

// The store of local.db of (user_id, mode), created on first use and kept.
Result<ActionStore*> get_action_store(const std::string& user_id, const std::string& mode);

}  // namespace kovra::archivist
