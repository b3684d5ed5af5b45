// The platform seams, on whichever platform the tests run (the Windows build runs them under
// Wine): UTF-8 file names, replacing a file a reader holds, names already taken, GB18030,
// digests against published vectors, running a program, the machine identifier.
#include "core/encoding.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/text.h"
#include "integrations/secret_store.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kovra::test {
namespace {

TEST(FileNames, Utf8NamesNameTheSameFileEverywhere) {
  TempDir dir;
  const std::string folder = "00700.HK 腾讯控股", name = "研报 2024·第一季度.md";
  fs::create_directories(dir.path() / folder);
  ASSERT_TRUE(file_system().write_atomic(dir.path() / folder / name, "正文").ok());

  EXPECT_EQ(read_file(dir.path() / folder / name).value_or(""), "正文");
  auto listed = file_system().list_dir(dir.path() / folder);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, name);
  // the standard library's iteration gives back the same UTF-8 text
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string(), folder);
}

// A reader that keeps the file open (without sharing delete access, as the C runtime opens
// files on Windows) must not make a save fail: the replacing rename waits for it.
TEST(FileSystem, ReplacesAFileAReaderStillHolds) {
  TempDir dir;
  const auto file = dir.path() / "status.json";
  ASSERT_TRUE(file_system().write_atomic(file, "old").ok());
  auto reader = std::make_unique<std::ifstream>(file, std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reader.reset();
  });
  Status written = file_system().write_atomic(file, "new");
  closer.join();
  ASSERT_TRUE(written.ok()) << written.error().describe();
  EXPECT_EQ(read_file(file).value_or(""), "new");
}

TEST(FileSystem, TakenNamesAreConflictsAndKeepTheirContent) {
  TempDir dir;
  const auto taken = dir.path() / "taken.md", other = dir.path() / "other.md";
  ASSERT_TRUE(file_system().create_exclusive(taken, "first").ok());
  Status again = file_system().create_exclusive(taken, "second");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::conflict);

  ASSERT_TRUE(file_system().write_atomic(other, "other").ok());
  Status moved = file_system().rename_no_replace(other, taken);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().kind, ErrorKind::conflict);
  EXPECT_EQ(read_file(taken).value_or(""), "first");
  EXPECT_EQ(read_file(other).value_or(""), "other");

  ASSERT_TRUE(file_system().rename_no_replace(other, dir.path() / "free.md").ok());
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(file_system().remove(dir.path() / "never-there").ok());
  auto missing = file_system().list_dir(dir.path() / "no-such-dir");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST(Text, DecodesGb18030AndRefusesWhatIsNot) {
#ifdef _WIN32
  // Every Windows has it; Wine 8 does not (it has 936, GBK, but not GB18030).
  if (!::IsValidCodePage(54936)) GTEST_SKIP() << "this system has no code page 54936 (GB18030)";
#endif
  EXPECT_EQ(text::gbk_to_utf8("\xCC\xDA\xD1\xB6").value_or(""), "腾讯");
  EXPECT_EQ(text::gbk_to_utf8("abc 123").value_or(""), "abc 123");
  EXPECT_EQ(text::gbk_to_utf8("").value_or("x"), "");
  EXPECT_FALSE(text::gbk_to_utf8("\xCC"));  // a lead byte without its trail
}

