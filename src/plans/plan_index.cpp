/*
 * Finds existing plan files under paths::projects_stocks_root() by directory name, without
 * creating anything. Both lookups use the same sorted list of subdirectory names and test each
 * candidate for the plan file, so results do not depend on filesystem order.
 */
#include "plans/plan_index.h"

#include "core/paths.h"
#include "core/text.h"
#include "plans/plan_md_io.h"

#include <algorithm>

namespace kovra::plans {

namespace fs = std::filesystem;

namespace {

// Subdirectory names of the stocks directory, sorted (directory order is not portable).
std::vector<std::string> stock_dir_names() {
  std::vector<std::string> names;
  const fs::path root = paths::projects_stocks_root();
  std::error_code ec;
  // A missing root, or an error while opening or stepping through it, ends the walk with whatever
  // names were gathered so far; an entry whose type cannot be read is skipped.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool has_plan(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / kPlanFileName, ec);
}

}  // namespace

std::optional<fs::path> find_plan_file(std::string_view stock_code, std::string_view stock_name) {
  // The code is trimmed and upper-cased before matching, so " ab12" looks for "AB12" and
  // "AB12-..." directories; a blank code finds nothing.
  const std::string code = text::to_upper_ascii(text::trim(stock_code));
  const std::string name = text::trim(stock_name);
  if (code.empty()) return std::nullopt;
  const fs::path root = paths::projects_stocks_root();
  std::optional<fs::path> first;
  for (const auto& dir : stock_dir_names()) {
    if (dir != code && !dir.starts_with(code + "-")) continue;
    if (!has_plan(root / dir)) continue;
    // Example: with code "AB12" and name "Bar", and directories "AB12-Bar" and "AB12-Foo" both
    // holding plans, "AB12-Bar" is returned; without a name, the first by sorted order is
    // returned.
    if (!name.empty() && dir.ends_with("-" + name)) return root / dir / kPlanFileName;
    if (!first) first = root / dir / kPlanFileName;
  }
  return first;
}

std::vector<PlanDir> stock_dirs_with_plans() {
  std::vector<PlanDir> out;
  const fs::path root = paths::projects_stocks_root();
  for (const auto& dir : stock_dir_names()) {
    if (!has_plan(root / dir)) continue;
    // The split is at the first dash: "AB12-Foo-Bar" gives code "AB12" and name "Foo-Bar"; "AB12"
    // alone gives an empty name.
    const size_t dash = dir.find('-');
    out.push_back({dir.substr(0, dash), dash == std::string::npos ? "" : dir.substr(dash + 1),
                   root / dir / kPlanFileName});
  }
  return out;
}

}  // namespace kovra::plans
