/*
 * Tests the builders of the context text put in front of a user's message: the time line with
 * market sessions, quote hints, money format, plan summary, preferences, whole payloads, per-stock
 * context, the account snapshot and the system prompt. The fixture fixes the clock through now_,
 * installs March calendars and stock names, points the backend at a port nobody listens on, and
 * opens a request scope with a token for u1 in a mode. Quote, account and risk reads go to fixture
 * fields through set_context_sources_for_tests, so a test edits a field and builds again; TearDown
 * removes each hook.
 */
#include "agent/context_blocks.h"
#include "agent/prompts.h"
#include "agent/stock_mentions.h"

#include "cloud/backend.h"
#include "cloud/calendar.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/request_context.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ag = kovra::agent;
namespace test = kovra::test;
namespace clk = kovra::clock;
using kovra::Json;

namespace {

// A parse failure is recorded in the test, and the default time is returned.
clk::SysTime at(const char* iso) {
  clk::SysTime t;
  EXPECT_TRUE(clk::parse_iso(iso, t)) << iso;
  return t;
}

// Monday 2026-03-02 is a trading day everywhere; Tuesday 2026-03-03 only in Taiwan.
Json calendars() {
  // Both days are open only for the two Taiwan markets; every other market gets the first day
  // alone.
  Json days = Json::array({"2026-03-02", "2026-03-03"});
  Json hk_days = Json::array({"2026-03-02"});
  // Each calendar covers the whole month, so any March date has an answer.
  auto block = [](const Json& d) { return Json{{"open_days", d}, {"from", "2026-03-01"}, {"to", "2026-03-31"}}; };
  return {{"SEHK", block(hk_days)}, {"NYSE", block(hk_days)}, {"NASDAQ", block(hk_days)},
          {"KRX", block(hk_days)},  {"TWSE", block(days)},    {"TPEX", block(days)}};
}

// A request by a user in a mode, a temporary data root, fixed time, calendars and names, and
// context readers the test fills in.
class ContextBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("KOVRA_AUTH_TOKEN");
    // an address nobody listens on: a calendar fetch fails at once
    kovra::cloud::set_backend_url("http://127.0.0.1:" + std::to_string(test::free_port()));
    now_ = at("2026-03-02T20:00:00+08:00");  // every Asian market closed, US not open yet
    // The source reads now_ on each call, so a test moves time by assigning now_.
    clk::set_now_source([this] { return now_; });
    // The calendars are installed as fetched at the current fixed time.
    kovra::cloud::set_calendar_for_tests(calendars(), clk::unix_seconds(now_));
    ag::set_stock_names_for_tests({{"00700.HK", "腾讯控股"}, {"00005.HK", "汇丰控股"}, {"AAPL.US", "苹果公司"},
                                   {"00941.HK", "中国移动"}, {"03988.HK", "中国银行"}});
    use_mode("live");
    // A code in quotes_ yields a quote from a connected mirror; any other code yields none.
    sources_.quote = [this](const std::string& code) -> std::optional<ag::MirrorQuote> {
      auto it = quotes_.find(code);
      if (it == quotes_.end()) return std::nullopt;
      return ag::MirrorQuote{it->second, true};
    };
    // Both readers return the field's value at call time, so edits made after SetUp are seen.
    sources_.live_account = [this] { return account_; };
    sources_.risk_config = [this](std::string_view, std::string_view) { return risk_; };
    ag::set_context_sources_for_tests(sources_);
  }
  void TearDown() override {
    // The scope is closed before the test hooks are removed.
    scope_.reset();
    ag::set_context_sources_for_tests(std::nullopt);
    ag::reset_stock_names_for_tests();
    kovra::cloud::reset_calendar_for_tests();
    clk::set_now_source({});
    ::setenv("HOME", old_home_.c_str(), 1);
  }

  // Resetting first matters: make_unique builds the new scope before assignment destroys the old
  // one, so without it two scopes would overlap.
  void use_mode(const std::string& mode) {
    token_ = test::token_for("u1", mode);
    scope_.reset();
    scope_ = std::make_unique<kovra::RequestScope>(kovra::RequestContext{"Bearer " + token_});
  }

  void write(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(kovra::write_text_file(p, content).ok());
  }

  // The JWT comes from the current mode's token, so the payload reads that mode's account.
  ag::PayloadInputs inputs(const std::string& message, bool first) {
    ag::PayloadInputs in;
    in.message = message;
    in.is_first_message = first;
    in.user_jwt = token_;
    return in;
  }

  // The payload opens with the time line and a blank line; this returns what follows, or "" if
  // there is no blank line.
  std::string after_time_line(const std::string& payload) {
    auto cut = payload.find("\n\n");
    EXPECT_TRUE(payload.starts_with("[当前时间] 今天是 ")) << payload;
    return cut == std::string::npos ? "" : payload.substr(cut + 2);
  }

  test::TempDir home_;
  std::string old_home_;
  clk::SysTime now_;
  std::string token_;
  std::unique_ptr<kovra::RequestScope> scope_;
  ag::ContextSources sources_;
  std::map<std::string, Json> quotes_;
  ag::LiveAccount account_;
  // These limits render as 80%, 25% and 8.0% in the context blocks.
  std::optional<Json> risk_ = Json{{"max_position", 0.8}, {"max_single", 0.25}, {"stop_loss", 0.08}};
};

}  // namespace

