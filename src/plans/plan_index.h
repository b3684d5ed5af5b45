// Finding existing plan files without creating anything: the existence probe behind the badge
// routes, the review and cancel routes, and the walk over every stock that has a plan. Reads
// the stocks directory of the current user and mode only. Stateless; any thread may call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::plans {

// The plan file of a stock when one exists: among the direct subdirectories of the stocks
// directory named exactly the code or "<code>-...", those holding the plan file; with a name,
// the first whose directory ends in "-<name>" wins, else the first by directory name.
std::optional<std::filesystem::path> find_plan_file(std::string_view stock_code, std::string_view stock_name = {});

// Every stock directory holding a plan file, by directory name, with the code and name taken
// from the directory name split at its first "-".
struct PlanDir {
  std::string stock_code;
  std::string stock_name;
  std::filesystem::path plan_file;
};
std::vector<PlanDir> stock_dirs_with_plans();

}  // namespace kovra::plans
