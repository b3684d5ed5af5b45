/*
 * Implements the project catalogue declared in projects.h. The type table maps each type name to
 * its directory, and project keys are parsed into a ProjectRef only after resolve_inside accepts
 * them under the projects root. Metadata goes through load_meta, save_meta and touch_meta, and a
 * damaged `_project.json` is never overwritten. ensure_project_core and rename_project create or
 * move directories and then adjust the metadata. Stock display names come from the cloud backend
 * and are remembered in a process-wide map guarded by g_names_mutex.
 */
#include "workspace/projects.h"

#include "cloud/backend.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/regex.h"
#include "core/text.h"
#include "http/client.h"
#include "workspace/safe_path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace kovra::workspace {

namespace {

auto logger() { return log::get("projects_api"); }

// Checked in array order by has_closed_prefix and strip_closed_prefix. No entry is a prefix of
// another, so the order does not change which one is stripped.
constexpr std::string_view kClosedPrefixes[] = {"【已结】", "【已结案】", "【已关闭】"};

struct TypeEntry {
  const char* type;
  const char* dir;
};
// The order of this table is the listing order returned by type_dirs. type_dir_for accepts either
// column.
constexpr TypeEntry kTypes[] = {{"stock", "stocks"},         {"sector", "sectors"},
                                {"theme", "themes"},         {"strategy", "strategies"},
                                {"reflection", "reflections"}, {"unclassified", "_unclassified"}};

// Keeps a key's directory part to a single path component: control characters, DEL, both slashes
// and the reserved <>:"|?* all refuse it.
bool has_forbidden_key_char(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
    // strchr would match the string's terminator for a zero byte, hence the `c != 0` guard. A zero
    // byte is already refused by the line above.
    if (std::strchr("<>:\"|?*/\\", c) && c != 0) return true;
  }
  return false;
}

// The name split of a stock directory name "<code>-<name>": {code, name}.
std::pair<std::string, std::string> split_stock_dirname(const std::string& base) {
  // Splits at the first dash. "00700.HK-腾讯" gives {"00700.HK", "腾讯"}, "A-B-C" gives {"A", "B-C"},
  // "ABC" gives {"ABC", "ABC"}, "-x" gives {"", "-x"} and "A-" gives {"A", "A"}.
  auto dash = base.find('-');
  if (dash == std::string::npos) return {base, base};
  std::string code = base.substr(0, dash), rest = base.substr(dash + 1);
  if (code.empty()) return {"", base};
  return {code, rest.empty() ? code : rest};
}

}  // namespace

bool has_closed_prefix(std::string_view name) {
  for (auto p : kClosedPrefixes)
    if (name.starts_with(p)) return true;
  return false;
}

std::string strip_closed_prefix(std::string_view name) {
  for (auto p : kClosedPrefixes)
    if (name.starts_with(p)) return std::string(name.substr(p.size()));
  return std::string(name);
}

const std::vector<std::string>& type_dirs() {
  // Built once from kTypes. The static local's initialisation is thread-safe, so concurrent first
  // calls share one vector.
  static const std::vector<std::string> dirs = [] {
    std::vector<std::string> v;
    for (const auto& t : kTypes) v.emplace_back(t.dir);
    return v;
  }();
  return dirs;
}

std::optional<std::string> type_dir_for(std::string_view type) {
  for (const auto& t : kTypes)
    if (type == t.type || type == t.dir) return std::string(t.dir);
  return std::nullopt;
}

std::string type_for_dir(std::string_view type_dir) {
  for (const auto& t : kTypes)
    if (type_dir == t.dir) return t.type;
  // Any directory not in kTypes reports as "unclassified".
  return "unclassified";
}

namespace {
// The refusal of a directory name the file system cannot hold.
std::string name_too_long(const char* field) {
  // The character estimate divides by 3 because a CJK ideograph takes three bytes in UTF-8.
  return std::string(field) + " 过长 (最多 " + std::to_string(kMaxNameBytes) + " 字节, 约 " +
         std::to_string(kMaxNameBytes / 3) + " 个汉字)";
}
}  // namespace

bool matches_dirname_pattern(std::string_view name) {
  // Compiled once. The pattern admits the basic CJK block, the full-width brackets 【】 and ASCII
  // parentheses, so closed-prefixed names pass.
  static const Regex re(R"(^[A-Za-z0-9._\-\x{4E00}-\x{9FFF}【】()]+$)");
  return re.full_match(name).has_value();
}

bool is_bare_stock_code(std::string_view name) {
  // Caseless, so "00700.hk" and "aapl.us" match as well as the upper-case forms.
  static const Regex re(
      R"(^(?:\d{3,5}\.HK|[A-Z][A-Z0-9.]{0,7}\.US|\d{6}\.(?:KO|KQ)|\d{4,6}\.(?:TW|TWO)|[A-Z0-9]+\.INDX)$)",
      Regex::caseless);
  return re.full_match(name).has_value();
}

