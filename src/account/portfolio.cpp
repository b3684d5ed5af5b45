/*
 * Builds the account views behind the portfolio routes and the plans' position checks. A live view
 * reads the IBKR status file on every call and falls back, in a fixed order, to the last
 * end-of-day snapshot in the account database or to a zero placeholder. A simulated view is
 * rebuilt from the sim account and its open positions. portfolio_overview takes the view of the
 * caller's mode, adds counts of routes, watchlist codes, pending signals and plans and a VIX mood
 * fetched from the cloud, and joins short Chinese phrases into one summary line. Most source
 * failures are logged and leave a zero or null count; NoUserError is rethrown.
 */
#include "account/portfolio.h"

#include "account/account_db.h"
#include "account/ibkr_status.h"
#include "cloud/backend.h"
#include "core/clock.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/client.h"
#include "plans/plan_index.h"
#include "plans/signal_archive.h"
#include "trading/routes_store.h"
#include "trading/sim_account.h"
#include "workspace/watchlist.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>

namespace kovra::account {

namespace {

auto logger() { return log::get("portfolio"); }

// A float as the summary lines print it: shortest form, always with a decimal point (350.0).
std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Rounds half away from zero at `digits` decimals: round_to(0.12345, 4) scales to 1234.5, rounds
// to 1235 and gives 0.1235.
double round_to(double v, int digits) {
  double f = std::pow(10.0, digits);
  return std::round(v * f) / f;
}

// A missing key, a non-number value or a non-object `obj` all give `fallback`, so a damaged row
// reads as zeros rather than throwing.
double number_or(const Json& obj, const char* key, double fallback = 0.0) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

bool has_number(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number();
}

// Truncates toward zero, so a stored volume of 12.9 counts as 12.
long long whole(const Json& obj, const char* key) { return static_cast<long long>(number_or(obj, key)); }

// Chosen by the code's suffix; ".TWO" is tested on its own because ".TW" does not match it. Codes
// with no listed suffix get an empty currency.
std::string currency_of(std::string_view code) {
  if (code.ends_with(".HK")) return "HKD";
  if (code.ends_with(".US")) return "USD";
  if (code.ends_with(".TW") || code.ends_with(".TWO")) return "TWD";
  if (code.ends_with(".KO") || code.ends_with(".KQ")) return "KRW";
  return "";
}

// The machine's own calendar date (the snapshot rows are dated by the machine that wrote them).
std::chrono::sys_days machine_today() {
  // Uses the machine's local time zone, not the business clock's, so days_ago counts calendar days
  // the way the snapshot writer dated them.
  std::time_t t = std::chrono::system_clock::to_time_t(clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return std::chrono::sys_days{std::chrono::year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
}

// `asset_unavailable` is what makes the overview's summary print its "asset interface unavailable"
// phrase in place of a total.
Json zero_placeholder() {
  Json a = Json::object();
  a["total_asset"] = 0.0;
  a["cash"] = 0.0;
  a["market_value"] = 0.0;
  a["frozen_cash"] = 0.0;
  a["asset_unavailable"] = true;
  return a;
}

// The end-of-day asset used in place of live values.
Json stale_from_snapshot(const Json& eod_asset) {
  // A snapshot_time that is missing, not text or empty is replaced by snapshot_date, so a stale
  // asset always carries some age marker.
  Json a = eod_asset;
  a["stale"] = true;
  Json time = a.value("snapshot_time", Json());
  a["snapshot_time"] = time.is_string() && !time.get<std::string>().empty() ? time : a.value("snapshot_date", Json());
  return a;
}

// "realtime" when the price was taken 0..120 s before now (business clock), else "stale".
std::string price_source(std::string_view asof) {
  // Only the first 19 characters are read, so any fraction or offset is ignored. A price taken 90
  // s ago is "realtime"; one taken 121 s ago, or time-stamped in the future (negative age), is
  // "stale".
  if (asof.size() < 19) return "stale";
  std::string s(asof.substr(0, 19));
  if (s[10] == ' ') s[10] = 'T';
  clock::SysTime taken;
  if (!clock::parse_iso(s, taken)) return "stale";  // read as UTC+08:00
  auto age = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - taken).count();
  return age >= 0 && age <= 120 ? "realtime" : "stale";
}

// Asks the cloud's macro context with the caller's bearer token and 8 s limits, then walks
// data.indicators.VIX.value. A non-200 answer is logged; a body missing any level of that path
// gives nothing silently.
std::optional<double> macro_vix(const std::string& token) {
  http::ClientRequest req;
  req.url = cloud::backend_url() + "/api/trade/brune/macro-context";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.connect_timeout = req.read_timeout = req.total_timeout = std::chrono::seconds(8);
  http::ClientResponse res = http::fetch(req);
  if (!res.ok() || res.status != 200) {
    logger()->info("[portfolio] macro-context 不可用: {}", res.ok() ? "HTTP " + std::to_string(res.status) : res.error_message);
    return std::nullopt;
  }
  auto body = parse_json(res.body);
  if (!body || !body->is_object()) return std::nullopt;
  const Json data = body->value("data", Json());
  if (!data.is_object()) return std::nullopt;
  const Json indicators = data.value("indicators", Json());
  if (!indicators.is_object()) return std::nullopt;
  const Json vix = indicators.value("VIX", Json());
  if (!has_number(vix, "value")) return std::nullopt;
  return vix["value"].get<double>();
}

}  // namespace

// No database file gives nothing without a log line, and not_found errors stay silent; other read
// errors are logged. The newest asset row's snapshot_date picks which position rows are loaded.
std::optional<AccountView> last_eod_snapshot() {
  const fs::path db = paths::account_db_path();
  std::error_code ec;
  if (!fs::exists(db, ec)) return std::nullopt;
  auto latest = latest_asset_snapshot(db);
  if (!latest) {
    if (latest.kind() != ErrorKind::not_found)
      logger()->warn("[portfolio] 读资产快照失败: {}", latest.error().describe());
    return std::nullopt;
  }
  if (!latest->has_value()) return std::nullopt;
  const Json& row = **latest;
  const std::string date = json_string(row, "snapshot_date");
  auto rows = position_snapshots_on(db, date);
  if (!rows) {
    if (rows.kind() != ErrorKind::not_found)
      logger()->warn("[portfolio] 读持仓快照失败: {}", rows.error().describe());
    return std::nullopt;
  }

  AccountView view;
  Json a = Json::object();
  a["total_asset"] = number_or(row, "total_asset");
  // Frozen cash is folded into cash and then reported as 0, so the two are never counted twice.
  a["cash"] = number_or(row, "cash") + number_or(row, "frozen_cash");
  a["market_value"] = number_or(row, "market_value");
  a["frozen_cash"] = 0.0;
  a["offline"] = true;
  a["snapshot_date"] = date;
  a["snapshot_time"] = row.value("snapshot_at", Json());
  std::chrono::year_month_day ymd;
  // Calendar days from the snapshot date to the machine's today: a row dated the day before gives
  // 1; an unparsable date gives null.
  a["days_ago"] = clock::parse_date(date, ymd) ? Json((machine_today() - std::chrono::sys_days{ymd}).count())
                                                 : Json(nullptr);
  a["stale"] = true;
  // The asset row says positions existed but none were stored; the overview then warns that the
  // account must not be read as empty.
  if (number_or(row, "positions_count") > 0 && rows->empty()) a["positions_unavailable"] = true;
  view.account = std::move(a);
  for (const Json& r : *rows) {
    const std::string code = json_string(r, "stock_code");
    Json p = Json::object();
    p["stock_code"] = code;
    p["volume"] = whole(r, "volume");
    p["can_use_volume"] = whole(r, "can_use_volume");
    p["cost_price"] = r.value("avg_price", Json());
    p["current_price"] = r.value("last_price", Json());
    p["market_value"] = r.value("market_value", Json());
    p["profit"] = r.value("profit", Json());
    p["profit_ratio"] = r.value("profit_ratio", Json());
    p["currency"] = currency_of(code);
    view.positions.push_back(std::move(p));
  }
  return view;
}

// Order matters: an unreadable status file gives an empty view; a status that is neither connected
// nor stale uses the snapshot or an empty view. Otherwise the mirror's asset is checked, replaced
// when unusable, and a stale status is marked last.
AccountView live_account_view() {
  Json status;
  try {
    status = load_ibkr_status();
  } catch (const std::exception& e) {
    logger()->warn("[portfolio] 读 IBKR 状态失败: {}", e.what());
    return {};
  }
  const bool connected = json_bool(status, "connected");
  const bool stale = json_bool(status, "stale");
  if (!connected && !stale) {
    if (auto eod = last_eod_snapshot()) return *eod;
    return {};
  }

  Json asset = status.value("asset", Json());
  if (!asset.is_object()) asset = nullptr;
  Json positions = status.value("positions", Json::array());
  if (!positions.is_array()) positions = Json::array();

  // When no snapshot exists, the all-zero asset is kept as it came.
  if (connected && asset_all_zero(asset) && positions.empty()) {
    // the link is up but the account summary is empty (a holiday, a fresh session): the last
    // end-of-day snapshot says more than zeros
    if (auto eod = last_eod_snapshot()) {
      asset = stale_from_snapshot(eod->account);
      positions = eod->positions;
    }
  } else if (connected && cash_unavailable(asset, positions)) {
    // Dropping the asset here sends it through the same snapshot-or-placeholder step below as a
    // missing asset.
    asset = nullptr;
  }
  if (asset.is_null()) {
    if (auto eod = last_eod_snapshot()) asset = stale_from_snapshot(eod->account);
    else asset = zero_placeholder();
  }
  // The status file's snapshot_time overwrites any time taken from the end-of-day snapshot.
  if (stale) {
    asset["stale"] = true;
    asset["snapshot_time"] = status.value("snapshot_time", Json());
  }
  return {std::move(asset), std::move(positions)};
}

// A never-opened account gives {exists false} with null amounts and no positions. NoUserError is
// rethrown so callers can answer a missing login; any other failure is logged and gives an empty
// view.
AccountView sim_account_view() {
  try {
    auto account = trading::sim_state::get_account();
    if (!account) {
      Json a = Json::object();
      a["total_asset"] = nullptr;
      a["cash"] = nullptr;
      a["market_value"] = nullptr;
      a["frozen_cash"] = nullptr;
      a["exists"] = false;
      return {std::move(a), Json::array()};
    }
    AccountView view;
    double sum = 0;
    for (const Json& row : trading::sim_state::list_all_positions()) {
      long long qty = whole(row, "quantity");
      // Closed positions (quantity 0 or below) are skipped and so add nothing to the market value
      // sum.
      if (qty <= 0) continue;
      double cost = number_or(row, "avg_cost");
      double mv = number_or(row, "market_value");
      double profit = round_to(number_or(row, "unrealized_pnl"), 2);
      double basis = cost * static_cast<double>(qty);
      Json p = Json::object();
      p["stock_code"] = row.value("stock_code", Json(""));
      p["stock_name"] = row.value("stock_name", Json(""));
      p["volume"] = qty;
      p["can_use_volume"] = qty;
      p["cost_price"] = cost;
      p["current_price"] = row.value("last_price", Json());
      p["price_source"] = price_source(json_string(row, "price_asof"));
      p["price_asof"] = row.value("price_asof", Json());
      p["market_value"] = mv;
      p["profit"] = profit;
      // Profit over cost basis: avg_cost 10, 100 shares and unrealized_pnl 50 give 50 / 1000 =
      // 0.05. A zero basis gives 0.
      p["profit_ratio"] = basis != 0 ? round_to(profit / basis, 4) : 0.0;
      p["strategy_key"] = row.value("strategy_key", Json(""));
      p["opened_at"] = row.value("opened_at", Json());
      sum += mv;
      view.positions.push_back(std::move(p));
    }
    double cash = number_or(*account, "cash");
    Json a = Json::object();
    // Total asset is recomputed as cash plus the summed market value of the kept positions, not
    // read from the sim account.
    a["total_asset"] = round_to(cash + sum, 2);
    a["cash"] = round_to(cash, 2);
    a["market_value"] = round_to(sum, 2);
    a["frozen_cash"] = 0.0;
    a["exists"] = true;
    view.account = std::move(a);
    return view;
  } catch (const NoUserError&) {
    throw;
  } catch (const std::exception& e) {
    logger()->warn("[portfolio] 读模拟账户失败: {}", e.what());
    return {};
  }
}

AccountView account_view_by_mode(std::string_view mode) {
  std::string m = mode.empty() ? identity::resolve_mode() : std::string(mode);
  return m == "sim" ? sim_account_view() : live_account_view();
}

// Example: cash 1000, positions worth 500 and 250, order_frozen_cash 100 give 1850.0. A missing or
// non-number cash gives nothing, whatever the positions hold.
std::optional<double> total_asset_calc(const Json& account, const Json& positions) {
  if (!account.is_object() || !has_number(account, "cash")) return std::nullopt;
  double sum = 0;
  if (positions.is_array())
    for (const auto& p : positions) sum += number_or(p, "market_value");
  return round_to(sum + account["cash"].get<double>() + number_or(account, "order_frozen_cash"), 2);
}

// Nothing when the account does not exist, lacks a numeric total_asset or cash, or totals 0 or
// less. Codes are trimmed and upper-cased before comparing, and rows of the same code are summed:
// 2500 held of 10000 total gives 0.25.
std::optional<double> current_position_share(std::string_view stock_code) {
  AccountView view = account_view_by_mode();
  const Json& a = view.account;
  if (!a.is_object() || a.value("exists", Json(true)) == Json(false)) return std::nullopt;
  if (!has_number(a, "total_asset") || !has_number(a, "cash")) return std::nullopt;
  double total = a["total_asset"].get<double>();
  if (total <= 0) return std::nullopt;
  const std::string code = text::to_upper_ascii(text::trim(stock_code));
  double value = 0;
  for (const auto& p : view.positions)
    if (text::to_upper_ascii(json_string(p, "stock_code")) == code) value += number_or(p, "market_value");
  return round_to(value / total, 4);
}

// Sim mode rethrows NoUserError and logs other failures. Live mode gives nothing when the status
// file cannot be read or the mirror is not connected, even when a stale status still lists
// positions.
std::optional<std::set<std::string>> position_codes() {
  std::set<std::string> codes;
  if (identity::resolve_mode() == "sim") {
    try {
      for (const Json& p : trading::sim_state::list_all_positions())
        if (whole(p, "quantity") > 0) codes.insert(text::to_upper_ascii(json_string(p, "stock_code")));
    } catch (const NoUserError&) {
      throw;
    } catch (const std::exception& e) {
      logger()->warn("[portfolio] 读模拟持仓失败: {}", e.what());
      return std::nullopt;
    }
    return codes;
  }
  Json status;
  try {
    status = load_ibkr_status();
  } catch (const std::exception& e) {
    return std::nullopt;
  }
  if (!json_bool(status, "connected")) return std::nullopt;
  for (const auto& p : status.value("positions", Json::array()))
    if (p.is_object()) codes.insert(text::to_upper_ascii(json_string(p, "stock_code")));
  return codes;
}

// The query is trimmed and upper-cased; the held codes are only upper-cased, as position_codes
// stores them.
std::optional<bool> holds_stock(std::string_view stock_code) {
  auto codes = position_codes();
  if (!codes) return std::nullopt;
  return codes->contains(text::to_upper_ascii(text::trim(stock_code)));
}

Json market_mood(std::optional<double> vix) {
  Json m = Json::object();
  m["vix"] = vix ? Json(round_to(*vix, 2)) : Json(nullptr);
  const char *level = "unknown", *level_text = "数据不可用", *hint = "";
  if (vix) {
    if (*vix < 15) {
      level = "low", level_text = "偏低风险";
      hint = "波动偏低, 风险偏好上升. 低 VIX 也可能预示一致性预期, 注意阶段性回调";
    } else if (*vix < 20) {
      level = "normal", level_text = "中性", hint = "市场情绪正常, 按既定策略执行";
    } else if (*vix < 30) {
      level = "high", level_text = "偏高风险", hint = "市场紧张, 谨慎加仓, 可考虑收紧止损";
    } else {
      level = "extreme", level_text = "极端恐慌", hint = "系统性风险显现, 优先保护现金, 不建议主动建仓";
    }
  }
  m["level"] = level;
  m["level_text"] = level_text;
  m["hint"] = hint;
  return m;
}

Overview portfolio_overview(bool include_positions, const std::string& token) {
  AccountView view = account_view_by_mode();
  Json& account = view.account;
  // The computed totals are added only for an existing account, never for a null or never-opened
  // one.
  if (account.is_object() && account.value("exists", Json(true)) != Json(false)) {
    if (auto total = total_asset_calc(account, view.positions)) account["total_asset_calc"] = *total;
    double sum = 0;
    for (const auto& p : view.positions) sum += number_or(p, "market_value");
    account["market_value_calc"] = round_to(sum, 2);
  }

  size_t live_routes = 0, sim_routes = 0;
  try {
    live_routes = trading::routes_store::list_routes("live").size();
  } catch (const std::exception& e) {
    logger()->warn("[portfolio] 读实盘 routes 失败: {}", e.what());
  }
  try {
    sim_routes = trading::routes_store::list_routes("sim").size();
  } catch (const std::exception& e) {
    logger()->warn("[portfolio] 读模拟 routes 失败: {}", e.what());
  }
  Json watchlist_count = nullptr;
  try {
    if (auto codes = workspace::load_codes()) watchlist_count = codes->size();
  } catch (const std::exception& e) {
    logger()->warn("[portfolio] 读自选股失败: {}", e.what());
  }
  // Pending signals are counted per position code, so a code held in two rows is counted twice; a
  // failing code is logged and skipped.
  size_t pending = 0;
  for (const auto& p : view.positions) {
    try {
      pending += plans::parse_pending_signals(json_string(p, "stock_code")).size();
    } catch (const std::exception& e) {
      logger()->warn("[portfolio] 读 {} 的待确认信号失败: {}", json_string(p, "stock_code"), e.what());
    }
  }
  size_t active_plans = 0;
  try {
    active_plans = plans::stock_dirs_with_plans().size();
  } catch (const std::exception& e) {
    logger()->warn("[portfolio] 数交易计划失败: {}", e.what());
  }
  // Without a bearer token the cloud is not asked and the mood stays "unknown".
  Json mood = market_mood(token.empty() ? std::nullopt : macro_vix(token));

  std::vector<std::string> parts;
  if (account.is_object() && json_bool(account, "stale"))
    parts.push_back("[快照 " + (account.value("snapshot_time", Json()).is_string() ? account["snapshot_time"].get<std::string>() : "") + "]");
  if (account.is_object() && json_bool(account, "asset_unavailable")) {
    parts.emplace_back("[IBKR 已连, 资产接口暂不可用]");
  } else if (account.is_object() && account.value("exists", Json(true)) == Json(false)) {
    parts.emplace_back("模拟账户尚未开户");
  } else if (account.is_object()) {
    Json total = has_number(account, "total_asset") ? account["total_asset"] : account.value("total_asset_calc", Json());
    // Shown in units of ten thousand at one decimal: a total of 123456 prints as 12.3. total_asset
    // is preferred, total_asset_calc used only when it is missing.
    parts.push_back(total.is_number() ? fmt::format("总资产 {:.1f}万", total.get<double>() / 10000) : "总资产未知");
  }
  if (account.is_object() && json_bool(account, "positions_unavailable"))
    parts.emplace_back("持仓明细缺失 (快照资产含持仓市值, 持仓明细通道异常, 勿按空仓理解)");
  else
    parts.push_back(fmt::format("持仓 {} 只", view.positions.size()));
  if (live_routes) parts.push_back(fmt::format("实盘挂 {}", live_routes));
  if (sim_routes) parts.push_back(fmt::format("模拟挂 {}", sim_routes));
  if (pending) parts.push_back(fmt::format("待确认 {}", pending));
  if (mood["vix"].is_number())
    parts.push_back(fmt::format("VIX {} {}", float_text(mood["vix"].get<double>()), mood["level_text"].get<std::string>()));

  Overview out;
  out.data = Json::object();
  out.data["account"] = account;
  // Positions are nulled when not asked for, but positions_count still reports how many there are.
  out.data["positions"] = include_positions ? view.positions : Json(nullptr);
  out.data["positions_count"] = view.positions.size();
  out.data["watchlist_count"] = watchlist_count;
  out.data["live_routes_count"] = live_routes;
  out.data["sim_routes_count"] = sim_routes;
  out.data["active_plans_count"] = active_plans;
  out.data["pending_signals_count"] = pending;
  out.data["market_mood"] = mood;
  out.summary = text::join(parts, " / ");
  return out;
}

}  // namespace kovra::account
