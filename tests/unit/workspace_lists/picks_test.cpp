/*
 * Tests the picks routes through the fixture's router. Creation checks and trims the body and
 * answers with a token; reads and deletes go by that token, and a pick expires a day after it is
 * created. Tests that check times set the business clock with set_time first, because created_at
 * and expires_at come from it. Picks are kept per user in users/<user>/picks.json, the same file
 * whatever the mode, and the tests read that file to see what a route wrote or left alone.
 */
#include "core/regex.h"
#include "fixture.h"
#include "workspace/picks.h"

namespace kovra::test {
namespace {

class Picks : public ListsFixture {
 protected:
  fs::path picks_file(const std::string& user = "u1") const { return user_dir(user) / "picks.json"; }

  // The title and the first code have spaces around them, so a creation shows the trimming. The
  // second stock has no reason, and it reads back as an empty string.
  static Json banks() {
    return {{"title", " 高 ROE 银行股 "},
            {"condition", "ROE > 12%"},
            {"stocks", Json::array({{{"code", " 00939.HK "}, {"name", "建设银行"}, {"reason", "ROE 13%"}},
                                    {{"code", "03988.HK"}, {"name", "中国银行"}}})}};
  }
  // Fails the test on any status other than 200, so later steps can count on the returned token
  // naming a stored pick.
  std::string create(const Json& body = banks(), const std::string& token = default_token()) {
    auto a = send_json("POST", "/api/local/picks", body, token);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["data"]["token"].get<std::string>();
  }
};

TEST_F(Picks, CreateReadListAndDelete) {
  set_time(1'700'000'000);
  auto a = send_json("POST", "/api/local/picks", banks());
  ASSERT_EQ(a.status, 200);
  EXPECT_FALSE(a.body.contains("msg")) << "a creation answers without msg";
  const Json& d = a.body["data"];
  const std::string token = d["token"];
  // full_match needs the whole token to match, so the token must be exactly twelve lowercase hex
  // characters.
  EXPECT_TRUE(Regex("[0-9a-f]{12}").full_match(token).has_value()) << token;
  // expires_at is created_at plus one day: 1'700'000'000 + 86'400 = 1'700'086'400.
  EXPECT_EQ(d, (Json{{"token", token}, {"title", "高 ROE 银行股"}, {"stock_count", 2},
                     {"created_at", 1'700'000'000}, {"expires_at", 1'700'086'400},
                     {"open_link", "open:picks/" + token}}));

  a = send("GET", "/api/local/picks/" + token);
  EXPECT_EQ(a.body["msg"], "ok");
  EXPECT_EQ(a.body["data"]["stocks"][0],
            (Json{{"code", "00939.HK"}, {"name", "建设银行"}, {"reason", "ROE 13%"}}));
  EXPECT_EQ(a.body["data"]["stocks"][1]["reason"], "");

  // Picks belong to the user, whatever the mode; other users do not see them.
  EXPECT_EQ(send("GET", "/api/local/picks/" + token, "", token_for("u1", "sim")).status, 200);
  EXPECT_EQ(send("GET", "/api/local/picks/" + token, "", token_for("u2", "live")).status, 404);

  a = send("DELETE", "/api/local/picks/" + token);
  EXPECT_EQ(a.body["data"], (Json{{"deleted", true}}));
  // A second delete still answers 200 and only reports deleted false, so repeating a delete does
  // no harm.
  a = send("DELETE", "/api/local/picks/" + token);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["data"], (Json{{"deleted", false}}));
}

TEST_F(Picks, ExpireAfterADayAndLeaveTheFile) {
  set_time(1'700'000'000);
  const std::string old_pick = create();
  set_time(1'700'000'100);
  const std::string new_pick = create();

  // One second before expires_at both picks are listed. The newer one, created 100 seconds later,
  // comes first.
  set_time(1'700'086'399);
  auto a = send("GET", "/api/local/picks");
  ASSERT_EQ(a.body["data"]["picks"].size(), 2u);
  EXPECT_EQ(a.body["data"]["picks"][0]["token"], new_pick) << "newest first";
  EXPECT_EQ(a.body["data"]["picks"][1]["stock_count"], 2);
  EXPECT_EQ(send("GET", "/api/local/picks/" + old_pick).status, 200);

  // At exactly expires_at the pick already counts as expired. The read that finds it expired also
  // removes it from the file.
  set_time(1'700'086'400);
  a = send("GET", "/api/local/picks/" + old_pick);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["msg"], "选股清单不存在或已过期 (24h TTL). 请让 AI 重新选一次.");
  Json stored = Json::parse(read_raw(picks_file()))["picks"];
  EXPECT_FALSE(stored.contains(old_pick)) << "the expired pick is removed from the file";
  EXPECT_TRUE(stored.contains(new_pick));
  // The list path with a trailing slash reaches the same list route.
  EXPECT_EQ(send("GET", "/api/local/picks/").body["data"]["picks"].size(), 1u);
}

TEST_F(Picks, ValidationStopsAtTheFirstProblem) {
  // Copies each patch key onto a valid body, so each case breaks only the fields it names.
  auto with = [](Json patch) {
    Json body = banks();
    for (auto& [k, v] : patch.items()) body[k] = v;
    return body;
  };
  auto stocks = [](Json list) { return Json{{"stocks", std::move(list)}}; };
  Json many = Json::array();
  for (int i = 0; i < 201; ++i) many.push_back({{"code", std::to_string(i)}, {"name", "n"}});
  // 100 Chinese characters are 300 UTF-8 bytes. The case that accepts them shows the title limit
  // counts characters.
  const std::string hundred_chinese = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "股";
    return s;
  }();

  // Some bodies break more than one rule. The second case has a blank title and null stocks and
  // gets the title message, so the expected message is always from the first check that fails. The
  // last case also shows codes are trimmed before the duplicate check.
  struct Case {
    Json body;
    std::string msg;  // empty: accepted
  } cases[] = {
      {Json::object(), "title 必填 (一句话描述这次选股, 例 '高 ROE 银行股')"},
      {with({{"title", "   "}, {"stocks", nullptr}}), "title 必填 (一句话描述这次选股, 例 '高 ROE 银行股')"},
      {with({{"title", std::string(101, 'x')}}), "title 超字符上限 (101 > 100)"},
      {with({{"title", hundred_chinese}}), ""},
      {with({{"condition", std::string(501, 'c')}}), "condition 超字符上限 (501 > 500)"},
      {with(stocks(nullptr)), "stocks 必须是非空数组"},
      {with(stocks(Json::array())), "stocks 必须是非空数组"},
      {with(stocks(Json::object({{"code", "A"}}))), "stocks 必须是非空数组"},
      {with(stocks(many)), "stocks 数量超上限 (201 > 200)"},
      {with(stocks({{{"code", "A"}, {"name", "a"}}, "B"})), "stocks[1] 必须是对象 {code, name, reason}"},
      {with(stocks({{{"code", " "}, {"name", "a"}}})), "stocks[0].code 不能为空"},
      {with(stocks({{{"code", "A"}}})), "stocks[0].name 不能为空 (看板要显示中文名)"},
      {with(stocks({{{"code", "A"}, {"name", "a"}, {"reason", std::string(501, 'r')}}})),
       "stocks[0].reason 超字符上限 (501 > 500)"},
      {with(stocks({{{"code", "00700.HK"}, {"name", "a"}}, {{"code", "AAPL.US"}, {"name", "b"}},
                    {{"code", " 00700.HK"}, {"name", "c"}}})),
       "stocks 里 code 重复: 00700.HK"},
  };
  for (const auto& c : cases) {
    auto a = send_json("POST", "/api/local/picks", c.body);
    if (c.msg.empty()) {
      EXPECT_EQ(a.status, 200) << a.body.dump();
      continue;
    }
    EXPECT_EQ(a.status, 400) << c.msg;
    // A refusal has exactly code, msg and a null data, with no other keys.
    EXPECT_EQ(a.body, (Json{{"code", 400}, {"msg", c.msg}, {"data", nullptr}}));
  }
}

TEST_F(Picks, WithoutAUserNothingIsTouched) {
  struct Case {
    const char* method;
    const char* path;
    const char* msg;
  } cases[] = {{"POST", "/api/local/picks", "未登录, 拿不到 user_id"},
               {"GET", "/api/local/picks", "未登录"},
               {"GET", "/api/local/picks/abcdef012345", "未登录"},
               {"DELETE", "/api/local/picks/abcdef012345", "未登录"}};
  for (const auto& c : cases) {
    // An empty token gives no user. Only the creation route uses the longer message.
    auto a = send(c.method, c.path, banks().dump(), "");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, (Json{{"code", 401}, {"msg", c.msg}, {"data", nullptr}}));
  }
  // No users directory exists afterwards, so each route refuses before it touches the disk.
  EXPECT_FALSE(fs::exists(home_.path() / ".kovra-trade-hk" / "users"));
}

TEST_F(Picks, AnUnparsableFileReadsAsEmptyAndIsReplacedByTheNextCreation) {
  // Truncated JSON, which cannot be parsed.
  write_raw(picks_file(), "{\"picks\": ");
  EXPECT_EQ(send("GET", "/api/local/picks").body["data"]["picks"], Json::array());
  EXPECT_EQ(read_raw(picks_file()), "{\"picks\": ") << "a read alone does not rewrite";
  // The next creation writes a file that parses again and holds the new token.
  const std::string token = create();
  EXPECT_TRUE(Json::parse(read_raw(picks_file()))["picks"].contains(token));
}

}  // namespace
}  // namespace kovra::test
