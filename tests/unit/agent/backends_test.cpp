#include "agent/agent_builder.h"
#include "agent/runtime/backend.h"
#include "agent/runtime/cloud_skills.h"
#include "agent/runtime/file_tools.h"
#include "agent/runtime/skills.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <fstream>

namespace rt = kovra::agent::runtime;
namespace fs = std::filesystem;

namespace {
// Holds two skills keyed by directory name: x has no front matter, while alpha has front matter
// naming and describing it. The timestamp becomes each entry's modified_at.
std::shared_ptr<rt::CloudSkillsBackend> skills() {
  return std::make_shared<rt::CloudSkillsBackend>(
      std::map<std::string, std::string>{
          {"x", "line one\nline two\nline three"},
          {"alpha", "---\nname: alpha-skill\ndescription: \"does alpha\"\n---\n# Alpha\n"}},
      "2026-05-17T10:00:00+08:00");
}
}  // namespace

TEST(CloudSkillsBackend, ReadNumbersLinesAndTellsWhatIsLeft) {
  auto b = skills();
  // offset is zero-based and limit counts lines. Line numbers are right-aligned in six columns
  // followed by a tab, and a note gives the offset to read from next.
  EXPECT_EQ(b->read("/x/SKILL.md", 0, 2),
            "     1\tline one\n     2\tline two\n... (1 more lines, use offset=2 to read more)");
  // Asking past the end just stops, with no note.
  EXPECT_EQ(b->read("/x/SKILL.md", 1, 5), "     2\tline two\n     3\tline three");
  EXPECT_EQ(b->read("/x/SKILL.md"), "     1\tline one\n     2\tline two\n     3\tline three");
  // Only /<skill>/SKILL.md resolves. Other names, nesting, an unknown skill, the bare directory
  // and a root-level file all give a file_not_found error string.
  for (const char* bad : {"/x/other.md", "/x/sub/SKILL.md", "/nope/SKILL.md", "/x", "/SKILL.md"})
    EXPECT_EQ(b->read(bad), std::string("<error>file_not_found: ") + bad + "</error>") << bad;
}

TEST(CloudSkillsBackend, ListingDownloadAndUndecodableText) {
  auto b = skills();
  auto root = b->ls_info("/");
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0].path, "/alpha/");  // name order
  EXPECT_TRUE(root[0].is_dir);
  EXPECT_EQ(root[0].modified_at, "2026-05-17T10:00:00+08:00");
  // An empty path lists the root too.
  EXPECT_EQ(b->ls_info("").size(), 2u);
  auto one = b->ls_info("/x/");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].path, "/x/SKILL.md");
  // "line one" (8) + newline + "line two" (8) + newline + "line three" (10) = 28.
  EXPECT_EQ(one[0].size, 28);  // bytes of the document
  EXPECT_FALSE(one[0].is_dir);
  EXPECT_TRUE(b->ls_info("/unknown/").empty());

  // Each path gets its own entry, so a missing file is reported beside the found one rather than
  // failing the call.
  auto got = b->download_files({"/x/SKILL.md", "/x/other.md"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0].content, "line one\nline two\nline three");
  EXPECT_FALSE(got[1].content);
  EXPECT_EQ(got[1].error, "file_not_found");

  // Bytes that are not valid UTF-8 are reported as an error string when read.
  rt::CloudSkillsBackend bin({{"b", std::string("ok\n\xff\xfe")}}, "");
  EXPECT_TRUE(bin.read("/b/SKILL.md").starts_with("<error>UnicodeDecodeError: ")) << bin.read("/b/SKILL.md");
}

TEST(CloudSkillsBackend, SkillsAddressIsTheGatewayHostRoot) {
  // The path, query and fragment of the gateway address are dropped, and the skills path is
  // appended to the scheme, host and port.
  EXPECT_EQ(rt::CloudSkillsBackend::skills_url("http://127.0.0.1:5011/api/llm?x=1#f"),
            "http://127.0.0.1:5011/api/agent/skills");
  EXPECT_EQ(rt::CloudSkillsBackend::skills_url("https://gw.example.com/api/llm/"),
            "https://gw.example.com/api/agent/skills");
}

