/*
 * Builds the text the server places ahead of the user's message on each chat turn. build_payload
 * always starts with the time line and the stock recognition segment (mention, quote and ambiguity
 * hints), and on a first message adds the preferences block plus either the selected stock's
 * context or the account snapshot with the project context or routing protocol. Quotes, the live
 * account and risk settings come through a ContextSources set that tests can swap; sources() hands
 * each builder its own copy. Every read is caught: a failed source becomes an explicit "unknown"
 * line or is dropped, never an error for the turn.
 */
#include "agent/context_blocks.h"

#include "account/ibkr_status.h"
#include "account/portfolio.h"

#include "agent/stock_mentions.h"
#include "cloud/calendar.h"
#include "cloud/stock_codes.h"
#include "core/thread_annotations.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/client.h"
#include "workspace/preferences.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace kovra::agent {

namespace {

auto logger() { return log::get("deepagents"); }

// Indexed by ISO weekday minus one, so Monday (1) maps to index 0 and Sunday (7) to index 6.
constexpr const char* kWeekdays[] = {"一", "二", "三", "四", "五", "六", "日"};
// Only these markets are probed when build_time_line decides whether any market is still trading.
constexpr const char* kMarkets[] = {"HK", "US", "TW", "KR"};

Mutex g_sources_mutex;
std::optional<ContextSources> g_test_sources GUARDED_BY(g_sources_mutex);  // set by tests only

// Returns a copy under the lock, so callers run the readers without holding the mutex; a test
// override, when set, wins over the defaults.
ContextSources sources() {
  MutexLock lock(g_sources_mutex);
  return g_test_sources ? *g_test_sources : default_context_sources();
}

// The token's `mode` claim, read without verification; "live" when missing or invalid.
std::string token_mode(std::string_view user_jwt) {
  // Any decode or lookup failure, like an unknown mode value, falls back to "live", so an
  // unreadable token takes the live account path.
  try {
    Json payload = identity::decode_jwt_payload_unverified(user_jwt);
    std::string mode = text::to_lower_ascii(text::trim(json_string(payload, "mode")));
    return identity::is_valid_mode(mode) ? mode : "live";
  } catch (const std::exception&) {
    return "live";
  }
}

// Only real JSON numbers count: a numeric string such as "12" or a non-object holder yields
// nullopt.
std::optional<double> number(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

double number_or(const Json& obj, std::string_view key, double fallback) {
  return number(obj, key).value_or(fallback);
}

// Whether a market is trading right now by a confirmed calendar (open or lunch break).
bool in_session(std::string_view market, std::string_view code, clock::SysTime now) {
  // A session the calendar only assumes does not count, and a calendar failure counts as closed.
  try {
    Json s = cloud::market_session(now, market, code);
    std::string c = json_string(s, "code");
    return (c == "open" || c == "lunch") && !json_bool(s, "assumed");
  } catch (const std::exception&) {
    return false;
  }
}

// {:g} drops trailing zeros (12.50 gives "12.5") and switches large values to exponent form
// (1000000 gives "1e+06").
std::string general(double v) { return fmt::format("{:g}", v); }

// The value is a ratio scaled by 100 with the sign always shown: 0.0523 with 2 decimals gives
// "+5.23%"; a missing value gives "-".
std::string signed_percent(const Json& ratio_holder, std::string_view key, int decimals) {
  auto r = number(ratio_holder, key);
  if (!r) return "-";
  return fmt::format("{:+.{}f}%", *r * 100.0, decimals);
}

// Commas go before each digit whose remaining count is a multiple of three: 1234567 gives
// "1,234,567"; the minus sign is put back at the end.
std::string thousands(long long v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

std::string name_and_code(const std::string& code) {
  std::string name = known_stock_name(code);
  return name.empty() ? code : code + " " + name;
}

// Non-object entries are dropped; a missing market_value sorts as 0, and the stable sort keeps the
// incoming order among equal values.
std::vector<Json> by_market_value_desc(const Json& positions) {
  std::vector<Json> out;
  if (positions.is_array())
    for (const Json& p : positions)
      if (p.is_object()) out.push_back(p);
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return number_or(a, "market_value", 0) > number_or(b, "market_value", 0);
  });
  return out;
}

bool stale_or_offline(const Json& asset) { return json_bool(asset, "stale") || json_bool(asset, "offline"); }

std::string snapshot_date(const Json& asset) {
  std::string d = json_string(asset, "snapshot_date");
  return d.empty() ? "最近交易日" : d;
}

// Risk limits as " · "-joined parts; nullopt for unknown settings, "" when none is given.
std::optional<std::string> risk_parts(const std::optional<Json>& risk) {
  if (!risk) return std::nullopt;
  std::vector<std::string> parts;
  // Settings are fractions shown as percents: max_position 0.8 gives "总仓位上限 80%", stop_loss 0.075
  // gives "硬止损 7.5%". A risk object with none of the three numbers yields "", and the callers then
  // print no risk line.
  if (auto v = number(*risk, "max_position")) parts.push_back(fmt::format("总仓位上限 {:.0f}%", *v * 100));
  if (auto v = number(*risk, "max_single")) parts.push_back(fmt::format("单只上限 {:.0f}%", *v * 100));
  if (auto v = number(*risk, "stop_loss")) parts.push_back(fmt::format("硬止损 {:.1f}%", *v * 100));
  return text::join(parts, " · ");
}

constexpr const char* kRiskUnknownLine =
    "- Brune 风控: 读取失败 (接口异常), 上限未知 — 仓位建议必须声明这一点, 不要假设无限制";

// Simulated accounts read no account data: only the risk line and the plan line follow the fixed
// notes.
std::string sim_context(const std::string& heading, const std::optional<Json>& risk, const std::string& plan) {
  std::string s = heading + "\n";
  s += "账户类型: 模拟账户 (虚拟撮合环境, 不动真实资金)\n";
  s += "提示: 这里给的方案是为了学习 / 验证策略效果, 不影响真实资金; 仓位规划仍按 5 段式协议输出 "
       "(出场计划 / 加仓计划 / 判断逻辑必填).\n";
  auto parts = risk_parts(risk);
  if (!parts) s += kRiskUnknownLine + std::string("\n");
  else if (!parts->empty()) s += "- Brune 风控参考: " + *parts + "\n";
  s += "\n" + plan;
  return s;
}

std::string live_context(const std::string& heading, const std::string& code, const LiveAccount& account,
                         const std::optional<Json>& risk, const std::string& plan) {
  const Json& asset = account.asset;
  const bool has_asset = asset.is_object();
  const bool positions_unavailable = has_asset && json_bool(asset, "positions_unavailable");
  const std::vector<Json> positions = by_market_value_desc(account.positions);
  const std::string upper = text::to_upper_ascii(code);
  const Json* held = nullptr;
  // There is no break, so when a code appears twice the last match wins, which after the sort is
  // the one with the smaller market value.
  for (const Json& p : positions)
    if (text::to_upper_ascii(json_string(p, "stock_code")) == upper) held = &p;

  std::string s = heading + "\n";
  // A held position wins over the positions_unavailable flag; only without either is the stock
  // reported as not held.
  if (held) {
    auto price = number(*held, "current_price");
    s += fmt::format("持仓状态: 持有 {} 股, 成本 {}, 现价 {}, 浮盈 {}\n", general(number_or(*held, "volume", 0)),
                     general(number_or(*held, "cost_price", 0)), price ? general(*price) : "-",
                     signed_percent(*held, "profit_ratio", 2));
  } else if (positions_unavailable) {
    s += "持仓状态: 持仓明细数据缺失 (资产快照含持仓市值, 不能按未持仓理解)\n";
  } else {
    s += "持仓状态: 当前未持仓 (在自选股观察中或纯讨论)\n";
  }

  if (has_asset) {
    double total = number_or(asset, "total_asset", 0);
    // total_asset is preferred; a missing, zero or negative value falls back to total_asset_calc.
    if (total <= 0) total = number_or(asset, "total_asset_calc", 0);
    const double cash = number_or(asset, "cash", 0);
    double market_value = 0;
    // Market value is summed from the position list, not read from the asset object, so with an
    // empty list it is 0.
    for (const Json& p : positions) market_value += number_or(p, "market_value", 0);
    s += "\n";
    s += stale_or_offline(asset)
             ? fmt::format("账户全景 (做仓位建议时必须看; 注意是 {} 的 EOD 快照, 非实时):\n", snapshot_date(asset))
             : "账户全景 (做仓位建议时必须看):\n";
    // Without a positive total no shares can be computed, so the block asks for ratios on an
    // assumed account size instead of dividing by zero.
    if (total > 0) {
      s += fmt::format("- 总资产 ¥{} (持仓市值 ¥{} + 可用现金 ¥{})\n", format_money(total), format_money(market_value),
                       format_money(cash));
      if (positions_unavailable)
        s += "- 持仓明细数据缺失, 各票占比不可算, 勿按空仓理解\n";
      else if (held)
        s += fmt::format("- {} 当前占总资产 {:.2f}%\n", upper, number_or(*held, "market_value", 0) / total * 100);
      else
        s += fmt::format("- {} 当前未持仓 (占比 0%)\n", upper);
      // With total 1000000, cash 30000 is 3.0% and below the 5% line, so the limited-room note
      // prints; from 50000 up nothing is added.
      if (cash <= 0)
        s += "- **可用现金为 0, 不能再加任何仓位** (除非先减掉别的票). 建议加仓或开新仓之前, 必须先说清楚钱从哪里来 "
             "(减哪只、减多少).\n";
      else if (cash < total * 0.05)
        s += fmt::format("- 可用现金仅 ¥{} (占总资产 {:.1f}%), 加仓空间很有限\n", format_money(cash), cash / total * 100);
      // Up to six other holdings, already in descending market value, so these are the largest
      // ones.
      std::vector<const Json*> others;
      for (const Json& p : positions)
        if (text::to_upper_ascii(json_string(p, "stock_code")) != upper && others.size() < 6) others.push_back(&p);
      if (!others.empty()) {
        s += fmt::format("- 其它主要持仓 (按市值排前 {}):\n", others.size());
        for (const Json* p : others) {
          const std::string c = json_string(*p, "stock_code");
          const double mv = number_or(*p, "market_value", 0);
          s += fmt::format("  - {} ¥{} (占 {:.1f}%, 浮盈 {})\n", name_and_code(c), format_money(mv), mv / total * 100,
                           signed_percent(*p, "profit_ratio", 1));
        }
        s += "  建议加仓或换股之前, 先看这张表: 别让单只或同一板块过度集中.\n";
      }
    } else {
      s += "- (账户数据异常 total_asset=0, 仓位建议按假设的账户规模 (如 100 万) 给比例, 并明确说明是假设; "
           "不要给具体股数或金额)\n";
    }
  } else {
    // A non-object asset is treated as an unconnected account; read_live_account's empty result
    // ends up here.
    s += "\n账户全景: (IBKR 未连接, 无法读取实时账户数据; 仓位建议按假设的账户规模 (如 100 万) 给比例, "
         "并明确说明是假设; 不要给具体股数或金额)\n";
  }

  auto parts = risk_parts(risk);
  // Unlike the simulated block, the live risk line adds that position advice must stay within the
  // single-stock cap.
  if (!parts) s += kRiskUnknownLine + std::string("\n");
  else if (!parts->empty()) s += "- Brune 风控: " + *parts + " (仓位建议不能超过单只上限)\n";
  s += "\n" + plan;
  return s;
}

std::string preferences_failure_lines() {
  return "[用户交易偏好: 读取失败]\n"
         "preferences.md 读取失败 (文件损坏/IO错误) — 这不代表用户没有交易偏好.\n"
         "出方案 (仓位/止损/止盈) 时按通用稳健口径, 并提示用户偏好文件可能需要修复.\n";
}

}  // namespace

