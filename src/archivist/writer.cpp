/*
 * Carries out the judge's actions on the user's project directories and undoes them on request.
 * apply_action first validates an action's type, file name, extension and project key, and makes
 * sure the project directory and its metadata file exist. It then records the action in the action
 * store with the file's previous text, writes the new text atomically and marks the record
 * applied. apply_actions runs this for each action and gathers per-action results. revert_action
 * reads a record back and restores the previous text, deletes what a create made or empties the
 * file, then marks the record reverted.
 */
#include "archivist/writer.h"

#include "archivist/action_store.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "workspace/projects.h"
#include "workspace/safe_path.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

namespace kovra::archivist {

namespace {

namespace stdfs = std::filesystem;

// The allowed first segments of a project key; parse_project_key rejects any other.
constexpr std::array<const char*, 4> kTypeDirs = {"stocks", "sectors", "themes", "reflections"};
// The file extensions apply_action accepts, compared in lower case.
constexpr std::array<const char*, 6> kExtensions = {".md", ".csv", ".txt", ".yml", ".json", ".yaml"};

auto logger() { return log::get("archivist"); }

// Maps a type directory to the metadata's singular type; any other value, not only "reflections",
// maps to "reflection".
std::string project_type(const std::string& type_dir) {
  if (type_dir == "stocks") return "stock";
  if (type_dir == "sectors") return "sector";
  if (type_dir == "themes") return "theme";
  return "reflection";
}

// The trimmed string value of key; a missing or non-string member yields an empty string.
std::string trimmed(const Json& action, const char* key) {
  auto it = action.find(key);
  return it != action.end() && it->is_string() ? text::trim(it->get<std::string>()) : std::string();
}

// A stock directory "CODE-NAME" is split at its first dash: "00700.HK-腾讯控股" gives code "00700.HK"
// and name "腾讯控股". No dash, or a dash at the start or end, keeps the whole directory name as the
// name and writes no code. Both timestamps get the same current time.
std::string meta_text(const std::string& type_dir, const std::string& dir_name) {
  const std::string now = clock::now_iso();
  Json meta = Json::object();
  meta["schema_version"] = workspace::kMetaSchemaVersion;
  meta["type"] = project_type(type_dir);
  std::string name = dir_name, code;
  if (type_dir == "stocks") {
    auto dash = dir_name.find('-');
    if (dash != std::string::npos && dash > 0 && dash + 1 < dir_name.size()) {
      code = dir_name.substr(0, dash);
      name = dir_name.substr(dash + 1);
    }
  }
  meta["name"] = name;
  if (!code.empty()) meta["code"] = code;
  meta["tags"] = Json::array();
  meta["context"] = "";
  meta["linked_projects"] = Json::array();
  meta["source"] = "archivist";
  meta["created_at"] = now;
  meta["updated_at"] = now;
  return dump_json(meta, 2) + "\n";
}

// Sets `updated_at` of the project's metadata; a missing file is left missing and a damaged
// one is left as it is.
void touch_project(const stdfs::path& dir) {
  const stdfs::path file = dir / workspace::kMetaFileName;
  JsonFile meta = read_json_file(file);
  // A missing file is not recreated here; ensure_project is where it gets created.
  if (meta.state == FileState::missing) return;
  if (!meta.ok() || !meta.value.is_object()) {
    logger()->warn("[archivist] {} 损坏, 不更新 updated_at", file.string());
    return;
  }
  meta.value["updated_at"] = clock::now_iso();
  if (Status written = write_json_file(file, meta.value); !written.ok())
    logger()->warn("[archivist] 更新 {} 失败: {}", file.string(), written.error().describe());
}

// Each validation failure is returned as an invalid error carrying the given message.
Error refuse(std::string message) { return Error::invalid(std::move(message)); }

struct ProjectDir {
  stdfs::path dir;
  bool created = false;
};

// Resolves "type_dir/dir_name" under the user's projects root through resolve_inside and creates
// the type directory and the project directory when missing. It reports whether this call created
// the project directory.
Result<ProjectDir> ensure_project(const std::string& user_id, const std::string& mode,
                                  const ProjectKey& key) {
  stdfs::path root;
  try {
    root = paths::projects_root(user_id, mode);
  } catch (const std::exception& e) {
    return refuse(std::string("路径不合法: ") + e.what());
  }
  const std::string rel = key.type_dir + "/" + key.dir_name;
  auto dir = workspace::resolve_inside(root, rel);
  if (!dir) return refuse("路径越界: " + (root / rel).string());

  ProjectDir out{*dir, false};
  std::error_code ec;
  if (!stdfs::exists(*dir, ec)) {
    stdfs::create_directories(root / key.type_dir, ec);
    // create_directory returns true only when this call made the directory, so a concurrent
    // creator leaves created false here.
    if (!ec) out.created = stdfs::create_directory(*dir, ec);
    // An error is tolerated when the directory exists anyway, as after a concurrent creation.
    if (ec && !stdfs::is_directory(*dir)) return refuse("建目录失败: " + ec.message());
  }
  // Catches a plain file that has the project's name.
  if (!stdfs::is_directory(*dir, ec)) return refuse("同名文件占用目录: " + dir->string());

  // Never replaces an existing metadata file, not even one written a moment ago by another.
  Status meta = file_system().create_exclusive(*dir / workspace::kMetaFileName,
                                               meta_text(key.type_dir, key.dir_name));
  // A conflict means the metadata already exists and is left alone. Other failures are logged, and
  // the project is still returned.
  if (!meta && meta.kind() != ErrorKind::conflict)
    logger()->warn("[archivist] 写 _project.json 失败 {}: {}", dir->string(), meta.error().describe());
  return out;
}

}  // namespace

// The key is "type/name": the type must match a kTypeDirs entry exactly, and the name must be one
// path segment. "stocks/a/b" fails because the name "a/b" holds a slash, and "Stocks/x" fails on
// case. Only then is the name checked against the directory-name pattern.
std::optional<ProjectKey> parse_project_key(const std::string& key) {
  auto slash = key.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string type_dir = text::trim(std::string_view(key).substr(0, slash));
  std::string name = text::trim(std::string_view(key).substr(slash + 1));
  if (std::find(kTypeDirs.begin(), kTypeDirs.end(), type_dir) == kTypeDirs.end()) return std::nullopt;
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
    return std::nullopt;
  if (!workspace::matches_dirname_pattern(name)) return std::nullopt;
  return ProjectKey{type_dir, name};
}

// Trims first, then rejects empty names, "." and "..", control characters below 0x20, any of
// <>:"/\|?*, and finally text that is not valid UTF-8; "a/b.md" fails on the slash.
bool valid_file_name(const std::string& raw) {
  const std::string name = text::trim(raw);
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20) return false;
    if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return text::is_valid_utf8(name);
}

