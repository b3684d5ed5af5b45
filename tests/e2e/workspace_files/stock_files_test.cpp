// Black-box tests of /api/local/stock-files on the real binary with a temporary HOME: skeletons,
// listing, write / undo / redo, checkpoints, uploads, rename, PDF reads, and the path gate.
#include "core/files.h"
#include "support/harness.h"
#include "unit/workspace_files/pdf_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kovra::test {
namespace {

// Route prefix that every request helper below prepends to its own tail.
constexpr const char* kBase = "/api/local/stock-files";

// Fixture sharing one cloud stub, one server and user u1's token across the suite. Files persist
// between tests, so each test picks its own stock codes.
class StockFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new CloudStub();
    server_ = new Server({.backend = cloud_->url()});
    token_ = token_for("u1");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete cloud_;
  }

  static fs::path projects() { return server_->data_root() / "users/u1/live/projects"; }
  static fs::path stocks() { return projects() / "stocks"; }
  // The directory of a stock, whatever name the cloud gave it.
  static fs::path dir_of(const std::string& code) {
    for (const auto& e : fs::directory_iterator(stocks())) {
      std::string n = e.path().filename().string();
      if (n == code || n.starts_with(code + "-")) return e.path();
    }
    return stocks() / code;
  }
  // A missing file reads as "<missing>", so an equality check fails with a readable value instead
  // of throwing.
  static std::string text_of(const fs::path& p) { return read_file(p).value_or("<missing>"); }

  static HttpResult post(const std::string& tail, const Json& body) {
    return server_->post(std::string(kBase) + tail, body, token_);
  }
  // Parameters come from a std::map and therefore appear in key order, each value URL-encoded.
  static HttpResult get(const std::string& tail, const std::map<std::string, std::string>& query) {
    std::string q;
    for (const auto& [k, v] : query) q += (q.empty() ? "?" : "&") + k + "=" + http::url_encode(v);
    return server_->get(std::string(kBase) + tail + q, token_);
  }
  static HttpResult del(const std::string& code, const std::string& name) {
    return server_->send("DELETE", std::string(kBase) + "?stock_code=" + http::url_encode(code) +
                                       "&name=" + http::url_encode(name), "", token_);
  }
  // Hand-built multipart body with two parts: stock_code first, then the file. The boundary in the
  // header must match the body's. The filename goes in unescaped, so tests can send traversal
  // names.
  static HttpResult upload(const std::string& code, const std::string& filename, const std::string& content) {
    std::string b = "----kovraBoundary7";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"stock_code\"\r\n\r\n" + code + "\r\n" +
                       "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
    return server_->send("POST", std::string(kBase) + "/upload", body, token_,
                         {{"Content-Type", "multipart/form-data; boundary=" + b}});
  }
  // Extra fields are merged over the base body. A test can add stock_name, overwrite or
  // take_snapshot, or replace a default.
  static Json write(const std::string& code, const std::string& name, const std::string& content, Json extra = {}) {
    Json body = {{"stock_code", code}, {"name", name}, {"content", content}};
    if (extra.is_object()) body.update(extra);
    return post("/write", body).json();
  }
  // Returns the listed names in the server's order, so callers can assert on ordering as well as
  // filtering.
  static std::vector<std::string> listed(const std::string& code) {
    std::vector<std::string> names;
    Json list = get("/list", {{"stock_code", code}}).json();
    for (const auto& f : list["data"]["files"]) names.push_back(f["name"]);
    return names;
  }

  static CloudStub* cloud_;
  static Server* server_;
  static std::string token_;
};
CloudStub* StockFiles::cloud_ = nullptr;
Server* StockFiles::server_ = nullptr;
std::string StockFiles::token_;