TEST_F(ContextBlocks, TimeLine) {
  std::string line = ag::build_time_line(now_);
  // At 20:00 Beijing time the Hong Kong market is shown as closed and the US one as before the
  // open, with no open-market sentence and no line break.
  EXPECT_TRUE(line.starts_with("[当前时间] 今天是 2026-03-02 周一, 北京时间 20:00. [交易时段] 港股 已收盘 / 美股 开盘前")) << line;
  EXPECT_EQ(line.find("有市场还在交易"), std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);

  // Sunday, and Taiwan trading on a day of its own: only Taiwan is open
  EXPECT_TRUE(ag::build_time_line(at("2026-03-01T23:59:00+08:00")).starts_with("[当前时间] 今天是 2026-03-01 周日, 北京时间 23:59."));
  // At 10:00 on the second day only the Taiwan calendars have a trading day, so the open-market
  // sentence appears.
  EXPECT_NE(ag::build_time_line(at("2026-03-03T10:00:00+08:00")).find(" 有市场还在交易: "), std::string::npos);
  // no calendar at all: the line is still there, without the open-market sentence
  kovra::cloud::reset_calendar_for_tests();
  std::string bare = ag::build_time_line(at("2026-03-03T10:00:00+08:00"));
  EXPECT_TRUE(bare.starts_with("[当前时间] 今天是 2026-03-03 周二, 北京时间 10:00.")) << bare;
  EXPECT_EQ(bare.find("有市场还在交易"), std::string::npos);
}

TEST_F(ContextBlocks, QuoteLinesSayWhetherThePriceIsAClose) {
  // (380.4 − 376) / 376 gives +1.17%; the zero lastClose of the second quote gives no percentage,
  // and its missing fields print as 0.
  quotes_["00700.HK"] = {{"lastPrice", 380.4}, {"lastClose", 376.0}, {"open", 377}, {"high", 382.2}, {"low", 375.5}};
  quotes_["AAPL.US"] = {{"lastPrice", 190.123456}, {"lastClose", 0}};
  Json stocks = Json::parse(R"([{"code":"00700.HK","name":"腾讯控股"},{"code":"AAPL.US","name":"苹果公司"},
                                {"code":"00005.HK","name":"汇丰控股"},{"code":"","name":"无代码"}])");
  // Hong Kong lunch break: the market is still in its day, the price is not a close
  now_ = at("2026-03-02T12:30:00+08:00");
  // At 12:30 the Hong Kong lunch break is still inside the day, the US price counts as a close and
  // is printed to three decimals, the code with no quote gets the previous-close instruction, and
  // the entry with an empty code is skipped.
  std::string hint = ag::format_quote_hint(stocks);
  EXPECT_EQ(hint, std::string(ag::kQuotesHeading) +
                      "\n- 腾讯控股 00700.HK: 最新价 380.4 (+1.17%) — **今天还没收盘, 这不是收盘价**. 今开 377, 截至目前最高 "
                      "382.2 / 最低 375.5, 昨收 376. 尾盘还会变."
                      "\n- 苹果公司 AAPL.US: 今日收盘 190.123 — 今天的日线已定型. 今开 0, 最高 0 / 最低 0, 昨收 0."
                      "\n- 汇丰控股 00005.HK: 拿不到实时价 (本地行情未连接 / 该股不在订阅圈). 你只能引用上一交易日的收盘价, "
                      "并明确说明这是上一交易日的收盘价, 不要把它说成现价.");
  // after the close the same quote is the day's close
  now_ = at("2026-03-02T16:30:00+08:00");
  EXPECT_NE(ag::format_quote_hint(stocks).find("- 腾讯控股 00700.HK: 今日收盘 380.4 (+1.17%) — 今天的日线已定型."), std::string::npos);
  // a disconnected mirror gives closes even in the session
  now_ = at("2026-03-02T10:30:00+08:00");
  // A quote from a disconnected mirror is treated as a close even at 10:30 during the session.
  sources_.quote = [&](const std::string& code) -> std::optional<ag::MirrorQuote> {
    if (code != "00700.HK") return std::nullopt;
    return ag::MirrorQuote{quotes_["00700.HK"], false};
  };
  // After a reader is replaced the sources are installed again.
  ag::set_context_sources_for_tests(sources_);
  EXPECT_NE(ag::format_quote_hint(stocks).find("00700.HK: 今日收盘 380.4"), std::string::npos);
  EXPECT_EQ(ag::format_quote_hint(Json::array()), "");
}

