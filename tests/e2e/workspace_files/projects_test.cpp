// Black-box tests of /api/local/projects: hand-made directories, listing filters, metadata
// patches, ensure with the cloud's stock names, rename (close / reopen) and files by key.
#include "core/files.h"
#include "support/harness.h"

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

constexpr const char* kBase = "/api/local/projects";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class Projects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new CloudStub();
    server_ = new Server({.backend = cloud_->url()});
    token_ = token_for("p1");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete cloud_;
  }
  static fs::path projects() { return server_->data_root() / "users/p1/live/projects"; }
  static Json get(const std::string& tail) { return server_->get(std::string(kBase) + tail, token_).json(); }
  static Json post(const std::string& tail, const Json& body) {
    return server_->post(std::string(kBase) + tail, body, token_).json();
  }
  static Json patch(const std::string& key, const Json& p) {
    return server_->send("PATCH", std::string(kBase) + "/meta", Json({{"key", key}, {"patch", p}}).dump(), token_,
                         {{"Content-Type", "application/json"}}).json();
  }
  static std::string q(const std::string& v) { return http::url_encode(v); }
  static std::vector<std::string> keys(const std::string& query) {
    std::vector<std::string> out;
    Json list = get("/list" + query);
    for (const auto& p : list["data"]["projects"]) out.push_back(p["key"]);
    return out;
  }

  static CloudStub* cloud_;
  static Server* server_;
  static std::string token_;
};
CloudStub* Projects::cloud_ = nullptr;
Server* Projects::server_ = nullptr;
std::string Projects::token_;

// The stock directory is named "code-name", and the summary is expected to split it at the first
// hyphen into code and name. Each file below is chosen to check one counting rule.
TEST_F(Projects, HandMadeDirectoriesBecomeProjects) {
  fs::path stock = projects() / "stocks/00700.HK-腾讯控股";
  fs::create_directories(stock / "research/_history");
  ASSERT_TRUE(write_text_file(stock / "a.md", "a").ok());
  ASSERT_TRUE(write_text_file(stock / "_hidden.md", "h").ok());
  ASSERT_TRUE(write_text_file(stock / "research/b.md", "b").ok());
  ASSERT_TRUE(write_text_file(stock / "research/_c.md", "c").ok());
  ASSERT_TRUE(write_text_file(stock / "research/_history/x.bak", "x").ok());
  // temporaries of writes a killed process left behind are not user files
  ASSERT_TRUE(write_text_file(stock / ".a.md.tmp-4242-1", "t").ok());
  ASSERT_TRUE(write_text_file(stock / "research/.b.md.tmp-4242-2", "t").ok());
  fs::create_directories(projects() / "themes/a b");
  fs::create_directories(projects() / "themes/반도체");
  fs::create_directories(projects() / "themes/【已结】旧主题");
  fs::create_directories(projects() / "themes/damaged");
  ASSERT_TRUE(write_text_file(projects() / "themes/damaged/_project.json", "{not json").ok());

  // type=all asks for every kind of project. The stock's summary is found by key, so the listing
  // order does not matter here.
  Json list = get("/list?type=all");
  ASSERT_EQ(list["code"], 200) << list;
  Json summary;
  for (const auto& p : list["data"]["projects"])
    if (p["key"] == "stocks/00700.HK-腾讯控股") summary = p;
  ASSERT_TRUE(summary.is_object()) << list;
  EXPECT_EQ(summary["code"], "00700.HK");
  EXPECT_EQ(summary["name"], "腾讯控股");
  EXPECT_EQ(summary["type"], "stock");
  // Top-level count: a.md counts, while _hidden.md (underscore) and the leftover tmp do not,
  // giving 1. The total adds research/b.md to give 3, while research/_c.md, everything under
  // _history and the nested tmp stay out.
  EXPECT_EQ(summary["files_count_top"], 1);
  EXPECT_EQ(summary["files_count_total"], 3);
  EXPECT_GT(summary["last_file_mtime"].get<double>(), 0);
  // Listing a hand-made directory also writes a _project.json holding the code parsed from its
  // name.
  EXPECT_EQ(read_json_file(stock / "_project.json").value["code"], "00700.HK");

  // Names outside the pattern are not listed, yet reachable by key; closed ones only on request.
  std::vector<std::string> themes = keys("?type=theme");
  // Of the four theme directories only "damaged" is listed. "a b" (space) and the Hangul name fall
  // outside the name pattern, and the 【已结】 prefix marks a closed project.
  EXPECT_EQ(themes, std::vector<std::string>{"themes/damaged"});
  // The plural "themes" and an upper-case "YES" are both accepted. The two results are "damaged"
  // plus the closed one.
  EXPECT_EQ(keys("?type=themes&include_archived=YES").size(), 2u);
  EXPECT_EQ(get("/get?key=" + q("themes/반도체"))["code"], 200);
  EXPECT_EQ(get("/get?key=" + q("themes/a b"))["data"]["summary"]["name"], "a b");

  // A damaged metadata file shows defaults and is left as it was.
  EXPECT_EQ(*read_file(projects() / "themes/damaged/_project.json"), "{not json");
  // Unparseable metadata yields an empty meta object instead of an error. The file bytes are
  // checked unchanged just above.
  EXPECT_EQ(get("/get?key=themes/damaged")["data"]["meta"], Json::object());

  // A valid type with no directories gives total 0, while an unknown type is refused with a
  // message naming it.
  EXPECT_EQ(get("/list?type=learning")["data"]["total"], 0);
  EXPECT_EQ(get("/list?type=questions")["msg"], "type 不合法: questions");

  // Bad keys fail in distinct ways. A key needs a type part and a name part, the type must be
  // known, and ".." and ':' are refused, all with 400. A well-formed key without a directory is
  // 404.
  struct {
    const char* key;
    int code;
    const char* msg;
  } bad[] = {{"stocks", 400, "key 不合法"},          {"questions/x", 400, "key 不合法"},
             {"stocks/..", 400, "key 不合法"},       {"stocks/a:b", 400, "key 不合法"},
             {"stocks/none", 404, "项目不存在"}};
  for (const auto& b : bad) {
    Json r = get("/get?key=" + q(b.key));
    EXPECT_EQ(r["code"], b.code) << b.key;
    EXPECT_EQ(r["msg"], b.msg) << b.key;
  }
}