TEST_F(StockFiles, SkeletonsForStocksAndSectors) {
  Json first = post("/ensure-skeleton", {{"stock_code", "00700.HK"}, {"stock_name", "腾讯控股"}}).json();
  ASSERT_EQ(first["code"], 200) << first;
  // A new stock gets these four notes in this order, plus a research folder and metadata named
  // from stock_name.
  EXPECT_EQ(first["data"]["created"], Json({"基本面.md", "技术面.md", "新闻事件.md", "交易日记.md"}));
  fs::path dir = stocks() / "00700.HK-腾讯控股";
  EXPECT_TRUE(fs::is_directory(dir / "research"));
  EXPECT_NE(read_file(dir / "技术面.md")->find("stock_name: 腾讯控股\nfile_kind: technical\n"), std::string::npos);
  EXPECT_EQ(read_json_file(dir / "_project.json").value["name"], "腾讯控股");
  // Existing files are never touched.
  ASSERT_TRUE(write_text_file(dir / "基本面.md", "mine").ok());
  // Without stock_name, the call still resolves the existing code-name directory. Nothing is
  // created, all four files are reported as existing, and the user's content stays.
  Json again = post("/ensure-skeleton", {{"stock_code", "00700.HK"}}).json();
  EXPECT_EQ(again["data"]["created"], Json::array());
  EXPECT_EQ(again["data"]["existed"].size(), 4u);
  EXPECT_EQ(text_of(dir / "基本面.md"), "mine");

  // The sector name is sanitised, turning the space into an underscore. The folder key gets a
  // "sector_" prefix, while the directory itself lives under sectors/ without it.
  Json sector = post("/ensure-sector-skeleton", {{"sector_name", "AI 算力"}}).json();
  EXPECT_EQ(sector["data"]["folder_key"], "sector_AI_算力");
  EXPECT_TRUE(fs::exists(projects() / "sectors/AI_算力/轮动观察.md"));
  EXPECT_EQ(read_json_file(projects() / "sectors/AI_算力/_project.json").value["type"], "sector");
  // sector-key only computes the key. The slash is also turned into an underscore.
  EXPECT_EQ(get("/sector-key", {{"sector_name", "TMT/通信"}}).json()["data"]["folder_key"], "sector_TMT_通信");

  struct {
    const char* route;
    Json body;
    const char* msg;
  } refused[] = {
      {"/ensure-skeleton", {{"stock_code", "sector_AI_算力"}}, "板块请用 /ensure-sector-skeleton 接口"},
      {"/ensure-skeleton", {{"stock_code", "..."}}, "stock_code 不合法"},
      {"/ensure-skeleton", {{"stock_code", "00700.HK/../x"}}, "stock_code 不合法"},
      {"/ensure-sector-skeleton", {{"sector_name", " ./.. "}}, "sector_name 不合法 (净化后为空)"},
  };
  // Each refusal is an HTTP 400 whose body message also says why. That covers a sector key sent to
  // the stock route, dot-only codes, an embedded path, and a name that sanitises to nothing.
  for (const auto& c : refused) {
    auto r = post(c.route, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.json()["msg"], c.msg) << c.body;
  }
}

TEST_F(StockFiles, ListingHidesSystemFilesAndCachesPdfs) {
  fs::path dir = stocks() / "00005.HK-汇丰控股";
  fs::create_directories(dir / "uploads");
  fs::create_directories(dir / "research");
  // Underscore-prefixed files, the plan file and 【已结】-prefixed files are all hidden from the
  // listing.
  for (const char* f : {"b.md", "A.txt", "_notes.md", "交易计划.md", "【已结】old.md"}) ASSERT_TRUE(write_text_file(dir / f, "x").ok());
  ASSERT_TRUE(write_text_file(dir / "uploads/report.pdf", text_pdf({{"Dividend cover improved to 1.8 times in the last year."}})).ok());
  ASSERT_TRUE(write_text_file(dir / "research/r.md", "r").ok());
  // temporaries of writes a killed process left behind are not user files
  ASSERT_TRUE(write_text_file(dir / ".b.md.tmp-4242-1", "t").ok());
  ASSERT_TRUE(write_text_file(dir / "uploads/.report.pdf.tmp-4242-2", "t").ok());
  ASSERT_TRUE(write_text_file(dir / "research/..r.md.new-4242-3.tmp-4242-4", "t").ok());
  // Top-level files come first, case-insensitively (A.txt before b.md), then uploads, then
  // research. Listing creates an .md text cache beside the PDF, which is listed too. All three
  // leftover temporaries stay out.
  EXPECT_EQ(listed("00005.HK"), (std::vector<std::string>{"A.txt", "b.md", "uploads/report.pdf",
                                                          "uploads/report.pdf.md", "research/r.md"}));
  Json files = get("/list", {{"stock_code", "00005.HK"}}).json()["data"]["files"];
  // Index 2 is the PDF, given the order above. Only entries inside a subfolder carry that folder's
  // flag.
  EXPECT_EQ(files[2]["has_md_cache"], true);
  EXPECT_EQ(files[2]["in_uploads"], true);
  EXPECT_EQ(files[4]["in_research"], true);
  EXPECT_FALSE(files[0].contains("in_research"));
  // An unknown stock without a directory lists empty, and creates nothing.
  EXPECT_EQ(get("/list", {{"stock_code", "09999.HK"}}).json()["data"]["files"], Json::array());
  EXPECT_FALSE(fs::exists(stocks() / "09999.HK"));
}

