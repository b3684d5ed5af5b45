/*
 * Exercises the session store, which keeps one JSONL file per user, key and mode, with a metadata
 * object first and one message per line after it. The fixture points HOME at a fresh temporary
 * directory and pins the store's clock through set_now_source, so timestamps only change when a
 * test calls set_time; TearDown puts the default clock back. Tests cover key and user id checks,
 * appending with automatic titles, repair of damaged files, parallel appends, guarded renames,
 * placeholders, listing and deletion. The SessionFiles subclass writes raw files into the
 * directory by hand to check how listing and loading read them.
 */
#include "agent/session_store.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <fstream>
#include <thread>

namespace ag = kovra::agent;
namespace fs = std::filesystem;
using kovra::Json;

namespace {

// Each test runs against its own temporary HOME and a stopped clock, so files and timestamps from
// one test never reach another.
class SessionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is replaced before any session path is computed, so every file the store writes lands
    // inside the temporary directory.
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("KOVRA_AUTH_TOKEN");
    // Every test starts at the same base instant; created_at and updated_at stay equal until a
    // test moves the clock.
    set_time(0);
  }
  // An empty source restores the default clock; without this the frozen time would carry over into
  // later tests in the same process.
  void TearDown() override { kovra::clock::set_now_source({}); }
  // a fixed clock, moved on by whole seconds
  void set_time(int seconds) {
    // set_time(5) yields the base instant plus 5 seconds; each call replaces the source, so time
    // stands still between calls.
    auto t = kovra::clock::SysTime(std::chrono::seconds(1780000000 + seconds));
    // The instant is captured by value, so every read of the clock returns exactly this time.
    kovra::clock::set_now_source([t] { return t; });
  }
  // All tests in this fixture use user u1 in live mode.
  fs::path file(const std::string& key) { return ag::session_path("u1", key, "live"); }
  // Reads the raw file, metadata line included; if the file is missing the stream fails and the
  // result is empty.
  std::vector<std::string> lines(const std::string& key) {
    std::ifstream in(file(key));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Owns the temporary directory used as HOME for the whole test.
  kovra::test::TempDir home_;
};

// Builds a bare user message with no ts, so the store stamps it from the clock.
Json user(const std::string& t) { return {{"role", "user"}, {"content", t}}; }

}  // namespace