TEST_F(ContextBlocks, MoneyFormat) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"}, {999.5, "1,000"}, {9999.4, "9,999"}, {10000, "1.00万"}, {1234567.8, "123.46万"}, {-2500, "-2,500"}};
  for (const auto& [v, s] : cases) EXPECT_EQ(ag::format_money(v), s) << v;
}

TEST_F(ContextBlocks, PlanLine) {
  const auto stocks = kovra::paths::projects_stocks_root();
  // Neither a missing directory nor an empty one counts as a plan.
  EXPECT_EQ(ag::plan_line("00700.HK"), "当前还没有交易计划.");
  std::filesystem::create_directories(stocks / "00700.HK-腾讯控股");
  EXPECT_EQ(ag::plan_line("00700.HK"), "当前还没有交易计划.");

  const std::string long_line(150, 'x');
  // The first non-empty line of the advice section is trimmed and cut to 100 characters plus
  // "...".
  write(stocks / "00700.HK-腾讯控股" / "交易计划.md", "# 腾讯\n\n## 当前操作建议\n\n" + long_line + "\n\n## 其它\n");
  EXPECT_EQ(ag::plan_line("00700.HK"), "已有计划摘要: " + std::string(100, 'x') + "...");
  write(stocks / "00700.HK-腾讯控股" / "交易计划.md", "## 当前操作建议\n  持有, 跌破 350 减半  \n");
  EXPECT_EQ(ag::plan_line("00700.HK"), "已有计划摘要: 持有, 跌破 350 减半");
  // A plan file without that section only reports that the file exists.
  write(stocks / "00700.HK-腾讯控股" / "交易计划.md", "# 腾讯\n没有那一节\n");
  EXPECT_EQ(ag::plan_line("00700.HK"), "当前已有交易计划.md (你可以 read_file 查看完整内容)");
  // Invalid UTF-8 gives the read-failure text instead of a claim that there is no plan.
  write(stocks / "00700.HK-腾讯控股" / "交易计划.md", "## 当前操作建议\n\xff\xfe broken");
  EXPECT_TRUE(ag::plan_line("00700.HK").starts_with("交易计划读取失败 (IO/编码错误), 是否有计划未知"));
  // the code must be followed by "-": 00700.HKX is another directory
  std::filesystem::create_directories(stocks / "00700.HKX");
  EXPECT_EQ(ag::plan_line("00005.HK"), "当前还没有交易计划.");
}

TEST_F(ContextBlocks, PreferencesBlock) {
  // A missing or blank preferences file gives no block.
  EXPECT_EQ(ag::build_preferences_block(), "");
  write(kovra::paths::preferences_path(), "  \n\n");
  EXPECT_EQ(ag::build_preferences_block(), "");
  write(kovra::paths::preferences_path(), "# 我的交易偏好\n\n- 不追高\n\n\n");
  std::string block = ag::build_preferences_block();
  EXPECT_TRUE(block.starts_with(std::string(ag::kPreferencesHeading) + "\n")) << block;
  // The content goes inside a markdown fence under the heading, with trailing blank lines removed.
  EXPECT_TRUE(block.ends_with("```markdown\n# 我的交易偏好\n\n- 不追高\n```\n")) << block;
  write(kovra::paths::preferences_path(), "\xff\xfe\x00 damaged");
  // Unreadable bytes give a failure block saying that preferences may still exist.
  EXPECT_EQ(ag::build_preferences_block(),
            "[用户交易偏好: 读取失败]\npreferences.md 读取失败 (文件损坏/IO错误) — 这不代表用户没有交易偏好.\n"
            "出方案 (仓位/止损/止盈) 时按通用稳健口径, 并提示用户偏好文件可能需要修复.\n");
}