TEST_F(StockFiles, WriteUndoRedoRoundTrip) {
  // The backslash is read as a separator and ".md" is appended, so "research\\复盘" becomes
  // "research/复盘.md". stock_name names the new directory.
  Json w = write("AAPL.US", "research\\复盘", "v1", {{"stock_name", "苹果"}});
  ASSERT_EQ(w["code"], 200) << w;
  fs::path file = stocks() / "AAPL.US-苹果/research/复盘.md";
  EXPECT_EQ(text_of(file), "v1");
  EXPECT_EQ(w["data"]["name"], "research/复盘.md");
  std::string backup = w["data"]["backup_id"];
  // The mutation object repeats the backup id, which is what a client needs to offer undo.
  EXPECT_TRUE(backup.starts_with("enc-")) << backup;
  EXPECT_EQ(w["mutation"], Json({{"type", "file_write"}, {"stock_code", "AAPL.US"}, {"stock_name", "苹果"},
                                 {"filename", "research/复盘.md"}, {"backup_id", backup}}));

  // Undoing a first write deletes the file, since there was no earlier content to restore. The
  // name is accepted without its .md.
  Json undo = post("/undo-write", {{"stock_code", "AAPL.US"}, {"name", "research/复盘"}, {"backup_id", backup}}).json();
  ASSERT_EQ(undo["code"], 200) << undo;
  EXPECT_EQ(undo["data"]["deleted"], true);
  EXPECT_FALSE(fs::exists(file));
  // Each backup restores once.
  EXPECT_EQ(post("/undo-write", {{"stock_code", "AAPL.US"}, {"name", "research/复盘"}, {"backup_id", backup}}).status, 404);

  // The undo returns a redo backup. Restoring it brings v1 back, and the reply says nothing was
  // deleted.
  Json redo = post("/undo-write", {{"stock_code", "AAPL.US"}, {"name", "research/复盘.md"},
                                   {"backup_id", undo["data"]["redo_backup_id"]}}).json();
  ASSERT_EQ(redo["code"], 200) << redo;
  EXPECT_EQ(redo["data"]["deleted"], false);
  EXPECT_EQ(text_of(file), "v1");

  // With overwrite set to false, writing over an existing file gives 409.
  EXPECT_EQ(write("AAPL.US", "research/复盘.md", "v2", {{"overwrite", false}})["code"], 409);
  // With take_snapshot false, the reply carries neither a backup_id nor a mutation.
  Json nosnap = write("AAPL.US", "plain.md", "x", {{"take_snapshot", false}});
  EXPECT_FALSE(nosnap["data"].contains("backup_id"));
  EXPECT_FALSE(nosnap.contains("mutation"));
  EXPECT_EQ(write("AAPL.US", "x.md", "x")["data"]["name"], "x.md");
  auto bad = post("/write", {{"stock_code", "AAPL.US"}, {"name", "y.md"}, {"content", 5}});
  EXPECT_EQ(bad.json()["msg"], "content 必须是字符串");
}

TEST_F(StockFiles, EleventhWriteKeepsTenBackups) {
  // After eleven writes to the same file, exactly ten backups with the "notes.md__" prefix remain
  // in _history.
  for (int i = 0; i < 11; ++i) ASSERT_EQ(write("MSFT.US", "notes.md", "v" + std::to_string(i))["code"], 200);
  int backups = 0;
  for (const auto& e : fs::directory_iterator(dir_of("MSFT.US") / "_history"))
    backups += e.path().filename().string().starts_with("notes.md__");
  EXPECT_EQ(backups, 10);
}

