/*
 * Table-driven tests of the IB snapshot conversion. contract_to_stock_code maps contracts to stock
 * codes. build_snapshot derives the asset block from account summary rows, and positions and
 * quotes from portfolio items, falling back to plain positions. failure_message maps error text to
 * a status message. The helpers fill only the fields these tests vary and leave the rest of each
 * tws struct at its defaults.
 */
#include "account/ibkr_snapshot.h"

#include <gtest/gtest.h>

namespace kovra::account {
namespace {

tws::Contract contract(const char* symbol, const char* type, const char* currency, const char* exchange = "",
                       const char* local = "") {
  tws::Contract c;
  c.symbol = symbol;
  c.sec_type = type;
  c.currency = currency;
  c.exchange = exchange;
  c.local_symbol = local;
  return c;
}

// The cases show the rules. STK and ETF in USD get ".US", with type and currency compared
// case-insensitively. A numeric symbol with HKD or the SEHK exchange is zero-padded to five digits
// ("700" → "00700.HK"), but a longer one is kept as is. Any other currency becomes the suffix;
// with no currency the type does. Futures take the local symbol when one is given. CASH contracts
// and an empty symbol give no code.
TEST(ContractToStockCode, EveryKindOfContract) {
  struct Case {
    tws::Contract contract;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {contract("AAPL", "STK", "USD"), "AAPL.US"},
      {contract("SPY", "etf", "usd"), "SPY.US"},
      {contract("700", "STK", "HKD", "SEHK"), "00700.HK"},
      {contract("5", "STK", "", "sehk"), "00005.HK"},
      {contract("HSBC", "STK", "HKD"), "HSBC.HK"},
      {contract("123456", "STK", "HKD"), "123456.HK"},
      {contract("2330", "STK", "TWD"), "2330.TWD"},
      {contract("XYZ", "STK", ""), "XYZ.STK"},
      {contract("ES", "FUT", "USD", "CME", "ESM6"), "ES.ESM6"},
      {contract("ES", "FUT", "USD"), "ES.FUT"},
      {contract("EUR", "CASH", "USD", "IDEALPRO", "EUR.USD"), std::nullopt},
      {contract("AAPL", "OPT", "USD"), "AAPL.OPT"},
      {contract("", "STK", "USD"), std::nullopt},
  };
  // The symbol is streamed so a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(contract_to_stock_code(c.contract), c.code) << c.contract.symbol;
}

// Only tag, value and currency vary; the first two fields are fixed.
tws::SummaryRow row(const char* tag, const char* value, const char* currency) {
  return tws::SummaryRow{9001, "DU1", tag, value, currency};
}

// No portfolio or positions are given, so the asset block comes from the summary rows alone.
Json asset_from(const std::vector<tws::SummaryRow>& rows) { return build_snapshot(rows, {}, {}, clock::now())["asset"]; }

TEST(Snapshot, AssetTagsByCurrencyAndFallbacks) {
  // HKD rows only: every value is 0.
  Json hkd = asset_from({row("NetLiquidation", "975000", "HKD"), row("TotalCashValue", "1000", "HKD")});
  // Rows in a currency other than USD and without a currency are ignored, so every field stays 0.
  EXPECT_EQ(hkd["total_asset"], 0.0);
  EXPECT_EQ(hkd["cash"], 0.0);

  // USD beats a bare row, the last USD row wins, non-numbers count 0, and no net liquidation
  // value means cash plus positions.
  Json a = asset_from({row("NetLiquidation", "abc", "USD"), row("TotalCashValue", "100", "USD"),
                       row("TotalCashValue", "300", "USD"), row("TotalCashValue", "999", ""),
                       row("AvailableFunds", "-5", "USD"), row("GrossPositionValue", "1,000.5", "")});
  // Trace: "abc" reads as 0, so total falls back to cash plus positions. The last USD
  // TotalCashValue (300) beats the bare 999, and the negative AvailableFunds is not used as cash.
  // "1,000.5" reads as 1000.5, so total = 300 + 1000.5 = 1300.5.
  EXPECT_EQ(a, (Json{{"total_asset", 1300.5}, {"cash", 300.0}, {"market_value", 1000.5}, {"frozen_cash", 0.0},
                     {"currency", "USD"}}));

  // A positive AvailableFunds (1200) is taken as cash over TotalCashValue 1500. A present
  // NetLiquidation is used as the total, and "Infinity" counts as 0.
  Json b = asset_from({row("NetLiquidation", "5000", "USD"), row("AvailableFunds", "1200", "USD"),
                       row("TotalCashValue", "1500", "USD"), row("GrossPositionValue", "Infinity", "USD")});
  EXPECT_EQ(b["total_asset"], 5000.0);
  EXPECT_EQ(b["cash"], 1200.0);
  EXPECT_EQ(b["market_value"], 0.0);
}

tws::PortfolioItem holding(tws::Contract c, double position, double price, double value, double cost, double pnl) {
  tws::PortfolioItem p;
  p.contract = std::move(c);
  p.position = position;
  p.market_price = price;
  p.market_value = value;
  p.average_cost = cost;
  p.unrealized_pnl = pnl;
  return p;
}

// Expected: the short TSLA keeps volume -10 but gets market_value 2500 as a magnitude. Its
// profit_ratio is pnl over |position| × cost, so 100 / (10 × 260). The CASH row and the
// zero-position MSFT row are dropped. The warrant with no currency becomes XYZ.WAR priced in USD,
// and "usd" comes out upper-cased.
TEST(Snapshot, PositionsAndQuotesFromThePortfolio) {
  std::vector<tws::PortfolioItem> portfolio = {
      holding(contract("TSLA", "STK", "usd"), -10, 250, -2500, 260, 100),
      holding(contract("700", "STK", "HKD", "SEHK"), 200, 0, 0, 0, 0),
      holding(contract("EUR", "CASH", "USD"), 1000, 1.08, 1080, 1.05, 30),
      holding(contract("MSFT", "STK", "USD"), 0, 400, 0, 300, 0),
      holding(contract("XYZ", "WAR", ""), 1, 2, 2, 1, 1),
  };
  // Ignored here, because the portfolio already yields positions.
  std::vector<tws::PositionItem> plain = {{"DU1", contract("IGNORED", "STK", "USD"), 5, 10}};
  Json s = build_snapshot({}, portfolio, plain, clock::now());
  ASSERT_EQ(s["positions"].size(), 3u);
  EXPECT_EQ(s["positions"][0], (Json{{"stock_code", "TSLA.US"}, {"volume", -10.0}, {"can_use_volume", -10.0},
                                    {"cost_price", 260.0}, {"current_price", 250.0}, {"market_value", 2500.0},
                                    {"profit", 100.0}, {"profit_ratio", 100.0 / 2600.0}, {"currency", "USD"}}));
  EXPECT_EQ(s["positions"][1]["stock_code"], "00700.HK");
  EXPECT_EQ(s["positions"][1]["profit_ratio"], 0.0);  // no cost amount
  EXPECT_EQ(s["positions"][2]["currency"], "USD");    // missing currency
  // Quotes come only from holdings with a non-zero price: 00700.HK at price 0 is absent. lastClose
  // repeats lastPrice and the other fields are 0.
  EXPECT_EQ(s["quotes"], (Json{{"TSLA.US", {{"lastPrice", 250.0}, {"lastClose", 250.0}, {"open", 0.0}, {"high", 0.0},
                                            {"low", 0.0}, {"volume", 0.0}, {"amount", 0.0}}},
                               {"XYZ.WAR", {{"lastPrice", 2.0}, {"lastClose", 2.0}, {"open", 0.0}, {"high", 0.0},
                                            {"low", 0.0}, {"volume", 0.0}, {"amount", 0.0}}}}));
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["message"], "IB Gateway 已连接");
  EXPECT_EQ(s["orders"], Json::array());
}

// The portfolio's only item is cash, which gives no position, so the plain positions are used.
// AAPL.US keeps volume and cost with zero price, value and profit, GBP cash is dropped, and with
// no prices there are no quotes.
TEST(Snapshot, PlainPositionsWhenThePortfolioGivesNone) {
  std::vector<tws::PortfolioItem> portfolio = {holding(contract("EUR", "CASH", "USD"), 1000, 1.08, 1080, 1.05, 30)};
  std::vector<tws::PositionItem> plain = {{"DU1", contract("AAPL", "STK", "USD"), 100, 150},
                                          {"DU1", contract("GBP", "CASH", "USD"), 10, 1}};
  Json s = build_snapshot({}, portfolio, plain, clock::now());
  EXPECT_EQ(s["positions"], Json::array({{{"stock_code", "AAPL.US"}, {"volume", 100.0}, {"can_use_volume", 100.0},
                                          {"cost_price", 150.0}, {"current_price", 0.0}, {"market_value", 0.0},
                                          {"profit", 0.0}, {"profit_ratio", 0.0}, {"currency", "USD"}}}));
  EXPECT_EQ(s["quotes"], Json::object());
}

TEST(FailureMessage, FirstMatchingRule) {
  struct Case {
    std::string error;
    std::string message;
  };
  // The first case maps to the restart message. Port, session and over-long messages pass through
  // unchanged. "Timeout" maps to the sync-timeout message, and both disconnect phrasings map to
  // the reconnect message. Any other text is prefixed and cut to its first 160 characters: here
  // 200 become 160.
  const Case cases[] = {
      {"There is no current event loop", "IB 同步异常, 请重启 kovra-trade"},
      {"本机没有 IB Gateway / TWS 端口 (4001/4002/7496/7497)", "本机没有 IB Gateway / TWS 端口 (4001/4002/7496/7497)"},
      {"127.0.0.1:4002 连上但会话失败, 看 Gateway 是否要点 Accept", "127.0.0.1:4002 连上但会话失败, 看 Gateway 是否要点 Accept"},
      {"IB Gateway 发来的消息过长 (1073741824 字节, 上限 16777215 字节)",
       "IB Gateway 发来的消息过长 (1073741824 字节, 上限 16777215 字节)"},
      {"connect Timeout: no handshake reply", "IB Gateway 已打开, 但账户同步超时"},
      {"Socket disconnect while sending", "IB Gateway 连接断了, 正在重连"},
      {"peer closed the connection", "IB Gateway 连接断了, 正在重连"},
      {std::string(200, 'x'), "同步失败: " + std::string(160, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_message(c.error), c.message) << c.error;
}

}  // namespace
}  // namespace kovra::account
