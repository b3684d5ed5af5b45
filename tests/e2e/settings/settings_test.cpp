// Black-box tests of the machine routes: the login-token file and the settings page.
#include "core/files.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kovra::test {
namespace {

// The refusal message for a sim initial cash outside 10000 to 10000000.
const char* kRangeMessage = "模拟初始资金须在 10000 ~ 10000000 元之间 (1 万 ~ 1000 万)";

// Returns only the permission bits, or 0 when stat fails, so a missing file never compares equal
// to 0600.
unsigned mode_bits(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(TokenFile, WrittenAsReceivedAndPrivate) {
  Server server;
  const fs::path file = server.data_root() / "auth_token";
  // an older, world-readable file is replaced by a private one
  ASSERT_TRUE(write_text_file(file, "old").ok());
  // 0644 here depends on the test process's umask allowing group and world read.
  ASSERT_EQ(mode_bits(file), 0644u);

  struct Case {
    const char* body;
    const char* content;
  } cases[] = {
      {R"({"token": "aaa.bbb.ccc"})", "aaa.bbb.ccc"},
      {R"({"token": "  keeps blanks\n"})", "  keeps blanks\n"},
      {"", ""},               // empty body: log-out
      {"not json", ""},       // not JSON counts as empty
      {R"({"other": 1})", ""},
      {R"({"token": null})", ""},
  };
  // Each case first writes "previous", so an empty result proves the save truncated it; the token
  // is stored byte for byte, blanks and newline included, and every save leaves mode 0600.
  for (const auto& c : cases) {
    ASSERT_TRUE(write_text_file(file, "previous").ok());
    auto res = server.send("POST", "/api/local/save-token", c.body, "", {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, 200) << c.body;
    EXPECT_EQ(read_file(file).value_or("<missing>"), c.content) << c.body;
    EXPECT_EQ(mode_bits(file), 0600u) << c.body;
  }
  // A numeric token is refused with 400, unlike the non-JSON and null bodies above, which count as
  // a log-out.
  auto bad = server.post("/api/local/save-token", {{"token", 42}});
  EXPECT_EQ(bad.status, 400);
}

TEST(TokenFile, FailedWriteIsReported) {
  Server server;
  // A directory with a child in place of auth_token cannot be replaced, so the write fails and the
  // route reports 500 with the file name in msg.
  fs::create_directories(server.data_root() / "auth_token" / "blocker");  // a rename cannot replace it
  auto res = server.post("/api/local/save-token", {{"token", "t"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.json()["code"], 500);
  EXPECT_NE(res.json()["msg"].get<std::string>().find("auth_token"), std::string::npos);
}

// Each case: the stored file (empty: none), an optional save, then what a read shows.
TEST(Settings, EdgeCases) {
  // In the cases: simInitialCash below 10000 is refused and the default 1000000 stays; a numeric
  // string is rounded to cents, "20000.556" to 20000.56; a tagDictionary that is not an object
  // stores the built-in one; dimension names and tags are trimmed and empty or repeated tags
  // dropped, so ["a", " a ", ""] becomes ["a"]; a section merges one level deep; a body that is
  // not JSON saves with 200 and keeps the stored values.
  struct Case {
    const char* name;
    const char* stored;
    const char* body;        // nullptr: no save
    int status;              // of the save
    const char* msg;         // expected msg of a refused save ("" to skip)
    const char* pointer;     // JSON pointer into the read data
    const char* expected;    // its value; "absent" for a missing key
    bool file_untouched;     // the save must not have written the file
  } cases[] = {
      {"extra trade key kept", R"({"trade": {"simInitialCash": 50000, "extra": 1}})", nullptr, 0, "", "/trade",
       R"({"aiOrderMode": "advise", "repoReminder": false, "simInitialCash": 50000, "extra": 1})", false},
      {"unknown key not returned", R"({"unknown": 1})", nullptr, 0, "", "/unknown", "absent", false},
      {"unknown key dropped at save", R"({"unknown": 1})", "{}", 200, "", "/unknown", "absent", false},
      {"below range refused", "", R"({"trade": {"simInitialCash": 9999.99}})", 400, kRangeMessage,
       "/trade/simInitialCash", "1000000", true},
      {"upper bound accepted", "", R"({"trade": {"simInitialCash": 10000000}})", 200, "", "/trade/simInitialCash",
       "10000000", false},
      {"rounded to cents", "", R"({"trade": {"simInitialCash": "20000.556"}})", 200, "", "/trade/simInitialCash",
       "20000.56", false},
      {"not a number refused", R"({"trade": {"repoReminder": true}})", R"({"trade": {"simInitialCash": "abc"}})",
       400, "", "/trade/repoReminder", "true", true},
      {"order mode not validated", "", R"({"trade": {"aiOrderMode": "whatever"}})", 200, "", "/trade/aiOrderMode",
       R"("whatever")", false},
      {"dictionary list stores built-in", "", R"({"tagDictionary": ["x"]})", 200, "",
       "/tagDictionary/dimensions/0/name", R"("持仓角色")", false},
      {"dictionary sanitised", "",
       R"({"tagDictionary": {"dimensions": [{"name": " A ", "tags": ["a", " a ", ""]}]}})", 200, "",
       "/tagDictionary", R"({"dimensions": [{"name": "A", "tags": ["a"]}]})", false},
      {"legacy keys removed", R"({"dataSource": {"qmtMode": 1, "keep": 2}})", R"({"dataSource": {"miniQmtDir": "d"}})",
       200, "", "/dataSource", R"({"keep": 2})", false},
      {"one-level merge of a section", R"({"notification": {"archivistReviewMode": true, "x": 1}})",
       R"({"notification": {"y": 2}})", 200, "", "/notification", R"({"archivistReviewMode": true, "x": 1, "y": 2})",
       false},
      {"body not JSON saves nothing new", R"({"trade": {"repoReminder": true}})", "][", 200, "",
       "/trade/repoReminder", "true", false},
  };
  Server server;  // the file is read at every call, so one server serves every case
  const fs::path file = server.data_root() / "settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with no file; only a non-empty stored text is written.
    fs::remove(file);
    if (*c.stored) ASSERT_TRUE(write_text_file(file, c.stored).ok());
    // For a missing file read_file gives no value, so file_untouched also proves that no file was
    // created.
    const auto before = read_file(file);
    if (c.body) {
      auto res = server.send("POST", "/api/local/settings", c.body, "", {{"Content-Type", "application/json"}});
      EXPECT_EQ(res.status, c.status);
      if (*c.msg) EXPECT_EQ(res.json()["msg"], c.msg);
      // Any 400 must carry a non-empty msg, even where the case does not pin its text.
      if (c.status == 400) EXPECT_FALSE(res.json()["msg"].get<std::string>().empty());
      if (c.file_untouched) EXPECT_EQ(read_file(file), before);
    }
    auto got = server.get("/api/local/settings");
    ASSERT_EQ(got.status, 200);
    Json data = got.json()["data"];
    Json::json_pointer ptr(c.pointer);
    if (std::string(c.expected) == "absent") {
      EXPECT_FALSE(data.contains(ptr));
      // After a save, absent also means the word unknown is nowhere in the file.
      if (c.body) EXPECT_EQ(read_file(file).value_or("").find("unknown"), std::string::npos);
    } else {
      ASSERT_TRUE(data.contains(ptr));
      EXPECT_EQ(data[ptr], Json::parse(c.expected));
    }
  }
}

TEST(Settings, SavedFileKeepsOrderAndIsReadable) {
  Server server;
  // A save writes the whole file, defaults included, so the section order and the built-in
  // dictionary can be read from it.
  ASSERT_EQ(server.post("/api/local/settings", {{"trade", {{"repoReminder", true}}}}).status, 200);
  std::string text = read_file(server.data_root() / "settings.json").value_or("");
  EXPECT_LT(text.find("\"dataSource\""), text.find("\"notification\""));
  EXPECT_LT(text.find("\"trade\""), text.find("\"tagDictionary\""));
  EXPECT_NE(text.find("持仓角色"), std::string::npos);  // non-ASCII unescaped
  // Two-space indentation, with each section key on its own line.
  EXPECT_NE(text.find("\n  \"trade\": {"), std::string::npos);
}

// A damaged file holds the user's other settings: it is reported, never replaced by defaults.
TEST(Settings, DamagedFileIsNeverOverwritten) {
  Server server;
  const fs::path file = server.data_root() / "settings.json";
  // The file is cut off mid-object, so it does not parse.
  ASSERT_TRUE(write_text_file(file, R"({"trade": {"simInitialCash": 50000)").ok());
  auto got = server.get("/api/local/settings");
  EXPECT_EQ(got.status, 500);
  EXPECT_NE(got.json()["msg"].get<std::string>().find("settings.json"), std::string::npos);
  auto saved = server.post("/api/local/settings", {{"trade", {{"repoReminder", true}}}});
  // The save is refused with 500 instead of rewriting from defaults, and the file stays byte for
  // byte as it was.
  EXPECT_EQ(saved.status, 500);
  EXPECT_EQ(read_file(file).value_or(""), R"({"trade": {"simInitialCash": 50000)");
}

}  // namespace
}  // namespace kovra::test
