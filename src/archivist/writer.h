// The writer: turns the judge's actions into project files, each with its undo record, and
// undoes one recorded action. Workers of the turn-end hooks and request threads call it with
// user and mode given explicitly (workers have no request). It takes no lock of its own: the
// store serialises its statements, and two writes of one file race with the last one winning.
//
// Every name in an action is outside input (the model's output): the key must name one of the
// four type directories and a directory name of the allowed characters, the file name must be
// a bare name with an allowed extension, and both resolve through the one safe-path gate, so no
// action writes outside the projects root or replaces a file of another type.
//
// Order of a write: the action is recorded first (with the file's before-image), then the file
// is written atomically; when the write fails the record is taken back. A crash between the two
// leaves a record whose undo restores what is on disk anyway, never a write without its undo.
// Any thread may call.
#pragma once

#include "core/json.h"
#include "core/status.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kovra::archivist {

struct ProjectKey {
  std::string type_dir;  // stocks | sectors | themes | reflections
  std::string dir_name;
};

// "stocks/00700.HK-腾讯控股" -> {stocks, 00700.HK-腾讯控股}; nullopt when the key breaks a rule.
std::optional<ProjectKey> parse_project_key(const std::string& key);
bool valid_file_name(const std::string& name);
bool allowed_extension(const std::string& name);

// {ok, action_id, file_path, created_project}; an invalid_input error names the refusal.
Result<Json> apply_action(const std::string& user_id, const std::string& mode,
                          const std::string& session_id, const Json& action,
                          std::optional<int64_t> msg_anchor = std::nullopt);
// One result per action, each applied independently: a refused one gives {ok false, error, key}.
Json apply_actions(const std::string& user_id, const std::string& mode, const std::string& session_id,
                   const Json& actions, std::optional<int64_t> msg_anchor = std::nullopt);
// {ok, msg}. File-system problems of the roll-back are logged, never returned; an error means
// the ledger itself could not be read or written.
Result<Json> revert_action(const std::string& user_id, const std::string& mode, int64_t action_id);

}  // namespace kovra::archivist
