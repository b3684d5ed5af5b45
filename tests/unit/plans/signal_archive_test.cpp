/*
 * Tests the pending-signal list kept inside a plan. parse_pending_signals_text reads checkbox
 * items between kPendingSignalsAnchor and the next H2 or "---" rule, pairing each with the
 * identifier comment that follows it. mark_pending_signal_text ticks one item and appends a note.
 * The file-level parse_pending_signals and mark_pending_signal do the same on a stored plan found
 * by code, which the PlansHome fixture places in a temporary home.
 */
#include "core/files.h"
#include "plans/plan_md_io.h"
#include "plans/signal_archive.h"
#include "plans_fixture.h"

#include <gtest/gtest.h>

namespace kovra::plans {
namespace {

// Holds one item of each shape the parser meets: a full open item, a ticked one with a trailing
// note, one with an unconvertible price and a reason holding the separator, one with no identifier
// of its own, one under a second day heading, and one below the section that must be ignored.
const std::string kSection =
    "## 判断逻辑\n看好\n\n"
    "## 待确认信号\n" +
    std::string(kPendingSignalsAnchor) +
    "\n"
    "> 勾选后由系统处理\n"
    "### 2026-05-02\n"
    "- [ ] **15:30 · PriceTarget·实盘·提示** · 建议**买入** @ ¥112.400 (约 200 股) · 理由: 跌到 MA20 附近\n"
    "\n"
    "<!-- ps-id: live-2026-05-02-600519.SH-buy-153015 -->\n"
    "- [x] **14:00 · 模拟** · 建议**卖出** @ ¥120  · 已忽略 @ 14:40\n"
    "<!-- ps-id: sim-1 -->\n"
    "- [ ] **13:00 · RSI-14·实盘提示** · 建议**风险提示** @ ¥1.2.3 · 理由: 放量 · 跌破支撑\n"
    "<!-- ps-id: odd-1 -->\n"
    "- [ ] **12:00 · 实盘** · 建议**卖出** @ ¥99\n"
    "### 2026-05-01\n"
    "<!-- ps-id: orphan-after-day -->\n"
    "- [ ] **11:00 · 自研 · 实盘** · 建议**持有** @ ¥10\n"
    "  <!-- ps-id: hold-1 -->  \n"
    "## 自动信号流 (Vesk 策略 + 实盘执行)\n"
    "<!-- auto-signals: 自动维护, 用户/AI 不要手改, 改了下次会被覆盖 -->\n"
    "- [ ] **10:00 · 模拟** · 建议**买入** @ ¥5\n"
    "<!-- ps-id: below-1 -->\n"
    "<!-- plan_footer -->\n";

TEST(PendingSignals, ParsesItemsOfTheSectionOnly) {
  // Passing true also returns ticked items.
  Json items = parse_pending_signals_text(kSection, true);
  ASSERT_EQ(items.size(), 4u) << items.dump(2);
  // The bold cell gives time and source, and the source splits into strategy_key and
  // signal_source. The action word maps to side, the price converts to 112.4, and the
  // parenthesised share count gives quantity.
  EXPECT_EQ(items[0], Json::parse(R"({
    "ps_id": "live-2026-05-02-600519.SH-buy-153015", "state": "pending", "event_date": "2026-05-02",
    "time": "15:30", "source": "PriceTarget·实盘·提示", "strategy_key": "PriceTarget",
    "signal_source": "live_advise", "action": "买入", "side": "buy", "price": 112.4, "quantity": 200,
    "reason": "跌到 MA20 附近", "suffix": ""})"));
  // On the ticked item the text after the price becomes suffix, and with no share count the
  // quantity is null.
  EXPECT_EQ(items[1]["state"], "done");
  EXPECT_EQ(items[1]["suffix"], "已忽略 @ 14:40");
  EXPECT_EQ(items[1]["quantity"], nullptr);
  EXPECT_EQ(items[1]["side"], "sell");

  // a reason holding " · " is cut there; price text that does not convert is 0.0
  EXPECT_EQ(items[2]["reason"], "放量");
  EXPECT_EQ(items[2]["suffix"], "跌破支撑");
  EXPECT_EQ(items[2]["price"], 0.0);
  EXPECT_EQ(items[2]["side"], "hold");

  // the 12:00 item has no identifier line (the next one follows a day heading) and is not listed
  EXPECT_EQ(items[3]["ps_id"], "hold-1");
  EXPECT_EQ(items[3]["event_date"], "2026-05-01");

  // Without the flag only unticked items remain, so the ticked one drops out of the four.
  Json open = parse_pending_signals_text(kSection);
  ASSERT_EQ(open.size(), 3u);
  for (const auto& i : open) EXPECT_EQ(i["state"], "pending");
}

// The last part of the cell names the mode: sim, live, or live_advise, whether the advise part is
// dot-separated or joined. Anything before it is the strategy key, with spaces around dots
// trimmed. An unrecognised mode leaves signal_source empty, and the whole cell becomes the key.
TEST(PendingSignals, SourceCells) {
  struct Case {
    const char* cell;
    const char* strategy_key;
    const char* signal_source;
  } cases[] = {
      {"模拟", "", "sim"},
      {"实盘", "", "live"},
      {"实盘·提示", "", "live_advise"},
      {"实盘提示", "", "live_advise"},
      {"RSI-14·实盘·提示", "RSI-14", "live_advise"},
      {"自研 · 模拟", "自研", "sim"},
      {"PriceTarget·回测", "PriceTarget", ""},
      {"PriceTarget", "PriceTarget", ""},
  };
  for (const auto& c : cases) {
    std::string text = std::string("## 待确认信号\n") + kPendingSignalsAnchor + "\n- [ ] **09:31 · " + c.cell +
                       "** · 建议**买入** @ ¥1\n<!-- ps-id: x -->\n";
    Json items = parse_pending_signals_text(text);
    ASSERT_EQ(items.size(), 1u) << c.cell;
    EXPECT_EQ(items[0]["strategy_key"], c.strategy_key) << c.cell;
    EXPECT_EQ(items[0]["signal_source"], c.signal_source) << c.cell;
  }
}

// A line of exactly three hyphens ends the section as an H2 does, while four hyphens do not.
TEST(PendingSignals, SectionEnds) {
  const std::string head = std::string("## 待确认信号\n") + kPendingSignalsAnchor + "\n";
  const std::string item = "- [ ] **09:31 · 模拟** · 建议**买入** @ ¥1\n<!-- ps-id: a -->\n";
  const std::string late = "- [ ] **09:32 · 模拟** · 建议**买入** @ ¥1\n<!-- ps-id: b -->\n";
  EXPECT_EQ(parse_pending_signals_text(head + item + "---\n" + late).size(), 1u);
  EXPECT_EQ(parse_pending_signals_text(head + item + "## 其它\n" + late).size(), 1u);
  EXPECT_EQ(parse_pending_signals_text(head + item + "----\n" + late).size(), 2u);
  // located by its anchor, not by the heading
  EXPECT_EQ(parse_pending_signals_text("## 待确认信号\n" + item).size(), 0u);
  EXPECT_EQ(parse_pending_signals_text(std::string(kPendingSignalsAnchor) + "\n" + item).size(), 1u);
  // only handled items and include_done false
  EXPECT_EQ(parse_pending_signals_text(head + "- [X] **09:31 · 模拟** · 建议**买入** @ ¥1\n<!-- ps-id: a -->\n")
                .size(),
            0u);
}

// Converting the sample to CRLF shows that the rewritten line keeps its CR and that no other line
// changes.
TEST(PendingSignals, MarkChangesOneLineOnceAndKeepsLineEnds) {
  std::string crlf;
  for (char c : kSection) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::string id = "live-2026-05-02-600519.SH-buy-153015";
  auto first = mark_pending_signal_text(crlf, id, "已接受 @ 14:40");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->changed);
  // The box flips to [x] and the note is appended after the existing text with the separator; the
  // earlier reason stays intact.
  const std::string expected_line =
      "- [x] **15:30 · PriceTarget·实盘·提示** · 建议**买入** @ ¥112.400 (约 200 股) · 理由: 跌到 MA20 附近  · "
      "已接受 @ 14:40\r\n";
  std::string expected = crlf;
  size_t at = expected.find("- [ ] **15:30");
  // The expected text swaps only the original line, up to and including its LF.
  expected.replace(at, expected.find('\n', at) + 1 - at, expected_line);
  EXPECT_EQ(first->text, expected);