TEST_F(SessionStore, ChecksKeysAndUserIdsWithExactMessages) {
  struct Case {
    std::string user, key, error;
  };
  // The error text is compared exactly and includes the rejected value for illegal characters.
  // Non-ASCII keys are rejected, and a dot is illegal in a user id although it is allowed in a
  // key.
  const std::vector<Case> cases = {
      {"u1", "", "session key empty or not str"},
      {"u1", std::string(201, 'a'), "session key too long (>200)"},
      {"u1", "web:a/b", "session key has illegal chars: web:a/b"},
      {"u1", "web:腾讯", "session key has illegal chars: web:腾讯"},
      {"", "web:a", "user_id empty or not str"},
      {std::string(65, 'u'), "web:a", "user_id too long"},
      {"../x", "web:a", "user_id has illegal chars: ../x"},
      {"u.1", "web:a", "user_id has illegal chars: u.1"},
  };
  for (const auto& c : cases) {
    try {
      // Arguments are user id, key, messages, title, project key and mode; validation must throw
      // before any file is touched.
      ag::append_messages(c.user, c.key, Json::array({user("x")}), "", "", "live");
      // Only reached when append_messages accepted input it should have rejected.
      ADD_FAILURE() << "accepted " << c.user << " / " << c.key;
    } catch (const ag::SessionInputError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // 200 characters is the largest accepted key; 201 fails above.
  EXPECT_NO_THROW(ag::check_session_key(std::string(200, 'a')));
  EXPECT_NO_THROW(ag::check_session_key("feishu:ou_1.a-b"));
  // The read paths answer an invalid key with false or an empty result instead of throwing.
  EXPECT_FALSE(ag::session_jsonl_exists("u1", "bad key", "live"));
  EXPECT_FALSE(ag::read_session_metadata("u1", "bad key", "live"));
}

TEST_F(SessionStore, AppendStoresAFileNamedWithoutColonsAndAutoTitles) {
  // Thirty CJK characters plus X makes 31 characters, one over the automatic title limit.
  std::string msg31 = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十X";
  // The title passed in still goes through automatic truncation and is marked auto_truncated; the
  // project key keeps its non-ASCII text.
  ag::append_messages("u1", "web:abc", Json::array({user(msg31), {{"role", "assistant"}, {"content", "答"}}}), msg31,
                      "stocks/00700.HK-腾讯控股", "live");
  fs::path f = file("web:abc");
  // The colon in the key is percent-encoded in the file name, while the metadata keeps the key as
  // given.
  EXPECT_EQ(f.filename(), "web%3Aabc.jsonl");
  EXPECT_EQ(f.parent_path(), kovra::paths::sessions_root("u1", "live"));
  auto ls = lines("web:abc");
  // One metadata line plus the two appended messages.
  ASSERT_EQ(ls.size(), 3u);
  Json meta = Json::parse(ls[0]);
  EXPECT_EQ(meta["_type"], "metadata");
  EXPECT_EQ(meta["key"], "web:abc");
  EXPECT_EQ(meta["metadata"]["title"], "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十...");
  EXPECT_EQ(meta["metadata"]["title_source"], "auto_truncated");
  EXPECT_EQ(meta["metadata"]["project_key"], "stocks/00700.HK-腾讯控股");
  EXPECT_NE(ls[1].find("一二三"), std::string::npos);  // non-ASCII written as it is
  // Both messages lack their own ts, so both get the same stamp from the stopped clock.
  EXPECT_EQ(Json::parse(ls[1])["ts"], Json::parse(ls[2])["ts"]);

  // a later append keeps title and project key, and a message's own ts
  set_time(5);
  Json with_ts = user("again");
  with_ts["ts"] = "2020-01-01T00:00:00+08:00";
  // Title and project key passed on a later append are ignored once the metadata has them.
  ag::append_messages("u1", "web:abc", Json::array({with_ts}), "other title", "stocks/other", "live");
  auto s = ag::load_session("u1", "web:abc", "live");
  EXPECT_EQ(s["key"], "web:abc");
  EXPECT_EQ(s["title"], meta["metadata"]["title"]);
  EXPECT_EQ(s["project_key"], "stocks/00700.HK-腾讯控股");
  ASSERT_EQ(s["messages"].size(), 3u);
  // Loaded messages have ts removed, although the file still holds it.
  for (const auto& m : s["messages"]) EXPECT_FALSE(m.contains("ts"));
  // The fourth file line is the message that brought its own ts; the store keeps that value
  // instead of stamping the clock time.
  EXPECT_EQ(Json::parse(lines("web:abc")[3])["ts"], "2020-01-01T00:00:00+08:00");
  // The clock moved 5 seconds between the appends; both stamps share one format, so comparing the
  // strings orders them in time.
  EXPECT_GT(s["updated_at"].get<std::string>(), s["created_at"].get<std::string>());
}

TEST_F(SessionStore, AutoTitleCutsAtThirtyCharacters) {
  std::string thirty(30, 'a');
  // Exactly 30 characters stay unchanged; 31 become the first 30 plus "...", which
  // kovra::text::length counts as 33 characters.
  EXPECT_EQ(ag::auto_title(thirty), thirty);
  EXPECT_EQ(ag::auto_title(thirty + "b"), thirty + "...");
  EXPECT_EQ(kovra::text::length(ag::auto_title(std::string(31, 'a'))), 33u);
  // Surrounding whitespace is trimmed and the lines are joined with single spaces.
  EXPECT_EQ(ag::auto_title("  line one\nline two \n"), "line one line two");
}

TEST_F(SessionStore, DamagedFirstLineGetsAFreshMetadataLineAndBadLinesGo) {
  fs::path f = file("web:dmg");
  fs::create_directories(f.parent_path());
  {
    std::ofstream out(f);
    // The file holds an unparseable first line, one valid message, a blank line and a second
    // unparseable line.
    out << "{not json\n" << R"({"role":"user","content":"kept"})" << "\n\n" << "also bad\n";
  }
  auto before = ag::load_session("u1", "web:dmg", "live");
  // Loading skips blank and unparseable lines and keeps only the valid message.
  EXPECT_EQ(before["messages"].size(), 1u);
  // A first line that is not metadata means the session has no metadata.
  EXPECT_FALSE(ag::read_session_metadata("u1", "web:dmg", "live"));
  // The append rewrites the file: a fresh metadata line goes on top, bad and blank lines are
  // dropped, the valid message stays and the new one follows.
  ag::append_messages("u1", "web:dmg", Json::array({user("new")}), "new", "", "live");
  auto ls = lines("web:dmg");
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(Json::parse(ls[0])["_type"], "metadata");
  EXPECT_EQ(Json::parse(ls[1])["content"], "kept");
  EXPECT_EQ(Json::parse(ls[2])["content"], "new");
}

TEST_F(SessionStore, ConcurrentAppendsNeverInterleave) {
  std::vector<std::thread> threads;
  // 4 threads each make 15 appends of 2 messages, so 120 messages in total.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 15; ++i)
        ag::append_messages("u1", "web:race", Json::array({user("t" + std::to_string(t) + "a"), user("t" + std::to_string(t) + "b")}),
                            "", "", "live");
    });
  for (auto& th : threads) th.join();
  auto msgs = ag::load_session("u1", "web:race", "live")["messages"];
  ASSERT_EQ(msgs.size(), 120u);
  // Each append's pair must sit at an even index with its "a" message first; a split or lost batch
  // breaks the pairing.
  for (size_t i = 0; i < msgs.size(); i += 2) {
    std::string a = msgs[i]["content"], b = msgs[i + 1]["content"];
    // substr(0, 2) is the thread tag such as "t0"; both halves of a pair must come from the same
    // call.
    EXPECT_EQ(a.substr(0, 2), b.substr(0, 2));  // each batch stays together
    EXPECT_EQ(a.back(), 'a');
  }
}

