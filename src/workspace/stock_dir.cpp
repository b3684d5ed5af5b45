// Finding (and with `create`, making) the project directory of a stock key. A stock's
// directory is looked up in stocks/ by exact code, then "<code>-...", then a closed "【...".
#include "workspace/stock_dir.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/text.h"
#include "workspace/project_files.h"
#include "workspace/projects.h"
#include "workspace/safe_path.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <vector>

namespace kovra::workspace {

namespace {

constexpr std::string_view kSectorPrefix = "sector_";

bool all_dots(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c == '.'; });
}

bool is_space_cp(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x1c || c == 0x1d || c == 0x1e || c == 0x1f ||
         c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
         c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Writes a new _project.json unless one exists (damaged ones included); failures are ignored.
void write_meta_if_missing(const fs::path& dir, bool sector, std::string_view name, std::string_view code) {
  fs::path file = dir / kMetaFileName;
  std::error_code ec;
  if (fs::exists(platform::symlink_status(file, ec))) return;
  std::string now = clock::now_iso();
  Json m = Json::object();
  m["schema_version"] = kMetaSchemaVersion;
  m["type"] = sector ? "sector" : "stock";
  m["name"] = std::string(name.empty() ? (code.empty() ? dir.filename().string() : std::string(code)) : std::string(name));
  if (!sector) m["code"] = std::string(code);
  m["tags"] = Json::array();
  m["context"] = "";
  m["linked_projects"] = Json::array();
  m["starred"] = false;
  m["closed"] = has_closed_prefix(dir.filename().string());
  m["created_at"] = now;
  m["updated_at"] = now;
  (void)write_json_file(file, m);
}

std::optional<fs::path> find_stock_dir(const fs::path& stocks, const std::string& code) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(stocks, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (n == code) return stocks / n;
  for (const auto& n : names)
    if (n.starts_with(code + "-")) return stocks / n;
  for (const auto& n : names)
    if (n.starts_with("【") && n.find(code) != std::string::npos) return stocks / n;
  return std::nullopt;
}

// Creating a stock's directory is find-then-make: two first writes of one stock (one with a
// name, one without) would otherwise make "<code>" and "<code>-<name>" side by side. One lock
// per stock (striped, so the set stays bounded) makes the second writer find the first one's.
std::mutex& creation_lock(const fs::path& stocks, const std::string& code) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(stocks.string() + '\n' + code) % locks.size()];
}

}  // namespace

bool is_sector_key(std::string_view key) { return key.starts_with(kSectorPrefix); }

bool is_valid_stock_key(std::string_view key) {
  if (key.empty() || all_dots(key)) return false;
  if (!text::is_valid_utf8(key)) return false;
  for (char32_t c : text::to_code_points(key)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-' || (c >= 0x4E00 && c <= 0x9FFF);
    if (!ok) return false;
  }
  if (is_sector_key(key)) {
    auto rest = key.substr(kSectorPrefix.size());
    if (rest.empty() || all_dots(rest)) return false;
  }
  return true;
}

std::optional<std::string> sector_folder_key(std::string_view sector_name) {
  std::string trimmed = text::trim(sector_name);
  std::vector<char32_t> out;
  bool in_space = false;
  for (char32_t c : text::to_code_points(trimmed)) {
    if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
        c == '|' || c == '?' || c == '*') {
      out.push_back('_');
      in_space = false;
    } else if (is_space_cp(c)) {
      if (!in_space) out.push_back('_');
      in_space = true;
    } else {
      out.push_back(c);
      in_space = false;
    }
  }
  auto strip = [](char32_t c) { return c == '.' || c == '_' || c == '-'; };
  size_t b = 0, e = out.size();
  while (b < e && strip(out[b])) ++b;
  while (e > b && strip(out[e - 1])) --e;
  std::vector<char32_t> kept(out.begin() + b, out.begin() + e);
  if (kept.size() > 100) kept.resize(100);
  if (kept.empty()) return std::nullopt;
  return std::string(kSectorPrefix) + text::from_code_points(kept);
}

std::optional<fs::path> stock_dir(std::string_view stock_key, bool create, std::string_view display_name_in) {
  if (!is_valid_stock_key(stock_key)) return std::nullopt;
  std::string display_name = text::trim(display_name_in);
  std::error_code ec;
  if (is_sector_key(stock_key)) {
    std::string name(stock_key.substr(kSectorPrefix.size()));
    auto dir = resolve_inside(paths::projects_root(), "sectors/" + name);
    if (!dir) return std::nullopt;
    if (create) {
      fs::create_directories(*dir, ec);
      if (!ec) write_meta_if_missing(*dir, true, display_name.empty() ? name : display_name, "");
    }
    return dir;
  }
  std::string code(stock_key);
  fs::path stocks = paths::projects_stocks_root();
  if (auto found = find_stock_dir(stocks, code)) {
    if (create) write_meta_if_missing(*found, false, display_name, code);
    return found;
  }
  if (display_name.empty()) display_name = fetch_stock_name_from_cloud(code);
  if (display_name == code) display_name.clear();
  // The name may come from a request or from the cloud: it must stay one plain segment.
  std::optional<fs::path> dir;
  if (!display_name.empty()) dir = resolve_inside(stocks, code + "-" + display_name);
  if (!dir || display_name.find('/') != std::string::npos) {
    display_name.clear();
    dir = resolve_inside(stocks, code);
  }
  if (!dir) return std::nullopt;
  if (create) {
    // the name was looked up outside the lock: the cloud may take seconds
    std::lock_guard lock(creation_lock(stocks, code));
    if (auto found = find_stock_dir(stocks, code)) {
      write_meta_if_missing(*found, false, text::trim(display_name_in), code);
      return found;
    }
    fs::create_directories(*dir, ec);
    if (!ec) write_meta_if_missing(*dir, false, display_name, code);
  }
  return dir;
}

}  // namespace kovra::workspace
