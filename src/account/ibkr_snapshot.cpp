/*
 * Turns what the TWS client holds (account summary rows, portfolio items and position items) into
 * the JSON snapshot that the status file stores, and turns error text into the message shown on
 * failure. Non-finite numbers are zeroed throughout, so the snapshot never carries NaN or
 * infinity. build_snapshot passes every line through contract_to_stock_code and drops lines it
 * rejects or that hold no volume. asset_of reads four summary tags through pick, which prefers USD
 * rows. Positions come from the portfolio; only when that yields none are they taken from the
 * plain positions list, which has no price or profit.
 */
#include "account/ibkr_snapshot.h"

#include "account/ibkr_status.h"
#include "core/text.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace kovra::account {

namespace {

// NaN and ±infinity become 0, so the ratios and sums built from these values stay finite.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Summary values are text; anything that is not a finite number counts as 0.
double summary_number(const std::string& value) {
  // Thousands separators are stripped and one leading '+' is dropped, because from_chars accepts
  // neither; "+1,234.5" parses as 1234.5.
  std::string s;
  for (char c : value) {
    if (c != ',') s.push_back(c);
  }
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A partial parse such as "12abc" (p stops short of the end) counts as 0, not 12; so does an
  // empty string.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0.0;
  return finite_or_zero(v);
}

// The last row of the tag in USD; else the last one without a currency; else 0.
double pick(const std::vector<tws::SummaryRow>& rows, const char* tag) {
  // Each pointer keeps the last matching row seen, so a later row of the same tag wins. Currencies
  // are compared upper-cased, so "usd" counts; rows in any other currency are ignored.
  const tws::SummaryRow* usd = nullptr;
  const tws::SummaryRow* bare = nullptr;
  for (const auto& row : rows) {
    if (row.tag != tag) continue;
    std::string currency = text::to_upper_ascii(row.currency);
    if (currency == "USD") usd = &row;
    else if (currency.empty()) bare = &row;
  }
  if (usd) return summary_number(usd->value);
  if (bare) return summary_number(bare->value);
  return 0.0;
}

Json asset_of(const std::vector<tws::SummaryRow>& rows) {
  double net = pick(rows, "NetLiquidation");
  double cash_value = pick(rows, "TotalCashValue");
  double funds = pick(rows, "AvailableFunds");
  double gross = pick(rows, "GrossPositionValue");
  // AvailableFunds counts only when positive; otherwise total cash stands in. total_asset falls
  // back to cash plus gross position value only when NetLiquidation is exactly 0: net 0, cash
  // 1000, gross 4000 gives 5000.
  double available = funds > 0 ? funds : cash_value;
  return Json{{"total_asset", net != 0 ? net : cash_value + gross},
              {"cash", available != 0 ? available : cash_value},
              {"market_value", gross},
              {"frozen_cash", 0.0},
              {"currency", "USD"}};
}

std::string currency_of(const tws::Contract& c) {
  std::string currency = text::to_upper_ascii(c.currency);
  return currency.empty() ? "USD" : currency;
}

// can_use_volume mirrors volume. market_value is stored as an absolute value, so a short line
// (negative volume) reports a positive amount.
Json position_object(const std::string& code, double volume, double cost, double price, double value, double profit,
                     double ratio, const std::string& currency) {
  return Json{{"stock_code", code},   {"volume", volume},
              {"can_use_volume", volume}, {"cost_price", cost},
              {"current_price", price},   {"market_value", std::fabs(value)},
              {"profit", profit},         {"profit_ratio", ratio},
              {"currency", currency}};
}

// Only the last price is known, so it also fills lastClose and the other fields are 0. A reader
// that computes change from lastClose therefore gets 0.
Json quote_of(double price) {
  return Json{{"lastPrice", price}, {"lastClose", price}, {"open", 0.0}, {"high", 0.0},
              {"low", 0.0},         {"volume", 0.0},      {"amount", 0.0}};
}

}  // namespace