TEST_F(ContextBlocks, PayloadOfLaterMessages) {
  // A later message with nothing detected is just the trimmed text after the time line.
  EXPECT_EQ(after_time_line(ag::build_payload(inputs("  随便聊聊  ", false))), "随便聊聊");
  auto in = inputs("再看看", false);
  in.mentions_context = "[引用] 一段笔记\n";
  // Mention context goes before a labelled user message.
  EXPECT_EQ(after_time_line(ag::build_payload(in)), "[引用] 一段笔记\n[用户消息]\n再看看");
  // The code adds recognised-code and quote blocks, and the name fragment matches two names set up
  // in SetUp, so an ambiguity block is added.
  std::string p = after_time_line(ag::build_payload(inputs("00700,中国", false)));
  EXPECT_TRUE(p.starts_with("[识别到的股票代码")) << p;
  EXPECT_NE(p.find("\n\n[此刻行情"), std::string::npos);
  EXPECT_NE(p.find("\n\n[歧义股票名 — "), std::string::npos);
  EXPECT_TRUE(p.ends_with("\n\n[用户消息]\n00700,中国")) << p;
}

TEST_F(ContextBlocks, FirstMessageOfAFreeConversationEndsWithTheProtocol) {
  write(kovra::paths::preferences_path(), "- 不追高");
  std::string p = after_time_line(ag::build_payload(inputs("最近市场怎么样", true)));
  // A first message with no project starts with the routing protocol and then the preferences.
  EXPECT_TRUE(p.starts_with(ag::routing_protocol_block() + "\n\n" + ag::kPreferencesHeading)) << p;
  EXPECT_TRUE(p.ends_with("- 不追高\n```\n\n[用户消息]\n最近市场怎么样")) << p;
  EXPECT_EQ(p.find("[当前持仓快照"), std::string::npos);  // no account, no positions: no block

  auto in = inputs("继续研究", true);
  in.project_key = "sectors/半导体";
  // With a project key the payload starts with the project block and leaves out the archiving
  // protocol.
  p = after_time_line(ag::build_payload(in));
  EXPECT_TRUE(p.starts_with("[项目上下文]\n当前讨论项目: sectors/半导体 (key=sectors/半导体).\n"
                            "请围绕该项目展开, 沉淀的内容会写入该项目目录.\n\n"))
      << p;
  EXPECT_EQ(p.find("[智能归档协议]"), std::string::npos);
}

TEST_F(ContextBlocks, SelectedStockInSimulatedModeNeverShowsTheLiveAccount) {
  // Sim mode is set before the account is filled, so the block must ignore account_ altogether.
  use_mode("sim");
  account_.asset = {{"total_asset", 100000}, {"cash", 50000}};
  auto in = inputs("怎么操作", true);
  in.current_view = {{"selected", {{"type", "stock"}, {"key", "00700.HK"}, {"name", "腾讯控股"}}}};
  std::string p = after_time_line(ag::build_payload(in));
  EXPECT_TRUE(p.starts_with("[腾讯控股 (00700.HK) 当前运行时上下文]\n账户类型: 模拟账户 (虚拟撮合环境, 不动真实资金)\n")) << p;
  // Sim mode still shows the risk reference and the plan line.
  EXPECT_NE(p.find("- Brune 风控参考: 总仓位上限 80% · 单只上限 25% · 硬止损 8.0%\n\n当前还没有交易计划.\n\n[用户消息]\n怎么操作"),
            std::string::npos)
      << p;
  // None of the live-account words may appear.
  for (const char* live : {"实盘", "IBKR", "总资产", "持仓"}) EXPECT_EQ(p.find(live), std::string::npos) << live;
}

