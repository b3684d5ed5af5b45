// The agent's tools: argument checks, the request sender (safe defaults, rewrite, missing
// endpoints, truncation, error shapes), the generic tool's refusals and the IM gate. Requests go
// to the cloud stand-in, which records what it received.
#include "agent/kovra_tools.h"
#include "agent/local_calls.h"
#include "core/files.h"
#include "core/paths.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ag = kovra::agent;
namespace rt = kovra::agent::runtime;
using kovra::Json;

namespace {

// One recording server serves the whole suite. Each test gets its own HOME in a temporary
// directory, an empty request log, no scripted failures, and the tools pointed at the server's
// port; TearDown restores HOME and port 5589.
class Tools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub_ = std::make_unique<kovra::test::CloudStub>(); }
  static void TearDownTestSuite() { stub_.reset(); }
  void SetUp() override {
    // If HOME was unset, old_home_ stays empty and TearDown sets HOME to an empty string rather
    // than removing it.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    setenv("HOME", home_.path().c_str(), 1);
    stub_->reset();
    stub_->set_failures(Json::array());
    ag::set_local_server("127.0.0.1", stub_->port());
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    ag::set_local_server("127.0.0.1", 5589);
  }

  // Builds the full tool set for token tok-1 and user u1 on every call and runs the named tool,
  // returning its content; an unknown name fails the test and returns an empty string.
  std::string call(const std::string& tool, const Json& args, const std::string& channel = "web",
                   const Json& view = Json::object()) const {
    for (const auto& t : ag::build_kovra_tools("tok-1", view, channel, "u1"))
      if (t.name == tool) return t.call(args).content;
    ADD_FAILURE() << "no tool " << tool;
    return {};
  }
  // Paths starting with /__stub are excluded, so the list holds only the requests the tools sent.
  Json sent() const {
    Json out = Json::array();
    for (const auto& r : stub_->requests())
      if (!r["path"].get<std::string>().starts_with("/__stub")) out.push_back(r);
    return out;
  }
  // Writes the user's integration file with the given capability map; the IM gate tests below read
  // their flags from it.
  void capabilities(const Json& caps) const {
    auto dir = kovra::paths::user_root("u1") / "integrations";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(kovra::write_json_file(dir / "feishu.json", Json{{"app_id", "x"}, {"capabilities", caps}}).ok());
  }

  // Static so SetUpTestSuite can create it once; inline static needs no separate definition.
  inline static std::unique_ptr<kovra::test::CloudStub> stub_;
  kovra::test::TempDir home_;
  std::string old_home_;
};

Json parsed(const std::string& s) { return Json::parse(s); }

}  // namespace

// The whole list is compared in order, so adding or reordering a tool changes this test; a null
// view is accepted, but an empty token throws invalid_argument before any tool is built.
TEST_F(Tools, ToolsComeInTheirOrderAndAnEmptyTokenIsRefused) {
  std::vector<std::string> names;
  for (const auto& t : ag::build_kovra_tools("tok", nullptr, "web", "u1")) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kovra_api", "get_current_view", "list_open_files", "read_open_file",
                                             "list_stock_files", "read_stock_file", "write_stock_file",
                                             "plan_with_attach", "update_user_preference", "kovra_save_pick",
                                             "web_search", "place_qmt_order", "cancel_qmt_order"}));
  EXPECT_THROW(ag::build_kovra_tools("", nullptr, "web", "u1"), std::invalid_argument);
}