std::optional<ProjectRef> parse_project_key(std::string_view key) {
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string type_dir = text::trim(key.substr(0, slash));
  std::string rest = text::trim(key.substr(slash + 1));
  if (std::find(type_dirs().begin(), type_dirs().end(), type_dir) == type_dirs().end()) return std::nullopt;
  // Trimming happens before these checks, so " .. " is refused like "..".
  if (rest.empty() || rest == "." || rest == ".." || has_forbidden_key_char(rest)) return std::nullopt;
  fs::path root = paths::projects_root();
  // Even a well-formed name is refused when resolve_inside does not place it under the projects
  // root.
  auto dir = resolve_inside(root, type_dir + "/" + rest);
  if (!dir) return std::nullopt;
  return ProjectRef{type_dir, rest, *dir};
}

Json default_meta(std::string_view type_dir, std::string_view dirname) {
  // The closed prefix is stripped before the stock split. "【已结】00700.HK-腾讯" under stocks gives
  // name "腾讯", code "00700.HK" and closed true, with both timestamps set to the same instant.
  std::string base = strip_closed_prefix(dirname);
  std::string now = clock::now_iso();
  Json m = Json::object();
  m["schema_version"] = kMetaSchemaVersion;
  m["type"] = type_for_dir(type_dir);
  std::string name = base, code;
  if (type_dir == "stocks") std::tie(code, name) = split_stock_dirname(base);
  m["name"] = name;
  if (!code.empty()) m["code"] = code;
  m["tags"] = Json::array();
  m["context"] = "";
  m["linked_projects"] = Json::array();
  m["starred"] = false;
  m["closed"] = has_closed_prefix(dirname);
  m["created_at"] = now;
  m["updated_at"] = now;
  return m;
}

MetaLoad load_meta(const fs::path& dir, std::string_view type_dir, std::string_view dirname, bool persist) {
  fs::path file = dir / kMetaFileName;
  JsonFile f = read_json_file(file);
  // Only a parsed JSON object counts as ok.
  if (f.ok() && f.value.is_object()) return {std::move(f.value), FileState::ok};
  // A file that fails to parse, or parses to a non-object, is reported damaged. The defaults are
  // returned in memory only, so a hand repair is not lost.
  if (f.state != FileState::missing) {
    std::string why = f.ok() ? "not an object" : f.error;
    logger()->warn("[projects_api] {} 元数据损坏 ({}) — 按不可判处理, 不会用默认值覆盖", file.string(), why);
    logger()->warn("[projects_api] {} 损坏, 跳过自动补 meta (返回内存 payload, 不落盘)", file.string());
    return {default_meta(type_dir, dirname), FileState::damaged};
  }
  Json meta = default_meta(type_dir, dirname);
  // Only a missing file is written. A failed write is logged, and the state stays missing either
  // way.
  if (persist) {
    if (Status written = write_json_file(file, meta); !written.ok())
      logger()->warn("[projects_api] {} 元数据写盘失败: {} (返回内存 payload)", file.string(),
                     written.error().describe());
  }
  return {std::move(meta), FileState::missing};
}

Status save_meta(const fs::path& dir, Json meta) {
  // meta is taken by value, so the caller's copy keeps its old updated_at.
  meta["updated_at"] = clock::now_iso();
  return write_json_file(dir / kMetaFileName, meta);
}

void touch_meta(const fs::path& dir, std::string_view type_dir, std::string_view dirname,
                const char* failure_log_format) {
  // persist is false because save_meta below writes the file anyway: a missing file is created
  // once, with defaults and a fresh updated_at.
  MetaLoad m = load_meta(dir, type_dir, dirname, false);
  if (m.state == FileState::damaged) return;
  // failure_log_format is formatted at run time with two arguments: the "<type dir>/<dir name>"
  // path and the error description.
  if (Status saved = save_meta(dir, m.meta); !saved.ok())
    logger()->warn(fmt::runtime(failure_log_format), (fs::path(type_dir) / std::string(dirname)).string(),
                   saved.error().describe());
}

