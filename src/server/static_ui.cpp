#include "server/static_ui.h"

#include "core/thread_annotations.h"
#include "core/files.h"
#include "core/stamped_cache.h"
#include "core/text.h"
#include "http/router.h"
#include "server/route_groups.h"
#include "core/version.h"

#include <algorithm>
#include <map>
#include <optional>
#include <mutex>

namespace kovra::server {

namespace fs = std::filesystem;

namespace {

kovra::Mutex g_mutex;
fs::path g_dir GUARDED_BY(g_mutex);  // empty: beside the executable

// Shown when the bundle is not installed, so a user opening the browser never meets a bare 404.
constexpr const char* kMissingBundlePage = R"(<!doctype html>
<html lang="zh"><head><meta charset="utf-8"><title>KovraTrade Local Server</title></head>
<body style="font-family: sans-serif; max-width: 40em; margin: 4em auto; line-height: 1.6">
<h1>KovraTrade Local Server</h1>
<p>The server is running, but the web UI bundle is not installed.</p>
<p>Put the built bundle (<code>index.html</code>, <code>favicon.ico</code> and <code>assets/</code>)
into the folder <code>web/dist</code> beside the <code>kovra-trade</code> executable and reload this page.</p>
<p>服务已启动, 但未安装网页界面. 请把构建好的界面文件放到程序所在目录的 <code>web/dist</code> 文件夹中, 然后刷新本页.</p>
</body></html>
)";

// Resolves a request path inside the bundle; nullopt when it would leave the directory or
// does not name a regular file.
std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view rel) {
  if (rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos)
    return std::nullopt;
  for (const auto& seg : text::split(rel, "/"))
    if (seg == "..") return std::nullopt;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path candidate = fs::weakly_canonical(root / fs::path(std::string(rel)).relative_path(), ec);
  if (ec) return std::nullopt;
  auto [b, c] = std::mismatch(base.begin(), base.end(), candidate.begin(), candidate.end());
  if (b != base.end()) return std::nullopt;  // a symlink led outside
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

// The bundle's files as last read (nullopt: missing or unreadable); the index page is asked
// for on every navigation. Larger files are read each time rather than held. The bundle changes
// only with an update or a rebuild of the UI: a settled file is looked at once a second.
constexpr size_t kCachedFileLimit = 256 * 1024;
StampedCache<std::optional<std::string>> g_files(64, std::chrono::seconds(1));

std::optional<std::string> bundle_file(const fs::path& file) {
  return g_files.get(file, [&] {
    std::pair<std::optional<std::string>, bool> out;  // the content and whether to keep it
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) out.first = read_file(file);
    out.second = !out.first || out.first->size() <= kCachedFileLimit;
    return out;
  });
}

http::Response file_response(const fs::path& file) {
  auto content = bundle_file(file);
  if (!content) return http::json_response(Json{{"detail", "Not Found"}}, 404);
  return http::text_response(std::move(*content), content_type_for(file.filename().string()));
}

http::Response index_response() {
  const fs::path index = static_ui_dir() / "index.html";
  if (auto content = bundle_file(index)) return http::text_response(std::move(*content), "text/html; charset=utf-8");
  return http::text_response(kMissingBundlePage, "text/html; charset=utf-8");
}

}  // namespace

fs::path static_ui_dir() {
  MutexLock lock(g_mutex);
  if (!g_dir.empty()) return g_dir;
  return version::executable_dir() / "web" / "dist";
}

void set_static_ui_dir(fs::path dir) {
  MutexLock lock(g_mutex);
  g_dir = std::move(dir);
}

std::string content_type_for(std::string_view filename) {
  static const std::map<std::string, std::string> types = {
      {".js", "text/javascript"},        {".mjs", "text/javascript"},
      {".css", "text/css"},              {".json", "application/json"},
      {".svg", "image/svg+xml"},         {".wasm", "application/wasm"},
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},          {".png", "image/png"},
      {".jpg", "image/jpeg"},            {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},             {".webp", "image/webp"},
      {".woff", "font/woff"},            {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},              {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},      {".md", "text/markdown; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto it = types.find(text::to_lower_ascii(filename.substr(dot)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

void register_static_ui_routes(http::Router& r) {
  r.get("/", [](const http::Request&) { return index_response(); });
  r.get("/favicon.ico", [](const http::Request&) {
    if (auto file = resolve_inside(static_ui_dir(), "favicon.ico")) return file_response(*file);
    return http::json_response(Json{{"detail", "Not Found"}}, 404);
  });
  r.get("/assets/{path:path}", [](const http::Request& req) {
    if (auto file = resolve_inside(static_ui_dir() / "assets", req.param("path")))
      return file_response(*file);
    return http::json_response(Json{{"detail", "Not Found"}}, 404);
  });
  r.get("/{full_path:path}", [](const http::Request& req) {
    if (auto file = resolve_inside(static_ui_dir(), req.param("full_path"))) return file_response(*file);
    return index_response();
  });
}

}  // namespace kovra::server