  // Re-parsing the marked text separates the old reason from the new suffix.
  Json item;
  for (const auto& i : parse_pending_signals_text(first->text, true))
    if (i["ps_id"] == id) item = i;
  EXPECT_EQ(item["state"], "done");
  EXPECT_EQ(item["reason"], "跌到 MA20 附近");
  EXPECT_EQ(item["suffix"], "已接受 @ 14:40");

  // A second mark on a ticked item succeeds but reports no change and returns the text as it was,
  // so the first note is kept.
  auto second = mark_pending_signal_text(first->text, id, "已忽略 @ 15:00");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(second->text, first->text);
}

TEST(PendingSignals, MarkRefusals) {
  // unknown identifier; identifier below the section; identifier whose nearest line is no item
  EXPECT_FALSE(mark_pending_signal_text(kSection, "nope", "n"));
  EXPECT_FALSE(mark_pending_signal_text(kSection, "below-1", "n"));
  EXPECT_FALSE(mark_pending_signal_text(kSection, "orphan-after-day", "n"));
  EXPECT_FALSE(mark_pending_signal_text(kSection, "", "n"));
  const std::string right_after_anchor =
      std::string("## 待确认信号\n") + kPendingSignalsAnchor + "\n<!-- ps-id: a -->\n";
  // An identifier with only the anchor above it, and no item line, is refused.
  EXPECT_FALSE(mark_pending_signal_text(right_after_anchor, "a", "n"));
  // a reason quoting a ticked box does not make an open item look handled
  const std::string quoting = std::string("## 待确认信号\n") + kPendingSignalsAnchor +
                              "\n- [ ] **09:31 · 模拟** · 建议**买入** @ ¥1 · 理由: 上次 - [x] 已成交\n<!-- ps-id: q -->\n";
  auto quoted = mark_pending_signal_text(quoting, "q", "已接受 @ 10:00");
  ASSERT_TRUE(quoted);
  EXPECT_TRUE(quoted->changed);
  EXPECT_EQ(parse_pending_signals_text(quoted->text, true)[0]["state"], "done");
  // a line break in the note cannot add lines to the plan
  auto edit = mark_pending_signal_text(kSection, "hold-1", "已接受\n## 伪造");
  ASSERT_TRUE(edit);
  // The note's line break does not survive as a new line, so no heading can be injected.
  EXPECT_EQ(edit->text.find("\n## 伪造"), std::string::npos);
}

TEST_F(PlansHome, MarkThroughThePlanFile) {
  auto path = write_plan_md_raw("00700.HK", "腾讯控股", "# 腾讯控股 (00700.HK) · 交易计划\n" + kSection);
  ASSERT_TRUE(path);
  const std::string id = "live-2026-05-02-600519.SH-buy-153015";

  // Codes match regardless of case and surrounding spaces.
  EXPECT_EQ(parse_pending_signals(" 00700.hk ", "腾讯控股").size(), 3u);
  auto marked = mark_pending_signal("00700.hk", "腾讯控股", id, "accepted", "已接受 @ 14:40");
  ASSERT_TRUE(marked);
  EXPECT_EQ((*marked)["state"], "done");
  const std::string after_first = *read_file(*path);
  EXPECT_NE(after_first.find("已接受 @ 14:40"), std::string::npos);

  // Marking again returns the stored item with its first suffix and leaves the file
  // byte-identical.
  auto again = mark_pending_signal("00700.HK", "腾讯控股", id, "accepted", "已接受 @ 15:00");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["suffix"], "已接受 @ 14:40");
  EXPECT_EQ(*read_file(*path), after_first);

  // A stock with no plan file gives an empty list and a refused mark, as does an unknown
  // identifier.
  EXPECT_EQ(parse_pending_signals("09988.HK").size(), 0u);
  EXPECT_FALSE(mark_pending_signal("09988.HK", "", id, "ignored", "x"));
  EXPECT_FALSE(mark_pending_signal("00700.HK", "腾讯控股", "missing", "ignored", "x"));
}

}  // namespace
}  // namespace kovra::plans