Outcome ensure_project_core(std::string_view type_in, std::string_view name_in, std::string_view code_in,
                            std::string_view context_in, std::string_view source_in) {
  std::string type = text::trim(type_in), name = text::trim(name_in), code = text::trim(code_in);
  std::string context = text::trim(context_in), source = text::trim(source_in);
  if (source.empty()) source = "ai_routing";
  // Every refusal sets error_in_data, which the header documents as failure data {msg, code}.
  auto fail = [](Error e) {
    Outcome o = Outcome::failure(std::move(e));
    o.error_in_data = true;
    return o;
  };
  if (type.empty() || name.empty()) return fail(Error::invalid("type / name 必填"));
  auto type_dir = type_dir_for(type);
  if (!type_dir) return fail(Error::invalid("type 不合法 (questions 兜底类 v2.0 已下线): " + type));
  bool stock = *type_dir == "stocks";
  // With code "00700.HK" and name "腾讯" the name becomes "00700.HK-腾讯". A name already starting
  // with the code is left as is.
  if (stock && !code.empty() && !name.starts_with(code)) name = code + "-" + name;
  if (stock && is_bare_stock_code(name)) {
    // The looked-up name is appended before the pattern check, so it must pass the dirname pattern
    // and the byte limit too. An empty lookup leaves the bare code as the name.
    std::string cloud_name = fetch_stock_name_from_cloud(name);
    if (!cloud_name.empty()) name = name + "-" + cloud_name;
  }
  if (!matches_dirname_pattern(name)) return fail(Error::invalid("name 含非法字符 (允许中文/字母数字/._-【】): " + name));
  if (name.size() > kMaxNameBytes) return fail(Error::invalid(name_too_long("name")));
  fs::path root = paths::projects_root();
  auto dir = resolve_inside(root, *type_dir + "/" + name);
  if (!dir) return fail(Error::invalid("路径越界"));

  std::error_code ec;
  bool created = false;
  auto st = fs::status(*dir, ec);
  // Something other than a directory under the project's name is a conflict; nothing is created.
  if (fs::exists(st) && !fs::is_directory(st)) return fail(Error::conflict("同名文件已存在 (非目录): " + name));
  if (!fs::exists(st)) {
    fs::create_directories(dir->parent_path(), ec);
    // created is true only when this call made the directory. A directory made by another caller
    // in between yields false without an error.
    if (!ec) created = fs::create_directory(*dir, ec);
    if (ec) return fail(Error::io("建目录失败: " + ec.message()));
  }

  fs::path meta_file = *dir / kMetaFileName;
  JsonFile f = read_json_file(meta_file);
  // Metadata is written only when missing. A damaged file is left untouched, and an existing one
  // only gets an empty context filled in.
  if (f.state == FileState::missing) {
    std::string base = strip_closed_prefix(name);
    std::string meta_name = base, meta_code = code;
    auto dash = base.find('-');
    // The dash must have text on both sides: "00700.HK-腾讯" yields name "腾讯" and, unless a code was
    // given, code "00700.HK". A bare code such as "AAPL.US" becomes the code with the whole base
    // as name.
    if (stock && dash != std::string::npos && dash > 0 && dash + 1 < base.size()) {
      meta_name = base.substr(dash + 1);
      if (meta_code.empty()) meta_code = base.substr(0, dash);
    } else if (stock && meta_code.empty() && is_bare_stock_code(base)) {
      meta_code = base;
    }
    std::string now = clock::now_iso();
    Json meta = Json::object();
    meta["schema_version"] = kMetaSchemaVersion;
    meta["type"] = type_for_dir(*type_dir);
    meta["name"] = meta_name;
    if (stock && !meta_code.empty()) meta["code"] = meta_code;
    meta["tags"] = Json::array();
    meta["context"] = context;
    meta["linked_projects"] = Json::array();
    meta["starred"] = false;
    // Tested on `name`, which still carries the closed prefix, not on the stripped base.
    meta["closed"] = has_closed_prefix(name);
    meta["created_at"] = now;
    meta["updated_at"] = now;
    meta["source"] = source;
    if (Status written = write_json_file(meta_file, meta); !written.ok())
      return fail(Error::io("写元数据失败: " + written.error().describe()));
  } else if (f.ok() && f.value.is_object() && !context.empty() && json_string(f.value, "context").empty()) {
    f.value["context"] = context;
    if (Status saved = save_meta(*dir, f.value); !saved.ok())
      logger()->warn("[projects_api] ensure 补 context 写盘失败 {}: {}", *type_dir + "/" + name,
                     saved.error().describe());
  }
  ProjectRef ref{*type_dir, name, *dir};
  // build_summary reads the metadata again, so a damaged file shows the defaults here.
  return Outcome::success({{"key", ref.key()}, {"created", created}, {"summary", build_summary(ref)}});
}

