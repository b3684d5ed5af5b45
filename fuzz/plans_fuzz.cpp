// Fuzz target for the plan text readers: the plan parser and skeleton check, the trigger and
// action phrases, plan lint without disk access, and the pending-signal section (parse, then
// mark the first item found and parse the result again). Any input must be read without a
// crash, a hang or a sanitizer report; marking never loses an item, and marking twice writes once.
#include "plans/plan_lint.h"
#include "plans/plan_markdown.h"
#include "plans/signal_archive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace kovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Json plan = plans::parse_plan_md(text);
  if (!plan.is_object()) std::abort();
  (void)plans::validate_plan_md_text(text);
  (void)plans::parse_trigger(text);
  (void)plans::parse_action(text);

  plans::LintInput in;
  in.stock_code = "00700.HK";
  in.plan_text = std::string(text);
  in.auto_load = false;
  in.has_position = false;
  in.current_position_pct = 0.5;
  in.route = Json{{"mode", "auto"},
                  {"custom_params",
                   {{"stages", Json::array({{{"id", "sl_1"}, {"trigger", "price_below"}, {"value", 10}, {"action", "sell_pct"}},
                                            {{"id", "b"}, {"trigger", "price_below"}, {"value", "MA5*2"}, {"action", "buy"}}})}}}};
  Json issues = plans::lint_plan(in);
  (void)plans::has_error(issues);

  Json all = plans::parse_pending_signals_text(text, true);
  Json open = plans::parse_pending_signals_text(text, false);
  if (open.size() > all.size()) std::abort();
  if (!all.empty()) {
    const std::string id = all[0]["ps_id"];
    auto edit = plans::mark_pending_signal_text(text, id, "已接受 @ 09:30");
    if (edit) {
      Json after = plans::parse_pending_signals_text(edit->text, true);
      // Ticking a box never loses an item.
      if (after.size() != all.size()) std::abort();
      // A second mark of the same item writes nothing.
      auto again = plans::mark_pending_signal_text(edit->text, id, "x");
      if (!again || again->changed) std::abort();
    }
  }
  return 0;
}