// ---- data readers -------------------------------------------------------------------------

namespace {

std::optional<MirrorQuote> read_mirror_quote(const std::string& code) {
  Json status;
  try {
    status = account::load_ibkr_status();
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable status file gives no hint rather than a wrong one
  }
  // The code is looked up exactly as given; format_quote_hint passes it upper-cased. "connected"
  // comes from the status file's top level, not from the quote.
  const Json quotes = status.value("quotes", Json::object());
  if (!quotes.is_object()) return std::nullopt;
  auto it = quotes.find(code);
  if (it == quotes.end() || !it->is_object()) return std::nullopt;
  return MirrorQuote{*it, json_bool(status, "connected")};
}

// Any failure yields a null asset and empty positions, which the blocks report as no account data.
LiveAccount read_live_account() {
  try {
    account::AccountView view = account::live_account_view();
    return {std::move(view.account), std::move(view.positions)};
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<Json> fetch_risk_config(std::string_view user_jwt, std::string_view backend_url) {
  // Without a token or a backend URL the settings are unknown, which shows the "read failed" risk
  // line.
  if (user_jwt.empty() || backend_url.empty()) return std::nullopt;
  std::string base(backend_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::ClientRequest req;
  req.url = base + "/api/trade/risk-config";
  req.headers.emplace_back("Authorization", "Bearer " + std::string(user_jwt));
  req.connect_timeout = std::chrono::seconds(5);
  req.read_timeout = std::chrono::seconds(5);
  req.total_timeout = std::chrono::seconds(5);
  http::ClientResponse res = http::fetch(req);
  // Anything other than a 200 with parseable JSON means unknown; exceptions from fetch reach
  // build_stock_context_block, which logs them.
  if (!res.ok() || res.status != 200) return std::nullopt;
  auto body = parse_json(res.body);
  if (!body) return std::nullopt;
  // A body wrapped as {"data": ...} is unwrapped; any other body is returned whole.
  if (body->is_object() && body->contains("data")) return (*body)["data"];
  return body;
}

}  // namespace

ContextSources default_context_sources() { return {read_mirror_quote, read_live_account, fetch_risk_config}; }

// Passing nullopt restores the built-in readers.
void set_context_sources_for_tests(std::optional<ContextSources> s) {
  MutexLock lock(g_sources_mutex);
  g_test_sources = std::move(s);
}

// ---- blocks -------------------------------------------------------------------------------

std::string format_money(double amount) {
  // The check comes before rounding, so 9999.6 rounds to "10,000" rather than "1.00万"; 12345 gives
  // "1.23万". Negative amounts take the separator path.
  if (amount >= 10000) return fmt::format("{:.2f}万", amount / 10000);
  return thousands(std::llround(amount));
}

std::string build_time_line(clock::SysTime now) {
  // A fixed +8 hour offset gives Beijing time with no daylight saving; 17:30 UTC becomes 01:30 on
  // the next day, rolling the date and weekday.
  const auto local = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::hours(8);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::weekday wd{day};
  const std::chrono::hh_mm_ss hms{local - day};
  std::string line = fmt::format("[当前时间] 今天是 {} 周{}, 北京时间 {:02d}:{:02d}.", clock::format_date(ymd),
                                 kWeekdays[wd.iso_encoding() - 1], hms.hours().count(), hms.minutes().count());
  bool any_open = false;
  try {
    std::string sessions = cloud::format_all_sessions(now);
    if (!sessions.empty()) line += " [交易时段] " + sessions + ".";
    // The || stops probing once one market is open; in_session catches its own errors, so only
    // format_all_sessions can reach the catch.
    for (const char* m : kMarkets) any_open = any_open || in_session(m, {}, now);
  } catch (const std::exception& e) {
    logger()->warn("[deepagents] 交易时段读取失败: {}", e.what());
    // After a calendar failure the session list and the still-trading caution are both left out.
    any_open = false;
  }
  line +=
      " \"现价\"、\"今天\"、\"现在\" 一律指此刻, 分析以今天为基准. 旧计划或之前消息里写的价格是当时的价格, 不是现价; "
      "要现价就调行情工具. 一个价格是收盘价还是盘中价, 看这只股票所在市场此刻的交易时段, 不看北京时间.";
  if (any_open)
    line +=
        " 有市场还在交易: 这些市场的股票今天的日线还没走完, 日线的 close 是最新价, 不是收盘价; 对今天未完成的 K 线形态, "
        "只能说 \"如果收盘时仍然...\" 这样的条件句, 不能当成既成事实.";
  return line;
}

std::string format_quote_hint(const Json& stocks) {
  if (!stocks.is_array()) return "";
  const ContextSources src = sources();
  // One copy of the readers and one instant serve all stocks, so every quote is judged against the
  // same moment.
  const auto now = clock::now();
  std::string lines;
  for (const Json& s : stocks) {
    const std::string code = text::to_upper_ascii(json_string(s, "code"));
    if (code.empty()) continue;
    const std::string name = json_string(s, "name");
    std::optional<MirrorQuote> q;
    try {
      // A reader exception is logged and treated like a missing quote, giving the previous-close
      // instruction for that stock.
      if (src.quote) q = src.quote(code);
    } catch (const std::exception& e) {
      logger()->warn("[deepagents] 行情读取失败 {}: {}", code, e.what());
    }
    auto last = q ? number(q->record, "lastPrice") : std::nullopt;
    if (!last) {
      lines += "\n- " + name + " " + code +
               ": 拿不到实时价 (本地行情未连接 / 该股不在订阅圈). 你只能引用上一交易日的收盘价, "
               "并明确说明这是上一交易日的收盘价, 不要把它说成现价.";
      continue;
    }
    const Json& r = q->record;
    std::string change;
    // The change is shown only with a non-zero previous close: last 105 against 100 gives "
    // (+5.00%)".
    if (auto prev = number(r, "lastClose"); prev && *prev != 0)
      change = fmt::format(" ({:+.2f}%)", (*last - *prev) / *prev * 100);
    const double open = number_or(r, "open", 0), high = number_or(r, "high", 0), low = number_or(r, "low", 0);
    const double prev_close = number_or(r, "lastClose", 0);
    // Intraday wording needs both a connected mirror and a confirmed session for the stock's own
    // market; otherwise the last price is presented as the day's close.
    if (q->connected && in_session({}, code, now))
      lines += fmt::format("\n- {} {}: 最新价 {}{} — **今天还没收盘, 这不是收盘价**. 今开 {}, 截至目前最高 {} / 最低 {}, "
                           "昨收 {}. 尾盘还会变.",
                           name, code, general(*last), change, general(open), general(high), general(low),
                           general(prev_close));
    else
      lines += fmt::format("\n- {} {}: 今日收盘 {}{} — 今天的日线已定型. 今开 {}, 最高 {} / 最低 {}, 昨收 {}.", name, code,
                           general(*last), change, general(open), general(high), general(low), general(prev_close));
  }
  // The heading is added only when at least one stock produced a line.
  return lines.empty() ? "" : kQuotesHeading + lines;
}

std::string build_preferences_block() {
  std::string doc;
  try {
    doc = workspace::read_preferences();
  } catch (const NoUserError&) {
    // With no current user there is nothing to read and no block.
    return "";
  } catch (const std::exception& e) {
    logger()->warn("[deepagents] preferences 读取失败: {}", e.what());
    // Other read errors give the failure lines so the model does not take them as "no
    // preferences".
    return preferences_failure_lines();
  }
  if (text::trim(doc).empty()) return "";
  while (!doc.empty() && std::isspace(static_cast<unsigned char>(doc.back()))) doc.pop_back();
  std::string s = std::string(kPreferencesHeading) + "\n";
  s += "下面是这位用户的交易偏好文档 (按用户和账户模式各存一份 preferences.md), 是你在对话中用 "
       "update_user_preference 记下的, 用户也可以自己编辑.\n";
  s += "出方案时必须贴合这些偏好; 如果你的方案和偏好冲突, 先用 ask 块向用户确认再落地.\n";
  s += "用户偏好的优先级高于 SKILL 里的默认值.\n";
  s += "```markdown\n" + doc + "\n```\n";
  return s;
}

std::string plan_line(std::string_view code) {
  // The hyphen in the prefix keeps "00700" from matching a directory for "007000".
  const std::string prefix = text::to_upper_ascii(code) + "-";
  std::string dir_name;
  fs::path root;
  try {
    root = paths::projects_stocks_root();
    auto entries = file_system().list_dir(root);
    if (!entries.ok()) return "当前还没有交易计划.";
    std::vector<std::string> names;
    for (const DirEntry& e : *entries)
      if (e.is_dir && text::starts_with(e.name, prefix)) names.push_back(e.name);
    if (names.empty()) return "当前还没有交易计划.";
    // Several matching directories resolve to the alphabetically first one.
    std::sort(names.begin(), names.end());
    dir_name = names.front();
  } catch (const NoUserError&) {
    return "当前还没有交易计划.";
  } catch (const std::exception& e) {
    logger()->warn("[deepagents] 交易计划目录读取失败 {}: {}", code, e.what());
    return "当前还没有交易计划.";
  }
  const fs::path plan = root / dir_name / "交易计划.md";
  std::error_code ec;
  // Only a clean "does not exist" means no plan; an error from the check falls through and is
  // reported as a read failure.
  if (!fs::exists(plan, ec) && !ec) return "当前还没有交易计划.";
  auto raw = read_file(plan);
  // Unreadable or non-UTF-8 content says the plan is unknown rather than absent, so the model does
  // not create a duplicate.
  if (ec || !raw || !text::is_valid_utf8(*raw)) {
    logger()->warn("[deepagents] 交易计划读取失败 {}/交易计划.md", dir_name);
    return "交易计划读取失败 (IO/编码错误), 是否有计划未知 — 不要当成没有计划, 也不要新建一份重复的计划; "
           "需要时用 read_file 再读一次.";
  }
  // The summary is the first non-blank line after the "## 当前操作建议" heading, cut to 100 by
  // text::length plus "..."; a heading with nothing after it, or no heading, gives the generic
  // line.
  const std::vector<std::string> lines = text::split_lines(strip_bom(*raw));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (text::trim(lines[i]) != "## 当前操作建议") continue;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      std::string line = text::trim(lines[j]);
      if (line.empty()) continue;
      if (text::length(line) > 100) line = text::truncate(line, 100) + "...";
      return "已有计划摘要: " + line;
    }
    break;
  }
  return "当前已有交易计划.md (你可以 read_file 查看完整内容)";
}

std::string build_stock_context_block(std::string_view code, std::string_view name, std::string_view user_jwt,
                                      std::string_view backend_url) {
  const ContextSources src = sources();
  const std::string c(code);
  const std::string heading = "[" + std::string(name) + " (" + c + ") 当前运行时上下文]";
  std::optional<Json> risk;
  try {
    // Risk settings and the plan are read before the mode check, so both simulated and live blocks
    // show them.
    if (src.risk_config) risk = src.risk_config(user_jwt, backend_url);
  } catch (const std::exception& e) {
    logger()->warn("[deepagents] risk-config 读取失败: {}", e.what());
  }
  const std::string plan = plan_line(code);
  // The simulated path never reads the live account.
  if (token_mode(user_jwt) == "sim") return sim_context(heading, risk, plan);
  LiveAccount account;
  try {
    if (src.live_account) account = src.live_account();
  } catch (const std::exception& e) {
    logger()->warn("[deepagents] 账户读取失败: {}", e.what());
    account = {};
  }
  return live_context(heading, c, account, risk, plan);
}

std::string build_account_snapshot_block(std::string_view user_jwt) {
  // Only live mode gets a snapshot; token_mode returns "live" for any unreadable token, so those
  // still get one.
  if (token_mode(user_jwt) != "live") return "";
  const ContextSources src = sources();
  LiveAccount account;
  try {
    if (src.live_account) account = src.live_account();
  } catch (const std::exception& e) {
    logger()->warn("[deepagents] 账户读取失败: {}", e.what());
    // Unlike the stock block, a reader failure here drops the snapshot entirely.
    return "";
  }
  const Json& asset = account.asset;
  const bool has_asset = asset.is_object();
  const std::vector<Json> positions = by_market_value_desc(account.positions);
  // With neither an asset object nor positions there is nothing to show.
  if (!has_asset && positions.empty()) return "";

  std::string s = has_asset && stale_or_offline(asset)
                      ? fmt::format("[当前持仓快照 — {} EOD 数据, 非实时 (帮你定位用户提到的具体票)]\n", snapshot_date(asset))
                      : "[当前持仓快照 (帮你定位用户提到的具体票)]\n";
  s += "账户类型: 实盘 (IBKR)\n";
  double total = 0;
  if (has_asset) {
    total = number_or(asset, "total_asset", 0);
    if (total <= 0) total = number_or(asset, "total_asset_calc", 0);
  }
  if (!positions.empty()) {
    s += fmt::format("持仓 {} 只:\n", positions.size());
    // At most the ten largest positions are listed; the rest are only counted.
    for (size_t i = 0; i < positions.size() && i < 10; ++i) {
      const Json& p = positions[i];
      const double mv = number_or(p, "market_value", 0);
      const std::string who = name_and_code(json_string(p, "stock_code"));
      // Percentages need a positive total; otherwise only amounts and profit are shown.
      if (total > 0)
        s += fmt::format("  - {} ¥{} (占 {:.1f}%, 浮盈 {})\n", who, format_money(mv), mv / total * 100,
                         signed_percent(p, "profit_ratio", 1));
      else
        s += fmt::format("  - {} ¥{} (浮盈 {})\n", who, format_money(mv), signed_percent(p, "profit_ratio", 1));
    }
    if (positions.size() > 10)
      s += fmt::format("  ... ({} 只省略, 用 kovra_api(/api/local/portfolio/overview) 拉全)\n", positions.size() - 10);
  } else if (has_asset && json_bool(asset, "positions_unavailable")) {
    s += "持仓: 明细数据缺失 (资产快照含持仓市值, 勿按空仓理解)\n";
  } else {
    s += "持仓: 当前无持仓 (空仓状态)\n";
  }
  if (has_asset) {
    const double cash = number_or(asset, "cash", 0);
    if (total > 0) s += fmt::format("可用现金: ¥{} (占 {:.1f}%)\n", format_money(cash), cash / total * 100);
    else s += fmt::format("可用现金: ¥{}\n", format_money(cash));
  }
  s += "\n用户提到股票名时, 先在这张持仓表里找代码, 再看 \"识别到的股票代码\" 一段, 都没有才调 /api/trade/stocks/search "
       "(参数 q). 用户问已持有的票, 默认是在问止盈止损, 不是加仓.";
  return s;
}

const std::string& routing_protocol_block() {
  // Built once on first call; the static is initialised thread-safely and the returned reference
  // stays valid.
  static const std::string text = std::string(kRoutingProtocolHeading) + "\n" +
      "这是一段新对话, 还没归到任何研究项目. 只有当对话明确属于下面五类项目之一时, 才在回答里输出一个 routing 块; "
      "否则不要输出, 对话留在自由对话区.\n"
      "- routing 块可以放在回答任意位置, 最好放在末尾.\n"
      "- 块内只有一行合法 JSON (双引号), 用 ```routing 开头、``` 结尾的代码块包起来, 块里不要有别的内容:\n"
      "```routing\n"
      "{\"type\":\"<stock|sector|theme|strategy|reflection>\", \"name\":\"<项目目录名>\", "
      "\"code\":\"<可选, 仅 stock 用, 如 00700.HK>\", \"reason\":\"<一句话说为什么归这>\"}\n"
      "```\n"
      "判断顺序 (命中第一条就停):\n"
      "1. 聊的是某只具体股票 → stock\n"
      "2. 聊的是某个具体板块、行业或概念 (包括问它的估值、龙头) → sector; 这时回答里不用写文件, 归档助手会把对话存进项目\n"
      "3. 学习某个主题或知识点 → theme\n"
      "4. 聊某个策略或算法 → strategy\n"
      "5. 周度或月度复盘 → reflection\n"
      "6. 其它 → 不输出 routing 块\n"
      "命名规则: stock 写 \"代码-中文名\", 如 \"00700.HK-腾讯控股\"; sector 写常用中文名, 不带市场代码和长修饰语; "
      "theme 写简短描述; strategy 写策略 key; reflection 写标题, 如 \"2026-04-23 周复盘\".";
  return text;
}

std::string build_payload(const PayloadInputs& in) {
  const std::string time_line = build_time_line(clock::now());
  const std::string message = text::trim(in.message);

  std::string stock_segment;
  try {
    // Any failure in recognition or the hints clears the whole stock segment, but the turn still
    // goes out.
    Json found = detect_all(message, in.backend_url, in.user_jwt);
    std::vector<std::string> blocks;
    // Hints keep this order (mentions, quotes, ambiguous names), empty ones are dropped, and the
    // rest are joined by blank lines.
    for (std::string b : {format_mention_hint(found["stocks"]), format_quote_hint(found["stocks"]),
                          format_ambiguous_hint(found["ambiguous"])})
      if (!b.empty()) blocks.push_back(std::move(b));
    if (!blocks.empty()) stock_segment = text::join(blocks, "\n\n") + "\n\n";
  } catch (const std::exception& e) {
    logger()->warn("[deepagents] 股票识别失败: {}", e.what());
    stock_segment.clear();
  }
  const std::string user_part = std::string(kUserMessageHeading) + "\n" + message;

  std::string body;
  if (!in.is_first_message) {
    // Later turns send the bare message when there is nothing to add; otherwise the user heading
    // marks where the message starts.
    body = stock_segment.empty() && in.mentions_context.empty() ? message
                                                                : stock_segment + in.mentions_context + user_part;
    return time_line + "\n\n" + body;
  }

  std::string preferences = build_preferences_block();
  if (!preferences.empty()) preferences += "\n";

  const Json selected = in.current_view.is_object() ? in.current_view.value("selected", Json()) : Json();
  const std::string selected_key = selected.is_object() ? text::trim(json_string(selected, "key")) : "";
  // A selected stock takes precedence over the project and routing paths and leaves out the
  // account snapshot, since the stock block carries the account view.
  if (selected.is_object() && json_string(selected, "type") == "stock" && !selected_key.empty()) {
    body = in.mentions_context +
           build_stock_context_block(selected_key, json_string(selected, "name"), in.user_jwt, in.backend_url) +
           "\n\n" + stock_segment + preferences + user_part;
    return time_line + "\n\n" + body;
  }

  std::string snapshot = build_account_snapshot_block(in.user_jwt);
  if (!snapshot.empty()) snapshot += "\n\n";
  // A bound project replaces the routing protocol; an unbound session gets the protocol so the
  // model can propose one.
  if (!in.project_key.empty()) {
    const std::string shown = in.project_name.empty() ? in.project_key : in.project_name;
    body = snapshot + kProjectContextHeading + "\n当前讨论项目: " + shown + " (key=" + in.project_key + ").\n" +
           "请围绕该项目展开, 沉淀的内容会写入该项目目录.\n\n" + stock_segment + in.mentions_context + preferences +
           user_part;
  } else {
    body = snapshot + stock_segment + in.mentions_context + routing_protocol_block() + "\n\n" + preferences + user_part;
  }
  return time_line + "\n\n" + body;
}

}  // namespace kovra::agent
