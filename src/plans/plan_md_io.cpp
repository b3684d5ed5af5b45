/*
 * Resolves a stock's plan file under its project directory, reads and writes the file, and lists
 * every plan, turning text into plan objects with parse_plan_md. Reads go through plan_file_path,
 * which asks stock_dir not to create anything, while the write asks stock_dir to create the
 * directory. read_plan_md reads the raw text first, strips a BOM, parses it, and then fills an
 * empty stock code or name from the trimmed arguments. The listing scans the stocks root directly
 * and takes each plan's identity from its directory's name instead of from arguments.
 */
#include "plans/plan_md_io.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "workspace/stock_dir.h"

#include <algorithm>
#include <chrono>

namespace kovra::plans {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("plan_md_io"); }

// Reads a plan file: nothing when it does not exist (quietly) or cannot be read (logged).
std::optional<std::string> read_plan_file(const fs::path& path) {
  std::error_code ec;
  // A missing file is an ordinary case and returns nothing without a log line. An error inside
  // exists is treated the same way, because exists with an error code reports false.
  if (!fs::exists(path, ec)) return std::nullopt;
  auto content = read_file(path);
  if (!content) logger()->warn("[plan_md_io] 读 {} 失败", path.string());
  return content;
}

double mtime_seconds(const fs::path& path) {
  std::error_code ec;
  auto ft = fs::last_write_time(path, ec);
  // An unreadable time gives 0.0. Such a plan then sorts after every plan whose time lies after
  // the epoch in list_all_plans.
  if (ec) return 0.0;
  // file_clock has its own epoch. Converting to system_clock gives seconds since the Unix epoch,
  // which makes times comparable across files.
  auto sys = std::chrono::file_clock::to_sys(ft);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

void fill_identity(Json& plan, std::string_view code, std::string_view name) {
  // Only an object can take keys, so any other value is left as is. A code or name already present
  // in the file takes precedence over the argument.
  if (!plan.is_object()) return;
  if (json_string(plan, "stock_code").empty() && !code.empty()) plan["stock_code"] = std::string(code);
  if (json_string(plan, "stock_name").empty() && !name.empty()) plan["stock_name"] = std::string(name);
}

}  // namespace

std::optional<fs::path> plan_file_path(std::string_view stock_code, std::string_view stock_name) {
  std::string code = text::trim(stock_code);
  if (code.empty()) return std::nullopt;
  auto dir = workspace::stock_dir(code, false, text::trim(stock_name));
  if (!dir) return std::nullopt;
  return *dir / kPlanFileName;
}

std::optional<Json> read_plan_md(std::string_view stock_code, std::string_view stock_name) {
  auto raw = read_plan_md_raw(stock_code, stock_name);
  if (!raw) return std::nullopt;
  Json plan = parse_plan_md(strip_bom(*raw));
  fill_identity(plan, text::trim(stock_code), text::trim(stock_name));
  return plan;
}

std::optional<std::string> read_plan_md_raw(std::string_view stock_code, std::string_view stock_name) {
  auto path = plan_file_path(stock_code, stock_name);
  if (!path) return std::nullopt;
  return read_plan_file(*path);
}

std::optional<fs::path> write_plan_md_raw(std::string_view stock_code, std::string_view stock_name,
                                          std::string_view content) {
  std::string code = text::trim(stock_code);
  if (code.empty()) return std::nullopt;
  std::optional<fs::path> dir;
  try {
    dir = workspace::stock_dir(code, true, text::trim(stock_name));
  } catch (const NoUserError&) {
    throw;
  } catch (const std::exception& e) {
    logger()->warn("[plan_md_io] 写 {} 失败: {}", code, e.what());
    return std::nullopt;
  }
  if (!dir) {
    logger()->warn("[plan_md_io] 写 {} 失败: 股票目录无法解析", code);
    return std::nullopt;
  }
  fs::path path = *dir / kPlanFileName;
  if (Status written = file_system().write_atomic(path, content); !written.ok()) {
    logger()->warn("[plan_md_io] 写 {} 失败: {}", path.string(), written.error().describe());
    return std::nullopt;
  }
  return path;
}

Json list_all_plans() {
  const fs::path root = paths::projects_stocks_root();
  std::vector<Json> plans;
  std::error_code ec;
  // Failures to open or advance the iterator end the loop through ec. A missing root therefore
  // gives an empty array instead of an exception.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    const fs::path file = it->path() / kPlanFileName;
    if (!fs::is_regular_file(file, dir_ec)) continue;
    auto raw = read_file(file);
    if (!raw) continue;  // unreadable plans are left out of the listing
    Json plan = parse_plan_md(strip_bom(*raw));
    const std::string dir_name = it->path().filename().string();
    // A directory named "123456-甲-乙" splits at the first dash into code "123456" and name "甲-乙". A
    // name without a dash becomes the whole code with an empty name.
    const size_t dash = dir_name.find('-');
    const std::string code = dir_name.substr(0, dash);
    const std::string name = dash == std::string::npos ? "" : dir_name.substr(dash + 1);
    fill_identity(plan, code, name);
    plan["_mtime"] = mtime_seconds(file);
    plans.push_back(std::move(plan));
  }
  // The greater-than comparison puts the newest file first, and stable_sort keeps iteration order
  // among equal times. Every element had _mtime set above, so the key is always present.
  std::stable_sort(plans.begin(), plans.end(), [](const Json& a, const Json& b) {
    return a["_mtime"].get<double>() > b["_mtime"].get<double>();
  });
  Json out = Json::array();
  for (auto& p : plans) out.push_back(std::move(p));
  return out;
}

}  // namespace kovra::plans
