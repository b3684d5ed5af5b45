/*
 * Turns a tool's LocalCall into an HTTP request against this server, and the response into text
 * for the model. prepare_local_call does every refusal and all shaping without any I/O: it
 * normalises the endpoint, rewrites one alias path, answers known-absent paths with a 400 object,
 * checks the method, fills size-limiting GET defaults and appends the encoded query.
 * send_local_call then reads the guarded base address and sends the request with the bearer token.
 * It turns connect errors, other failures and HTTP error statuses into JSON answers, and cuts
 * successful bodies with cut_tool_result. The only shared state is the base address, written by
 * set_local_server and read under address_mutex.
 */
#include "agent/local_calls.h"

#include "core/text.h"
#include "http/client.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

namespace kovra::agent {

namespace {

// Serialises set_local_server and local_server_base, so a request never reads a half-written
// address.
std::mutex address_mutex;
// Used until set_local_server runs; it is the same address the connect-failure hint in
// send_local_call names.
std::string address_base = "http://127.0.0.1:5589";  // guarded by address_mutex

// One refused path and the message sent back to the model; both views point at string literals, so
// they stay valid for the program's life.
struct Missing {
  std::string_view path;
  std::string_view message;
};

// Endpoints this edition (Hong Kong, US, Taiwan and Korean markets) does not have: the model is
// told at once where to look instead, without a request.
constexpr std::array kMissingEndpoints = {
    Missing{"/api/trade/quarro/media-views", "本仓库没有对标博主观点. 不要再调本路径. 用 web_search."},
    Missing{"/api/trade/quarro/stock-catalysts", "本仓库没有回购增减持表. 不要再调本路径. 用 web_search."},
    Missing{"/api/trade/quarro/news-picks",
            "本仓库没有资讯提问卡. 不要再调本路径. 要闻走 news-highlights, 个股新闻走 sentiment."},
    Missing{"/api/trade/quarro/fund-flow",
            "A股资金流不存在. 港股资金面用 /api/trade/quarro/south-fund. 不要再调本路径."},
    Missing{"/api/trade/quarro/fund-flow-rank", "A股资金流排行不存在. 港股资金面用 /api/trade/quarro/south-fund."},
    Missing{"/api/trade/quarro/notice", "本仓库没有公告表. 不要再调本路径. 用 web_search."},
    Missing{"/api/trade/quarro/research-list", "本仓库没有研报表. 不要再调本路径. 用 web_search."},
    Missing{"/api/trade/quarro/research-recent", "本仓库没有研报表. 不要再调本路径. 用 web_search."},
    Missing{"/api/trade/quarro/limit-up", "港美没有涨停. 不要再调本路径."},
    Missing{"/api/trade/brune/macro-qvix",
            "本仓库没有 QVIX. 行情看指数 kline (HSI.INDX / HSTECH.INDX / GSPC.INDX / NDX.INDX / TWII.INDX / "
            "KS11.INDX / KQ11.INDX), 不要再调本路径."},
    Missing{"/api/trade/auction", "本仓库没有集合竞价表. 开盘与否查 /api/trade/calendar, 盘前解读用 web_search."},
    Missing{"/api/trade/survey",
            "本仓库没有机构调研表. 机构看法走 /api/trade/quarro/consensus, 新闻用 web_search."},
    Missing{"/api/trade/broker-recommend", "本仓库没有券商金股榜. 共识走 /api/trade/quarro/consensus."},
    Missing{"/api/trade/quarro/top-list", "港美没有龙虎榜. 港股资金面用 south-fund, 美股用 web_search."},
    Missing{"/api/trade/quarro/top-inst", "港美没有龙虎榜席位. 港股资金面用 south-fund."},
    Missing{"/api/trade/quarro/top-inst-stats", "港美没有龙虎榜席位."},
    Missing{"/api/trade/quarro/top-list-rank", "港美没有龙虎榜排行."},
    Missing{"/api/trade/quarro/top-inst-rank", "港美没有龙虎榜排行."},
    Missing{"/api/trade/quarro/cyq", "本仓库没有筹码分布. 港股谁拿着看 south-fund hold_pct."},
    Missing{"/api/trade/quarro/hot-rank", "本仓库没有人气榜. 用 web_search."},
    Missing{"/api/trade/quarro/moneyflow", "本仓库没有东财资金流. 港股走 south-fund."},
    Missing{"/api/trade/quarro/holder-number", "本仓库没有股东户数. 港股谁拿着看 south-fund hold_pct."},
    Missing{"/api/trade/quarro/share-float", "本仓库没有限售解禁表. 用 web_search."},
    Missing{"/api/trade/quarro/pledge", "本仓库没有股权质押表. 用 web_search."},
    Missing{"/api/trade/quarro/margin", "本仓库没有两融表. 不要再调本路径."},
    Missing{"/api/trade/quarro/block-trade", "本仓库没有大宗交易表. 用 web_search."},
    Missing{"/api/trade/quarro/block-trade-rank", "本仓库没有大宗交易排行."},
    Missing{"/api/local/market/overview",
            "本仓库没有 A 股大盘扫描 (上证/涨停/QVIX). 行情走指数 kline + /api/trade/quarro/sector-ranking."},
    Missing{"/api/trade/stock-anomaly", "港美没有 A 股异动阈值. 能不能追看 indicators + ATR; 停牌/halt 用 web_search."},
    Missing{"/api/trade/stock-anomaly-batch", "港美没有 A 股异动阈值. 持仓风险看 indicators 的 risk_score."},
    Missing{"/api/trade/quarro/forecast", "本仓库没有 A 股业绩预告. 财报日走 /api/trade/quarro/earnings."},
    Missing{"/api/trade/quarro/forecast-recent", "本仓库没有 A 股业绩预告榜. 财报日走 /api/trade/quarro/earnings."},
    Missing{"/api/trade/quarro/chain-map",
            "本仓库没有大陆 17 条产业链. 行业走 sector-ranking / sector-detail, 主题走 concept-ranking."},
    Missing{"/api/trade/quarro/chain-detail", "本仓库没有大陆产业链详情. 行业走 sector-detail, 主题走 concept-detail."},
    Missing{"/api/trade/quarro/factor-pick", "因子选股表未开. 不要再调本路径."},
    Missing{"/api/trade/factor/pick", "因子选股表未开. 不要再调本路径."},
    Missing{"/api/trade/factor/list", "因子库未开. 不要再调本路径."},
    Missing{"/api/trade/factor-eval/list", "因子评估未开. 不要再调本路径."},
    Missing{"/api/trade/quarro/valuation-history", "本仓库没有估值日频史. 贵不贵看 financial / peer-compare."},
    Missing{"/api/trade/quarro/dividend", "本仓库没有分红送股表. 用 web_search."},
    Missing{"/api/trade/quarro/fina-audit", "本仓库没有审计意见表. 用 web_search."},
};

// For a matching path, each pair is filled in when the model gave no value; the loop does not stop
// at the first match, so every entry for a path applies.
struct SafeDefault {
  std::string_view path;
  std::vector<std::pair<std::string, int>> params;
};

// Heavy GET answers stay under the result limit with these, unless the model chose a value.
const std::vector<SafeDefault>& safe_defaults() {
  // A function-local static: built once on first use (the language makes that initialisation
  // thread-safe), then only read.
  static const std::vector<SafeDefault> table = {
      {"/api/trade/quarro/sector-ranking", {{"head_tail", 10}}},
      {"/api/trade/quarro/concept-ranking", {{"head_tail", 10}}},
      {"/api/trade/quarro/sector-detail", {{"members_limit", 10}, {"news_limit", 10}, {"kline_limit", 40}}},
      {"/api/trade/quarro/concept-detail", {{"members_limit", 10}, {"news_limit", 10}, {"kline_limit", 40}}},
      {"/api/trade/quarro/kline", {{"limit", 120}}},
  };
  return table;
}

// The refusal shape for checks that fail before any request: fail(400, msg) gives
// {"code":400,"error":msg}.
Json fail(int code, std::string error) { return Json{{"code", code}, {"error", std::move(error)}}; }

// Strings go into the query unquoted; every other value goes in as its JSON text, so 10 becomes
// "10", true becomes "true" and an array becomes e.g. "[1,2]".
std::string query_value(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return dump_json(v);
}

// Null and "" count as not given, so a safe default still applies; 0 and false count as given.
bool has_value(const Json& v) { return !v.is_null() && !(v.is_string() && v.get_ref<const std::string&>().empty()); }

}  // namespace

// Wildcard hosts cannot be connected to, so they become loopback. A bare IPv6 literal such as
// "::1" becomes "[::1]" so the ":port" after it stays unambiguous; an already bracketed host is
// kept.
void set_local_server(std::string_view host, int port) {
  std::string h(text::trim(host));
  if (h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]") h = "127.0.0.1";
  else if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  std::lock_guard lock(address_mutex);
  address_base = "http://" + h + ":" + std::to_string(port);
}

// Returns a copy taken under the lock, so the caller keeps one consistent value even if the
// address changes afterwards.
std::string local_server_base() {
  std::lock_guard lock(address_mutex);
  return address_base;
}

// Only adds the leading "/"; any "?" query text is kept, and an all-whitespace endpoint comes back
// empty.
std::string normalise_endpoint(std::string_view endpoint) {
  std::string e = text::trim(endpoint);
  if (!e.empty() && e.front() != '/') e.insert(e.begin(), '/');
  return e;
}

// Without "?", find gives npos and substr keeps the whole string.
std::string endpoint_path(std::string_view endpoint) { return std::string(endpoint.substr(0, endpoint.find('?'))); }

Prepared prepare_local_call(const LocalCall& in) {
  std::string endpoint = normalise_endpoint(in.endpoint);
  if (endpoint.empty()) return {std::nullopt, fail(400, "endpoint 不能为空")};

  std::string path = endpoint_path(endpoint);
  // The alias is rewritten before the missing-path check and keeps its query:
  // "/api/trade/quarro/hk-south-fund?x=1" becomes "/api/trade/quarro/south-fund?x=1".
  if (path == "/api/trade/quarro/hk-south-fund") {
    endpoint = "/api/trade/quarro/south-fund" + endpoint.substr(path.size());
    path = "/api/trade/quarro/south-fund";
  }
  // Matched on the path alone, so an added query still hits the refusal.
  for (const auto& m : kMissingEndpoints)
    if (path == m.path) {
      Json r = fail(400, std::string(m.message));
      // Every refusal from this table carries hint_use, including those whose message points to
      // another route.
      r["hint_use"] = "web_search";
      return {std::nullopt, r};
    }

  // Trimmed and upper-cased, so " get " is accepted; an empty method means GET, as LocalCall's
  // default.
  std::string method = text::to_upper_ascii(text::trim(in.method));
  if (method.empty()) method = "GET";
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE" && method != "PATCH")
    return {std::nullopt, fail(400, "method 只支持 GET / POST / PUT / DELETE / PATCH, 收到 " + method)};

  // A query that is not an object (null, array, string) is dropped rather than refused.
  Json query = in.query.is_object() ? in.query : Json::object();
  // Defaults only for GET. A name counts as given when the query object holds a non-empty value or
  // the endpoint text already contains "name=". For a kline endpoint "...kline?limit=500", limit
  // stays 500; with no limit anywhere, limit=120 is added.
  if (method == "GET") {
    for (const auto& d : safe_defaults()) {
      if (path != d.path) continue;
      for (const auto& [name, value] : d.params) {
        bool given = (query.contains(name) && has_value(query[name])) ||
                     endpoint.find(name + "=") != std::string::npos;
        if (!given) query[name] = value;
      }
    }
  }

  std::string encoded;
  for (auto it = query.begin(); it != query.end(); ++it) {
    // Null entries are left out of the query entirely.
    if (it.value().is_null()) continue;
    if (!encoded.empty()) encoded += '&';
    encoded += http::url_encode(it.key()) + "=" + http::url_encode(query_value(it.value()));
  }
  PreparedCall call;
  call.method = method;
  call.target = endpoint;
  // Joined with "&" when the endpoint already has a query: "/x?a=1" plus {"b":2} gives
  // "/x?a=1&b=2".
  if (!encoded.empty()) call.target += (endpoint.find('?') == std::string::npos ? "?" : "&") + encoded;
  // A body is never sent with GET; a string body goes as is, anything else as its JSON text.
  if (method != "GET" && !in.body.is_null())
    call.body = in.body.is_string() ? in.body.get<std::string>() : dump_json(in.body);
  // A positive explicit time-out wins; otherwise 300 s for any endpoint containing
  // "backtest/batch", else 30 s.
  if (in.timeout.count() > 0) call.timeout = in.timeout;
  else call.timeout = endpoint.find("backtest/batch") != std::string::npos ? kToolBatchBacktestTimeout
                                                                          : kToolDefaultTimeout;
  // The refusal is Json null here because the call is set.
  return {call, nullptr};
}

// With 25000 characters, the result is the first 20000 plus "\n...[truncated 5000 bytes]".
std::string cut_tool_result(std::string text) {
  size_t n = text::length(text);
  if (n <= kToolResultMaxChars) return text;
  std::string out = text::truncate(text, kToolResultMaxChars);
  out += "\n...[truncated " + std::to_string(n - kToolResultMaxChars) + " bytes]";
  return out;
}

std::string send_local_call(const std::string& token, const LocalCall& in) {
  Prepared p = prepare_local_call(in);
  // A refused call is returned as its JSON text without any request.
  if (!p.call) return dump_json(p.refusal);
  const PreparedCall& c = *p.call;
  // Read once, so the URL and the connect-failure hint name the same base.
  const std::string base = local_server_base();

  http::ClientRequest req;
  req.method = c.method;
  req.url = base + c.target;
  req.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + token}};
  if (c.body) {
    req.body = *c.body;
    req.send_body = true;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // Connect has its own 10 s limit; read and total both use the prepared time-out, so the whole
  // exchange is bounded by it.
  req.connect_timeout = std::chrono::seconds(10);
  req.read_timeout = c.timeout;
  req.total_timeout = c.timeout;

  http::ClientResponse res = http::fetch(req);
  // Code 0 marks "server not reached", with a hint naming the base that was tried.
  if (res.error == http::ClientError::connect) {
    return dump_json(Json{{"code", 0},
                          {"error", "网络异常: " + res.error_message},
                          {"url", req.url},
                          {"hint", "本机服务 (" + base + ") 是否在运行? 本机服务默认地址 http://127.0.0.1:5589"}});
  }
  // Any other transport failure is reported as code 500 with the URL.
  if (!res.ok()) return dump_json(Json{{"code", 500}, {"error", res.error_message}, {"url", req.url}});
  // The body is made valid UTF-8 before it is cut or placed inside JSON.
  std::string text = text::sanitize_utf8(res.body);
  // Statuses of 400 and above come back as an object with at most 2000 characters of the body;
  // anything lower returns the body itself.
  if (res.status >= 400)
    return dump_json(Json{{"code", res.status},
                          {"error", "HTTP " + std::to_string(res.status)},
                          {"url", req.url},
                          {"body", text::truncate(text, kToolErrorBodyChars)}});
  return cut_tool_result(std::move(text));
}

}  // namespace kovra::agent