TEST(CompositeBackend, RoutesSkillsReadOnlyAndEverythingElseToTheSandbox) {
  kovra::test::TempDir dir;
  auto sandbox = std::make_shared<rt::SandboxBackend>(dir.path());
  // Paths under /skills/ go to the read-only wrapper around the cloud skills; everything else goes
  // to the sandbox in the temporary directory.
  rt::CompositeBackend c(sandbox, {{"/skills/", std::make_shared<rt::ReadOnlySkillsBackend>(skills(), kovra::agent::kSkillsReadOnlyError)}});

  // The prefix is stripped before the inner read, and offset 2 with limit 1 gives the third line.
  EXPECT_EQ(c.read("/skills/x/SKILL.md", 2, 1), "     3\tline three");
  // The error names the full path as the caller gave it.
  EXPECT_EQ(c.read("/skills/x/other.md"), "<error>file_not_found: /skills/x/other.md</error>");
  auto w = c.write("/skills/x/SKILL.md", "hack");
  // Writes and edits under the prefix return the fixed read-only error instead of reaching the
  // cloud backend.
  EXPECT_EQ(w.error, kovra::agent::kSkillsReadOnlyError);
  EXPECT_EQ(c.edit("/skills/x/SKILL.md", "one", "1").error, kovra::agent::kSkillsReadOnlyError);

  ASSERT_TRUE(c.write("/reports/a.html", "<p>hi</p>").ok());
  EXPECT_TRUE(fs::exists(dir.path() / "reports" / "a.html"));
  auto root = c.ls_info("/");
  std::vector<std::string> names;
  for (const auto& f : root) names.push_back(f.path);
  // The root listing merges the sandbox's directory with the route prefix, in name order.
  EXPECT_EQ(names, (std::vector<std::string>{"/reports/", "/skills/"}));
  auto listed = c.ls_info("/skills/");
  ASSERT_EQ(listed.size(), 2u);
  // Entries listed from the inner backend come back with the /skills/ prefix added.
  EXPECT_EQ(listed[1].path, "/skills/x/");

  auto skills_found = rt::list_skills(c, {"/skills/"});
  ASSERT_EQ(skills_found.size(), 2u);
  EXPECT_EQ(skills_found[0].name, "alpha-skill");
  // The quotes around the front-matter description are removed.
  EXPECT_EQ(skills_found[0].description, "does alpha");
  EXPECT_EQ(skills_found[1].name, "x");  // no front matter: the directory name
  std::string section = rt::skills_prompt_section(skills_found);
  EXPECT_TRUE(section.starts_with("## Skills System"));
  // The section points at each skill's SKILL.md under the routed path.
  EXPECT_NE(section.find("`/skills/alpha/SKILL.md`"), std::string::npos);
}

TEST(SandboxBackend, NothingOutsideTheRootIsReachable) {
  kovra::test::TempDir dir;
  fs::create_directories(dir.path() / "box");
  fs::create_directories(dir.path() / "outside");
  { std::ofstream(dir.path() / "outside" / "secret.txt") << "secret"; }
  // The paths try to escape by parent steps, backslashes, a drive letter and a home tilde; a
  // symlink out of the root is added where the platform supports folder links.
  std::vector<std::string> bad_paths = {"../outside/secret.txt", "/../outside/secret.txt", "/a/../../outside/secret.txt",
                                       "..\\outside\\secret.txt", "C:/Windows/x", "~/x"};
  if (kovra::test::folder_links_work()) {
    kovra::test::make_symlink(dir.path() / "outside", dir.path() / "box" / "link");
    bad_paths.push_back("/link/secret.txt");
  }
  rt::SandboxBackend box(dir.path() / "box");

  for (const std::string& bad : bad_paths) {
    // For each one, resolve fails, read answers with an error string, and a write beside it fails.
    EXPECT_FALSE(box.resolve(bad)) << bad;
    EXPECT_TRUE(box.read(bad).starts_with("<error>")) << bad;
    EXPECT_FALSE(box.write(std::string(bad) + ".new", "x").ok()) << bad;
  }
  // an absolute virtual path stays inside the root
  ASSERT_TRUE(box.write("/etc/passwd", "mine").ok());
  EXPECT_TRUE(fs::exists(dir.path() / "box" / "etc" / "passwd"));
  // A relative path reaches the same file as the absolute one.
  EXPECT_EQ(box.read("etc/passwd"), "     1\tmine");
}

