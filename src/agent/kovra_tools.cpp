/*
 * Builds the tool list the chat agent can call: each tool is a name, a description for the model,
 * a JSON schema and a handler. The handlers check their arguments and turn them into local HTTP
 * calls. Every call that goes out passes through Tools::send, which normalises the method and
 * endpoint, runs im_gate for chat-app channels, and then calls send_local_call with the user's
 * token. The generic kovra_api tool first passes generic_tool_refusal, which checks the routed
 * path. One immutable Tools object holding the ToolContext is shared by all handlers. Problems
 * come back as JSON text, not exceptions; the only throw is build_kovra_tools on an empty token.
 */
#include "agent/kovra_tools.h"

#include "agent/im_capabilities.h"
#include "agent/local_calls.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <stdexcept>

namespace kovra::agent {

namespace rt = runtime;

namespace {

// The one stock file that write_stock_file refuses and that reads_plan_file looks for; the same
// name without the extension is also matched in both places.
constexpr const char* kPlanFile = "交易计划.md";

// Every tool result is JSON text, so errors and successes reach the model in the same form.
std::string answer(const Json& j) { return dump_json(j); }
// The argument-error shape: {"code":400,"error":...}. Gate refusals use a different shape, built
// by gate_refusal.
std::string fail400(std::string error) { return answer(Json{{"code", 400}, {"error", std::move(error)}}); }

// A text argument: strings as given, other scalars in their JSON form, null or missing as "".
std::string arg_text(const Json& args, const char* key) {
  // Non-object args or an absent key give "". Otherwise, for example, {"stock_code": 700} gives
  // "700" and {"x": true} gives "true", so a model that sends numbers for codes still passes the
  // emptiness checks.
  if (!args.is_object() || !args.contains(key)) return {};
  const Json& v = args[key];
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return dump_json(v);
}

// An object given as an object or as JSON text of one; anything else counts as absent.
Json object_arg(const Json& args, const char* key) {
  // For example, "{\"a\":1}" becomes the object {"a":1}, while "[1]", "oops" or 5 become null.
  // send treats a null query or body as absent.
  if (!args.is_object() || !args.contains(key)) return nullptr;
  const Json& v = args[key];
  if (v.is_object()) return v;
  if (v.is_string())
    if (auto parsed = parse_json(v.get_ref<const std::string&>()); parsed && parsed->is_object()) return *parsed;
  return nullptr;
}

// One decoding pass only: "%2e" becomes ".", but "%252e" becomes "%2e" and stops there. A '%' that
// is not followed by two hex digits, as in "%zz" or a trailing "%2", is copied as is. '+' is left
// alone.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path as the server will route it, lower-cased, with repeated "/" collapsed; nullopt when
// it holds "." or ".." segments or backslashes (the HTTP client would resolve those into some
// other route than the one checked here).
std::optional<std::string> routed_path(const std::string& endpoint) {
  // Decoding happens before splitting, so "%2E%2E" is caught as "..". For example,
  // "/API//Local/picks/" routes to "/api/local/picks/", and "/api/./x" gives nullopt. Empty
  // segments are dropped, and the trailing slash is kept.
  std::string path = text::to_lower_ascii(percent_decode(endpoint_path(endpoint)));
  // A NUL can only show up here through "%00" decoding.
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return std::nullopt;
  std::string out;
  for (const auto& seg : text::split(path, "/")) {
    if (seg.empty()) continue;
    if (seg == "." || seg == "..") return std::nullopt;
    out += "/" + seg;
  }
  if (path.ends_with('/')) out += "/";
  return out;
}

// Maps a route prefix to the typed tool that must handle non-GET calls to it.
struct TypedRoute {
  std::string_view prefix;
  std::string_view tool;
};
// Matching is by prefix, so "/api/local/picks/abc" is covered by the picks entry. Two preference
// routes both point to update_user_preference.
constexpr std::array kTypedRoutes = {
    TypedRoute{"/api/local/plans/with-attach", "plan_with_attach"},
    TypedRoute{"/api/local/preferences/append-entry", "update_user_preference"},
    TypedRoute{"/api/local/preferences/save", "update_user_preference"},
    TypedRoute{"/api/local/picks", "kovra_save_pick"},
    TypedRoute{"/api/local/stock-files/write", "write_stock_file"},
    TypedRoute{"/api/local/live/order", "place_qmt_order"},
    TypedRoute{"/api/local/live/cancel-order", "cancel_qmt_order"},
};

// Shape {"error":"IM_GATE_BLOCKED","message":...}, with no "code" field.
std::string gate_refusal(const std::string& message) {
  return answer(Json{{"error", "IM_GATE_BLOCKED"}, {"message", message}});
}

// Whether the call reads the plan file through the stock-file routes.
bool reads_plan_file(const std::string& endpoint, const Json& query) {
  // Only the stock-file read route counts. The name may come from the query object or from "name="
  // in the endpoint's query string, and leading slashes or backslashes are stripped first. For
  // example, "name=%2F" followed by the plan file name decodes, loses the slash, and matches. The
  // comparison is exact after trimming.
  if (endpoint.find("/local/stock-files/read") == std::string::npos) return false;
  auto is_plan = [](std::string name) {
    name = text::trim(name);
    while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.erase(0, 1);
    return name == kPlanFile || name == "交易计划";
  };
  if (query.is_object() && query.contains("name") && query["name"].is_string() &&
      is_plan(query["name"].get<std::string>()))
    return true;
  // The query string is split on '&', and substr(5) drops the "name=" prefix before decoding.
  size_t q = endpoint.find('?');
  if (q == std::string::npos) return false;
  for (const auto& pair : text::split(endpoint.substr(q + 1), "&"))
    if (pair.starts_with("name=") && is_plan(percent_decode(pair.substr(5)))) return true;
  return false;
}

// Holds the context and exposes one const method per tool. It never changes after construction, so
// the handlers can share it.
class Tools {
 public:
  explicit Tools(ToolContext ctx) : ctx_(std::move(ctx)) {}

