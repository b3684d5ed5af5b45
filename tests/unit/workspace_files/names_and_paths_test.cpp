// The pure rules of project files: the path gate, stock keys, sector keys, the file-name rule,
// backup flat names and the skeleton layout.
#include "core/files.h"
#include "core/text.h"
#include "support/harness.h"
#include "workspace/project_files.h"
#include "workspace/projects.h"
#include "workspace/safe_path.h"
#include "workspace/stock_dir.h"

#include <gtest/gtest.h>

#include <set>

namespace kovra::workspace {
namespace {

using test::TempDir;

// Builds a project folder beside an "outside" folder that holds a file, so each relative path in
// the table below can be checked against resolve_inside, with links pointing both out of the
// project and back into it.
TEST(SafePath, RefusesEscapesAndAcceptsPlainNames) {
  TempDir tmp;
  fs::path base = tmp.path() / "proj";
  fs::create_directories(base / "research");
  fs::create_directories(tmp.path() / "outside");
  ASSERT_TRUE(write_text_file(tmp.path() / "outside/secret.md", "secret").ok());
  ASSERT_TRUE(write_text_file(base / "inside.md", "x").ok());
  // Where the system makes no links (of files, or of folders), the cases naming one are left out.
  const bool links = test::symlinks_work(), folder_links = test::folder_links_work();
  // There are three file links: one leads out of the project, one stays inside it, and one points
  // at a file that does not exist.
  if (links) {
    test::make_symlink(tmp.path() / "outside/secret.md", base / "leak.md");
    test::make_symlink(base / "inside.md", base / "alias.md");
    test::make_symlink(tmp.path() / "nowhere.md", base / "dangling.md");
  }
  if (folder_links) {
    test::make_symlink(tmp.path() / "outside", base / "outdir");
    test::make_symlink(base / "research", base / "indir");
  }
  const std::set<std::string> file_linked = {"alias.md", "leak.md", "dangling.md"};
  const std::set<std::string> folder_linked = {"outdir/secret.md", "outdir/new.md", "indir/a.md"};
  // The lambda is false only for a case that names a link kind the system could not make, so the
  // loop skips those cases and checks every other one.
  auto runs = [&](const std::string& rel) {
    return (links || !file_linked.contains(rel)) && (folder_links || !folder_linked.contains(rel));
  };

  // A link is judged by where it lands. alias.md and indir/a.md pass, while leak.md, the outdir
  // paths and dangling.md fail. Dot segments, backslashes, doubled slashes, absolute paths and the
  // empty string are refused even when they would stay inside.
  struct {
    const char* rel;
    bool ok;
  } cases[] = {
      {"a.md", true},           {"research/a.md", true},    {"new/dir/a.md", true},
      {"alias.md", true},       {"", false},                {"../x.md", false},
      {"research/../../x", false}, {"./a.md", false},       {"/etc/passwd", false},
      {"a\\..\\x.md", false},   {"research//a.md", false},  {"leak.md", false},
      {"outdir/secret.md", false}, {"outdir/new.md", false}, {"dangling.md", false},
      {"indir/a.md", true},     {"..", false},
  };
  for (const auto& c : cases) {
    if (!runs(c.rel)) continue;
    EXPECT_EQ(resolve_inside(base, c.rel).has_value(), c.ok) << c.rel;
  }
  // On success the result is base joined with the relative path exactly as given.
  EXPECT_EQ(*resolve_inside(base, "research/a.md"), base / "research" / "a.md");
  EXPECT_TRUE(lies_inside(base, base / "inside.md"));
  if (links) {
    EXPECT_FALSE(lies_inside(base, base / "leak.md"));
  }
  if (folder_links) {
    EXPECT_FALSE(lies_inside(base, base / "outdir" / "secret.md"));
    EXPECT_TRUE(lies_inside(base, base / "indir" / "a.md"));
  }
  // The base itself does not count as lying inside it.
  EXPECT_FALSE(lies_inside(base, base));
  EXPECT_FALSE(lies_inside(base, tmp.path() / "outside/secret.md"));
}

TEST(StockKeys, ValidityAndSectorKeys) {
  struct {
    const char* key;
    bool ok;
  } keys[] = {{"00700.HK", true}, {"AAPL.US", true},  {"sector_AI_算力", true}, {"", false},
              {"...", false},     {"sector_..", false}, {"sector_", false},       {"a/b", false},
              {"a b", false},     {"0700;rm", false},   {"삼성", false},          {"..", false}};
  // Keys with spaces, slashes, semicolons, Korean text, only dots, or "sector_" with nothing
  // usable after it are refused. Keys like "00700.HK" and sector keys with Chinese text pass.
  for (const auto& k : keys) EXPECT_EQ(is_valid_stock_key(k.key), k.ok) << k.key;

  // Worked case: "a\t \tb" becomes "sector_a___b", one underscore for each of the three whitespace
  // characters. "-._ x?y _.-" loses its outer punctuation and becomes "sector_x_y". Names that
  // leave nothing give no key.
  struct {
    const char* name;
    const char* key;  // "" = none
  } sectors[] = {
      {"TMT/通信", "sector_TMT_通信"}, {"AI 算力", "sector_AI_算力"},   {"  新能源  ", "sector_新能源"},
      {"a\t \tb", "sector_a___b"},      {"-._ x?y _.-", "sector_x_y"}, {"...", ""},
      {"   ", ""},                      {"<>", ""},
  };
  for (const auto& s : sectors) {
    auto key = sector_folder_key(s.name);
    EXPECT_EQ(key.value_or(""), s.key) << s.name;
  }
  // A 150-character name is cut so the key is 107 characters long: 7 for "sector_" plus 100 from
  // the name.
  auto long_key = sector_folder_key(std::string(150, 'x'));
  EXPECT_EQ(text::length(*long_key), 7u + 100u);
}

// Dot segments are dropped and backslashes become slashes. A leading "uploads" or "research"
// folder is kept, other folders are not. The characters <>:"|?* and the outer spaces are removed.
// A name ending in ".." or "/" is refused.
TEST(FileNames, CleaningRule) {
  struct {
    const char* in;
    const char* out;  // "" = refused
  } cases[] = {
      {"a.md", "a.md"},
      {"../../x.md", "x.md"},
      {"uploads/../../x.md", "uploads/x.md"},
      {"research\\..\\..\\y.md", "research/y.md"},
      {"other/dir/z.md", "z.md"},
      {"  re<p>o:r\"t|?*.md ", "report.md"},
      {"research/复盘.md", "research/复盘.md"},
      {"..", ""},
      {"research/..", ""},
      {"  ", ""},
      {"a/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.in).value_or(""), c.out) << c.in;
  // The length limit sits exactly at 200: 200 characters pass and 201 are refused.
  EXPECT_FALSE(clean_file_name(std::string(201, 'a')).has_value());
  EXPECT_TRUE(clean_file_name(std::string(200, 'a')).has_value());
  // Backslashes become slashes and ".md" is added to a name with no extension. An existing
  // extension such as ".txt" stays.
  EXPECT_EQ(normalize_write_name("research\\复盘"), "research/复盘.md");
  EXPECT_EQ(normalize_write_name("notes.txt"), "notes.txt");
}

TEST(Backups, FlatNamesAndIdentifiers) {
  EXPECT_EQ(flat_name("a.md"), "a.md");
  // A slash in the path is written as "__SLASH__" so the backup name is a single flat file name.
  EXPECT_EQ(flat_name("research/a.md"), "research__SLASH__a.md");
  // The non-ASCII stem is written as hex of its UTF-8 bytes, the extension kept.
  EXPECT_EQ(flat_name("research/复盘.md"), "enc-72657365617263685f5f534c4153485f5fe5a48de79b98.md");
  EXPECT_TRUE(is_valid_backup_id("a.md__1700000000000__0a1b.bak"));
  // Refused ids include one without the ".bak" ending, one with a path or a space, a bare ".bak"
  // and the empty string.
  for (const char* bad : {"a.md", "../a.bak", "a b.bak", ".bak", "x/y.bak", ""})
    EXPECT_FALSE(is_valid_backup_id(bad)) << bad;
}

TEST(Skeletons, ExactLayout) {
  // With an empty name the code is used as stock_name. The whole text is compared, so any change
  // to spacing or wording fails here.
  EXPECT_EQ(stock_skeleton_text("00700.HK", "", "新闻事件.md"),
            "---\nstock_code: 00700.HK\nstock_name: 00700.HK\nfile_kind: news\nlast_updated: \n"
            "generated_by: user\nai_session_key: \n"
            "# data_source: AI 起草时按下面格式追加 (空数组 = 没用任何外部数据)\ndata_source: []\n---\n\n"
            "> 这是自动生成的骨架. 在右栏让 AI \"起草 新闻事件.md\", 它会基于公开数据填进来; 你也可以直接编辑.\n\n"
            "## 近期催化\n*待补充: 1-3 个月内的利好 / 利空事件*\n\n"
            "## 风险事件 / 公告日历\n*待补充: 业绩预告日, 限售解禁, 重大节点*\n");
  std::string sector = sector_skeleton_text("sector_AI_算力", "AI 算力", "跟踪日记.md");
  // Only the front matter opening and the hint line are checked for the sector skeleton, not the
  // full text.
  EXPECT_TRUE(sector.starts_with("---\nfolder_key: sector_AI_算力\nsector_name: AI 算力\nfile_kind: diary\n"));
  EXPECT_NE(sector.find("> 这是自动生成的板块骨架. 在右栏让 AI \"起草板块跟踪日记\""), std::string::npos);
}

TEST(Catalogue, DirectoryNamesAndKeys) {
  // Closed-prefix brackets, parentheses, underscores, dots and hyphens are accepted. Spaces,
  // Korean, slashes, '&' and the empty string are not.
  for (const char* ok : {"00700.HK-腾讯控股", "【已结】00700.HK-腾讯控股", "AI(算力)", "a_b.c-d"})
    EXPECT_TRUE(matches_dirname_pattern(ok)) << ok;
  for (const char* bad : {"a b", "삼성전자", "a/b", "", "x&y"}) EXPECT_FALSE(matches_dirname_pattern(bad)) << bad;
  // Lowercase and an inner dot ("BRK.B.US") are accepted. A code with no market suffix, a name
  // after it, "12.HK" or a leading digit before letters is not.
  for (const char* code : {"00700.HK", "aapl.us", "BRK.B.US", "005930.KO", "035720.KQ", "2330.TW", "6488.TWO", "HSI.INDX"})
    EXPECT_TRUE(is_bare_stock_code(code)) << code;
  for (const char* no : {"腾讯", "00700", "12.HK", "00700.HK-腾讯控股", "1AAPL.US"})
    EXPECT_FALSE(is_bare_stock_code(no)) << no;
  EXPECT_EQ(strip_closed_prefix("【已结案】x"), "x");
  EXPECT_TRUE(has_closed_prefix("【已关闭】x"));
  // Only some bracketed words mark a folder as closed; "【观察】" is not one of them.
  EXPECT_FALSE(has_closed_prefix("【观察】x"));

  // The closed prefix is stripped and the rest is split at the hyphen into code and name. A bare
  // code serves as both code and name, and a themes folder gets no code at all.
  Json m = default_meta("stocks", "【已结】00700.HK-腾讯控股");
  EXPECT_EQ(m["code"], "00700.HK");
  EXPECT_EQ(m["name"], "腾讯控股");
  EXPECT_EQ(m["closed"], true);
  Json bare = default_meta("stocks", "AAPL.US");
  EXPECT_EQ(bare["code"], "AAPL.US");
  EXPECT_EQ(bare["name"], "AAPL.US");
  EXPECT_FALSE(default_meta("themes", "AI-算力").contains("code"));
}

}  // namespace
}  // namespace kovra::workspace