Outcome rename_project(std::string_view key, std::string_view new_dirname_in) {
  auto ref = parse_project_key(key);
  if (!ref) return Outcome::failure(Error::invalid("key 不合法"));
  std::error_code ec;
  if (!fs::is_directory(ref->dir, ec)) return Outcome::failure(Error::not_found("项目不存在"));
  std::string new_name = text::trim(new_dirname_in);
  if (new_name.empty() || new_name == "." || new_name == "..")
    return Outcome::failure(Error::invalid("new_dirname 不能为空 / ."));
  if (!matches_dirname_pattern(new_name))
    return Outcome::failure(Error::invalid("new_dirname 含非法字符 (允许中文/字母数字/._-【】)"));
  if (new_name.size() > kMaxNameBytes) return Outcome::failure(Error::invalid(name_too_long("new_dirname")));
  auto target = resolve_inside(paths::projects_root(), ref->type_dir + "/" + new_name);
  if (!target) return Outcome::failure(Error::invalid("路径越界"));
  // symlink_status makes a dangling link count as taken. rename_no_replace still reports a
  // conflict if the target appears after this check.
  if (fs::exists(platform::symlink_status(*target, ec))) return Outcome::failure(Error::conflict("目标项目名已存在: " + new_name));
  if (Status moved = file_system().rename_no_replace(ref->dir, *target); !moved.ok()) {
    if (moved.kind() == ErrorKind::conflict) return Outcome::failure(Error::conflict("目标项目名已存在: " + new_name));
    return Outcome::failure(Error::io("改名失败: " + moved.error().cause));
  }
  ProjectRef moved{ref->type_dir, new_name, *target};
  bool was_closed = has_closed_prefix(ref->dirname), now_closed = has_closed_prefix(new_name);
  bool plan_deleted = false;
  // The plan file is removed only when the rename moves the project into closed, and only when it
  // is a regular file itself rather than a link.
  if (!was_closed && now_closed) {
    fs::path plan = *target / kPlanFileName;
    std::error_code e2;
    if (fs::is_regular_file(platform::symlink_status(plan, e2))) {
      if (Status removed = file_system().remove(plan); removed.ok()) plan_deleted = true;
      else logger()->warn("[projects_api] 结案删交易计划失败 {}: {}", moved.key(), removed.error().cause);
    }
  }
  JsonFile f = read_json_file(*target / kMetaFileName);
  // The closed flag is synced only in a readable object file that disagrees. Missing or damaged
  // metadata is not touched.
  if (f.ok() && f.value.is_object() && json_bool(f.value, "closed") != now_closed) {
    f.value["closed"] = now_closed;
    if (Status saved = save_meta(*target, f.value); !saved.ok())
      logger()->warn("[projects_api] rename 同步 closed 标记失败 {}: {}", moved.key(), saved.error().describe());
  }
  return Outcome::success({{"old_key", ref->key()}, {"new_key", moved.key()}, {"plan_deleted", plan_deleted}});
}

namespace {
std::mutex g_names_mutex;                                // guards g_names
std::unordered_map<std::string, std::string> g_names;    // upper-case code -> display name
}  // namespace

std::string fetch_stock_name_from_cloud(std::string_view code_in) {
  // Upper-cased, so "aapl.us" and "AAPL.US" share one remembered entry and one request form.
  std::string code = text::to_upper_ascii(text::trim(code_in));
  if (code.empty()) return "";
  {
    std::lock_guard lock(g_names_mutex);
    // The lock is released before the request, so a slow fetch does not block other lookups. Two
    // threads may fetch the same code, and both store the same kind of result.
    if (auto it = g_names.find(code); it != g_names.end()) return it->second;
  }
  http::ClientRequest req;
  req.url = cloud::backend_url() + "/api/trade/stocks/names?codes=" + http::url_encode(code);
  // Every stage is capped at five seconds, so a creation waiting on this lookup is bounded.
  req.connect_timeout = std::chrono::seconds(5);
  req.read_timeout = std::chrono::seconds(5);
  req.total_timeout = std::chrono::seconds(5);
  http::ClientResponse res = http::fetch(req);
  if (!res.ok() || res.status != 200) return "";
  auto body = parse_json(res.body);
  if (!body || !body->is_object()) return "";
  const Json* data = body->contains("data") ? &(*body)["data"] : nullptr;
  // Expects {"data": {"<CODE>": {"name": ...}}}, keyed by the upper-cased code. Any other shape
  // gives "".
  if (!data || !data->is_object() || !data->contains(code) || !(*data)[code].is_object()) return "";
  std::string name = text::trim(json_string((*data)[code], "name"));
  // Failures, empty names and a name equal to the code are not remembered, so a later call asks
  // the cloud again.
  if (name.empty() || name == code) return "";
  std::lock_guard lock(g_names_mutex);
  g_names[code] = name;
  return name;
}

void clear_stock_name_memory() {
  std::lock_guard lock(g_names_mutex);
  g_names.clear();
}

}  // namespace kovra::workspace