  // Gate, then send. `query` and `body` may be null.
  std::string send(const std::string& method, const std::string& endpoint, Json query, Json body,
                   std::chrono::seconds timeout = std::chrono::seconds(0)) const {
    // The gate sees the same normalised method, endpoint and query that send_local_call receives.
    // A zero timeout is passed on as given; only web_search sets one.
    std::string m = text::to_upper_ascii(text::trim(method));
    if (m.empty()) m = "GET";
    std::string e = normalise_endpoint(endpoint);
    if (auto refusal = im_gate(ctx_, m, e, query)) return *refusal;
    return send_local_call(ctx_.user_jwt, LocalCall{e, m, std::move(query), std::move(body), timeout});
  }

  // Order of checks: empty endpoint, then the scope check in generic_tool_refusal, then the IM
  // gate inside send. A null query_params or body is sent as absent.
  std::string kovra_api(const Json& args) const {
    std::string endpoint = normalise_endpoint(arg_text(args, "endpoint"));
    if (endpoint.empty()) return fail400("endpoint 不能为空");
    std::string method = text::to_upper_ascii(text::trim(arg_text(args, "method")));
    if (method.empty()) method = "GET";
    if (auto refusal = generic_tool_refusal(endpoint, method)) return *refusal;
    return send(method, endpoint, object_arg(args, "query_params"), object_arg(args, "body"));
  }

  // current_view is always an object, because build_kovra_tools replaces anything else with {}. An
  // empty one still answers "{}".
  std::string get_current_view() const {
    return ctx_.current_view.empty() ? "{}" : answer(ctx_.current_view);
  }

  // If open_files is missing or is not an array, the answer is "[]".
  std::string list_open_files() const {
    const Json& v = ctx_.current_view;
    if (v.contains("open_files") && v["open_files"].is_array()) return answer(v["open_files"]);
    return "[]";
  }

  // The file is located through the UI selection, not through arguments. For example, selected
  // {"type":"strategy","key":"a/b"} with name "strategy.py" becomes GET
  // /api/cloud/strategies/a%2Fb/code. A stock selection goes through the stock-file read route, so
  // in chat apps reading the plan file this way still needs plan_read.
  std::string read_open_file(const Json& args) const {
    std::string name = text::trim(arg_text(args, "name"));
    if (name.empty()) return fail400("name 不能为空");
    // arg_text is used on the selection, so a numeric key turns into its JSON text.
    const Json sel = ctx_.current_view.contains("selected") ? ctx_.current_view["selected"] : Json();
    std::string type = sel.is_object() ? arg_text(sel, "type") : "";
    std::string key = sel.is_object() ? arg_text(sel, "key") : "";
    if (type.empty() || key.empty()) return fail400("当前 view 没有 selected 对象, 无法定位文件路径");
    if (type == "stock")
      return send("GET", "/api/local/stock-files/read", Json{{"stock_code", key}, {"name", name}}, nullptr);
    if (type == "strategy") {
      std::string base = "/api/cloud/strategies/" + http_segment(key);
      if (name == "strategy.py") return send("GET", base + "/code", nullptr, nullptr);
      if (name == "strategy.md") return send("GET", base + "/markdown", nullptr, nullptr);
      return send("GET", base, nullptr, nullptr);
    }
    return fail400("不支持的 selected.type: " + type);
  }

