// Finding a stock's (or sector's) project directory: the only way other modules locate a
// plan file's directory. Any thread may call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::workspace {

// The directory of a stock key (a stock code or "sector_<name>"), or nullopt for an invalid
// key. With `create` the directory and its _project.json are made.
std::optional<std::filesystem::path> stock_dir(std::string_view stock_key, bool create = false,
                                               std::string_view display_name = {});
// "sector_" + the sanitised sector name, or nullopt when nothing is left.
std::optional<std::string> sector_folder_key(std::string_view sector_name);

}  // namespace kovra::workspace