// rename_session takes the new title, its source and an optional set of current sources it may
// overwrite; with nullopt it writes unconditionally and returns true.
TEST_F(SessionStore, TitleSourceGuardTable) {
  const std::set<std::string> writer = {"auto_truncated"};
  const std::set<std::string> fixed = {"auto_truncated", "fixed"};
  struct Case {
    std::optional<std::string> current;  // nullopt: never set
    bool writer_writes, fixed_writes;
  };
  // A title never set matches neither set; auto_truncated can be overwritten by both writers,
  // fixed only by the writer that lists it, and ai and user titles by neither.
  const std::vector<Case> cases = {{std::nullopt, false, false},
                                   {"auto_truncated", true, true},
                                   {"fixed", false, true},
                                   {"ai", false, false},
                                   {"user", false, false}};
  int n = 0;
  for (const auto& c : cases) {
    for (int who = 0; who < 3; ++who) {
      // A fresh key for each case and writer, 15 in all, so every trial starts from its own file.
      std::string key = "web:g" + std::to_string(n++);
      // An unguarded rename sets up the current title source; an append with an empty title leaves
      // the source absent.
      if (c.current) ag::rename_session("u1", key, "old", *c.current, std::nullopt, "live");
      else ag::append_messages("u1", key, Json::array({user("x")}), "", "", "live");  // title never set
      bool wrote = who == 0   ? ag::rename_session("u1", key, "AI", "ai", writer, "live")
                   : who == 1 ? ag::rename_session("u1", key, "F", "fixed", fixed, "live")
                              : ag::rename_session("u1", key, "U", "user", std::nullopt, "live");
      // The user rename passes nullopt, so it always writes.
      bool expected = who == 0 ? c.writer_writes : who == 1 ? c.fixed_writes : true;
      EXPECT_EQ(wrote, expected) << c.current.value_or("absent") << " by " << who;
      auto meta = *ag::read_session_metadata("u1", key, "live");
      // The stored title equals the new one exactly when the rename reported a write.
      EXPECT_EQ(meta["metadata"]["title"] == (who == 0 ? "AI" : who == 1 ? "F" : "U"), expected);
    }
  }
}