  std::string list_stock_files(const Json& args) const {
    std::string code = text::trim(arg_text(args, "stock_code"));
    if (code.empty()) return fail400("stock_code 不能为空");
    return send("GET", "/api/local/stock-files/list", Json{{"stock_code", code}}, nullptr);
  }

  // In chat-app channels, asking for the plan file here is caught by im_gate through
  // reads_plan_file and needs plan_read.
  std::string read_stock_file(const Json& args) const {
    std::string code = text::trim(arg_text(args, "stock_code"));
    std::string name = text::trim(arg_text(args, "name"));
    if (code.empty()) return fail400("stock_code 不能为空");
    if (name.empty()) return fail400("name 不能为空");
    return send("GET", "/api/local/stock-files/read", Json{{"stock_code", code}, {"name", name}}, nullptr);
  }

  // The plan file is refused on every channel, but only by exact name after stripping leading
  // slashes. The content is sent untrimmed, and the whole file is replaced.
  std::string write_stock_file(const Json& args) const {
    std::string code = text::trim(arg_text(args, "stock_code"));
    std::string name = text::trim(arg_text(args, "name"));
    if (code.empty()) return fail400("stock_code 不能为空");
    if (name.empty()) return fail400("name 不能为空");
    if (!args.contains("content") || !args["content"].is_string()) return fail400("content 必须是字符串");
    std::string bare = name;
    while (!bare.empty() && (bare.front() == '/' || bare.front() == '\\')) bare.erase(0, 1);
    if (bare == kPlanFile || bare == "交易计划")
      return fail400(
          "交易计划.md 必须用 plan_with_attach 写 (要原子挂 route + 跑 lint). write_stock_file 用来写 基本面.md / "
          "技术面.md / 新闻事件.md 等普通沉淀档案.");
    Json body = {{"stock_code", code}, {"name", name}, {"content", args["content"]}};
    // stock_name is sent only when it is non-empty after trimming.
    if (std::string sn = text::trim(arg_text(args, "stock_name")); !sn.empty()) body["stock_name"] = sn;
    return send("POST", "/api/local/stock-files/write", nullptr, body);
  }

  // max_position_pct and stop_loss_pct are only checked for presence and non-null here; their type
  // and range go through unchanged. mode defaults to "advise". custom_params is sent only together
  // with a non-empty strategy_key, and only when it is a non-empty object.
  std::string plan_with_attach(const Json& args) const {
    std::string code = text::trim(arg_text(args, "stock_code"));
    std::string name = text::trim(arg_text(args, "stock_name"));
    if (code.empty()) return fail400("stock_code 不能为空");
    if (name.empty()) return fail400("stock_name 不能为空 (拼目录用)");
    if (!args.contains("plan_md") || !args["plan_md"].is_string() ||
        text::trim(args["plan_md"].get<std::string>()).empty())
      return fail400("plan_md 必须是非空字符串");
    if (!args.contains("max_position_pct") || args["max_position_pct"].is_null())
      return fail400("max_position_pct 必填, 必须跟 .md 仓位计划目标上限对齐 (0~1, 例 0.10)");
    if (!args.contains("stop_loss_pct") || args["stop_loss_pct"].is_null())
      return fail400("stop_loss_pct 必填, 一般跟 stages 里最严的 sl_pct 对齐 (0~1, 例 0.08)");
    std::string mode = text::trim(arg_text(args, "mode"));
    Json body = {{"stock_code", code},
                 {"stock_name", name},
                 {"plan_md", args["plan_md"]},
                 {"mode", mode.empty() ? "advise" : mode},
                 {"max_position_pct", args["max_position_pct"]},
                 {"stop_loss_pct", args["stop_loss_pct"]}};
    if (std::string key = text::trim(arg_text(args, "strategy_key")); !key.empty()) {
      body["strategy_key"] = key;
      if (Json params = object_arg(args, "custom_params"); params.is_object() && !params.empty())
        body["custom_params"] = params;
    }
    // A gate refusal returns bare here, without the warning prefix added below.
    if (auto refusal = im_gate(ctx_, "POST", "/api/local/plans/with-attach", nullptr)) return *refusal;
    std::string result = send("POST", "/api/local/plans/with-attach", nullptr, body);
    auto parsed = parse_json(result);
    // Success needs a JSON object whose code is an integer 0 or 200. For example, {"code":"200"}
    // (a string) or a reply with no code counts as failure.
    bool ok = parsed && parsed->is_object() && parsed->contains("code") && (*parsed)["code"].is_number_integer() &&
              ((*parsed)["code"] == 0 || (*parsed)["code"] == 200);
    if (ok) return result;
    // On failure the raw reply is kept after the warning, so the model can see the server's
    // reason.
    return "[ WARNING ] 本次调用失败, 交易计划 .md 和 route 都没有落地. 按下面的错误信息修正后重调; 在拿到 code=200 "
           "之前, 禁止对用户说 \"已挂好\" / \"已挂上\" / \"已落\", 必须明说没挂上 + 原因.\n" +
           result;
  }

