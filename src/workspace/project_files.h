// The files of stock and sector projects addressed by a stock key (a stock code, or "sector_"
// + a sanitised sector name): skeleton notes, listing, reading, writing with an undo backup in
// `_history`, whole-project checkpoints in `_history/_checkpoints`, uploads, delete and rename.
// Every name from outside is cleaned by the file-name rule and then resolved through
// safe_path.h, so nothing outside the project directory is touched. No locking: the last
// writer wins, and each write still gets its own backup. Any thread may call.
#pragma once

#include "core/json.h"
#include "workspace/outcome.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::workspace {

namespace fs = std::filesystem;

inline constexpr const char* kHistoryDir = "_history";
inline constexpr const char* kNewFileMarker = "__KOVRA_NEW_FILE_SENTINEL__\n";
inline constexpr size_t kBackupsKept = 10;
inline constexpr size_t kCheckpointsKept = 20;
inline constexpr uintmax_t kMaxReadableText = 5242880;
inline constexpr uintmax_t kMaxUpload = 104857600;

// Letters, digits, "._-" and CJK ideographs; not only dots (nor its sector name part).
bool is_valid_stock_key(std::string_view key);
bool is_sector_key(std::string_view key);

// Extension lists (the extension lower-cased, with its dot).
bool is_text_ext(std::string_view ext);
bool is_checkpoint_ext(std::string_view ext);
std::string lower_ext(const fs::path& p);

// The file-name rule: "name", "uploads/name" or "research/name"; the name part is its last path
// component, trimmed, cleared of control and <>:"|?* characters. nullopt when nothing valid
// is left. Backslashes count as "/".
std::optional<std::string> clean_file_name(std::string_view name);
// Write and undo names: backslashes to "/", ".md" appended when the last segment has no ".".
std::string normalize_write_name(std::string_view name);

// The backup's flat name of a relative file name ("enc-" + hex when it is not ASCII).
std::string flat_name(std::string_view rel);
bool is_valid_backup_id(std::string_view id);
// Copies the file's current text (or the new-file marker) into `_history`; trims to the 10
// newest of that file. The backup identifier, or nullopt when it could not be written.
std::optional<std::string> take_backup(const fs::path& dir, std::string_view rel);

// The text of a skeleton file (stock or sector).
std::string stock_skeleton_text(std::string_view code, std::string_view name, std::string_view file);
std::string sector_skeleton_text(std::string_view folder_key, std::string_view sector_name, std::string_view file);

Outcome ensure_skeleton(std::string_view stock_key, std::string_view stock_name);
Outcome ensure_sector_skeleton(std::string_view sector_name);
Outcome list_files(std::string_view stock_key);
Outcome read_project_file(std::string_view stock_key, std::string_view name);
Outcome write_project_file(std::string_view stock_key, std::string_view name, const Json& content, bool overwrite,
                           std::string_view stock_name, bool take_snapshot);
Outcome undo_write(std::string_view stock_key, std::string_view name, std::string_view backup_id);
Outcome take_checkpoint(std::string_view stock_key, std::string_view stock_name);
Outcome restore_checkpoint(std::string_view stock_key, std::string_view checkpoint_id);
Outcome upload_file(std::string_view stock_key, std::string_view filename, std::string_view content);
Outcome delete_project_file(std::string_view stock_key, std::string_view name);
Outcome rename_project_file(std::string_view stock_key, std::string_view old_name, std::string_view new_name);
Outcome open_project_folder(std::string_view stock_key, std::string_view stock_name);

}  // namespace kovra::workspace