// Published test vectors (FIPS 180-2, RFC 4231 case 2), for each implementation of the seam.
TEST(Digests, MatchPublishedVectors) {
  EXPECT_EQ(encoding::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(encoding::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(encoding::hex_encode(encoding::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  encoding::Sha256 streamed;
  streamed.update("a");
  streamed.update("bc");
  EXPECT_EQ(streamed.hex_digest(), encoding::sha256_hex("abc"));
  EXPECT_EQ(encoding::random_bytes(32).size(), 32u);
  EXPECT_NE(encoding::random_hex(32), encoding::random_hex(32));
}

TEST(Process, RunCapturesOutputAndExitCodeAndReportsMissingPrograms) {
#ifdef _WIN32
  const std::vector<std::string> echo = {"cmd", "/c", "echo 你好&& exit 3"};
#else
  const std::vector<std::string> echo = {"sh", "-c", "echo 你好; exit 3"};
#endif
  auto r = process::run(echo, std::chrono::seconds(20));
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(text::trim(r.output).empty(), false);

  auto missing = process::run({"kovra-no-such-program"}, std::chrono::seconds(5));
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.error.find("kovra-no-such-program"), std::string::npos) << missing.error;
}

TEST(Platform, KnowsItsOwnExecutable) {
  const auto exe = platform::executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_EQ(exe.filename().string().rfind("unit_core", 0), 0u) << exe;
}

// A link to a folder is seen as a link (on Windows std::filesystem follows it without saying so)
// and resolved to where it leads; what lies beyond it is named from there; removal stops at it.
TEST(Platform, SeesAndResolvesAFolderLink) {
  if (!test::folder_links_work()) GTEST_SKIP() << test::kNoSymlinks;
  TempDir dir;
  fs::create_directories(dir.path() / "target" / "sub");
  test::make_symlink(dir.path() / "target", dir.path() / "link");

  std::error_code ec;
  EXPECT_TRUE(platform::is_link(dir.path() / "link"));
  EXPECT_EQ(platform::symlink_status(dir.path() / "link", ec).type(), fs::file_type::symlink);
  EXPECT_FALSE(platform::is_link(dir.path() / "target"));
  EXPECT_FALSE(platform::is_link(dir.path() / "nothing"));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(platform::is_link(entry), entry.path().filename() == "link") << entry.path();

  const fs::path target = platform::canonical(dir.path() / "target", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(platform::canonical(dir.path() / "link", ec), target);
  EXPECT_EQ(platform::canonical(dir.path() / "link" / "sub", ec), target / "sub");
  EXPECT_EQ(platform::weakly_canonical(dir.path() / "link" / "new" / "a.md", ec), target / "new" / "a.md");
  platform::canonical(dir.path() / "link" / "missing", ec);
  EXPECT_TRUE(ec);

  // removing a folder that holds a link removes the link, never what it leads to (where the
  // link cannot be removed, as under Wine, that is an error, not a silent half)
  std::ofstream(dir.path() / "target" / "keep.txt") << "keep";
  fs::create_directory(dir.path() / "holder");
  test::make_symlink(dir.path() / "target", dir.path() / "holder" / "link");
  platform::remove_all(dir.path() / "holder", ec);
  EXPECT_TRUE(ec || !fs::exists(dir.path() / "holder"));
  EXPECT_TRUE(fs::exists(dir.path() / "target" / "keep.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "target" / "sub"));
}

// A library that takes narrow file names (poppler, for its data folder) gets one that names the
// same folder, also when the folder's name is Chinese.
TEST(Platform, NarrowPathNamesTheSameFolder) {
  TempDir dir;
  for (const std::string name : {"poppler", "程序 目录"}) {
    SCOPED_TRACE(name);
    fs::create_directories(dir.path() / name / "cMap");
    auto narrow = platform::narrow_path(dir.path() / name);
    ASSERT_TRUE(narrow);
    EXPECT_TRUE(fs::is_directory(fs::path(*narrow) / "cMap"));
#ifdef _WIN32
    EXPECT_TRUE(std::all_of(narrow->begin(), narrow->end(), [](char c) { return c > 0; })) << *narrow;
#endif
  }
}

// The identifier the secret store's key is derived from is the one the system itself reports.
TEST(Platform, MachineIdentifierIsTheSystemsOwn) {
  const std::string id = integrations::machine_id();
#ifdef _WIN32
  // reg.exe reads the same registry value; its line is "    MachineGuid    REG_SZ    <guid>"
  auto r = process::run({"reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid", "/reg:64"},
                        std::chrono::seconds(20));
  ASSERT_TRUE(r.started) << r.error;
  const auto at = r.output.find("REG_SZ");
  ASSERT_NE(at, std::string::npos) << r.output;
  EXPECT_EQ(id, text::trim(r.output.substr(at + 6)));
#else
  auto file = read_file("/etc/machine-id");
  if (!file || text::trim(*file).empty()) GTEST_SKIP() << "no /etc/machine-id here";
  EXPECT_EQ(id, text::trim(*file));
#endif
}

}  // namespace
}  // namespace kovra::test