  // section must exactly match one of the four names after trimming. action is trimmed,
  // lower-cased, and defaults to "add".
  std::string update_user_preference(const Json& args) const {
    static const std::array<std::string, 4> sections = {"风险偏好", "操作风格", "不要做的事", "已知背景"};
    if (!args.contains("section") || !args["section"].is_string() || text::trim(args["section"].get<std::string>()).empty())
      return fail400("section 必填字符串");
    if (!args.contains("observation") || !args["observation"].is_string() ||
        text::trim(args["observation"].get<std::string>()).empty())
      return fail400("observation 必填字符串");
    std::string action = text::to_lower_ascii(text::trim(arg_text(args, "action")));
    if (action.empty()) action = "add";
    if (action != "add" && action != "replace_all") return fail400("action 只支持 add / replace_all, 收到 " + action);
    std::string section = text::trim(args["section"].get<std::string>());
    if (std::find(sections.begin(), sections.end(), section) == sections.end())
      return fail400("section 必须是 " + text::join({sections.begin(), sections.end()}, "/") + " 之一, 收到 " + section);
    std::string observation = text::trim(args["observation"].get<std::string>());
    // replace_all saves observation plus a newline as the whole preference document. The section
    // is still validated but is not sent.
    if (action == "replace_all")
      return send("POST", "/api/local/preferences/save", nullptr, Json{{"content", observation + "\n"}});
    return send("POST", "/api/local/preferences/append-entry", nullptr,
                Json{{"section", section}, {"observation", observation}});
  }

  // Only the field types and emptiness are checked here. The title and condition length limits and
  // the 3 to 200 stock count in the tool description are left to the server, and the stocks are
  // sent unchanged.
  std::string save_pick(const Json& args) const {
    if (!args.contains("title") || !args["title"].is_string() || text::trim(args["title"].get<std::string>()).empty())
      return fail400("title 必填字符串");
    // condition may be an empty string, but it has to be present.
    if (!args.contains("condition") || !args["condition"].is_string())
      return fail400("condition 必须是字符串 (可空但要传)");
    if (!args.contains("stocks") || !args["stocks"].is_array() || args["stocks"].empty())
      return fail400("stocks 必须是非空数组");
    return send("POST", "/api/local/picks", nullptr,
                Json{{"title", text::trim(args["title"].get<std::string>())},
                     {"condition", text::trim(args["condition"].get<std::string>())},
                     {"stocks", args["stocks"]}});
  }

  std::string web_search(const Json& args) const {
    std::string query = text::trim(arg_text(args, "query"));
    if (query.empty()) return fail400("query 不能为空");
    // The limit is on text::length of the trimmed query; a query of exactly 200 passes. The reply
    // reports the actual length.
    if (size_t n = text::length(query); n > 200)
      return fail400("query 超过 200 字符上限 (当前 " + std::to_string(n) +
                     "). 联网搜索关键词请简短具体, 例: '腾讯 2026 一季度业绩' / '英伟达 财报日期'");
    // 200 seconds, because the tool description tells the model a search takes about a minute.
    return send("POST", "/api/llm/web-search", nullptr, Json{{"query", query}}, std::chrono::seconds(200));
  }

 private:
  // A strategy key as one path segment: "/" and "?" must not steer the call elsewhere.
  static std::string http_segment(const std::string& key) {
    // Letters, digits, "-_." and every byte from 0x80 up are kept, so UTF-8 keys pass unchanged.
    // Everything else is encoded as %XX in upper-case hex; for example, "a/b?c" becomes
    // "a%2Fb%3Fc".
    std::string out;
    for (unsigned char c : key) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c >= 0x80) out += static_cast<char>(c);
      else {
        static const char* digits = "0123456789ABCDEF";
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
      }
    }
    // A key of "." or ".." becomes "%2E", so it is never sent as a bare dot segment.
    return out == "." || out == ".." ? "%2E" : out;
  }

  // Token, current view, normalised channel and user id, fixed at construction.
  ToolContext ctx_;
};

// Schema property with an explicit JSON type, for non-string fields.
Json prop(const char* type, const std::string& description) {
  return Json{{"type", type}, {"description", description}};
}

