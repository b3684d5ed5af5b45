// The plan file's text format: parsing a plan text into the plan object, the skeleton check that
// gates every write, and the small pieces other plan modules reuse (H1 form, sections, trigger
// and action phrases, the target-range bullet). Pure functions over text; the compiled patterns
// are immutable function-local statics, so any thread may call.
#pragma once

#include "core/json.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::plans {

// The five sections every stored plan must carry, in their fixed order.
inline constexpr std::array<const char*, 5> kRequiredAnchors = {"当前操作建议", "仓位计划", "出场计划",
                                                                "加仓计划", "判断逻辑"};

// The plan object of a text. Never fails: what cannot be understood is left out. A blank text
// gives an empty object; any other text gives every key of the plan object.
Json parse_plan_md(std::string_view text);

// Nothing when the skeleton is intact (an H1 line and the five fixed H2 anchors), else the one
// message that says what is missing.
std::optional<std::string> validate_plan_md_text(std::string_view text);

// Lines of a text, split at "\n" with a trailing "\r" removed from each (LF and CR LF files
// read alike). A final line break does not add an empty line.
std::vector<std::string> plan_lines(std::string_view text);

// Name and code of an H1 title line ("# 名称 (代码) · 交易计划"), or nothing.
struct PlanTitle {
  std::string name;
  std::string code;
};
std::optional<PlanTitle> parse_title_line(std::string_view line);

// The anchor text of an H2 line (trimmed), or nothing when the line is no H2.
std::optional<std::string> h2_anchor(std::string_view line);

// The body of the first H2 whose anchor equals `anchor`, up to the next H2 line, as lines joined
// by "\n"; nothing when there is no such H2.
std::optional<std::string> first_section(std::string_view text, std::string_view anchor);

// True when a (trimmed) line has the form of a "- 目标区间:" bullet; numbers are not converted.
bool is_target_range_line(std::string_view line);

// A trigger object ({type, ...}) from the trigger text of a scenario; manual when none applies.
Json parse_trigger(std::string_view text);
// An action object ({type, ...}) from the action text of a scenario; notify when none applies.
Json parse_action(std::string_view text);

// True when the text holds nothing but white space (checked without copying it).
bool is_blank(std::string_view text);

// A decimal text of digits and points converted as a whole ("1.2.3" and "." give nothing).
std::optional<double> parse_decimal(std::string_view s);

}  // namespace kovra::plans