TEST(SandboxBackend, WriteRefusesToOverwriteAndEditNeedsAUniqueMatch) {
  kovra::test::TempDir dir;
  rt::SandboxBackend box(dir.path());
  ASSERT_TRUE(box.write("/n.md", "a b a\n").ok());
  // Writing to an existing file is refused rather than overwriting it.
  EXPECT_NE(box.write("/n.md", "other").error.find("already exists"), std::string::npos);
  // "a" occurs twice in "a b a\n", so a single edit is refused.
  EXPECT_NE(box.edit("/n.md", "a", "x").error.find("appears 2 times"), std::string::npos);
  EXPECT_NE(box.edit("/n.md", "zzz", "x").error.find("not found"), std::string::npos);
  EXPECT_NE(box.edit("/missing.md", "a", "x").error.find("file_not_found"), std::string::npos);
  // With the fourth argument true, every occurrence is replaced and the count is reported.
  auto r = box.edit("/n.md", "a", "x", true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.occurrences, 2);
  ASSERT_TRUE(box.edit("/n.md", "b", "y").ok());
  // The content is now "x y x\n", and the trailing newline adds no numbered line.
  EXPECT_EQ(box.read("/n.md"), "     1\tx y x");
}

TEST(FileTools, ReportBackendErrorsToTheModelAndValidateTodos) {
  kovra::test::TempDir dir;
  auto tools = rt::make_file_tools(std::make_shared<rt::SandboxBackend>(dir.path()));
  // Picks a tool by name, returning a copy, and throws if none matches.
  auto find = [&](const std::string& n) {
    for (auto& t : tools)
      if (t.name == n) return t;
    throw std::runtime_error("no tool " + n);
  };
  // Tool arguments are JSON objects, and results come back as text content.
  EXPECT_EQ(find("write_file").call({{"file_path", "/a.txt"}, {"content", "1\n2\n3\n"}}).content, "Updated file /a.txt");
  // The read tool uses the same numbering and remainder note as the backend read.
  EXPECT_EQ(find("read_file").call({{"file_path", "/a.txt"}, {"offset", 1}, {"limit", 1}}).content,
            "     2\t2\n... (1 more lines, use offset=2 to read more)");
  // The backend's refusal to overwrite comes back as content prefixed "Error: " instead of as an
  // exception.
  EXPECT_TRUE(find("write_file").call({{"file_path", "/a.txt"}, {"content", "x"}}).content.starts_with("Error: "));
  // ls returns the listing as JSON array text.
  EXPECT_EQ(find("ls").call(kovra::Json::object()).content, R"(["/a.txt"])");

  auto todos = std::make_shared<rt::TodoList>();
  auto t = rt::make_write_todos_tool(todos);
  t.call({{"todos", {{{"content", "look"}, {"status", "in_progress"}}}}});
  EXPECT_EQ(todos->items.size(), 1u);
  // An unknown status is refused by throwing, unlike the file tools, which report their errors as
  // text.
  EXPECT_THROW(t.call({{"todos", {{{"content", "x"}, {"status", "done"}}}}}), std::invalid_argument);
}