TEST_F(Tools, ArgumentChecksAnswerBeforeAnyRequest) {
  const std::string plan_file_msg =
      "交易计划.md 必须用 plan_with_attach 写 (要原子挂 route + 跑 lint). write_stock_file 用来写 基本面.md / 技术面.md / "
      "新闻事件.md 等普通沉淀档案.";
  const Json plan_ok = {{"stock_code", "00700.HK"}, {"stock_name", "腾讯"}, {"plan_md", "# 计划"}};
  Json plan_with_position = plan_ok;
  plan_with_position["max_position_pct"] = 0.1;
  // each case: the tool, its arguments, the error it answers
  auto refused = [&](const std::string& tool, const Json& args, const std::string& error) {
    Json r = parsed(call(tool, args));
    EXPECT_EQ(r["code"], 400) << tool << " " << args.dump();
    EXPECT_EQ(r["error"], error) << tool << " " << args.dump();
  };
  refused("kovra_api", {{"endpoint", "  "}}, "endpoint 不能为空");
  // The method is checked against the allowed list after the endpoint is found to be non-empty.
  refused("kovra_api", {{"endpoint", "/api/trade/x"}, {"method", "HEAD"}},
       "method 只支持 GET / POST / PUT / DELETE / PATCH, 收到 HEAD");
  refused("read_open_file", {{"name", ""}}, "name 不能为空");
  // read_open_file needs a selected object in the view, and the default view is empty.
  refused("read_open_file", {{"name", "a.md"}}, "当前 view 没有 selected 对象, 无法定位文件路径");
  refused("list_stock_files", Json::object(), "stock_code 不能为空");
  refused("read_stock_file", {{"stock_code", "00700.HK"}}, "name 不能为空");
  refused("write_stock_file", {{"stock_code", "00700.HK"}, {"name", "a.md"}, {"content", 5}}, "content 必须是字符串");
  // The plan file is recognized with a leading slash and with the extension left off, and both
  // point to plan_with_attach.
  refused("write_stock_file", {{"stock_code", "00700.HK"}, {"name", "/交易计划.md"}, {"content", "x"}}, plan_file_msg);
  refused("write_stock_file", {{"stock_code", "00700.HK"}, {"name", "交易计划"}, {"content", "x"}}, plan_file_msg);
  refused("plan_with_attach", {{"stock_code", "00700.HK"}}, "stock_name 不能为空 (拼目录用)");
  refused("plan_with_attach", {{"stock_code", "00700.HK"}, {"stock_name", "腾讯"}, {"plan_md", "  "}},
       "plan_md 必须是非空字符串");
  // plan_with_attach checks stock_name, then plan_md, then max_position_pct, then stop_loss_pct,
  // so each case shows the first field still missing.
  refused("plan_with_attach", plan_ok, "max_position_pct 必填, 必须跟 .md 仓位计划目标上限对齐 (0~1, 例 0.10)");
  refused("plan_with_attach", plan_with_position,
       "stop_loss_pct 必填, 一般跟 stages 里最严的 sl_pct 对齐 (0~1, 例 0.08)");
  refused("update_user_preference", {{"observation", "x"}}, "section 必填字符串");
  refused("update_user_preference", {{"section", "风险偏好"}, {"observation", " "}}, "observation 必填字符串");
  // The action is lowercased before it is checked, so Drop is reported as drop.
  refused("update_user_preference", {{"section", "风险偏好"}, {"observation", "x"}, {"action", "Drop"}},
       "action 只支持 add / replace_all, 收到 drop");
  refused("update_user_preference", {{"section", "心情"}, {"observation", "x"}},
       "section 必须是 风险偏好/操作风格/不要做的事/已知背景 之一, 收到 心情");
  // A blank title fails first; a missing condition fails, though an empty string is accepted; then
  // stocks must be a non-empty array.
  refused("kovra_save_pick", {{"title", " "}, {"condition", ""}, {"stocks", {1}}}, "title 必填字符串");
  refused("kovra_save_pick", {{"title", "t"}, {"stocks", {1}}}, "condition 必须是字符串 (可空但要传)");
  refused("kovra_save_pick", {{"title", "t"}, {"condition", ""}, {"stocks", Json::array()}}, "stocks 必须是非空数组");
  refused("web_search", {{"query", " "}}, "query 不能为空");
  // 201 characters is one over the limit, and the message reports the current length.
  std::string long_query(201, 'a');
  Json r = parsed(call("web_search", {{"query", long_query}}));
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("query 超过 200 字符上限 (当前 201). 联网搜索关键词请简短具体, 例: "));
  // None of the refusals above reached the server.
  EXPECT_TRUE(sent().empty()) << sent().dump();
}