TEST_F(ContextBlocks, SelectedStockInLiveMode) {
  account_.asset = {{"total_asset", 1000000}, {"cash", 30000}};
  account_.positions = Json::parse(R"([
    {"stock_code":"00005.HK","volume":400,"market_value":20000,"profit_ratio":-0.05},
    {"stock_code":"00700.HK","volume":1000,"cost_price":350,"current_price":380,"market_value":380000,"profit_ratio":0.0857},
    {"stock_code":"AAPL.US","volume":10,"market_value":570000}])");
  // Positions total 20000 + 380000 + 570000 = 970000, ¥97.00万 of ¥100.00万; the stock holds 38.00%,
  // cash 3.0%, and the others are sorted by value, with a missing profit_ratio shown as "-".
  std::string block = ag::build_stock_context_block("00700.HK", "腾讯控股", token_, "");
  EXPECT_EQ(block,
            "[腾讯控股 (00700.HK) 当前运行时上下文]\n"
            "持仓状态: 持有 1000 股, 成本 350, 现价 380, 浮盈 +8.57%\n"
            "\n账户全景 (做仓位建议时必须看):\n"
            "- 总资产 ¥100.00万 (持仓市值 ¥97.00万 + 可用现金 ¥3.00万)\n"
            "- 00700.HK 当前占总资产 38.00%\n"
            "- 可用现金仅 ¥3.00万 (占总资产 3.0%), 加仓空间很有限\n"
            "- 其它主要持仓 (按市值排前 2):\n"
            "  - AAPL.US 苹果公司 ¥57.00万 (占 57.0%, 浮盈 -)\n"
            "  - 00005.HK 汇丰控股 ¥2.00万 (占 2.0%, 浮盈 -5.0%)\n"
            "  建议加仓或换股之前, 先看这张表: 别让单只或同一板块过度集中.\n"
            "- Brune 风控: 总仓位上限 80% · 单只上限 25% · 硬止损 8.0% (仓位建议不能超过单只上限)\n"
            "\n当前还没有交易计划.");

  // no cash, unknown risk settings, a stale snapshot
  account_.asset = {{"total_asset", 0}, {"total_asset_calc", 970000}, {"cash", 0}, {"stale", true}, {"snapshot_date", "2026-02-27"}};
  // Without risk settings the block says they could not be read and the limits are unknown.
  risk_.reset();
  block = ag::build_stock_context_block("00700.HK", "腾讯控股", token_, "");
  EXPECT_NE(block.find("账户全景 (做仓位建议时必须看; 注意是 2026-02-27 的 EOD 快照, 非实时):\n- 总资产 ¥97.00万"), std::string::npos) << block;
  EXPECT_NE(block.find("\n- **可用现金为 0, 不能再加任何仓位** (除非先减掉别的票)."), std::string::npos);
  EXPECT_NE(block.find("\n- Brune 风控: 读取失败 (接口异常), 上限未知 — 仓位建议必须声明这一点, 不要假设无限制\n"), std::string::npos);

  // positions missing from the snapshot, risk settings without any limit
  account_ = {};
  account_.asset = {{"total_asset", 500000}, {"cash", 100000}, {"positions_unavailable", true}};
  // A risk object with no limits drops the risk line entirely.
  risk_ = Json::object();
  block = ag::build_stock_context_block("00700.HK", "腾讯控股", token_, "");
  EXPECT_NE(block.find("持仓状态: 持仓明细数据缺失 (资产快照含持仓市值, 不能按未持仓理解)\n"), std::string::npos) << block;
  EXPECT_NE(block.find("- 持仓明细数据缺失, 各票占比不可算, 勿按空仓理解\n"), std::string::npos);
  EXPECT_EQ(block.find("Brune"), std::string::npos);

  // no account at all
  account_ = {};
  block = ag::build_stock_context_block("00700.HK", "腾讯控股", token_, "");
  EXPECT_NE(block.find("持仓状态: 当前未持仓 (在自选股观察中或纯讨论)\n\n账户全景: (IBKR 未连接, 无法读取实时账户数据; "), std::string::npos) << block;
}