bool allowed_extension(const std::string& name) {
  // Only the text after the last dot counts: "x.tar.MD" passes as ".md", while "README" has no dot
  // and fails.
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = text::to_lower_ascii(name.substr(dot));
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

// Returns an invalid error at the first check that does not hold, before any record or file is
// written. On success it returns the action id, the written path and whether this call created the
// project directory.
Result<Json> apply_action(const std::string& user_id, const std::string& mode,
                          const std::string& session_id, const Json& action,
                          std::optional<int64_t> msg_anchor) {
  if (!action.is_object()) return refuse("invalid action_type: ");
  const std::string action_type = trimmed(action, "action");
  const std::string type = trimmed(action, "type");
  const std::string key = trimmed(action, "key");
  const std::string file = trimmed(action, "file");
  const std::string reason = trimmed(action, "reason");
  // A missing or non-string content is written as an empty file.
  auto content_it = action.find("content");
  const std::string content =
      content_it != action.end() && content_it->is_string() ? content_it->get<std::string>() : "";

  if (action_type != "create" && action_type != "update") return refuse("invalid action_type: " + action_type);
  if (type != "sector" && type != "stock" && type != "theme" && type != "reflection")
    return refuse("invalid proposal_type: " + type);
  // The refusal message quotes the untrimmed file name when one was given.
  auto raw_file = action.find("file");
  if (!valid_file_name(file))
    return refuse("invalid file name: " + (raw_file != action.end() && raw_file->is_string()
                                               ? raw_file->get<std::string>() : file));
  if (!allowed_extension(file)) return refuse("不允许的扩展名: " + file);
  auto parsed_key = parse_project_key(key);
  if (!parsed_key) return refuse("invalid key format: " + key);

  auto project = ensure_project(user_id, mode, *parsed_key);
  if (!project) return project.error();
  auto target = workspace::resolve_inside(project->dir, file);
  if (!target) return refuse("路径越界: " + (project->dir / file).string());

  // Stays empty when the file does not exist. A read failure also leaves it empty, and
  // revert_action then treats the action as one without previous text.
  std::optional<std::string> before;
  std::error_code ec;
  if (stdfs::exists(*target, ec)) {
    before = read_file(*target);
    if (!before) logger()->warn("[archivist] 读取原文件失败 {}, before_md 记为空", target->string());
  }

  // Integers are kept as they are. Other numbers are truncated toward zero when finite and below
  // 9e18 in size, so 0.85 becomes 0 and 85.0 becomes 85; NaN and infinities leave it unset.
  std::optional<int64_t> confidence;
  if (auto c = action.find("confidence"); c != action.end() && c->is_number()) {
    double v = c->get<double>();
    if (c->is_number_integer()) confidence = c->get<int64_t>();
    else if (std::isfinite(v) && std::fabs(v) < 9.0e18) confidence = static_cast<int64_t>(v);
  }

  // Record first: once the file is written, its undo record must already exist.
  auto store = get_action_store(user_id, mode);
  if (!store) return refuse("写入记录失败, 未写文件: " + store.error().describe());
  auto id = (*store)->insert_action(ActionRecord{
      .session_id = session_id,
      .msg_anchor = msg_anchor,
      .action_type = action_type,
      .proposal_type = type,
      .project_key = key,
      .file_name = file,
      .file_path = target->string(),
      .before_md = before,
      .after_md = content,
      .reason = reason,
      .confidence = confidence});
  if (!id) return refuse("写入记录失败, 未写文件: " + id.error().describe());

  // On a failed write the just-inserted record is erased, so the store holds no action whose file
  // was never written.
  if (Status written = file_system().write_atomic(*target, content); !written) {
    if (Status undone = (*store)->erase_unwritten(*id); !undone)
      logger()->warn("[archivist] 撤回记录 #{} 失败: {}", *id, undone.error().describe());
    return refuse("写文件失败: " + written.error().describe());
  }
  // The file is already written at this point. Without the applied mark, revert_action treats the
  // record as not applied and will not undo it.
  if (Status applied = (*store)->mark_applied(*id); !applied)
    return refuse("文件已写入, 但写入记录失败 (无法 Undo): " + applied.error().describe());
  // The project's updated_at moves only after a fully recorded write.
  touch_project(project->dir);
  return Json{{"ok", true},
              {"action_id", *id},
              {"file_path", target->string()},
              {"created_project", project->created}};
}

// Returns one result per element, in input order. An error, including an exception thrown by
// apply_action, becomes {"ok": false, "error", "key"}, and processing continues with the next
// action. A non-array input yields an empty array.
Json apply_actions(const std::string& user_id, const std::string& mode, const std::string& session_id,
                   const Json& actions, std::optional<int64_t> msg_anchor) {
  Json results = Json::array();
  if (!actions.is_array()) return results;
  for (const Json& action : actions) {
    const std::string key = action.is_object() ? trimmed(action, "key") : "";
    Result<Json> r = [&]() -> Result<Json> {
      try {
        return apply_action(user_id, mode, session_id, action, msg_anchor);
      } catch (const std::exception& e) {
        logger()->error("[archivist] apply 出现意外错误 key={}: {}", key, e.what());
        return Error::internal(e.what());
      }
    }();
    if (r) {
      results.push_back(std::move(*r));
    } else {
      logger()->warn("[archivist] 跳过 action key={}: {}", key, r.error().message);
      results.push_back(Json{{"ok", false}, {"error", r.error().message}, {"key", key}});
    }
  }
  return results;
}

namespace {

// Recreates the parent directory first, since remove_created or an outside deletion may have
// removed it; a failed write is only logged.
void write_back(const stdfs::path& file, const std::string& content) {
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  if (Status s = file_system().write_atomic(file, content); !s)
    logger()->warn("[archivist] 还原 {} 失败: {}", file.string(), s.error().describe());
}

// Removes the file a "create" made and, when the project holds nothing else but its metadata,
// the project directory too.
void remove_created(const stdfs::path& file) {
  std::error_code ec;
  // Checking existence first means a file that is already gone is not treated as an error.
  if (stdfs::exists(file, ec)) {
    if (Status s = file_system().remove(file); !s) {
      logger()->warn("[archivist] 删除 {} 失败: {}", file.string(), s.error().describe());
      return;
    }
  }
  const stdfs::path dir = file.parent_path();
  auto entries = file_system().list_dir(dir);
  if (!entries) return;
  // Any entry other than the metadata file keeps the directory; an empty directory, or one holding
  // only the metadata, is removed.
  for (const auto& e : *entries)
    if (e.name != workspace::kMetaFileName) return;
  for (const auto& e : *entries) {
    if (Status s = file_system().remove(dir / e.name); !s) {
      logger()->warn("[archivist] 清理项目目录 {} 失败: {}", dir.string(), s.error().describe());
      return;
    }
  }
  if (Status s = file_system().remove(dir); !s)
    logger()->warn("[archivist] 删除空项目目录 {} 失败: {}", dir.string(), s.error().describe());
}

}  // namespace

// A missing store or a failed lookup returns that error, and an unknown id returns ok false. A
// record not in the applied state returns ok true without touching any file.
Result<Json> revert_action(const std::string& user_id, const std::string& mode, int64_t action_id) {
  auto store = get_action_store(user_id, mode);
  if (!store) return store.error();
  auto row = (*store)->get(action_id);
  if (!row) return row.error();
  if (!*row) return Json{{"ok", false}, {"msg", "action 不存在 (id=" + std::to_string(action_id) + ")"}};
  const Json& r = **row;
  if (json_string(r, "status") != "applied") return Json{{"ok", true}, {"msg", "已经 Undo 过了"}};

  const stdfs::path file = json_string(r, "file_path");
  const std::string action_type = json_string(r, "action_type");
  // With previous text, restore it. Without it, a create deletes the file and possibly its
  // project. An update without previous text, because the file was absent or unreadable, writes an
  // empty file.
  if (r["before_md"].is_string()) {
    write_back(file, r["before_md"].get<std::string>());
  } else if (action_type == "create") {
    remove_created(file);
  } else if (action_type == "update") {
    write_back(file, "");
  }

  // mark_reverted reports false when the record was no longer applied, as when a concurrent revert
  // got there first; the result then reads as already undone.
  auto changed = (*store)->mark_reverted(action_id);
  if (!changed) return changed.error();
  if (!*changed) return Json{{"ok", true}, {"msg", "已经 Undo 过了"}};
  std::error_code ec;
  // remove_created may have deleted the directory, so the metadata is touched only when the
  // directory still exists.
  if (stdfs::is_directory(file.parent_path(), ec)) touch_project(file.parent_path());
  return Json{{"ok", true}, {"msg", "已撤销"}};
}

}  // namespace kovra::archivist