// prepare_local_call turns a call into the request target. Defaults fill only keys that are
// missing or empty, such as limit=120 on a kline GET and news_limit and kline_limit on
// sector-detail; a POST gets none, a leading slash is added, method case is ignored, and one route
// is rewritten to another.
TEST_F(Tools, SenderAddsSafeDefaultsRewritesAndKnowsMissingEndpoints) {
  // each case: the call, what goes on the wire
  auto sends = [](const ag::LocalCall& call, const std::string& target) {
    auto p = ag::prepare_local_call(call);
    ASSERT_TRUE(p.call) << call.endpoint;
    EXPECT_EQ(p.call->target, target);
  };
  sends({"/api/trade/quarro/kline", "GET", {{"stock_code", "00700.HK"}}}, "/api/trade/quarro/kline?stock_code=00700.HK&limit=120");
  sends({"/api/trade/quarro/kline", "get", {{"limit", 500}}}, "/api/trade/quarro/kline?limit=500");
  sends({"api/trade/quarro/kline?limit=500", "GET"}, "/api/trade/quarro/kline?limit=500");
  sends({"/api/trade/quarro/kline", "GET", {{"limit", ""}}}, "/api/trade/quarro/kline?limit=120");
  sends({"/api/trade/quarro/kline", "POST"}, "/api/trade/quarro/kline");
  sends({"/api/trade/quarro/sector-detail?members_limit=3", "GET"},
       "/api/trade/quarro/sector-detail?members_limit=3&news_limit=10&kline_limit=40");
  sends({"/api/trade/quarro/hk-south-fund?stock_code=00700.HK", "GET"}, "/api/trade/quarro/south-fund?stock_code=00700.HK");
  // Null parameters are skipped, an array is sent as compact JSON, and values are percent-encoded
  // as UTF-8 with a space as %20.
  sends({"/api/x", "GET", {{"skip", nullptr}, {"list", {1, 2}}, {"name", "腾讯 控股"}}},
       "/api/x?list=%5B1%2C2%5D&name=%E8%85%BE%E8%AE%AF%20%E6%8E%A7%E8%82%A1");
  // The batch backtest route gets a 300-second timeout, and an explicit timeout on the call is
  // kept as given.
  auto batch = ag::prepare_local_call({"/api/cloud/backtest/batch", "POST"});
  EXPECT_EQ(batch.call->timeout, std::chrono::seconds(300));
  EXPECT_EQ(ag::prepare_local_call({"/api/cloud/x", "GET", nullptr, nullptr, std::chrono::seconds(7)}).call->timeout,
            std::chrono::seconds(7));

  // A route known to be absent is refused before sending, whatever its query, with a hint that
  // points to web_search.
  auto missing = ag::prepare_local_call({"/api/trade/quarro/fund-flow?x=1", "GET"});
  ASSERT_FALSE(missing.call);
  EXPECT_EQ(missing.refusal, (Json{{"code", 400},
                                   {"error", "A股资金流不存在. 港股资金面用 /api/trade/quarro/south-fund. 不要再调本路径."},
                                   {"hint_use", "web_search"}}));
}

// query_params given as a JSON string is parsed into the query before defaults are added; every
// request carries the bearer token and a JSON Accept header.
TEST_F(Tools, GenericToolSendsWhatTheModelMeantWithTheToken) {
  call("kovra_api", {{"endpoint", "/api/trade/quarro/kline"}, {"query_params", R"({"stock_code": "00700.HK"})"}});
  call("kovra_api", {{"endpoint", "/api/cloud/strategies"}, {"method", "post"}, {"body", {{"名", "策略"}}}});
  call("kovra_api", {{"endpoint", "/api/trade/x"}, {"query_params", "[1]"}, {"body", "not json"}, {"method", "PUT"}});
  Json r = sent();
  ASSERT_EQ(r.size(), 3u) << r.dump();
  EXPECT_EQ(r[0]["query"], "stock_code=00700.HK&limit=120");
  EXPECT_EQ(r[0]["headers"]["Authorization"], "Bearer tok-1");
  EXPECT_EQ(r[0]["headers"]["Accept"], "application/json");
  // The method is uppercased, and a body object is sent as compact UTF-8 JSON with a JSON content
  // type.
  EXPECT_EQ(r[1]["method"], "POST");
  EXPECT_EQ(r[1]["body"], R"({"名":"策略"})");
  EXPECT_EQ(r[1]["headers"]["Content-Type"], "application/json");
  // query_params that is not an object and a body that is not JSON are both sent empty.
  EXPECT_EQ(r[2]["query"], "");
  EXPECT_EQ(r[2]["body"], "");
}

