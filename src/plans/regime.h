// The market regime stamp of a plan: the cloud regime engine's verdict of the day, written into
// the plan text as a two-line block (an anchor comment and a blockquote) on every save, so the
// UI can compare the market when the plan was made with the market now. The latest engine row
// is cached for the rest of the business day in cache/regime_latest.json (a failed fetch is
// cached too, so a down cloud is asked once a day). Nothing here ever blocks a save or a read.
// Stateless apart from that cache file; any thread may call.
#pragma once

#include "core/json.h"

#include <string>
#include <string_view>

namespace kovra::plans {

// The latest engine row ({trade_date, risk_level, expo_suggestion, ...}) or null.
Json latest_regime_row();

// "绿灯" / "黄灯" / "橙灯" / "红灯" for risk levels 0..3, "未知" otherwise.
std::string regime_light_word(const Json& risk_level);

// The two block lines (anchor, quote) joined by "\n", without a final line break.
std::string regime_block(const Json& row);

// The text with the block placed (or replaced) for `row`; the text itself when row is null.
std::string stamp_regime(std::string_view text, const Json& row);

// The snapshot of the first regime anchor in a text ({date, level, expo, risk_level_cn}), or null.
Json read_regime_snapshot(std::string_view text);

}  // namespace kovra::plans