TEST_F(StockFiles, PlanFileIsNeverWrittenHere) {
  const std::string refusal =
      "交易计划.md 不允许通过 /stock-files/write 写入, 必须走 /api/local/plans/with-attach (原子写 .md + 挂 route + 跑 lint)";
  // Every spelling is refused: with or without .md, under research, with a backslash, or padded
  // with spaces. So the plan check runs after the same name normalisation writes use.
  for (const char* name : {"交易计划.md", "交易计划", "research/交易计划.md", "research\\交易计划", " 交易计划.md "}) {
    Json r = write("NVDA.US", name, "plan");
    EXPECT_EQ(r["code"], 400) << name;
    EXPECT_EQ(r["msg"], refusal) << name;
  }
  // The uploads/ folder is closed to plain writes, with a 403 rather than a 400.
  Json up = write("NVDA.US", "uploads/a.md", "x");
  EXPECT_EQ(up["code"], 403);
  EXPECT_EQ(up["msg"], "uploads/ 子目录请用 /upload 接口");

  ASSERT_EQ(write("NVDA.US", "draft.md", "x")["code"], 200);
  fs::path dir = dir_of("NVDA.US");
  // Renaming another file to the plan name is refused with the same message.
  Json ren = post("/rename", {{"stock_code", "NVDA.US"}, {"old_name", "draft.md"}, {"new_name", "交易计划"}}).json();
  EXPECT_EQ(ren["msg"], refusal);
  // Undo cannot be turned into a plan write with some other file's backup either.
  Json w = write("NVDA.US", "draft.md", "y");
  // Naming the plan file in an undo is refused with 400 even though the backup id is real, and no
  // plan file appears.
  auto undo = post("/undo-write", {{"stock_code", "NVDA.US"}, {"name", "交易计划.md"}, {"backup_id", w["data"]["backup_id"]}});
  EXPECT_EQ(undo.status, 400);
  EXPECT_FALSE(fs::exists(dir / "交易计划.md"));

  // Deleting the plan file is allowed.
  ASSERT_TRUE(write_text_file(dir / "交易计划.md", "plan").ok());
  EXPECT_EQ(del("NVDA.US", "交易计划.md").json()["msg"], "deleted");
  EXPECT_EQ(del("NVDA.US", "交易计划.md").json()["msg"], "file already absent");
}

TEST_F(StockFiles, NamesCannotLeaveTheProject) {
  fs::path outside = server_->home() / "outside.md";
  ASSERT_TRUE(write_text_file(outside, "secret").ok());
  // "../../" is stripped to the base name, so the write lands inside the project.
  ASSERT_EQ(write("TSLA.US", "../../x.md", "in")["data"]["name"], "x.md");
  fs::path dir = dir_of("TSLA.US");
  EXPECT_EQ(text_of(dir / "x.md"), "in");
  // A read whose path resolves above the project answers 404, and the outside file stays unread.
  EXPECT_EQ(get("/read", {{"stock_code", "TSLA.US"}, {"name", "uploads/../../../outside.md"}}).status, 404);
  // Reads normalise names the same way writes do, so the same traversal string finds x.md.
  EXPECT_EQ(get("/read", {{"stock_code", "TSLA.US"}, {"name", "../../x.md"}}).json()["data"]["content"], "in");

  // A symlink that leads out of the project is neither listed, read, written nor deleted through.
  fs::create_symlink(outside, dir / "leak.md");
  fs::create_directories(dir / "research");
  fs::create_symlink(outside.parent_path(), dir / "research/up");
  EXPECT_EQ(get("/read", {{"stock_code", "TSLA.US"}, {"name", "leak.md"}}).json()["msg"], "stock_code 或文件名不合法");
  EXPECT_EQ(write("TSLA.US", "leak.md", "overwritten")["code"], 400);
  EXPECT_EQ(del("TSLA.US", "leak.md").status, 400);
  EXPECT_EQ(post("/rename", {{"stock_code", "TSLA.US"}, {"old_name", "leak.md"}, {"new_name", "y"}}).status, 400);
  EXPECT_EQ(text_of(outside), "secret");
  for (const auto& n : listed("TSLA.US")) EXPECT_TRUE(n != "leak.md" && n != "research/up") << n;

  struct {
    const char* key;
  } bad_keys[] = {{""}, {"..."}, {"sector_..."}, {"../x"}, {"00700.HK x"}, {"a/b"}};
  for (const auto& k : bad_keys) {
    EXPECT_EQ(get("/list", {{"stock_code", k.key}}).json()["msg"], "stock_code 不合法") << k.key;
    EXPECT_EQ(write(k.key, "a.md", "x")["msg"], "stock_code 或文件名不合法") << k.key;
  }

  // Names the file system cannot hold are bad names, not failed writes; an over-long stock
  // name leaves the directory named by the code alone.
  std::string chinese;
  // 90 CJK characters are 270 UTF-8 bytes, and 240 'n' plus ".md" is 243 bytes. Both exceed a
  // 255-byte file name, so they are refused as bad names.
  for (int i = 0; i < 90; ++i) chinese += "长";
  EXPECT_EQ(write("TSLA.US", std::string(240, 'n') + ".md", "x")["msg"], "stock_code 或文件名不合法");
  EXPECT_EQ(upload("TSLA.US", chinese + ".pdf", "x").json()["msg"], "文件名不合法");
  // The stock name is too long for a directory name, so the directory falls back to the bare code.
  ASSERT_EQ(write("LONG.US", "a.md", "x", {{"stock_name", chinese}})["code"], 200);
  EXPECT_TRUE(fs::exists(stocks() / "LONG.US/a.md"));
}

