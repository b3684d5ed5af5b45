// The machine-maintained pending-signal section of a plan file ("## 待确认信号"): reading its
// items and marking one item handled. The auto-signal section below it is never read or changed
// here, and the plan parser leaves both alone. Plan files have no lock: a mark reads the file,
// changes one line and writes the whole text back atomically, so the last writer wins.
// Stateless; any thread may call.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace kovra::plans {

inline constexpr const char* kPendingSignalsAnchor =
    "<!-- pending-signals: 自动维护, 用户/AI 不要手改, Phase 3.3 会加 [接受]/[忽略] 按钮 -->";

// Items of the pending-signal section of a plan text, in file order; handled items only with
// include_done. Items without their identifier line are not returned.
Json parse_pending_signals_text(std::string_view plan_text, bool include_done = false);

// The same for a stock's plan file; an empty list when the stock, its file or the section is
// missing (a file that cannot be read is logged).
Json parse_pending_signals(std::string_view stock_code, std::string_view stock_name = {},
                           bool include_done = false);

// The text with the item of `ps_id` ticked and the note appended, or nothing when the section,
// the identifier or its item line is not found. `changed` is false when the item was already
// handled (the text is then returned as it was).
struct MarkEdit {
  bool changed = false;
  std::string text;
};
std::optional<MarkEdit> mark_pending_signal_text(std::string_view plan_text, std::string_view ps_id,
                                                 std::string_view note = {});

// Marks the stock's item handled and returns it as parsed after the change; nothing when the
// file, the section or the identifier is missing, or the write fails. The status ("accepted" or
// "ignored") is carried only by the note the caller builds.
std::optional<Json> mark_pending_signal(std::string_view stock_code, std::string_view stock_name,
                                        std::string_view ps_id, std::string_view new_status,
                                        std::string_view note = {});

}  // namespace kovra::plans
