// Routes of /api/local/projects: listing, metadata, plain file access by project key, ensure
// and rename. The catalogue rules live in projects.h; file names go through safe_path.h.
#include "core/clock.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "server/route_groups.h"
#include "workspace/projects.h"
#include "workspace/request_fields.h"
#include "workspace/safe_path.h"
#include "workspace/tag_dictionary.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kovra::workspace {

namespace {

constexpr const char* kPrefix = "/api/local/projects";
// 1048576 bytes is the 1024 KB named in the 413 answer of handle_files_read. The test there is
// size > kMaxReadable, so a file of exactly 1048576 bytes is still read.
constexpr uintmax_t kMaxReadable = 1048576;
// Each entry carries its leading dot and is compared with the lowercased extension. "README.MD"
// gives ".md" and counts as text, while a name with no extension gives "" and never does.
constexpr std::array<std::string_view, 10> kTextExts = {".js",  ".md",  ".py",  ".ts",  ".csv",
                                                        ".log", ".txt", ".yml", ".json", ".yaml"};

std::string route(const char* tail) { return std::string(kPrefix) + tail; }

bool is_text_ext(const std::string& ext) {
  return std::find(kTextExts.begin(), kTextExts.end(), ext) != kTextExts.end();
}

std::string lower_ext(const fs::path& p) { return text::to_lower_ascii(p.extension().string()); }

// Seconds since the Unix epoch as a double, converted from file_clock to the system clock. Any
// error, such as a file removed between listing and stat, gives 0 instead of failing the response.
double mtime_of(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  return std::chrono::duration<double>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
}

// The project of a key, or the answer to give: 400 "key 不合法" / 404 "项目不存在".
std::optional<ProjectRef> project_or(const std::string& key, std::optional<http::Response>& error) {
  // error is set only on the nullopt paths, so callers dereference *error just then. A malformed
  // key answers 400, and a well-formed key whose directory is missing or is not a directory
  // answers 404.
  auto ref = parse_project_key(key);
  if (!ref) {
    error = http::fail(400, "key 不合法");
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_directory(ref->dir, ec)) {
    error = http::fail(404, "项目不存在");
    return std::nullopt;
  }
  return ref;
}

// A top-level file of the project by its bare name, or nullopt ("name 非法").
std::optional<fs::path> project_file(const ProjectRef& ref, const std::string& raw) {
  // After trimming, the name must be one bare segment: control bytes, slashes, backslashes and the
  // characters <>:"|?* are refused here. For example, "a/b.md" gives nullopt, leaving
  // resolve_inside only the length limit and the symlink check.
  std::string name = text::trim(raw);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || std::strchr("<>:\"|?*/\\", c)) return std::nullopt;
  return resolve_inside(ref.dir, name);
}

// Every field is type-checked before anything is written, so a bad field answers 400 and leaves
// the file unchanged. Fields other than the six named ones are silently ignored.
http::Response handle_patch(const http::Request& req) {
  Json b = body_object(req);
  auto pit = b.find("patch");
  if (pit == b.end() || !pit->is_object()) return http::fail(400, "patch 必须是对象");
  std::optional<http::Response> error;
  auto ref = project_or(text_field(b, "key"), error);
  if (!ref) return *error;
  Json meta = load_meta(ref->dir, ref->type_dir, ref->dirname, false).meta;
  for (const auto& [field, value] : pit->items()) {
    if (field == "name" || field == "context") {
      if (!value.is_string()) return http::fail(400, "字段 " + field + " 类型应为 str");
      meta[field] = value;
    } else if (field == "starred" || field == "closed") {
      if (!value.is_boolean()) return http::fail(400, "字段 " + field + " 类型应为 bool");
      meta[field] = value;
    } else if (field == "tags" || field == "linked_projects") {
      if (!value.is_array()) return http::fail(400, "字段 " + field + " 类型应为 list");
      for (const auto& e : value)
        if (!e.is_string()) return http::fail(400, "字段 " + field + " 元素必须是字符串");
      // normalize_tags trims the tags, drops duplicates and drops any tag absent from the tag
      // dictionary, while linked_projects is stored exactly as sent.
      meta[field] = field == "tags" ? normalize_tags(value) : value;
    }
  }
  // The timestamp is renewed even for an empty patch or one holding only unknown fields.
  meta["updated_at"] = clock::now_iso();
  if (Status written = write_json_file(ref->dir / kMetaFileName, meta); !written.ok())
    return http::fail(Error::io("写元数据失败: " + written.error().describe()), 400);
  return http::ok({{"meta", meta}});
}