TEST_F(SessionStore, PlaceholderRenameListAndDelete) {
  // With no fixed title the placeholder title comes from the message, trimmed with its lines
  // joined by a space, and is marked auto_truncated.
  ag::ensure_session_with_placeholder("u1", "web:p", "  第一个问题\n第二行  ", "", "live");
  // A placeholder for an existing session changes nothing, not even with a fixed title.
  ag::ensure_session_with_placeholder("u1", "web:p", "", "ignored fixed", "live");  // existing: untouched
  set_time(10);
  // A fixed title is stored with source fixed; this session's timestamp is base plus 10 seconds.
  ag::ensure_session_with_placeholder("u1", "web:f", "msg", " 固定标题 ", "live");
  set_time(15);
  // The placeholder wrote no messages, so this session ends up with 2 messages, and the tool
  // message counts as one of them.
  ag::append_messages("u1", "web:p", Json::array({user("a"), {{"role", "tool"}, {"content", "r"}}}), "", "", "live");
  set_time(20);
  // Renaming a key with no file creates a metadata-only session stamped base plus 20 seconds,
  // which makes it the newest.
  EXPECT_TRUE(ag::rename_session("u1", "web:nofile", "  ", "user", std::nullopt, "live"));  // creates metadata only

  auto meta = *ag::read_session_metadata("u1", "web:p", "live");
  EXPECT_EQ(meta["metadata"]["title"], "第一个问题 第二行");
  EXPECT_EQ(meta["metadata"]["title_source"], "auto_truncated");
  EXPECT_EQ((*ag::read_session_metadata("u1", "web:f", "live"))["metadata"]["title_source"], "fixed");

  // Sorted by updated_at, newest first: web:nofile at +20 s, web:p at +15 s, web:f at +10 s.
  Json list = ag::list_sessions("u1", "live");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["key"], "web:nofile");  // newest first
  EXPECT_EQ(list[0]["title"], "web:nofile");  // empty title falls back to the key
  EXPECT_EQ(list[0]["message_count"], 0);
  EXPECT_EQ(list[0]["project_key"], "");
  Json p;
  for (const auto& s : list)
    if (s["key"] == "web:p") p = s;
  EXPECT_EQ(p["message_count"], 2);

  // sessions of the other mode are elsewhere
  EXPECT_TRUE(ag::list_sessions("u1", "sim").empty());

  // Unlike read_session_metadata, load_session throws when the session does not exist.
  EXPECT_THROW(ag::load_session("u1", "web:none", "live"), ag::SessionNotFoundError);
  // delete_session reports whether a file was removed, so a second delete returns false.
  EXPECT_TRUE(ag::delete_session("u1", "web:p", "live"));
  EXPECT_FALSE(ag::delete_session("u1", "web:p", "live"));
  EXPECT_FALSE(ag::session_jsonl_exists("u1", "web:p", "live"));
}

namespace {

// The files of a session directory written by hand, for the listing and loading tests below.
class SessionFiles : public SessionStore {
 protected:
  void SetUp() override {
    SessionStore::SetUp();
    // an hour on: every file written by the test counts as settled for the listing's cache
    kovra::clock::set_now_source([] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
  }
  // Writes a raw file by name into u1's live sessions directory, which is the parent of any key's
  // path; binary mode keeps line endings as given.
  void write(const std::string& name, const std::string& content) {
    fs::path dir = ag::session_path("u1", "web:x", "live").parent_path();
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  // Builds a metadata line with a fixed created_at and a trailing newline; project_key is set only
  // when it is not empty.
  static std::string meta(const std::string& key, const std::string& title, const std::string& updated,
                          const std::string& project = "") {
    Json m = {{"_type", "metadata"}, {"key", key}, {"created_at", "2026-01-01T00:00:00+08:00"},
              {"updated_at", updated}, {"metadata", {{"title", title}}}};
    if (!project.empty()) m["metadata"]["project_key"] = project;
    return m.dump() + "\n";
  }
  // Keyed by session key, so tests can look entries up but lose the listing's order.
  std::map<std::string, Json> listing() {
    std::map<std::string, Json> out;
    for (const auto& s : ag::list_sessions("u1", "live")) out[s["key"].get<std::string>()] = s;
    return out;
  }
};

// One complete user message line with its own ts and a final line feed.
const std::string kMsg = R"({"role":"user","content":"问","ts":"2026-01-01T00:00:00+08:00"})" "\n";

}  // namespace

TEST_F(SessionFiles, HandEditsWhileTheListingHoldsAFileShowInTheNextListing) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool listed;
    const char* title = "";
    int message_count = 0;
    const char* project_key = "";
  };
  auto append_raw = [](const fs::path& f, const std::string& text) {
    std::ofstream(f, std::ios::app | std::ios::binary) << text;
  };
  // Case i is stored as web:s<i> with title t<i>, two messages, and an updated_at on day i + 1 of
  // one month.
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, true, "t0", 2},
      {"message appended by hand", [&](const fs::path& f) { append_raw(f, kMsg); }, true, "t1", 3},
      {"title edited in place, same size, old time put back",
       [](const fs::path& f) {
         // Swapping t2 for T2 keeps the size, and putting the old time back hides the edit from a
         // check of size and modification time; the next listing must still show T2.
         auto before = fs::last_write_time(f);
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         std::string text((std::istreambuf_iterator<char>(io)), {});
         text.replace(text.find("\"t2\""), 4, "\"T2\"");
         io.seekp(0);
         io << text;
         io.close();
         fs::last_write_time(f, before);
       },
       true, "T2", 2},
      {"replaced by another file",
       [](const fs::path& f) {
         // The replacement is written aside and renamed over the file, so a different file with
         // one message, a project key and a later updated_at takes the name.
         fs::path tmp = f.string() + ".new";
         std::ofstream(tmp, std::ios::binary) << meta("web:s3", "t3", "2026-02-01T00:00:00+08:00", "stocks/a") + kMsg;
         fs::rename(tmp, f);
       },
       true, "t3", 1, "stocks/a"},
      {"truncated", [](const fs::path& f) { fs::resize_file(f, 0); }, false},
      {"first line damaged",
       [](const fs::path& f) {
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io << "#";
       },
       false},
      {"blank lines added", [&](const fs::path& f) { append_raw(f, "\n  \n\t\n"); }, true, "t6", 2},
  };
  std::vector<fs::path> files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string key = "web:s" + std::to_string(i);
    // For i = 0 this writes key web:s0, title t0 and an updated_at on the first day of the month.
    write(ag::session_file_name(key), meta(key, "t" + std::to_string(i), "2026-01-0" + std::to_string(i + 1) + "T00:00:00+08:00") + kMsg + kMsg);
    files.push_back(file(key));
  }
  auto before = listing();
  ASSERT_EQ(before.size(), std::size(cases));
  // The second listing must match the first, built from what the first listing kept.
  EXPECT_EQ(listing(), before);  // from what the first listing kept

  // the times of a change must differ from those the listing saw
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Truncated files and files whose first line is no longer metadata drop out of the listing.
  for (size_t i = 0; i < std::size(cases); ++i) cases[i].change(files[i]);
  // Names shaped like temporaries carry the latest updated_at, so they would head the listing if
  // they were not excluded.
  write(".web%3As0.jsonl.tmp-7-1", meta("web:tmp", "temporary", "2027-01-01T00:00:00+08:00"));
  write("web%3As9.jsonl.tmp", meta("web:tmp2", "temporary", "2027-01-01T00:00:00+08:00"));
  // A new session with an empty title is listed under its key.
  write(ag::session_file_name("web:new"), meta("web:new", "", "2026-03-01T00:00:00+08:00"));

  auto after = listing();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::string key = "web:s" + std::to_string(i);
    ASSERT_EQ(after.contains(key), cases[i].listed);
    if (!cases[i].listed) continue;
    EXPECT_EQ(after[key]["title"], cases[i].title);
    EXPECT_EQ(after[key]["message_count"], cases[i].message_count);
    EXPECT_EQ(after[key]["project_key"], cases[i].project_key);
  }
  EXPECT_EQ(after["web:new"]["title"], "web:new");
  // Seven cases minus the two that drop out, plus web:new: 6 entries.
  EXPECT_EQ(after.size(), std::size(cases) - 2 + 1);  // temporaries are never listed
  Json list = ag::list_sessions("u1", "live");
  // Order follows updated_at: web:new has the latest date and the replaced web:s3 the next.
  EXPECT_EQ(list[0]["key"], "web:new");  // newest first
  EXPECT_EQ(list[1]["key"], "web:s3");
}