// Routes outside the tool's scope answer 400; credential and release routes answer 403 whatever
// the method, letter case, doubled slash or percent-encoded letter; dot segments, plain or
// encoded, answer 400; and writes owned by a typed tool are refused with the tool to use.
TEST_F(Tools, GenericToolRefusesRoutesOutsideItsReach) {
  // each case: endpoint, method, the answer's code and how its error begins
  auto refuses = [&](const std::string& endpoint, const std::string& method, int code, const std::string& starts) {
    Json r = parsed(call("kovra_api", {{"endpoint", endpoint}, {"method", method}}));
    EXPECT_EQ(r["code"], code) << endpoint;
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(starts)) << endpoint << ": " << r["error"];
  };
  refuses("/api/agent/chat-stream", "POST", 400, "endpoint /api/agent/chat-stream 不在 kovra_api 的范围内");
  refuses("/api/llm/chat/completions", "POST", 400, "endpoint /api/llm/chat/completions 不在");
  refuses("/api/local/save-token", "POST", 403, "endpoint /api/local/save-token 涉及登录凭据");
  refuses("/api/local/save-token", "GET", 403, "endpoint /api/local/save-token 涉及登录凭据");
  refuses("/API/Local//save-token", "POST", 403, "endpoint /API/Local//save-token 涉及登录凭据");
  refuses("/api/local/%73ave-token", "POST", 403, "endpoint /api/local/%73ave-token 涉及");
  refuses("/api/local/release/apply", "POST", 403, "endpoint /api/local/release/apply 涉及");
  refuses("/api/local/release/check?x=1", "GET", 403, "endpoint /api/local/release/check?x=1 涉及");
  refuses("/api/local/plans/../save-token", "POST", 400, "endpoint /api/local/plans/../save-token 不合法");
  refuses("/api/local/%2e%2e/local/release/apply", "GET", 400, "endpoint /api/local/%2e%2e/local/release/apply 不合法");
  refuses("/api/local/plans/with-attach", "POST", 400,
       "endpoint /api/local/plans/with-attach (method=POST) 必须用 typed tool plan_with_attach 调, 不允许 kovra_api "
       "兜底绕过.");
  refuses("/api/local/picks", "DELETE", 400, "endpoint /api/local/picks (method=DELETE) 必须用 typed tool kovra_save_pick");
  refuses("/api/local/live/cancel-order", "POST", 400, "endpoint /api/local/live/cancel-order (method=POST) 必须用 typed tool cancel_qmt_order");
  // None of these reached the server; a GET on a typed tool's route does go through.
  EXPECT_TRUE(sent().empty()) << sent().dump();
  // reading what a typed tool writes is fine
  call("kovra_api", {{"endpoint", "/api/local/plans/with-attach"}});
  ASSERT_EQ(sent().size(), 1u);
}