TEST_F(StockFiles, DirectoryLookupOrder) {
  fs::create_directories(stocks() / "09988.HK-阿里巴巴");
  fs::create_directories(stocks() / "09988.HK");
  fs::create_directories(stocks() / "【已结】03690.HK-美团");
  // When both a bare-code and a code-name directory exist, the write goes to the bare-code one.
  ASSERT_EQ(write("09988.HK", "a.md", "x")["code"], 200);
  EXPECT_TRUE(fs::exists(stocks() / "09988.HK/a.md"));
  // A 【已结】-prefixed directory still counts as the stock's directory.
  ASSERT_EQ(write("03690.HK", "a.md", "x")["code"], 200);
  EXPECT_TRUE(fs::exists(stocks() / "【已结】03690.HK-美团/a.md"));
  // The cloud names a new stock's directory; without a name it is the code alone.
  ASSERT_EQ(write("2330.TW", "a.md", "x")["code"], 200);
  EXPECT_TRUE(fs::exists(stocks() / "2330.TW-台积电/a.md"));
  ASSERT_EQ(write("ZZZZ.US", "a.md", "x")["code"], 200);
  EXPECT_TRUE(fs::exists(stocks() / "ZZZZ.US/a.md"));
}

TEST_F(StockFiles, UploadsNumberDuplicates) {
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    // Each upload repeats the same filename with different content, so the later ones must be
    // numbered.
    Json r = upload("BABA.US", "report.pdf", "%PDF-1.4 body " + std::to_string(i)).json();
    ASSERT_EQ(r["code"], 200) << r;
    names.push_back(r["data"]["name"]);
    EXPECT_EQ(r["data"]["rel_path"], "uploads/" + names.back());
  }
  // Duplicates get -2, -3 before the extension. The third upload (content index 2) therefore lands
  // in report-3.pdf.
  EXPECT_EQ(names, (std::vector<std::string>{"report.pdf", "report-2.pdf", "report-3.pdf"}));
  EXPECT_EQ(text_of(dir_of("BABA.US") / "uploads/report-3.pdf"), "%PDF-1.4 body 2");
  // Upload names are reduced to their base name. ".." is refused, and so is a dot-only code.
  EXPECT_EQ(upload("BABA.US", "../../a.txt", "x").json()["data"]["rel_path"], "uploads/a.txt");
  EXPECT_EQ(upload("BABA.US", "..", "x").json()["msg"], "文件名不合法");
  EXPECT_EQ(upload("...", "a.txt", "x").json()["msg"], "stock_code 不合法");
}