// The tags, unknown-field and refusal cases all act on the same project, so each step depends on
// the state the one before it left.
TEST_F(Projects, PatchChecksTypesAndFiltersTags) {
  fs::create_directories(projects() / "themes/红利");
  // Of the three tags only one survives. The space-padded copy collapses into the first one, and
  // the other entry is filtered out as well. The unknown field is dropped rather than stored.
  Json ok = patch("themes/红利", {{"tags", {"高股息", "高股票利息", " 高股息 "}}, {"starred", true}, {"unknown", 1}});
  ASSERT_EQ(ok["code"], 200) << ok;
  EXPECT_EQ(ok["data"]["meta"]["tags"], Json({"高股息"}));
  EXPECT_FALSE(ok["data"]["meta"].contains("unknown"));

  // Each refusal message names the field and the expected type. The last case puts a valid
  // "context" before the bad list, to show a refusal is all-or-nothing.
  struct {
    Json patch;
    const char* msg;
  } bad[] = {{{{"starred", 1}}, "字段 starred 类型应为 bool"},
             {{{"name", 5}}, "字段 name 类型应为 str"},
             {{{"tags", "高股息"}}, "字段 tags 类型应为 list"},
             {{{"context", "ok"}, {"linked_projects", {"a", 2}}}, "字段 linked_projects 元素必须是字符串"}};
  for (const auto& b : bad) EXPECT_EQ(patch("themes/红利", b.patch)["msg"], b.msg) << b.patch;
  // A refused patch saves nothing, not even the fields before the bad one.
  Json meta = read_json_file(projects() / "themes/红利/_project.json").value;
  EXPECT_EQ(meta["context"], "");
  EXPECT_EQ(meta["starred"], true);
  EXPECT_EQ(patch("themes/红利", "x")["msg"], "patch 必须是对象");
  // Starred projects come first in the listing.
  fs::create_directories(projects() / "themes/aaa");
  // "aaa" would sort ahead of the CJK name by plain byte order. Seeing the starred project first
  // therefore shows starring outranks name order.
  EXPECT_EQ(keys("?type=theme").front(), "themes/红利");
}