// The model's guide to the whole API; the fixed points are the ones the model relies on.
const char* kKovraApiDescription = R"(调用 KovraTrade 的任意 HTTP 接口 (本机服务分发: /api/trade/ 和 /api/cloud/ 转发云端, /api/local/ 本机直答). endpoint 必须以 /api/trade/, /api/cloud/ 或 /api/local/ 开头, 不要写 host/port. query_params 传对象, POST/PUT 的 body 传对象. 持仓的实时价来自本机 IBKR 镜像, 其余价格都是日线收盘价.

按问题选接口:
- 组合总览 /api/local/portfolio/overview: 用户问要不要买/卖时第一个调用; include_positions=0 不要持仓列表.
- 日线 /api/trade/quarro/kline: stock_code, period 一个字母 D/W/M/Q/Y, limit. 指数代码 HSI.INDX, HSTECH.INDX, GSPC.INDX, NDX.INDX, TWII.INDX, KS11.INDX, KQ11.INDX. last_close 是最近一个日线收盘价, 不是实时价.
- 财务 /api/trade/quarro/financial; 自选股 /api/trade/watchlist; 模糊搜股 /api/trade/stocks/search (只有参数 q, 以及 limit).
- 行业/主题排行与详情: /api/trade/quarro/sector-ranking, sector-detail (行业名以 "|HK" 或 "|US" 结尾), concept-ranking, concept-detail (主题代码 hstech, ai, cyber, cloud, ev).
- 交易日历 /api/trade/calendar?exchange=NYSE|NASDAQ|SEHK|KRX|TWSE|TPEX; 宏观 /api/trade/brune/macro-context.
- 分析师一致预期 /api/trade/quarro/consensus, 财报日 /api/trade/quarro/earnings.
- 技术诊断 /api/trade/indicators (不传 stock_code 是整个自选股, 传则单只): 返回趋势/均线/ATR/risk_score 等字段; price_source 为 "prev_close" 表示价格是收盘价, 不许说成现价, "realtime" 才是实时价. 图表 /api/trade/indicators/chart.
- 南向持股 /api/trade/quarro/south-fund; 个股资料 /api/trade/quarro/profile; 同行对比 /api/trade/quarro/peer-compare.
- 个股新闻 /api/trade/quarro/sentiment, 市场要闻 /api/trade/quarro/news-highlights.
- 风控设置 GET/PUT /api/trade/risk-config: 字段 max_position, max_single, stop_loss, take_profit, max_drawdown, atr_multiplier (都是小数, 0.30 即 30%). 三档预设:
  aggressive 激进: max_position 1.0, max_single 1.0, stop_loss -0.08, take_profit 0, max_drawdown 0, atr_multiplier 2.5 (小资金 5 万以下, 一两只票);
  balanced 平衡: 1.0, 0.25, -0.08, 0.20, 0, 2.0 (中等资金, 3~5 只票);
  conservative 保守: 0.3, 0.10, -0.05, 0.15, -0.05, 1.5 (50 万以上大资金, 半仓).
- 策略挂载 (route): /api/local/live/routes 与 /api/local/sim/routes (查询参数名各不相同: key, code, stock_code, strategy_key, 按接口说明传); 交易计划原子写入只能用 plan_with_attach 工具; 计划读取 /api/local/plans/get, 待处理信号 /api/local/plans/pending-signals.
- 成交存档 /api/local/live/trades-archive (stock_code, days 默认 90, side BUY 或 SELL, limit 默认 200); 组合历史 /api/local/portfolio/history (days 默认 30, 可选 stock_code).
- 云端策略库 /api/cloud/strategies: 创建 POST, 更新 PUT /api/cloud/strategies/<key> (body 不带 strategy_key; params 只能和 code_text + markdown_text 一起传; 只写 markdown 仅在该策略 markdown 为空时允许), markdown GET /api/cloud/strategies/<key>/markdown, 回测 /api/cloud/strategies/<key>/backtest, 批量回测 /api/cloud/backtest/batch.

常见问题推荐顺序: 要不要买/卖 -> portfolio/overview -> kline + indicators -> risk-config; 为什么涨跌 -> south-fund + 行业/指数 -> sentiment; 写计划 -> 读 trade-protocol SKILL -> plan_with_attach.

策略沙箱约定: 顶层函数 evaluate(stock_code, params, ctx) 返回 side, price, reason. 允许 import: numpy, pandas, kovra_indicators, statistics, math, datetime, time, collections, itertools, functools, typing, dataclasses, enum, decimal, fractions, random, json, re, copy. 禁止网络/文件/进程/线程模块.

结果超过 20000 字符会被截断; 大多数接口顶层有 summary 字段, 先看它.)";

}  // namespace