TEST_F(ContextBlocks, AccountSnapshot) {
  // An account with no asset data gives no snapshot block.
  EXPECT_EQ(ag::build_account_snapshot_block(token_), "");
  account_.asset = {{"total_asset", 2000000}, {"cash", 200000}};
  for (int i = 0; i < 12; ++i)
    account_.positions.push_back({{"stock_code", "0000" + std::to_string(i % 10) + (i >= 10 ? "1" : "") + ".HK"},
                                  {"market_value", 1000.0 * (i + 1)},
                                  {"profit_ratio", 0.1}});
  std::string block = ag::build_account_snapshot_block(token_);
  EXPECT_TRUE(block.starts_with("[当前持仓快照 (帮你定位用户提到的具体票)]\n账户类型: 实盘 (IBKR)\n持仓 12 只:\n  - ")) << block;
  // 12000 of 2000000 is 0.6%, and it is listed first.
  EXPECT_NE(block.find("¥1.20万 (占 0.6%, 浮盈 +10.0%)\n"), std::string::npos) << block;  // the largest first
  // Only the first 10 positions are listed, and cash 200000 is 10.0% of the total.
  EXPECT_NE(block.find("  ... (2 只省略, 用 kovra_api(/api/local/portfolio/overview) 拉全)\n可用现金: ¥20.00万 (占 10.0%)\n"),
            std::string::npos)
      << block;

  account_.positions = Json::array();
  // An offline account changes the heading to the end-of-day wording, and cash under 10000 prints
  // in plain digits.
  account_.asset = {{"total_asset", 0}, {"cash", 5000}, {"offline", true}};
  block = ag::build_account_snapshot_block(token_);
  EXPECT_TRUE(block.starts_with("[当前持仓快照 — 最近交易日 EOD 数据, 非实时 (帮你定位用户提到的具体票)]\n")) << block;
  EXPECT_NE(block.find("持仓: 当前无持仓 (空仓状态)\n可用现金: ¥5,000\n"), std::string::npos) << block;

  use_mode("sim");
  // Sim mode never gets the snapshot.
  EXPECT_EQ(ag::build_account_snapshot_block(token_), "");
}

TEST(SystemPrompt, WebIsTheFixedTextAndChatAppsAddTheirTable) {
  // The web channel gets exactly the preamble.
  EXPECT_EQ(ag::build_skill_prompt("web", "u1"), ag::system_prompt_preamble());
  const std::string& p = ag::system_prompt_preamble();
  for (const char* heading : {"## 调外部 API 一律走 kovra_api 工具", "## 主动推链接给用户 (open:xxx 协议)",
                              "## 用户态度不明确时, 不许替他拍板落地 (硬约束, 2026-05-11 加)", "## 一些通用要求"})
    EXPECT_NE(p.find(heading), std::string::npos) << heading;

  // Other channels get the preamble plus a channel section whose capability table, with no user,
  // says to treat everything as off.
  std::string no_user = ag::build_skill_prompt("feishu", "");
  EXPECT_TRUE(no_user.starts_with(p + "\n\n## 当前对话渠道: 飞书\n"));
  EXPECT_NE(no_user.find("### CAP_TABLE (当前用户的能力位真值表)\n| 能力位 | 状态 | 说明 |\n|---|---|---|\n(无能力位记录, 视同全关)\n"),
            std::string::npos);

  // The reader throws for user broken and returns fixed flags for any other user.
  ag::set_capability_reader([](std::string_view, std::string_view user) -> std::optional<Json> {
    if (user == "broken") throw std::runtime_error("disk");
    return Json{{"chat_read", true}, {"plan_read", false}, {"alert_push", true}, {"plan_write", false}};
  });
  std::string table = ag::build_channel_section("wecom", "u1");
  EXPECT_TRUE(table.starts_with("## 当前对话渠道: wecom\n"));
  // Rows follow a fixed order with their descriptions, and the live trading row is always shown as
  // unsupported.
  EXPECT_NE(table.find("|---|---|---|\n| `chat_read` | ✅ 开启 | 只读对话 |\n| `plan_read` | ❌ 关闭 | 只读计划 |\n"
                       "| `alert_push` | ✅ 开启 | 通知 |\n| `plan_write` | ❌ 关闭 | 写计划 |\n"
                       "| `live_trade` | ⛔ 不支持 (券商 APP 手动) | 真交易 |\n"),
            std::string::npos)
      << table;
  // A reader that throws is treated as if no record exists.
  EXPECT_NE(ag::build_channel_section("feishu", "broken").find("(无能力位记录, 视同全关)"), std::string::npos);
  ag::set_capability_reader({});
}