http::Response handle_files_list(const http::Request& req) {
  std::optional<http::Response> error;
  std::string key = query_text(req, "key");
  auto ref = project_or(key, error);
  if (!ref) return *error;
  std::vector<std::string> names;
  std::error_code ec;
  // Iteration stops at the first directory error, and the check after the loop turns it into a
  // 400. Entries starting with "_" and temporary names are hidden.
  for (fs::directory_iterator it(ref->dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("_") || is_temporary_name(name)) continue;
    std::error_code e2;
    // A symlink is listed only when it resolves inside the project directory, and is_regular_file
    // then judges the target it points to.
    if (platform::is_link(*it) && !lies_inside(ref->dir, it->path())) continue;
    if (it->is_regular_file(e2)) names.push_back(name);
  }
  if (ec) return http::fail(400, "读目录失败: " + ec.message());
  // ASCII case-insensitive order, so "b.md" and "A.txt" come out as "A.txt", "b.md".
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
    return text::to_lower_ascii(a) < text::to_lower_ascii(b);
  });
  Json files = Json::array();
  for (const auto& name : names) {
    fs::path p = ref->dir / name;
    std::error_code e2;
    auto size = fs::file_size(p, e2);
    std::string ext = lower_ext(p);
    // A file whose size cannot be read is reported with size 0 rather than dropped.
    files.push_back({{"name", name}, {"ext", ext}, {"size", e2 ? 0 : size}, {"mtime", mtime_of(p)},
                     {"is_text", is_text_ext(ext)}});
  }
  return http::ok({{"key", ref->key()}, {"files", files}});
}

http::Response handle_files_read(const http::Request& req) {
  std::optional<http::Response> error;
  auto ref = project_or(query_text(req, "key"), error);
  if (!ref) return *error;
  auto path = project_file(*ref, query_text(req, "name"));
  if (!path) return http::fail(400, "name 非法");
  std::error_code ec;
  // The checks run in order: key, name, existence (404), extension (415), size (413), and only
  // then the read.
  if (!fs::is_regular_file(*path, ec)) return http::fail(404, "文件不存在");
  if (!is_text_ext(lower_ext(*path))) return http::fail(415, "该文件不是文本文件, 暂不支持读");
  auto size = fs::file_size(*path, ec);
  if (ec) return http::fail(400, "读文件失败: " + ec.message());
  if (size > kMaxReadable) return http::fail(413, "文件太大 (>1024KB), 拒绝读取");
  auto bytes = read_file(*path);
  if (!bytes) return http::fail(400, "读文件失败: " + std::string(std::strerror(errno)));
  std::string content, encoding = "utf-8";
  // Bytes that are not valid UTF-8 are taken as GBK. If GBK decoding also fails, the sanitised
  // UTF-8 text is returned while encoding still says "gbk".
  if (text::is_valid_utf8(*bytes)) {
    content = *bytes;
  } else {
    encoding = "gbk";
    auto decoded = text::gbk_to_utf8(*bytes);
    content = decoded ? *decoded : text::sanitize_utf8(*bytes);
  }
  // size is the raw byte count read from disk, not the length of the converted content.
  return http::ok({{"key", ref->key()}, {"name", path->filename().string()}, {"content", content},
                   {"size", bytes->size()}, {"mtime", mtime_of(*path)}, {"encoding", encoding}});
}