TEST_F(Projects, EnsureIsIdempotentAndNamesStocksFromTheCloud) {
  // The stub supplies the display name for the code, which becomes the "-name" suffix of the key.
  // The code keeps the lower case it was given.
  Json first = post("/ensure", {{"type", "stock"}, {"name", "00941.hk"}, {"context", "核心持仓"}});
  ASSERT_EQ(first["code"], 200) << first;
  EXPECT_EQ(first["data"]["key"], "stocks/00941.hk-中国移动");
  EXPECT_EQ(first["data"]["created"], true);
  // The second call finds the existing directory and reports created false. It does not clear the
  // context stored by the first call, as the reads below show.
  Json again = post("/ensure", {{"type", "stock"}, {"name", "00941.hk"}});
  EXPECT_EQ(again["data"]["created"], false);
  Json meta = read_json_file(projects() / "stocks/00941.hk-中国移动/_project.json").value;
  EXPECT_EQ(meta["name"], "中国移动");
  EXPECT_EQ(meta["context"], "核心持仓");
  EXPECT_EQ(meta["source"], "ai_routing");

  // When "code" is given, "name" is taken as the display name, and the key is built as code-name.
  Json coded = post("/ensure", {{"type", "stock"}, {"name", "苹果"}, {"code", "AAPL.US"}});
  EXPECT_EQ(coded["data"]["key"], "stocks/AAPL.US-苹果");

  // In order, the cases cover the removed type, a missing name, disallowed characters, a bare
  // "..", and two over-long names. Both long names are 300 bytes against the 230-byte limit: 300
  // ASCII bytes, and 100 CJK characters at 3 UTF-8 bytes each.
  struct {
    Json body;
    const char* msg;
  } bad[] = {
      {{{"type", "questions"}, {"name", "x"}}, "type 不合法 (questions 兜底类 v2.0 已下线): questions"},
      {{{"type", "theme"}}, "type / name 必填"},
      {{{"type", "theme"}, {"name", "../x"}}, "name 含非法字符 (允许中文/字母数字/._-【】): ../x"},
      {{{"type", "theme"}, {"name", ".."}}, "路径越界"},
      // names the file system cannot hold (it stops at 255 bytes)
      {{{"type", "theme"}, {"name", std::string(300, 'a')}}, "name 过长 (最多 230 字节, 约 76 个汉字)"},
      {{{"type", "theme"}, {"name", repeat("长", 100)}}, "name 过长 (最多 230 字节, 约 76 个汉字)"},
  };
  for (const auto& b : bad) {
    Json r = post("/ensure", b.body);
    EXPECT_EQ(r["code"], 400) << b.body;
    EXPECT_EQ(r["msg"], b.msg) << b.body;
  }
  // A plain file sitting where the project directory would go gives 409 rather than being
  // replaced.
  fs::create_directories(projects() / "themes");
  ASSERT_TRUE(write_text_file(projects() / "themes/file", "x").ok());
  EXPECT_EQ(post("/ensure", {{"type", "theme"}, {"name", "file"}})["code"], 409);
}

// No backend is configured, so the name lookup fails and the key falls back to the bare code.
// Ensure still succeeds and stays idempotent.
TEST(ProjectsCloudDown, EnsureFallsBackToTheCode) {
  Server server;  // the cloud is unreachable
  std::string token = token_for("p2");
  Json r = server.post("/api/local/projects/ensure", {{"type", "stock"}, {"name", "00700.HK"}}, token).json();
  ASSERT_EQ(r["code"], 200) << r;
  EXPECT_EQ(r["data"]["key"], "stocks/00700.HK");
  EXPECT_EQ(r["data"]["created"], true);
  EXPECT_EQ(server.post("/api/local/projects/ensure", {{"type", "stock"}, {"name", "00700.HK"}}, token)
                .json()["data"]["created"],
            false);
}

TEST_F(Projects, RenameClosesAndReopens) {
  ASSERT_EQ(post("/ensure", {{"type", "stock"}, {"name", "09618.HK-京东集团"}})["code"], 200);
  ASSERT_TRUE(write_text_file(projects() / "stocks/09618.HK-京东集团/交易计划.md", "plan").ok());
  // Renaming to a 【已结】-prefixed name closes the project. The plan file is deleted and the
  // metadata's closed flag becomes true.
  Json closed = post("/rename", {{"key", "stocks/09618.HK-京东集团"}, {"new_dirname", "【已结】09618.HK-京东集团"}});
  ASSERT_EQ(closed["code"], 200) << closed;
  EXPECT_EQ(closed["data"]["plan_deleted"], true);
  fs::path dir = projects() / "stocks/【已结】09618.HK-京东集团";
  EXPECT_FALSE(fs::exists(dir / "交易计划.md"));
  EXPECT_EQ(read_json_file(dir / "_project.json").value["closed"], true);

  // A plan file placed in the closed project survives reopening. plan_deleted is false and the
  // file moves along with the directory.
  ASSERT_TRUE(write_text_file(dir / "交易计划.md", "kept while reopening").ok());
  Json reopened = post("/rename", {{"key", "stocks/【已结】09618.HK-京东集团"}, {"new_dirname", "09618.HK-京东集团"}});
  EXPECT_EQ(reopened["data"]["plan_deleted"], false);
  EXPECT_TRUE(fs::exists(projects() / "stocks/09618.HK-京东集团/交易计划.md"));
  EXPECT_EQ(read_json_file(projects() / "stocks/09618.HK-京东集团/_project.json").value["closed"], false);
  // After the rename, the metadata name is parsed again from the new directory name.
  EXPECT_EQ(read_json_file(projects() / "stocks/09618.HK-京东集团/_project.json").value["name"], "京东集团");

  fs::create_directories(projects() / "stocks/other");
  struct {
    const char* name;
    int code;
  } bad[] = {{"other", 409}, {"..", 400}, {"a/b", 400}, {"a b", 400}, {"", 400}};
  for (const auto& b : bad)
    EXPECT_EQ(post("/rename", {{"key", "stocks/09618.HK-京东集团"}, {"new_dirname", b.name}})["code"], b.code) << b.name;
  // 231 bytes is one over the 230-byte limit, which has its own message.
  Json long_name = post("/rename", {{"key", "stocks/09618.HK-京东集团"}, {"new_dirname", std::string(231, 'a')}});
  EXPECT_EQ(long_name["msg"], "new_dirname 过长 (最多 230 字节, 约 76 个汉字)") << long_name;
}