TEST_F(Tools, AnswersAreCutAndFailuresBecomeAnswers) {
  std::string big(25000, 'x');
  // Replies are scripted by path prefix: a 25000-byte success, a 502 with a 3000-byte body, and a
  // 422 from the plan route.
  stub_->set_failures(Json::array({{{"prefix", "/api/trade/big"}, {"status", 200}, {"body", big}},
                                   {{"prefix", "/api/trade/bad"}, {"status", 502}, {"body", std::string(3000, 'e')}},
                                   {{"prefix", "/api/local/plans/with-attach"}, {"status", 422},
                                    {"body", R"({"code":422,"msg":"lint 不通过"})"}}}));
  std::string cut = call("kovra_api", {{"endpoint", "/api/trade/big"}});
  // Bodies over 20000 bytes keep the first 20000 and note the rest: 25000 - 20000 = 5000.
  EXPECT_EQ(cut, std::string(20000, 'x') + "\n...[truncated 5000 bytes]");

  // An HTTP error becomes JSON with the status as code, the full URL, and the body cut to 2000
  // bytes.
  Json bad = parsed(call("kovra_api", {{"endpoint", "/api/trade/bad"}}));
  EXPECT_EQ(bad["code"], 502);
  EXPECT_EQ(bad["error"], "HTTP 502");
  EXPECT_EQ(bad["url"], stub_->url() + "/api/trade/bad");
  EXPECT_EQ(bad["body"].get<std::string>().size(), 2000u);

  std::string plan = call("plan_with_attach", {{"stock_code", "00700.HK"},
                                               {"stock_name", "腾讯"},
                                               {"plan_md", "# p"},
                                               {"max_position_pct", 0.1},
                                               {"stop_loss_pct", 0.08},
                                               {"custom_params", {{"stages", Json::array()}}}});
  // A failed plan_with_attach puts a warning line before the server's JSON, so the reply is split
  // at the first newline.
  auto nl = plan.find('\n');
  EXPECT_EQ(plan.substr(0, nl),
            "[ WARNING ] 本次调用失败, 交易计划 .md 和 route 都没有落地. 按下面的错误信息修正后重调; 在拿到 code=200 之前, "
            "禁止对用户说 \"已挂好\" / \"已挂上\" / \"已落\", 必须明说没挂上 + 原因.");
  EXPECT_EQ(parsed(plan.substr(nl + 1))["code"], 422);

  // Nothing listens on a free port, so the connection fails; that is reported with code 0, a
  // network-error prefix and a hint that names the host.
  ag::set_local_server("127.0.0.1", kovra::test::free_port());
  Json down = parsed(call("list_stock_files", {{"stock_code", "00700.HK"}}));
  EXPECT_EQ(down["code"], 0);
  EXPECT_TRUE(down["error"].get<std::string>().starts_with("网络异常: "));
  EXPECT_NE(down["hint"].get<std::string>().find("127.0.0.1"), std::string::npos);
}

TEST_F(Tools, ListenAddressIsTheOneTheServerUses) {
  ag::set_local_server("0.0.0.0", 6000);
  EXPECT_EQ(ag::local_server_base(), "http://127.0.0.1:6000");
  ag::set_local_server("::1", 6001);
  EXPECT_EQ(ag::local_server_base(), "http://[::1]:6001");
  ag::set_local_server("localhost", 6002);
  EXPECT_EQ(ag::local_server_base(), "http://localhost:6002");
}

// The view tools answer from the view without any request: the whole view, its open_files, or {}
// and [] when the view is empty. read_open_file with a strategy selected reads that strategy's
// code route.
TEST_F(Tools, TypedToolsSendTheirBodies) {
  const Json view = {{"feature", "stock"}, {"selected", {{"type", "strategy"}, {"key", "ma_x"}}}, {"open_files", {"a.md"}}};
  EXPECT_EQ(call("get_current_view", Json::object(), "web", view), kovra::dump_json(view));
  EXPECT_EQ(call("get_current_view", Json::object()), "{}");
  EXPECT_EQ(call("list_open_files", Json::object(), "web", view), R"(["a.md"])");
  EXPECT_EQ(call("list_open_files", Json::object()), "[]");
  call("read_open_file", {{"name", "strategy.py"}}, "web", view);
  call("plan_with_attach", {{"stock_code", "00700.HK"}, {"stock_name", "腾讯"}, {"plan_md", "# p"},
                            {"max_position_pct", 0.1}, {"stop_loss_pct", 0.08}, {"custom_params", {{"stages", {1}}}}});
  call("update_user_preference", {{"section", "风险偏好"}, {"observation", " 不追高 "}, {"action", "replace_all"}});
  call("kovra_save_pick", {{"title", " 高股息 "}, {"condition", ""}, {"stocks", {{{"code", "00005.HK"}}}}});
  call("web_search", {{"query", " 腾讯 业绩 "}});
  Json r = sent();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0]["path"], "/api/cloud/strategies/ma_x/code");
  // no strategy key: the plan alone, without the custom parameters
  EXPECT_EQ(parsed(r[1]["body"]), (Json{{"stock_code", "00700.HK"},
                                        {"stock_name", "腾讯"},
                                        {"plan_md", "# p"},
                                        {"mode", "advise"},
                                        {"max_position_pct", 0.1},
                                        {"stop_loss_pct", 0.08}}));
  // For replace_all the body is the trimmed observation plus a newline.
  EXPECT_EQ(r[2]["path"], "/api/local/preferences/save");
  EXPECT_EQ(parsed(r[2]["body"]), (Json{{"content", "不追高\n"}}));
  // Titles and queries are trimmed before they are sent.
  EXPECT_EQ(parsed(r[3]["body"]), (Json{{"title", "高股息"}, {"condition", ""}, {"stocks", {{{"code", "00005.HK"}}}}}));
  EXPECT_EQ(parsed(r[4]["body"]), (Json{{"query", "腾讯 业绩"}}));
  // Both order tools answer without being counted above: placing is refused with 403, and
  // cancelling answers the fixed no-order result.
  EXPECT_EQ(parsed(call("place_qmt_order", Json::object()))["code"], 403);
  EXPECT_EQ(call("cancel_qmt_order", {{"order_id", 1}}), ag::no_order_result());
}

