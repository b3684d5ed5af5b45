// Plan files on disk: the stock's "交易计划.md" in its project directory. Reads, the raw write
// and the listing of every plan of the current user and mode. The text format itself lives in
// plan_markdown.h. Plan files have no lock (the last writer wins; each write is an atomic
// rename). Stateless; any thread may call. Path functions may throw NoUserError when no user
// can be resolved; everything else is reported by returning nothing and logging a warning.
#pragma once

#include "core/json.h"
#include "plans/plan_markdown.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::plans {

inline constexpr const char* kPlanFileName = "交易计划.md";

// The plan file of a stock, resolved without creating anything; nothing for an empty or
// invalid code. The file itself may not exist.
std::optional<std::filesystem::path> plan_file_path(std::string_view stock_code,
                                                    std::string_view stock_name = {});

// The plan object of the stock's file, with an empty code or name filled from the arguments;
// nothing when the code is empty or invalid, the file is missing or cannot be read.
std::optional<Json> read_plan_md(std::string_view stock_code, std::string_view stock_name = {});

// The file's text exactly as stored, under the same conditions as read_plan_md.
std::optional<std::string> read_plan_md_raw(std::string_view stock_code,
                                            std::string_view stock_name = {});

// Writes the text unchanged (creating the project directory when needed) and returns the file's
// path; nothing when the code is empty, the directory cannot be resolved or the write fails.
// Does not validate: callers check the skeleton first.
std::optional<std::filesystem::path> write_plan_md_raw(std::string_view stock_code,
                                                       std::string_view stock_name,
                                                       std::string_view text);

// Every plan of the current user and mode, each with `_mtime`, newest file first.
Json list_all_plans();

}  // namespace kovra::plans