TEST_F(StockFiles, RenameMovesToTheTopLevel) {
  ASSERT_EQ(write("AMZN.US", "research/a.md", "a")["code"], 200);
  ASSERT_EQ(write("AMZN.US", "c.txt", "c")["code"], 200);
  // The file moves from research to the top level, and ".md" is appended because the new name has
  // no extension.
  Json r = post("/rename", {{"stock_code", "AMZN.US"}, {"old_name", "research/a.md"}, {"new_name", "b"}}).json();
  ASSERT_EQ(r["code"], 200) << r;
  EXPECT_EQ(r["data"]["name"], "b.md");
  fs::path dir = dir_of("AMZN.US");
  EXPECT_EQ(text_of(dir / "b.md"), "a");
  EXPECT_FALSE(fs::exists(dir / "research/a.md"));
  // Renaming onto an existing file gives 409, and that file's content is left as it was.
  auto taken = post("/rename", {{"stock_code", "AMZN.US"}, {"old_name", "b.md"}, {"new_name", "c.txt"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(text_of(dir / "c.txt"), "c");
  EXPECT_EQ(post("/rename", {{"stock_code", "AMZN.US"}, {"old_name", "none.md"}, {"new_name", "d"}}).json()["msg"],
            "源文件不存在");
}

TEST_F(StockFiles, RestoringAnEmptyCheckpointAndItsRedo) {
  Json cp = post("/checkpoint/take", {{"stock_code", "01810.HK"}, {"stock_name", "小米集团"}}).json();
  ASSERT_EQ(cp["code"], 200) << cp;
  // The checkpoint is taken before any file is written, so it records zero files.
  EXPECT_EQ(cp["data"]["file_count"], 0);
  fs::path dir = stocks() / "01810.HK-小米集团";
  ASSERT_EQ(write("01810.HK", "a.md", "A")["code"], 200);
  ASSERT_EQ(write("01810.HK", "research/b.csv", "B")["code"], 200);
  ASSERT_EQ(upload("01810.HK", "c.txt", "C").json()["code"], 200);
  fs::create_directories(dir / "deep/er");
  ASSERT_TRUE(write_text_file(dir / "deep/er/d.py", "D").ok());
  Json meta_before = read_json_file(dir / "_project.json").value;

  Json restore = post("/checkpoint/restore", {{"stock_code", "01810.HK"}, {"checkpoint_id", cp["data"]["checkpoint_id"]}}).json();
  ASSERT_EQ(restore["code"], 200) << restore;
  // Restoring the empty checkpoint deletes every note added since, listed in sorted order. The
  // upload is left in place.
  EXPECT_EQ(restore["data"]["deleted_files"], Json({"a.md", "deep/er/d.py", "research/b.csv"}));
  EXPECT_EQ(restore["data"]["restored_count"], 0);
  EXPECT_FALSE(fs::exists(dir / "a.md"));
  EXPECT_EQ(text_of(dir / "uploads/c.txt"), "C");
  // The project's metadata is not a note: a restore never deletes it.
  EXPECT_EQ(read_json_file(dir / "_project.json").value, meta_before);

  // The restore returns a redo checkpoint holding the three files it deleted, and restoring it
  // brings them back.
  Json redo = post("/checkpoint/restore", {{"stock_code", "01810.HK"},
                                           {"checkpoint_id", restore["data"]["redo_checkpoint_id"]}}).json();
  ASSERT_EQ(redo["code"], 200) << redo;
  EXPECT_EQ(redo["data"]["restored_count"], 3);
  EXPECT_EQ(text_of(dir / "a.md"), "A");
  EXPECT_EQ(text_of(dir / "deep/er/d.py"), "D");

  struct {
    const char* id;
    int status;
    const char* msg;
  } bad[] = {{"..", 400, "checkpoint_id 不合法"}, {"../x", 400, "checkpoint_id 不合法"},
             {"123-abcdef", 404, "checkpoint 不存在: 123-abcdef"}};
  for (const auto& b : bad) {
    auto r = post("/checkpoint/restore", {{"stock_code", "01810.HK"}, {"checkpoint_id", b.id}});
    EXPECT_EQ(r.status, b.status) << b.id;
    EXPECT_EQ(r.json()["msg"], b.msg) << b.id;
  }
  EXPECT_EQ(post("/checkpoint/restore", {{"stock_code", "06060.HK"}, {"checkpoint_id", "1-a"}}).json()["msg"],
            "项目目录不存在");
}

TEST_F(StockFiles, OldestCheckpointSurvivesItsOwnRestore) {
  ASSERT_EQ(write("META.US", "a.md", "first")["code"], 200);
  std::vector<std::string> ids;
  // Twenty checkpoints are taken, with a.md changed only after the first, so only ids[0] holds
  // "first".
  for (int i = 0; i < 20; ++i) {
    ids.push_back(post("/checkpoint/take", {{"stock_code", "META.US"}}).json()["data"]["checkpoint_id"]);
    if (i == 0) write("META.US", "a.md", "later");
  }
  // Restoring the oldest works even though the restore adds a checkpoint of its own, which brings
  // the count past 20.
  Json r = post("/checkpoint/restore", {{"stock_code", "META.US"}, {"checkpoint_id", ids[0]}}).json();
  ASSERT_EQ(r["code"], 200) << r;
  EXPECT_EQ(text_of(dir_of("META.US") / "a.md"), "first");
  // The next checkpoint trims back to 20.
  post("/checkpoint/take", {{"stock_code", "META.US"}});
  int dirs = 0;
  // Only directories are counted, since that is how checkpoints are stored.
  for (const auto& e : fs::directory_iterator(dir_of("META.US") / "_history/_checkpoints")) dirs += e.is_directory();
  EXPECT_EQ(dirs, 20);
}

TEST_F(StockFiles, DoctoredManifestCannotReachOutside) {
  ASSERT_EQ(write("ORCL.US", "a.md", "x")["code"], 200);
  std::string id = post("/checkpoint/take", {{"stock_code", "ORCL.US"}}).json()["data"]["checkpoint_id"];
  fs::path cp = dir_of("ORCL.US") / "_history/_checkpoints" / id;
  fs::create_directories(cp / "x");
  ASSERT_TRUE(write_text_file(cp / "x/evil.md", "evil").ok());
  // The edited manifest lists a traversal path and an absolute path next to a.md. The restore
  // keeps only a.md, and nothing lands above the stock directory.
  ASSERT_TRUE(write_json_file(cp / "manifest.json", {{"created_at", "x"}, {"files", {"a.md", "x/../../../../../../evil.md", "/abs/evil.md"}}}).ok());
  Json r = post("/checkpoint/restore", {{"stock_code", "ORCL.US"}, {"checkpoint_id", id}}).json();
  ASSERT_EQ(r["code"], 200) << r;
  EXPECT_EQ(r["data"]["restored_files"], Json({"a.md"}));
  EXPECT_FALSE(fs::exists(projects() / "evil.md"));
  EXPECT_FALSE(fs::exists(stocks() / "evil.md"));
}

TEST_F(StockFiles, PdfReadsServeTheTextCache) {
  ASSERT_EQ(upload("0050.TW", "deck.pdf", text_pdf({{"Semiconductor capacity utilisation reached 92 percent."}})).json()["code"], 200);
  ASSERT_EQ(upload("0050.TW", "scan.pdf", image_only_pdf()).json()["code"], 200);
  // The text PDF is read through its .md cache, and the reply names the cache path.
  Json r = get("/read", {{"stock_code", "0050.TW"}, {"name", "uploads/deck.pdf"}}).json();
  ASSERT_EQ(r["code"], 200) << r;
  EXPECT_EQ(r["data"]["is_text"], true);
  EXPECT_EQ(r["data"]["pdf_cache_path"], "uploads/deck.pdf.md");
  EXPECT_EQ(r["data"]["note"], "PDF 自动转 .md 缓存 (来源 deck.pdf.md)");
  EXPECT_NE(r["data"]["content"].get<std::string>().find("capacity utilisation reached 92"), std::string::npos);
  // An image-only PDF still answers, with an "extractor: failed" marker in its content.
  Json scan = get("/read", {{"stock_code", "0050.TW"}, {"name", "uploads/scan.pdf"}}).json();
  EXPECT_NE(scan["data"]["content"].get<std::string>().find("extractor: failed"), std::string::npos);
}

TEST_F(StockFiles, ReadsRefuseBigFilesDecodeGbkAndMarkBinaries) {
  ASSERT_EQ(upload("0050.TW", "a.txt", "x").json()["code"], 200);
  fs::path dir;
  // The directory was created by the upload above, so it is found by code prefix.
  for (const auto& e : fs::directory_iterator(stocks()))
    if (e.path().filename().string().starts_with("0050.TW")) dir = e.path();
  // 5242881 bytes is one byte over 5 MiB (5242880), and the read answers 413.
  ASSERT_TRUE(write_text_file(dir / "big.txt", std::string(5242881, 'a')).ok());
  ASSERT_TRUE(write_text_file(dir / "gbk.txt", "\xc4\xe3\xba\xc3").ok());  // 你好 in GBK
  ASSERT_TRUE(write_text_file(dir / "img.png", "\x89PNG").ok());
  EXPECT_EQ(get("/read", {{"stock_code", "0050.TW"}, {"name", "big.txt"}}).status, 413);
  EXPECT_EQ(get("/read", {{"stock_code", "0050.TW"}, {"name", "gbk.txt"}}).json()["data"]["content"], "你好");
  EXPECT_EQ(get("/read", {{"stock_code", "0050.TW"}, {"name", "img.png"}}).json()["data"]["is_text"], false);
  EXPECT_EQ(get("/read", {{"stock_code", "0050.TW"}, {"name", "none.md"}}).status, 404);
}

// Two first writes to a stock without a directory, one naming the stock and one not, land in
// one directory, and each note reads back.
TEST_F(StockFiles, ConcurrentFirstWritesShareOneDirectory) {
  // Twelve codes, 81000.HK through 81011.HK, each get two writers. Even i writes without a name
  // and odd i with one.
  constexpr int kStocks = 12;
  std::vector<std::thread> writers;
  std::vector<Json> answers(2 * kStocks);
  std::atomic<int> ready{0};
  for (int i = 0; i < 2 * kStocks; ++i) {
    writers.emplace_back([&, i] {
      const std::string code = "8" + std::to_string(1000 + i / 2) + ".HK";
      Json extra = i % 2 ? Json{{"stock_name", "并发" + std::to_string(i / 2)}} : Json::object();
      // Each thread spins until all 24 have started, so the writes of each pair race as closely as
      // the scheduler allows.
      ++ready;
      while (ready < 2 * kStocks) std::this_thread::yield();
      answers[i] = write(code, "note" + std::to_string(i % 2) + ".md", "n", extra);
    });
  }
  for (auto& w : writers) w.join();
  for (int i = 0; i < 2 * kStocks; ++i) ASSERT_EQ(answers[i]["code"], 200) << answers[i];
  // Each code must match exactly one directory, bare or code-name, and both notes must read back.
  for (int s = 0; s < kStocks; ++s) {
    const std::string code = "8" + std::to_string(1000 + s) + ".HK";
    int dirs = 0;
    for (const auto& e : fs::directory_iterator(stocks())) {
      std::string n = e.path().filename().string();
      dirs += n == code || n.starts_with(code + "-");
    }
    EXPECT_EQ(dirs, 1) << code;
    for (const char* note : {"note0.md", "note1.md"})
      EXPECT_EQ(get("/read", {{"stock_code", code}, {"name", note}}).status, 200) << code << " " << note;
  }
}

TEST(StockFilesOpenFolder, HandsThePathToTheOpenerAsOneArgument) {
  TempDir bin;
  fs::path record = bin.path() / "args.txt";
  // A fake xdg-open records its argument count and first argument. "1|path" shows the path, spaces
  // or non-ASCII included, arrives as one argument.
  ASSERT_TRUE(write_text_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record.string() + "'\n").ok());
  ::chmod((bin.path() / "xdg-open").c_str(), 0755);
  // The temp bin directory comes first on PATH, so the server runs the fake opener.
  Server server({.env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"}}});
  auto r = server.post("/api/local/stock-files/open-folder", {{"stock_code", "00700.HK"}, {"stock_name", "腾讯控股"}},
                       token_for("u2"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string path = r.json()["data"]["path"];
  EXPECT_TRUE(path.ends_with("/projects/stocks/00700.HK-腾讯控股")) << path;
  // The opener may run after the reply, so this polls up to 50 × 20 ms, one second, for the
  // record.
  for (int i = 0; i < 50 && !fs::exists(record); ++i) usleep(20000);
  EXPECT_EQ(read_file(record).value_or(""), "1|" + path);
}

}  // namespace
}  // namespace kovra::test