// With no integration file on an IM channel, plan reads through the generic tool and reads of the
// plan file are blocked, while other stock files can be read.
TEST_F(Tools, ImGateFollowsTheUsersCapabilities) {
  const Json plan_args = {{"stock_code", "00700.HK"}, {"stock_name", "腾讯"}, {"plan_md", "# p"},
                          {"max_position_pct", 0.1}, {"stop_loss_pct", 0.08}};
  auto blocked = [](const std::string& answer) {
    auto j = Json::parse(answer, nullptr, false);
    return j.is_object() && j.value("error", "") == "IM_GATE_BLOCKED";
  };
  // no configuration at all: nothing is granted
  EXPECT_TRUE(blocked(call("kovra_api", {{"endpoint", "/api/local/plans/get"}}, "feishu")));
  EXPECT_TRUE(blocked(call("read_stock_file", {{"stock_code", "00700.HK"}, {"name", "交易计划.md"}}, "feishu")));
  EXPECT_FALSE(blocked(call("read_stock_file", {{"stock_code", "00700.HK"}, {"name", "基本面.md"}}, "feishu")));

  // plan_write false blocks plan_with_attach on the IM channel and a write to a sim route from
  // another IM channel, while route reads and the web channel pass.
  capabilities({{"plan_write", false}});  // plan_read defaults to on in an existing file
  EXPECT_FALSE(blocked(call("kovra_api", {{"endpoint", "/api/local/plans/get"}}, "feishu")));
  EXPECT_TRUE(blocked(call("plan_with_attach", plan_args, "feishu")));
  EXPECT_TRUE(blocked(call("kovra_api", {{"endpoint", "/api/local/sim/routes/x"}, {"method", "POST"}}, "wecom")));
  EXPECT_FALSE(blocked(call("kovra_api", {{"endpoint", "/api/local/sim/routes"}}, "feishu")));
  EXPECT_FALSE(blocked(call("plan_with_attach", plan_args, "web")));

  // With plan_write and live_trade on and plan_read off, plans can be written but not read, and a
  // mixed-case place-order POST and a PUT to sim orders are still blocked.
  capabilities({{"plan_write", true}, {"live_trade", true}, {"plan_read", false}});
  EXPECT_FALSE(blocked(call("plan_with_attach", plan_args, "feishu")));
  EXPECT_TRUE(blocked(call("kovra_api", {{"endpoint", "/api/local/plans/get?stock_code=1"}}, "feishu")));
  EXPECT_TRUE(blocked(call("kovra_api", {{"endpoint", "/api/trade/Place-Order"}, {"method", "POST"}}, "feishu")));
  EXPECT_TRUE(blocked(call("kovra_api", {{"endpoint", "/api/local/sim/orders"}, {"method", "PUT"}}, "feishu")));

  // An empty user id leaves capabilities unresolved, so a write is refused with a message pointing
  // back to the web.
  ag::ToolContext anonymous{"tok", Json::object(), "feishu", ""};
  auto refusal = ag::im_gate(anonymous, "POST", "/api/local/picks", nullptr);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(parsed(*refusal)["message"], "当前 IM 渠道无法解析用户能力位, 写操作被拒. 请回 Web 端做这个操作.");
}