TEST_F(Projects, FilesByKey) {
  fs::create_directories(projects() / "strategies/网格");
  const std::string key = "strategies/网格";
  // A first write makes no _history backup in a project.
  Json w = post("/files/write", {{"key", key}, {"name", "交易计划.md"}, {"content", "plan"}});
  ASSERT_EQ(w["code"], 200) << w;
  EXPECT_FALSE(fs::exists(projects() / "strategies/网格/_history"));
  // The extension check refuses .exe but accepts a name with no extension at all.
  EXPECT_EQ(post("/files/write", {{"key", key}, {"name", "run.exe"}, {"content", "x"}})["msg"],
            "只允许写文本文件, 不允许扩展名: .exe");
  EXPECT_EQ(post("/files/write", {{"key", key}, {"name", "README"}, {"content", "x"}})["code"], 200);
  // Traversal, separators, a bare "..", whitespace and '?' all get the same refusal.
  for (const char* name : {"../x.md", "a/b.md", "..", " ", "a?.md"})
    EXPECT_EQ(post("/files/write", {{"key", key}, {"name", name}, {"content", "x"}})["msg"], "name 非法") << name;

  ASSERT_TRUE(write_text_file(projects() / "strategies/网格/gbk.txt", "\xc4\xe3\xba\xc3").ok());
  // 1048577 bytes is one byte over 1 MiB (1048576), and the read answers 413 for it. The png
  // answers 415 and the missing file 404.
  ASSERT_TRUE(write_text_file(projects() / "strategies/网格/big.md", std::string(1048577, 'a')).ok());
  ASSERT_TRUE(write_text_file(projects() / "strategies/网格/pic.png", "x").ok());
  ASSERT_TRUE(write_text_file(projects() / "strategies/网格/.gbk.txt.tmp-4242-3", "interrupted").ok());
  EXPECT_EQ(get("/files/read?key=" + q(key) + "&name=big.md")["code"], 413);
  EXPECT_EQ(get("/files/read?key=" + q(key) + "&name=pic.png")["code"], 415);
  EXPECT_EQ(get("/files/read?key=" + q(key) + "&name=none.md")["code"], 404);

  Json files = get("/files/list?key=" + q(key))["data"]["files"];
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f["name"]);
  // The leftover tmp is omitted. Names sort case-insensitively: README comes after pic.png, though
  // 'R' is below 'b' in byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"big.md", "gbk.txt", "pic.png", "README", "交易计划.md"}));

  // Deleting twice is not an error. The second call reports the file as already absent.
  Json d = server_->send("DELETE", std::string(kBase) + "/files?key=" + q(key) + "&name=README", "", token_).json();
  EXPECT_EQ(d["msg"], "deleted");
  d = server_->send("DELETE", std::string(kBase) + "/files?key=" + q(key) + "&name=README", "", token_).json();
  EXPECT_EQ(d["msg"], "file already absent");
}

TEST_F(Projects, GbkFileIsReadAsText) {
  // The directory may already exist from FilesByKey because the suite shares one server, and
  // create_directories tolerates that. The test expects the server to detect the encoding and
  // return decoded text.
  fs::create_directories(projects() / "strategies/网格");
  ASSERT_TRUE(write_text_file(projects() / "strategies/网格/gbk.txt", "\xc4\xe3\xba\xc3").ok());
  Json gbk = get("/files/read?key=" + q("strategies/网格") + "&name=gbk.txt");
  EXPECT_EQ(gbk["data"]["content"], "你好");
  EXPECT_EQ(gbk["data"]["encoding"], "gbk");
}

}  // namespace
}  // namespace kovra::test