// Anything other than "feishu" or "wecom", after trimming and ignoring case, becomes "web"; that
// includes an empty channel. im_gate lets every "web" call through.
std::string normalise_channel(std::string_view channel) {
  std::string c = text::to_lower_ascii(text::trim(channel));
  return c == "feishu" || c == "wecom" ? c : "web";
}

// Both order tools return this code 403 answer whatever their arguments are.
std::string no_order_result() {
  return answer(Json{{"code", 403},
                     {"summary", "本仓库不下单, IBKR 只读持仓"},
                     {"error", "港美客户端不接下单也不撤单. 持仓看板走本机 IB Gateway 只读. 请把价格 / 数量 / "
                               "止损算给用户, 让他在 IBKR 或券商 APP 手动挂."}});
}

// Checks run in order: a routable path, then one of the three API prefixes, then the forbidden
// token and updater routes, then non-GET calls to typed routes. The first failing check gives the
// answer.
std::optional<std::string> generic_tool_refusal(const std::string& endpoint, const std::string& method) {
  auto path = routed_path(endpoint);
  if (!path)
    return answer(Json{{"code", 400}, {"error", "endpoint " + endpoint + " 不合法: 路径里不能有 . / .. 段或反斜杠."}});
  const std::string& p = *path;
  if (!p.starts_with("/api/trade/") && !p.starts_with("/api/cloud/") && !p.starts_with("/api/local/"))
    return answer(Json{{"code", 400},
                       {"error", "endpoint " + endpoint +
                                     " 不在 kovra_api 的范围内: 只能调 /api/trade/, /api/cloud/, /api/local/ 开头的接口."}});
  // The log-in token and the self-updater are the user's own business: text the agent read
  // (a web page, a file) must never be able to steer it into replacing either.
  if (p == "/api/local/save-token" || p.starts_with("/api/local/save-token/") || p == "/api/local/release" ||
      p.starts_with("/api/local/release/"))
    return answer(Json{{"code", 403},
                       {"error", "endpoint " + endpoint +
                                     " 涉及登录凭据或程序自动更新, AI 不允许调用. 这类操作只能由用户在 Web 端亲自完成."}});
  // GET is allowed on typed routes. Both the raw endpoint and the routed path are matched, so
  // "/API/Local//picks" with POST is caught through its routed form "/api/local/picks".
  if (method != "GET") {
    for (const auto& t : kTypedRoutes)
      if (endpoint.starts_with(t.prefix) || p.starts_with(t.prefix))
        return answer(Json{{"code", 400},
                           {"error", "endpoint " + endpoint + " (method=" + method + ") 必须用 typed tool " +
                                         std::string(t.tool) +
                                         " 调, 不允许 kovra_api 兜底绕过. typed tool 有专属 schema + 工具层校验, "
                                         "kovra_api 兜底容易缺字段或绕过 lint."}});
  }
  return std::nullopt;
}

std::optional<std::string> im_gate(const ToolContext& ctx, const std::string& method, const std::string& endpoint,
                                   const Json& query) {
  // Only the chat-app channels are gated.
  if (ctx.channel == "web") return std::nullopt;
  if (method == "GET") {
    // A GET is gated as a plan read when it contains "/local/plans/" or reads the plan file
    // through the stock-file route. Other GETs pass on every channel.
    bool plan_read = endpoint.find("/local/plans/") != std::string::npos || reads_plan_file(endpoint, query);
    if (plan_read && !im_capability_on(ctx.user_id, "plan_read"))
      return gate_refusal("IM 渠道未授权读取交易计划全文 (plan_read=False). 请回 Web 端查看, 或者打开 plan_read 能力位.");
    return std::nullopt;
  }
  // Writes need a user id to look up capability bits; with none, every write is refused.
  if (ctx.user_id.empty())
    return gate_refusal("当前 IM 渠道无法解析用户能力位, 写操作被拒. 请回 Web 端做这个操作.");
  // Order routes are matched on the lower-cased endpoint and refused whatever the capability bits
  // say.
  std::string e = text::to_lower_ascii(endpoint);
  for (std::string_view order : {"place-order", "submit-order", "/orders", "/live/order", "/live/cancel-order", "/sim/order"})
    if (e.find(order) != std::string::npos)
      return gate_refusal(
          "IM 渠道不支持真实下单 / 撤单. 请在你的券商 APP 里自行手动下单, 或回 Web 端操作 — 交易这一步 KovraTrade "
          "有意保持人工确认.");
  // Plan and route writes go through only with plan_write; other non-GET calls pass.
  bool plan_write = endpoint.find("/local/plans/") != std::string::npos ||
                    endpoint.find("/local/live/routes") != std::string::npos ||
                    endpoint.find("/local/sim/routes") != std::string::npos;
  if (plan_write && !im_capability_on(ctx.user_id, "plan_write"))
    return gate_refusal(
        "IM 渠道未授权修改交易计划 / 路由 (plan_write=False). 请回 Web 端修改, 或者打开 plan_write 能力位.");
  return std::nullopt;
}

