// Placeholder until the project-files module lands: stocks/<key>, no lookup.
#include "workspace/stock_dir.h"

#include "core/paths.h"

namespace kovra::workspace {

std::optional<std::filesystem::path> stock_dir(std::string_view stock_key, bool create, std::string_view) {
  if (stock_key.empty() || stock_key.find('/') != std::string_view::npos || stock_key == "..") return std::nullopt;
  auto dir = paths::projects_stocks_root() / std::string(stock_key);
  if (create) std::filesystem::create_directories(dir);
  return dir;
}

std::optional<std::string> sector_folder_key(std::string_view sector_name) {
  if (sector_name.empty()) return std::nullopt;
  return "sector_" + std::string(sector_name);
}

}  // namespace kovra::workspace