http::Response handle_files_write(const http::Request& req) {
  Json b = body_object(req);
  std::optional<http::Response> error;
  auto ref = project_or(text_field(b, "key"), error);
  if (!ref) return *error;
  auto content = b.find("content");
  if (content == b.end() || !content->is_string()) return http::fail(400, "content 必须是字符串");
  auto path = project_file(*ref, text_field(b, "name"));
  if (!path) return http::fail(400, "name 非法");
  std::string name = path->filename().string();
  // A name without a dot is written as is, and a name with one must carry a text extension.
  // "notes" and "plan.md" pass, while "run.exe" answers 415.
  if (name.find('.') != std::string::npos) {
    std::string ext = lower_ext(*path);
    if (!is_text_ext(ext)) return http::fail(415, "只允许写文本文件, 不允许扩展名: " + ext);
  }
  if (Status written = write_text_file(*path, content->get<std::string>()); !written.ok())
    return http::fail(Error::io("写文件失败: " + written.error().describe()), 400);
  // The return of touch_meta is not checked, so a metadata failure after a successful write does
  // not change the answer.
  touch_meta(ref->dir, ref->type_dir, ref->dirname, "[projects_api] 写文件后更新元数据失败 {}: {}");
  std::error_code ec;
  auto size = fs::file_size(*path, ec);
  return http::ok({{"key", ref->key()}, {"name", name}, {"size", ec ? 0 : size}, {"mtime", mtime_of(*path)}});
}

http::Response handle_files_delete(const http::Request& req) {
  std::optional<http::Response> error;
  auto ref = project_or(query_text(req, "key"), error);
  if (!ref) return *error;
  auto path = project_file(*ref, query_text(req, "name"));
  if (!path) return http::fail(400, "name 非法");
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present. The next check
  // follows links and answers 400 for it. A name that is really absent answers ok, so repeating a
  // delete is harmless.
  auto st = platform::symlink_status(*path, ec);
  if (!fs::exists(st)) return http::ok(nullptr, "file already absent");
  if (!fs::is_regular_file(*path, ec)) return http::fail(400, "目标不是文件");
  // std::filesystem::remove removes a symlink itself, not the file it points to.
  fs::remove(*path, ec);
  if (ec) return http::fail(400, "删除失败: " + ec.message());
  touch_meta(ref->dir, ref->type_dir, ref->dirname, "[projects_api] 删文件后更新元数据失败 {}: {}");
  return http::ok(nullptr, "deleted");
}

}  // namespace

void register_projects_routes(http::Router& r) {
  r.get(route("/list"), [](const http::Request& req) {
    // Only "1", "true" or "yes", in any case and with padding trimmed, turn archived projects on.
    // Absence or any other text means off.
    std::string archived = text::to_lower_ascii(text::trim(query_text(req, "include_archived")));
    bool include = archived == "1" || archived == "true" || archived == "yes";
    Outcome listed = list_projects(req.query("type").value_or("all"), include);
    if (!listed.ok()) return respond(listed);
    return http::ok(std::move(listed.data));  // moved, not copied: the list can be megabytes
  });
  r.get(route("/get"), [](const http::Request& req) {
    std::optional<http::Response> error;
    auto ref = project_or(query_text(req, "key"), error);
    if (!ref) return *error;
    Json summary = build_summary(*ref);
    JsonFile f = read_json_file(ref->dir / kMetaFileName);
    // An unreadable or non-object metadata file yields an empty meta object, so /get still answers
    // for a project without metadata.
    return http::ok({{"summary", summary}, {"meta", f.ok() && f.value.is_object() ? f.value : Json::object()}});
  });
  r.patch(route("/meta"), handle_patch);
  r.get(route("/files/list"), handle_files_list);
  r.get(route("/files/read"), handle_files_read);
  r.post(route("/files/write"), handle_files_write);
  // Deletion uses the bare /files path, told apart from the other file routes by the DELETE
  // method.
  r.del(route("/files"), handle_files_delete);
  r.post(route("/ensure"), [](const http::Request& req) {
    Json b = body_object(req);
    // a disk failure of ensure answers 500, unlike the other project routes
    return respond(ensure_project_core(text_field(b, "type"), text_field(b, "name"), text_field(b, "code"),
                                       text_field(b, "context"), text_field(b, "source")),
                   500);
  });
  r.post(route("/rename"), [](const http::Request& req) {
    Json b = body_object(req);
    // Unlike ensure, no status is passed here, so respond chooses its own.
    return respond(rename_project(text_field(b, "key"), text_field(b, "new_dirname")));
  });
}

}  // namespace kovra::workspace