std::vector<rt::Tool> build_kovra_tools(const std::string& user_jwt, const Json& current_view,
                                        const std::string& channel, const std::string& user_id) {
  // Every tool needs the token, so the check comes before anything is built.
  if (user_jwt.empty()) throw std::invalid_argument("user_jwt 不能为空, kovra_api 需要登录态才能调云端 API");
  // A non-object view becomes {}, which the view readers rely on.
  ToolContext ctx{user_jwt, current_view.is_object() ? current_view : Json::object(), normalise_channel(channel),
                  user_id};
  // Each handler captures this shared pointer, so the Tools object lives as long as any tool that
  // holds it.
  auto tools = std::make_shared<const Tools>(std::move(ctx));
  // Non-object args are replaced by {} before the handler runs, and the returned string is wrapped
  // as the tool result.
  auto text_call = [](std::function<std::string(const Json&)> f) {
    return [f = std::move(f)](const Json& args) { return rt::ToolResult{f(args.is_object() ? args : Json::object())}; };
  };
  // Schema with no properties and no required fields, for the tools that take no arguments.
  auto none = rt::object_schema(Json::object(), {});
  auto str = [](const char* d) { return rt::string_prop(d); };

  std::vector<rt::Tool> out;
  // Only endpoint is required; method defaults to GET inside kovra_api.
  out.push_back({"kovra_api", kKovraApiDescription,
                 rt::object_schema({{"endpoint", str("接口路径, 以 /api/trade/, /api/cloud/ 或 /api/local/ 开头")},
                                    {"query_params", prop("object", "查询参数对象 (也可传 JSON 文本)")},
                                    {"method", str("GET / POST / PUT / DELETE / PATCH, 默认 GET")},
                                    {"body", prop("object", "POST/PUT/PATCH 的 body 对象 (也可传 JSON 文本)")}},
                                   {"endpoint"}),
                 text_call([tools](const Json& a) { return tools->kovra_api(a); })});
  out.push_back({"get_current_view",
                 "返回用户此刻在 UI 上看的页面和选中对象 (JSON). 用户说 \"这只票\" / \"这个策略\" 之类指代但没点名时, "
                 "必须先调它; 一轮对话调一次就够.",
                 none, text_call([tools](const Json&) { return tools->get_current_view(); })});
  out.push_back({"list_open_files", "列出用户在 UI 里打开的文件名 (JSON 列表).", none,
                 text_call([tools](const Json&) { return tools->list_open_files(); })});
  out.push_back({"read_open_file",
                 "读取用户当前选中对象下打开的文件: 选中股票时读其研究档案, 选中策略时 strategy.py 读代码, strategy.md "
                 "读说明, 其他名字读策略详情.",
                 rt::object_schema({{"name", str("文件名")}}, {"name"}),
                 text_call([tools](const Json& a) { return tools->read_open_file(a); })});
  out.push_back({"list_stock_files",
                 "列出一只股票的研究档案文件. 出方案前先看用户已有的研究. 交易计划不要用它读写 (计划走 "
                 "/api/local/plans/get 和 plan_with_attach).",
                 rt::object_schema({{"stock_code", str("带市场后缀的代码, 如 00700.HK")}}, {"stock_code"}),
                 text_call([tools](const Json& a) { return tools->list_stock_files(a); })});
  out.push_back({"read_stock_file",
                 "读取一只股票的某个研究档案 (如 基本面.md). 不要用它读交易计划.md (计划走 /api/local/plans/get).",
                 rt::object_schema({{"stock_code", str("带市场后缀的代码")}, {"name", str("文件名")}},
                                   {"stock_code", "name"}),
                 text_call([tools](const Json& a) { return tools->read_stock_file(a); })});
  out.push_back({"write_stock_file",
                 "写一只股票的普通研究档案 (基本面.md / 技术面.md / 新闻事件.md 等), 整个文件覆盖. 交易计划.md 禁止用它写, "
                 "必须用 plan_with_attach.",
                 rt::object_schema({{"stock_code", str("带市场后缀的代码")},
                                    {"name", str("文件名")},
                                    {"content", str("完整的文件内容")},
                                    {"stock_name", str("股票中文名 (可选, 新建目录时用)")}},
                                   {"stock_code", "name", "content"}),
                 text_call([tools](const Json& a) { return tools->write_stock_file(a); })});
  // The required list mirrors the presence checks in Tools::plan_with_attach.
  out.push_back(
      {"plan_with_attach",
       "写入或修改交易计划的唯一方式: 原子地写 交易计划.md 并挂上策略 route, 同时跑 lint. plan_md 是五段式计划 "
       "(按 trade-protocol SKILL). max_position_pct 必须等于计划仓位段的目标上限 (0~1), stop_loss_pct 对齐最严的止损段. "
       "PriceTarget 策略的 custom_params 是 stages 列表, 每项字段 id, trigger, value, action (buy 或 sell_pct), qty, "
       "qty_pct, only_if, ma_period, buffer_pct, k, atr_period, days; trigger 可选 price_below, price_above, "
       "loss_pct_of_cost, gain_pct_of_cost, trailing_drawdown_pct, ma_below, ma_above, atr_stop, time_stop; "
       "列表顺序即优先级; value 里不许写算式. 在工具返回 code=200 之前, 不许告诉用户计划已挂好.",
       rt::object_schema({{"stock_code", str("带市场后缀的代码")},
                          {"stock_name", str("股票中文名 (拼目录用)")},
                          {"plan_md", str("完整的计划 Markdown")},
                          {"max_position_pct", prop("number", "仓位上限 0~1, 例 0.10")},
                          {"stop_loss_pct", prop("number", "止损 0~1, 例 0.08")},
                          {"strategy_key", str("策略 key, 空则只写计划不挂 route")},
                          {"custom_params", prop("object", "策略参数")},
                          {"mode", str("默认 advise")}},
                         {"stock_code", "stock_name", "plan_md", "max_position_pct", "stop_loss_pct"}),
       text_call([tools](const Json& a) { return tools->plan_with_attach(a); })});
  out.push_back({"update_user_preference",
                 "记录用户长期的交易偏好 (用户明确说出的, 或连续两三次拒绝同类建议显露的). observation 是 30~120 字的一句话"
                 "观察; 调用后要在回答里告诉用户记下了. section 取 风险偏好 / 操作风格 / 不要做的事 / 已知背景; action "
                 "默认 add, replace_all 时 observation 是整份新偏好文档.",
                 rt::object_schema({{"section", str("风险偏好 / 操作风格 / 不要做的事 / 已知背景")},
                                    {"observation", str("一句话观察")},
                                    {"action", str("add 或 replace_all")}},
                                   {"section", "observation"}),
                 text_call([tools](const Json& a) { return tools->update_user_preference(a); })});
  out.push_back({"kovra_save_pick",
                 "保存一份选股清单: title 不超过 30 字, condition 不超过 500 字, stocks 3~200 只, 每只 {code (带市场后缀), "
                 "name, reason}. 返回里有 open:picks/<token> 链接, 保存后必须展示给用户.",
                 rt::object_schema({{"title", str("清单标题")},
                                    {"condition", str("选股条件 (可空但要传)")},
                                    {"stocks", Json{{"type", "array"},
                                                    {"items", Json{{"type", "object"}}},
                                                    {"description", "[{code, name, reason}, ...]"}}}},
                                   {"title", "condition", "stocks"}),
                 text_call([tools](const Json& a) { return tools->save_pick(a); })});
  out.push_back({"web_search",
                 "联网搜索新闻、公告、事件、IPO 日期 (IPO 日期和代码必须先用它核实). 大约要一分钟, 调用前先告诉用户在搜. "
                 "关键词简短具体, 不超过 200 字符. 返回 data.content 是中文事实摘要.",
                 rt::object_schema({{"query", str("搜索关键词")}}, {"query"}),
                 text_call([tools](const Json& a) { return tools->web_search(a); })});
  // The schema is still offered to the model, but the handler ignores its arguments and always
  // returns no_order_result.
  out.push_back({"place_qmt_order",
                 "本系统不下单: 调用只会得到拒绝. 把价格 / 数量 / 止损算给用户, 让他在券商 APP 里自己下单.",
                 rt::object_schema({{"stock_code", str("代码")},
                                    {"side", str("buy / sell")},
                                    {"price", prop("number", "价格")},
                                    {"qty", prop("number", "数量")},
                                    {"pct", prop("number", "仓位比例")},
                                    {"price_type", str("默认 limit")},
                                    {"stock_name", str("名称")}},
                                   {"stock_code", "side"}),
                 text_call([](const Json&) { return no_order_result(); })});
  out.push_back({"cancel_qmt_order", "本系统不撤单: 调用只会得到拒绝. 请用户在券商 APP 里自己撤单.",
                 rt::object_schema({{"order_id", rt::integer_prop("订单号")}}, {"order_id"}),
                 text_call([](const Json&) { return no_order_result(); })});
  // Tools appear in the order they were pushed.
  return out;
}

}  // namespace kovra::agent