std::optional<std::string> contract_to_stock_code(const tws::Contract& c) {
  if (c.symbol.empty()) return std::nullopt;
  std::string type = text::to_upper_ascii(c.sec_type);
  std::string currency = text::to_upper_ascii(c.currency);
  std::string exchange = text::to_upper_ascii(c.exchange);
  if (type == "STK" || type == "ETF") {
    // The USD test runs before the Hong Kong test, so a USD contract routed to SEHK still maps to
    // ".US".
    if (currency == "USD") return c.symbol + ".US";
    if (currency == "HKD" || exchange == "SEHK") {
      std::string digits;
      for (char ch : c.symbol) {
        if (ch >= '0' && ch <= '9') digits.push_back(ch);
      }
      if (digits.empty()) return c.symbol + ".HK";
      // Leading zeros carry no value; a longer number keeps all its digits.
      size_t first = digits.find_first_not_of('0');
      // Non-digits are dropped, then the number is padded to five digits: "700" gives "00700.HK",
      // "0000" gives "00000.HK", and "123456" keeps all six digits.
      digits = first == std::string::npos ? "0" : digits.substr(first);
      if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
      return digits + ".HK";
    }
    // Other currencies become the suffix, e.g. a EUR stock "SAP" gives "SAP.EUR"; with no currency
    // the suffix is ".STK".
    return c.symbol + "." + (currency.empty() ? "STK" : currency);
  }
  if (type == "FUT") return c.symbol + "." + (c.local_symbol.empty() ? "FUT" : c.local_symbol);
  if (type == "CASH") return std::nullopt;
  // Any other security type, e.g. OPT, gets its upper-cased type as the suffix.
  return c.symbol + "." + type;
}

Json build_snapshot(const std::vector<tws::SummaryRow>& summary, const std::vector<tws::PortfolioItem>& portfolio,
                    const std::vector<tws::PositionItem>& positions, clock::SysTime now) {
  Json out_positions = Json::array();
  Json quotes = Json::object();
  for (const auto& item : portfolio) {
    auto code = contract_to_stock_code(item.contract);
    double volume = finite_or_zero(item.position);
    // Lines without a code (cash lines, no symbol) and flat lines (volume 0) go into neither
    // positions nor quotes.
    if (!code || volume == 0) continue;
    double cost = finite_or_zero(item.average_cost);
    double price = finite_or_zero(item.market_price);
    double profit = finite_or_zero(item.unrealized_pnl);
    double cost_amount = std::fabs(cost * volume);
    // Profit ratio is unrealized PnL over the absolute cost amount, so short lines divide by a
    // positive number: cost 50, volume -10, PnL 100 give 100 / 500 = 0.2.
    double ratio = cost_amount != 0 ? profit / cost_amount : 0.0;
    out_positions.push_back(position_object(*code, volume, cost, price, finite_or_zero(item.market_value), profit,
                                            finite_or_zero(ratio), currency_of(item.contract)));
    // Quotes are recorded only for positive prices. A later portfolio line with the same code
    // overwrites the earlier quote.
    if (price > 0) quotes[*code] = quote_of(price);
  }
  // The fallback lines carry only volume and average cost; price, value, profit and ratio are 0,
  // and no quotes are added.
  if (out_positions.empty()) {
    for (const auto& item : positions) {
      auto code = contract_to_stock_code(item.contract);
      double volume = finite_or_zero(item.position);
      if (!code || volume == 0) continue;
      out_positions.push_back(position_object(*code, volume, finite_or_zero(item.average_cost), 0.0, 0.0, 0.0, 0.0,
                                              currency_of(item.contract)));
    }
  }
  return Json{{"connected", true},
              {"message", kConnectedMessage},
              {"update_time", status_time(now)},
              {"asset", asset_of(summary)},
              {"positions", std::move(out_positions)},
              {"quotes", std::move(quotes)},
              {"orders", Json::array()},
              {"trades", Json::array()}};
}

// Rules are tried in order. The event-loop check comes first, on the lower-cased text. Text
// produced by the connect path (the no-port message, the Accept hint, and the lost-link message,
// which starts with the gateway name) passes through unchanged. Timeouts and disconnects come
// next. Anything else is prefixed and cut to 160 by text::truncate.
std::string failure_message(const std::string& error_text) {
  std::string lower = text::to_lower_ascii(error_text);
  if (text::contains(lower, "event loop")) return "IB 同步异常, 请重启 kovra-trade";
  if (text::contains(error_text, "没有 IB Gateway") || text::contains(error_text, "Accept") ||
      text::starts_with(error_text, "IB Gateway")) {
    return error_text;
  }
  if (text::contains(lower, "timeout")) return "IB Gateway 已打开, 但账户同步超时";
  if (text::contains(lower, "socket disconnect") || text::contains(lower, "peer closed")) {
    return "IB Gateway 连接断了, 正在重连";
  }
  return "同步失败: " + text::truncate(error_text, 160);
}

}  // namespace kovra::account