TEST_F(SessionFiles, SessionTextIsTheLoadedSessionDumped) {
  const std::string m = meta("web:x", "标题", "2026-01-02T00:00:00+08:00", "stocks/00700.HK-腾讯控股");
  const std::string tool =
      R"({"role":"tool","tool_call_id":"c1","name":"q","content":"caf\u00e9 \/ 1.50e2","n":1.0,"ts":"x"})" "\n";
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"metadata and messages", m + kMsg + tool},
      {"blank lines and damaged lines", "\n  \n" + m + "{bad\n\n" + kMsg + "not json\n" + tool},
      {"a metadata line that is not the first", kMsg + m + tool},
      {"no metadata", kMsg + tool},
      {"damaged first line", "{bad\n" + m + kMsg},
      {"metadata only, no final line feed", m.substr(0, m.size() - 1)},
      {"last message without a line feed", m + kMsg + tool.substr(0, tool.size() - 1)},
      {"blank lines only", "\n \n"},
      {"empty", ""},
      {"a message that is not an object", m + "[1,2]\n\"text\"\n" + kMsg},
  };
  // For every file shape the text path must give exactly what dumping load_session gives, with bad
  // lines skipped and metadata handled the same way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(ag::session_file_name("web:x"), c.content);
    // append_session_json appends to the string it is given and keeps its existing content.
    std::string text = "prefix:";
    ag::append_session_json(text, "u1", "web:x", "live");
    EXPECT_EQ(text, "prefix:" + kovra::dump_json(ag::load_session("u1", "web:x", "live")));
  }
  std::string unused;
  // A missing session throws SessionNotFoundError and an invalid key throws SessionInputError, as
  // load_session does.
  EXPECT_THROW(ag::append_session_json(unused, "u1", "web:none", "live"), ag::SessionNotFoundError);
  EXPECT_THROW(ag::append_session_json(unused, "u1", "bad key", "live"), ag::SessionInputError);
}
