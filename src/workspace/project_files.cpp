/*
 * Manages the files of one stock or sector project directory: listing, reading, writing, renaming,
 * deleting and uploading them, laying down skeleton notes, and two undo mechanisms. File names
 * from a request pass through clean_file_name and resolve_inside before any file is touched, and
 * existence checks look at links without following them. Single-file undo works through
 * take_backup, which saves a file's previous content in the history folder under an id built from
 * its relative path, and undo_write, which restores only a backup whose id belongs to that path.
 * Whole-project undo works through checkpoints: take_checkpoint_in copies every
 * checkpoint-extension file with a manifest, and restore_checkpoint takes a redo checkpoint,
 * deletes files the manifest lacks and rewrites the rest.
 */
#include "workspace/project_files.h"

#include "core/clock.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/text.h"
#include "workspace/pdf_cache.h"
#include "workspace/projects.h"
#include "workspace/safe_path.h"
#include "workspace/stock_dir.h"


#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace kovra::workspace {

namespace {

auto logger() { return log::get("stock_files"); }

// Extensions whose content read_project_file returns as text; other extensions, PDFs aside, come
// back with null content.
constexpr std::array<std::string_view, 8> kTextExts = {".log", ".markdown", ".md", ".csv",
                                                       ".txt", ".yml",      ".json", ".yaml"};
// Extensions a checkpoint copies. It adds code and style types to the text list but leaves out
// .log and .markdown, so a restore neither saves nor deletes those files.
constexpr std::array<std::string_view, 11> kCheckpointExts = {".js",  ".py",  ".css", ".sql", ".html", ".md",
                                                              ".csv", ".txt", ".yml", ".json", ".yaml"};
constexpr const char* kCheckpointsDir = "_checkpoints";
// One refusal is shared by write, undo and rename, so the plan file changes only through the plan
// route that the message names.
constexpr const char* kPlanRefusal =
    "交易计划.md 不允许通过 /stock-files/write 写入, 必须走 /api/local/plans/with-attach (原子写 .md + 挂 route + 跑 lint)";

// One skeleton note: its file name, a kind written into the front matter, and ordered (title,
// hint) pairs that become "## title" headings each followed by an italic hint.
struct SkeletonFile {
  const char* file;
  const char* kind;
  std::vector<std::pair<const char*, const char*>> sections;
};

// Built once; this order is the order in which lay_skeleton creates the files and reports them in
// created and existed.
const std::vector<SkeletonFile>& stock_skeletons() {
  static const std::vector<SkeletonFile> files = {
      {"基本面.md", "fundamental",
       {{"主营业务", "待补充: 公司主要做什么生意, 收入来源构成"},
        {"最近一份财报", "待补充: 营收 / 净利 / 同比 / 关键指标"},
        {"估值水位", "待补充: PE / PB / 行业对比 / 历史百分位"},
        {"风险点", "待补充: 主要负面因素, 失效条件参考"}}},
      {"技术面.md", "technical",
       {{"当前结构", "待补充: 趋势 / 震荡 / 破位, 简短判断"},
        {"关键价位", "待补充: 重要支撑 / 压力 / 前高 / 前低 / 均线位置"},
        {"量能", "待补充: 近期量能特征, 是否放量 / 缩量"}}},
      {"新闻事件.md", "news",
       {{"近期催化", "待补充: 1-3 个月内的利好 / 利空事件"},
        {"风险事件 / 公告日历", "待补充: 业绩预告日, 限售解禁, 重大节点"}}},
      {"交易日记.md", "diary", {{"交易记录", "在这里手写每次买/卖/调仓的动作 + 当时的想法 (AI 不要碰这个文件)"}}},
  };
  return files;
}

const std::vector<SkeletonFile>& sector_skeletons() {
  static const std::vector<SkeletonFile> files = {
      {"板块基本面.md", "fundamental",
       {{"行业空间", "待补充: 市场规模 / 增速 / 渗透率所处阶段"},
        {"竞争格局", "待补充: 龙头集中度 / 主要玩家份额 / 进入壁垒"},
        {"政策与产业链", "待补充: 关键政策 / 上下游传导 / 价格周期"},
        {"风险点", "待补充: 周期下行 / 政策反转 / 替代技术 等"}}},
      {"轮动观察.md", "technical",
       {{"轮动位置", "待补充: 板块在大盘中的相对强弱 / 资金流向"},
        {"估值水位", "待补充: 板块 PE 中位数 / 历史百分位 / 比价"},
        {"龙头联动", "待补充: 龙头/二线的同步性, 是否出现龙头先行"}}},
      {"主题事件.md", "news",
       {{"近期催化", "待补充: 行业大会 / 政策出台 / 头部公司动作"},
        {"风险事件 / 时间窗口", "待补充: 重要会议 / 数据发布 / 业绩季节点"}}},
      {"跟踪日记.md", "diary", {{"跟踪记录", "在这里手写我对这个板块判断的变化 (AI 不要碰这个文件)"}}},
  };
  return files;
}

// Matches the exact file name; returns nullptr for a file outside the list, which the skeleton
// text functions turn into an empty string.
const SkeletonFile* find_skeleton(const std::vector<SkeletonFile>& list, std::string_view file) {
  for (const auto& s : list)
    if (file == s.file) return &s;
  return nullptr;
}

// lines arrives holding the opening "---" and the identity keys. This adds empty last_updated and
// ai_session_key, the data_source lines, the closing "---", the note and every section. The
// trailing "" of each section makes the joined text end in one newline.
std::string skeleton_text(std::vector<std::string> lines, const SkeletonFile& s, const std::string& note) {
  lines.insert(lines.end(), {"last_updated: ", "generated_by: user", "ai_session_key: ",
                             "# data_source: AI 起草时按下面格式追加 (空数组 = 没用任何外部数据)", "data_source: []",
                             "---", "", note, ""});
  for (const auto& [title, hint] : s.sections) {
    lines.push_back(std::string("## ") + title);
    lines.push_back(std::string("*") + hint + "*");
    lines.push_back("");
  }
  return text::join(lines, "\n");
}

// Cuts at the last dot: "基本面.md" gives "基本面", and a name without a dot comes back whole.
std::string file_stem(std::string_view file) {
  std::string f(file);
  auto dot = f.rfind('.');
  return dot == std::string::npos ? f : f.substr(0, dot);
}

// Seconds since the epoch as a double, after file_clock::to_sys converts the file time; 0 when the
// time cannot be read.
double mtime_of(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  return std::chrono::duration<double>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
}

// size falls back to 0 when file_size fails; name is the label the caller wants shown, such as
// "uploads/a.pdf", not necessarily the file's own name.
Json file_entry(const fs::path& path, const std::string& name) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  std::string ext = lower_ext(path);
  Json e = Json::object();
  e["name"] = name;
  e["ext"] = ext;
  e["size"] = ec ? 0 : size;
  e["mtime"] = mtime_of(path);
  e["is_text"] = is_text_ext(ext);
  return e;
}

bool is_regular_no_link(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a regular file does not count.
  return fs::is_regular_file(platform::symlink_status(p, ec));
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  // Also true for a dangling link, which a check that follows links would call absent.
  return fs::exists(platform::symlink_status(p, ec));
}

// A regular file (following an inside-pointing symlink) met while walking `base`.
bool regular_inside(const fs::path& base, const fs::path& p) {
  std::error_code ec;
  auto st = platform::symlink_status(p, ec);
  if (ec) return false;
  // A link counts only when it points inside base and its target is a regular file; a link
  // pointing outside is skipped as if it were not there.
  if (fs::is_symlink(st)) return lies_inside(base, p) && fs::is_regular_file(p, ec);
  return fs::is_regular_file(st);
}

std::string lower(std::string s) { return text::to_lower_ascii(s); }

bool by_lower_name(const std::string& a, const std::string& b) {
  auto la = lower(a), lb = lower(b);
  // ASCII case-insensitive order, with plain byte order breaking ties, so "A.md" and "a.md" still
  // sort the same way every time ("A.md" first).
  return la != lb ? la < lb : a < b;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count();
}

// A name with any non-ASCII byte becomes "enc-" plus the hex of its stem, keeping an ASCII
// extension, so "研究.md" becomes "enc-<hex>.md". When the extension itself is non-ASCII, the whole
// name is hex-encoded and no extension is kept.
std::string ascii_only_or_enc(std::string flat) {
  bool ascii = std::all_of(flat.begin(), flat.end(), [](unsigned char c) { return c < 0x80; });
  if (ascii) return flat;
  auto dot = flat.rfind('.');
  std::string stem = dot == std::string::npos ? flat : flat.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : flat.substr(dot);
  bool ext_ascii = std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return c < 0x80; });
  if (!ext_ascii) {
    stem = flat;
    ext.clear();
  }
  return "enc-" + encoding::hex_encode(stem) + ext;
}

// The part after "<flat>__" of a backup file name: "<digits>__<4 hex>.bak".
bool is_backup_suffix(std::string_view rest) {
  auto sep = rest.find("__");
  // The digits must be non-empty and the tail exactly eight characters: four hex digits followed
  // by ".bak", as in "123__a1b2.bak".
  if (sep == std::string_view::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i)
    if (rest[i] < '0' || rest[i] > '9') return false;
  auto tail = rest.substr(sep + 2);
  if (tail.size() != 8 || !tail.ends_with(".bak")) return false;
  for (size_t i = 0; i < 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(tail[i]))) return false;
  return true;
}

bool backup_belongs_to(std::string_view id, const std::string& flat) {
  // Needs exactly flat plus "__" and then a backup suffix. A backup of "a.md__1", with id
  // "a.md__1__5__abcd.bak", is not taken for one of "a.md", because its remainder "1__5__abcd.bak"
  // has an eleven-character tail.
  return id.starts_with(flat + "__") && is_backup_suffix(id.substr(flat.size() + 2));
}

// The relative ("/"-separated) paths of the files a checkpoint covers: checkpoint extensions at
// any depth, outside `_history` and `uploads`, and not the project's own metadata file.
std::vector<std::string> checkpoint_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // skip_permission_denied skips unreadable folders; any other error ends the walk, keeping what
  // was collected so far.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code e2;
    // Only the top-level history and uploads folders are pruned; folders with those names deeper
    // down are walked.
    if (it.depth() == 0 && (name == kHistoryDir || name == "uploads") && it->is_directory(e2)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it.depth() == 0 && name == kMetaFileName) continue;
    // The walk never enters a linked folder; the link itself is still tested below and counts only
    // as a file that points inside.
    if (platform::is_link(*it)) it.disable_recursion_pending();  // a linked folder is not walked into
    if (!is_checkpoint_ext(lower_ext(it->path())) || !regular_inside(dir, it->path())) continue;
    // Paths are stored with "/" on every platform and then sorted, so manifests, wanted_set and
    // later walks compare equal strings.
    out.push_back(it->path().lexically_relative(dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_plain_id(std::string_view id) {
  // Rejects empty and all-dot ids such as "." or "..", and any character other than letters,
  // digits, '.', '_' and '-', so an id can never name a parent or nested folder.
  if (id.empty() || std::all_of(id.begin(), id.end(), [](char c) { return c == '.'; })) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// files lists only the paths actually copied; created_at is the ISO time written into the
// manifest.
struct CheckpointTaken {
  std::string id;
  std::vector<std::string> files;
  std::string created_at;
  std::string error;  // set on failure
};

// Deletes all but the newest checkpoints; `keep` (the one being restored) is never deleted.
void trim_checkpoints(const fs::path& root, const std::string& keep) {
  struct Item {
    fs::file_time_type mtime;
    std::string name;
  };
  std::vector<Item> items;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // Linked entries are neither counted nor removed.
    if (!it->is_directory(e2) || platform::is_link(*it)) continue;
    items.push_back({fs::last_write_time(it->path(), e2), it->path().filename().string()});
  }
  // Newest first by modification time; on equal times the greater name counts as newer.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.name > b.name;
  });
  // Everything past the first kCheckpointsKept goes, except keep, which restore passes so the
  // checkpoint being restored survives the redo checkpoint made just before it.
  for (size_t i = kCheckpointsKept; i < items.size(); ++i) {
    if (items[i].name == keep) continue;
    std::error_code e2;
    platform::remove_all(root / items[i].name, e2);
    if (e2) logger()->warn("[stock_files] checkpoint 清理失败 {}: {}", items[i].name, e2.message());
  }
}

CheckpointTaken take_checkpoint_in(const fs::path& dir, bool is_redo, const std::string& keep) {
  CheckpointTaken t;
  auto root = resolve_inside(dir, std::string(kHistoryDir) + "/" + kCheckpointsDir);
  std::error_code ec;
  // resolve_inside confines the root to the project; the comma expression creates the folders and
  // then tests the error they left.
  if (!root || (fs::create_directories(*root, ec), ec) || !fs::is_directory(*root, ec)) {
    t.error = "创建 checkpoint 目录失败";
    return t;
  }
  // The id is milliseconds plus random hex, which satisfies is_plain_id; create_directory fails
  // instead of reusing a folder that already exists.
  t.id = std::to_string(now_ms()) + "-" + encoding::random_hex(6);
  fs::path cp = *root / t.id;
  if (!fs::create_directory(cp, ec) || ec) {
    t.error = "创建 checkpoint 失败: " + (ec ? ec.message() : std::string("已存在"));
    return t;
  }
  for (const auto& rel : checkpoint_files(dir)) {
    fs::path src = dir / rel, dst = cp / rel;
    std::error_code e2;
    fs::create_directories(dst.parent_path(), e2);
    // Each copy keeps its source's modification time; a file failing at any step is logged and
    // left out of files, so the manifest lists only what the checkpoint holds.
    if (!e2) fs::copy_file(src, dst, fs::copy_options::overwrite_existing, e2);
    if (!e2) fs::last_write_time(dst, fs::last_write_time(src, e2), e2);
    if (e2) {
      logger()->warn("[stock_files] checkpoint 跳过 {}: {}", rel, e2.message());
      continue;
    }
    t.files.push_back(rel);
  }
  t.created_at = clock::now_iso();
  Json manifest = {{"created_at", t.created_at}, {"files", t.files}};
  if (is_redo) manifest["is_redo"] = true;
  // Without a manifest the checkpoint cannot be restored, so a failed manifest write removes the
  // half-made folder.
  if (Status written = write_json_file(cp / "manifest.json", manifest); !written.ok()) {
    std::error_code e2;
    platform::remove_all(cp, e2);
    t.error = "创建 checkpoint 失败: " + written.error().describe();
    return t;
  }
  // Trimming runs after the new checkpoint exists, so it counts among the ones kept.
  trim_checkpoints(*root, keep);
  return t;
}

std::optional<fs::path> project_dir(std::string_view stock_key, bool create, std::string_view display = {}) {
  return stock_dir(stock_key, create, display);
}

// The last "/"-separated part: "uploads/a.pdf" gives "a.pdf".
std::string base_name(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

bool is_text_ext(std::string_view ext) {
  return std::find(kTextExts.begin(), kTextExts.end(), ext) != kTextExts.end();
}

bool is_checkpoint_ext(std::string_view ext) {
  return std::find(kCheckpointExts.begin(), kCheckpointExts.end(), ext) != kCheckpointExts.end();
}

// Lower-cased extension with its dot, "Report.PDF" giving ".pdf"; empty when there is none.
std::string lower_ext(const fs::path& p) { return lower(p.extension().string()); }

// Keeps at most one folder level: an "uploads/" or "research/" prefix is kept, and any other
// folders are dropped. "a/b/c.md" becomes "c.md" and "research/x/y.md" becomes "research/y.md".
std::optional<std::string> clean_file_name(std::string_view name_in) {
  // Backslashes are turned into "/" first, so both separators split the name.
  std::string name = text::replace_all(std::string(name_in), "\\", "/");
  std::string sub;
  if (name.starts_with("uploads/")) sub = "uploads";
  else if (name.starts_with("research/")) sub = "research";
  std::string rest = sub.empty() ? name : name.substr(sub.size() + 1);
  auto slash = rest.rfind('/');
  std::string last = text::trim(slash == std::string::npos ? rest : rest.substr(slash + 1));
  std::string cleaned;
  for (unsigned char c : last) {
    // Control bytes, DEL and the characters <>:"|?* are dropped, not refused; bytes at or above
    // 0x80 pass, so UTF-8 names survive.
    if (c < 0x20 || c == 0x7f || std::strchr("<>:\"|?*", c)) continue;
    cleaned.push_back(static_cast<char>(c));
  }
  cleaned = text::trim(cleaned);
  // The last part is refused when empty, "." or "..", longer than 200 code points or kMaxNameBytes
  // bytes, or (next) not valid UTF-8.
  if (cleaned.empty() || cleaned == "." || cleaned == ".." || text::length(cleaned) > 200 ||
      cleaned.size() > kMaxNameBytes)
    return std::nullopt;
  if (!text::is_valid_utf8(cleaned)) return std::nullopt;
  return sub.empty() ? cleaned : sub + "/" + cleaned;
}

std::string normalize_write_name(std::string_view name_in) {
  std::string name = text::replace_all(std::string(name_in), "\\", "/");
  auto slash = name.rfind('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  // Appends ".md" only when the last part is not blank and has no dot: "笔记" becomes "笔记.md", while
  // "a.txt" and "dir/" stay as they are.
  if (!text::trim(last).empty() && last.find('.') == std::string::npos) name += ".md";
  return name;
}

std::string flat_name(std::string_view rel) {
  // Folds a relative path into one history file name: "research/a.md" becomes
  // "research__SLASH__a.md", then a non-ASCII name is hex-encoded.
  std::string flat = text::replace_all(std::string(rel), "/", "__SLASH__");
  flat = text::replace_all(flat, "\\", "__SLASH__");
  return ascii_only_or_enc(flat);
}

// Only the form is checked here, a plain id ending in ".bak" with something before it; which file
// it belongs to is checked by backup_belongs_to.
bool is_valid_backup_id(std::string_view id) { return is_plain_id(id) && id.ends_with(".bak") && id.size() > 4; }

std::optional<std::string> take_backup(const fs::path& dir, std::string_view rel) {
  auto history = resolve_inside(dir, kHistoryDir);
  auto file = resolve_inside(dir, rel);
  // Any failure returns nullopt, and both callers carry on without a backup.
  if (!history || !file) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*history, ec);
  if (ec) return std::nullopt;
  // A file that does not exist yet is recorded as kNewFileMarker, which undo_write turns into
  // deleting the file.
  std::string content = kNewFileMarker;
  if (exists_no_follow(*file)) {
    auto bytes = read_file(*file);
    if (!bytes) return std::nullopt;
    // Content is stored after sanitize_utf8, so a restore writes back the sanitised text.
    content = text::sanitize_utf8(*bytes);
  }
  std::string flat = flat_name(rel);
  // Ids take the form "<flat>__<ms>__<hex>.bak", which backup_belongs_to and is_valid_backup_id
  // both accept.
  std::string id = flat + "__" + std::to_string(now_ms()) + "__" + encoding::random_hex(4) + ".bak";
  if (!file_system().write_atomic(*history / id, content).ok()) return std::nullopt;

  struct Item {
    fs::file_time_type mtime;
    std::string name;
  };
  std::vector<Item> same;
  for (fs::directory_iterator it(*history, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!backup_belongs_to(n, flat)) continue;
    std::error_code e2;
    same.push_back({fs::last_write_time(it->path(), e2), n});
  }
  std::sort(same.begin(), same.end(), [](const Item& a, const Item& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.name > b.name;
  });
  // Keeps the newest kBackupsKept backups of this file and never the one just written; other
  // files' backups are left alone because backup_belongs_to filters by flat name.
  for (size_t i = kBackupsKept; i < same.size(); ++i) {
    if (same[i].name == id) continue;
    (void)file_system().remove(*history / same[i].name);  // an old backup left over costs only space
  }
  return id;
}

std::string stock_skeleton_text(std::string_view code, std::string_view name, std::string_view file) {
  const SkeletonFile* s = find_skeleton(stock_skeletons(), file);
  if (!s) return "";
  // The front matter shows the code as the name when no name is given; an unknown file name gives
  // an empty string.
  std::string shown = name.empty() ? std::string(code) : std::string(name);
  std::string note = "> 这是自动生成的骨架. 在右栏让 AI \"起草 " + file_stem(file) +
                     ".md\", 它会基于公开数据填进来; 你也可以直接编辑.";
  return skeleton_text({"---", "stock_code: " + std::string(code), "stock_name: " + shown,
                        std::string("file_kind: ") + s->kind},
                       *s, note);
}

std::string sector_skeleton_text(std::string_view folder_key, std::string_view sector_name, std::string_view file) {
  const SkeletonFile* s = find_skeleton(sector_skeletons(), file);
  if (!s) return "";
  std::string note = "> 这是自动生成的板块骨架. 在右栏让 AI \"起草板块" + file_stem(file) +
                     "\", 它会基于公开数据填进来; 你也可以直接编辑.";
  // Same layout as the stock skeleton, with the folder key and sector name in the front matter.
  return skeleton_text({"---", "folder_key: " + std::string(folder_key), "sector_name: " + std::string(sector_name),
                        std::string("file_kind: ") + s->kind},
                       *s, note);
}

namespace {

// Writes each missing skeleton file; existing files are never touched.
void lay_skeleton(const fs::path& dir, const std::vector<SkeletonFile>& files,
                  const std::function<std::string(const SkeletonFile&)>& text_of, Json& created, Json& existed) {
  std::error_code ec;
  // research/ is made next to the skeleton even though no skeleton file lives in it; a failure
  // there is ignored.
  if (auto research = resolve_inside(dir, "research")) fs::create_directories(*research, ec);
  for (const auto& s : files) {
    auto path = resolve_inside(dir, s.file);
    if (!path) continue;
    // A dangling link counts as existing, so nothing is ever written through it.
    if (exists_no_follow(*path)) {
      existed.push_back(s.file);
      continue;
    }
    // A conflict from create_exclusive means the file appeared after the check, so it is reported
    // as existed and not overwritten; other failures are only logged, leaving the file out of both
    // lists.
    Status made = file_system().create_exclusive(*path, text_of(s));
    if (made.ok()) created.push_back(s.file);
    else if (made.kind() == ErrorKind::conflict) existed.push_back(s.file);
    else logger()->warn("[stock_files] 骨架写入失败 {}: {}", s.file, made.error().describe());
  }
}

}  // namespace

Outcome ensure_skeleton(std::string_view stock_key, std::string_view stock_name_in) {
  // Sector keys are sent to their own route, so a sector never receives stock skeleton files.
  if (is_sector_key(stock_key)) return Outcome::failure(Error::invalid("板块请用 /ensure-sector-skeleton 接口"));
  if (!is_valid_stock_key(stock_key)) return Outcome::failure(Error::invalid("stock_code 不合法"));
  std::string stock_name = text::trim(stock_name_in);
  auto dir = project_dir(stock_key, true, stock_name);
  std::error_code ec;
  // A path that exists but is not a folder is answered like an invalid code.
  if (!dir || !fs::is_directory(*dir, ec)) return Outcome::failure(Error::invalid("stock_code 不合法"));
  Json created = Json::array(), existed = Json::array();
  std::string code(stock_key);
  lay_skeleton(*dir, stock_skeletons(),
               [&](const SkeletonFile& s) { return stock_skeleton_text(code, stock_name, s.file); }, created, existed);
  return Outcome::success({{"stock_code", code}, {"created", created}, {"existed", existed}});
}

Outcome ensure_sector_skeleton(std::string_view sector_name_in) {
  std::string sector_name = text::trim(sector_name_in);
  // The folder key comes from the trimmed name; a name that yields no key is refused before any
  // folder is made.
  auto key = sector_folder_key(sector_name);
  if (!key) return Outcome::failure(Error::invalid("sector_name 不合法 (净化后为空)"));
  auto dir = project_dir(*key, true, sector_name);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return Outcome::failure(Error::invalid("stock_code 不合法"));
  Json created = Json::array(), existed = Json::array();
  lay_skeleton(*dir, sector_skeletons(),
               [&](const SkeletonFile& s) { return sector_skeleton_text(*key, sector_name, s.file); }, created,
               existed);
  return Outcome::success({{"folder_key", *key}, {"sector_name", sector_name}, {"created", created}, {"existed", existed}});
}

Outcome list_files(std::string_view stock_key) {
  // The folder is not created here; a project with no folder yet answers an empty list, not an
  // error.
  auto dir = is_valid_stock_key(stock_key) ? project_dir(stock_key, false) : std::nullopt;
  if (!dir) return Outcome::failure(Error::invalid("stock_code 不合法"));
  Json files = Json::array();
  Json data = {{"stock_code", std::string(stock_key)}, {"files", files}};
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return Outcome::success(data);

  std::vector<std::string> top;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // At top level, names starting with "_", the plan file, names with a closed prefix and
    // temporary names are hidden; folders and links pointing outside are dropped by
    // regular_inside.
    if (name.starts_with("_") || name == kPlanFileName || has_closed_prefix(name)) continue;
    if (is_temporary_name(name)) continue;  // left by an interrupted write
    if (regular_inside(*dir, it->path())) top.push_back(name);
  }
  if (ec) return Outcome::failure(Error::io("读取目录失败: " + ec.message()));
  std::sort(top.begin(), top.end(), by_lower_name);
  for (const auto& name : top) {
    Json e = file_entry(*dir / name, name);
    e["in_uploads"] = false;
    files.push_back(std::move(e));
  }

  // Then only uploads and research are listed, one level each, labelled "uploads/name" or
  // "research/name" and flagged by folder.
  for (const char* sub : {"uploads", "research"}) {
    auto subdir = resolve_inside(*dir, sub);
    if (!subdir || !fs::is_directory(*subdir, ec)) continue;
    std::vector<fs::path> pdfs;
    for (fs::directory_iterator it(*subdir, ec), end; !ec && it != end; it.increment(ec))
      if (lower_ext(it->path()) == ".pdf" && regular_inside(*dir, it->path()) &&
          !is_temporary_name(it->path().filename().string()))
        pdfs.push_back(it->path());
    // Missing or stale PDF caches are built before listing, so has_md_cache reflects the cache
    // after this call; a failed conversion is logged and the listing goes on.
    for (const auto& pdf : pdfs) {
      if (cache_is_fresh(pdf)) continue;
      auto r = ensure_pdf_cache(pdf);
      if (!r.error.empty()) logger()->warn("[stock_files] PDF 缓存失败 {}: {}", pdf.filename().string(), r.error);
    }
    std::vector<std::string> names;
    for (fs::directory_iterator it(*subdir, ec), end; !ec && it != end; it.increment(ec))
      if (regular_inside(*dir, it->path()) && !is_temporary_name(it->path().filename().string()))
        names.push_back(it->path().filename().string());
    if (ec) return Outcome::failure(Error::io("读取目录失败: " + ec.message()));
    std::sort(names.begin(), names.end(), by_lower_name);
    bool uploads = std::string_view(sub) == "uploads";
    for (const auto& name : names) {
      fs::path p = *subdir / name;
      Json e = file_entry(p, std::string(sub) + "/" + name);
      e["in_uploads"] = uploads;
      e["in_research"] = !uploads;
      // has_md_cache is true only for PDFs whose cache file exists, a link counting as well.
      e["has_md_cache"] = lower_ext(p) == ".pdf" && exists_no_follow(cache_path_for(p));
      files.push_back(std::move(e));
    }
  }
  data["files"] = std::move(files);
  return Outcome::success(data);
}

Outcome read_project_file(std::string_view stock_key, std::string_view name) {
  auto dir = is_valid_stock_key(stock_key) ? project_dir(stock_key, false) : std::nullopt;
  auto rel = clean_file_name(name);
  std::optional<fs::path> path = dir && rel ? resolve_inside(*dir, *rel) : std::nullopt;
  if (!path) return Outcome::failure(Error::invalid("stock_code 或文件名不合法"));
  std::error_code ec;
  // A folder and a missing name both answer not found.
  if (!fs::is_regular_file(*path, ec)) return Outcome::failure(Error::not_found("文件不存在"));
  std::string own = path->filename().string();
  std::string ext = lower_ext(*path);
  Json entry = file_entry(*path, own);
  // A PDF answers with the text of its Markdown cache, built on demand; when no cache text can be
  // read, content is null with a note and is_text false.
  if (ext == ".pdf") {
    auto r = ensure_pdf_cache(*path);
    if (!r.error.empty()) return Outcome::failure(Error::io("PDF 缓存失败: " + r.error));
    std::optional<std::string> cache_text = r.path ? read_file(*r.path) : std::nullopt;
    entry["is_text"] = cache_text.has_value();
    if (!cache_text) {
      entry["content"] = nullptr;
      entry["note"] = "PDF 缓存生成失败, 请用外部工具打开";
      return Outcome::success(entry);
    }
    entry["content"] = text::sanitize_utf8(*cache_text);
    entry["note"] = "PDF 自动转 .md 缓存 (来源 " + r.path->filename().string() + ")";
    entry["pdf_cache_path"] = r.path->lexically_relative(*dir).generic_string();
    entry["pdf_cache_size"] = cache_text->size();
    return Outcome::success(entry);
  }
  // Other non-text extensions return metadata only, with null content.
  if (!is_text_ext(ext)) {
    entry["content"] = nullptr;
    entry["note"] = "二进制文件 (非文本类型), 请用外部工具打开";
    return Outcome::success(entry);
  }
  if (fs::file_size(*path, ec) > kMaxReadableText) return Outcome::failure(Error::too_large("文件超过 5MB 限制, 拒绝读取"));
  auto bytes = read_file(*path);
  if (!bytes) return Outcome::failure(Error::not_found("文件不存在"));
  // Bytes are decoded as UTF-8, otherwise as GBK; when neither works the refusal names the file.
  auto decoded = text::decode_utf8_or_gbk(*bytes);
  if (!decoded) return Outcome::failure(Error::invalid("文件编码无法识别 (非 UTF-8 / GBK): " + own));
  entry["content"] = *decoded;
  return Outcome::success(entry);
}

Outcome write_project_file(std::string_view stock_key, std::string_view name_in, const Json& content, bool overwrite,
                           std::string_view stock_name_in, bool take_snapshot) {
  // The content, uploads and plan checks come before the key check, so their refusals win even
  // when the key is also invalid.
  if (!content.is_string()) return Outcome::failure(Error::invalid("content 必须是字符串"));
  // Normalising before cleaning means a bare "笔记" is written as "笔记.md".
  std::string name = normalize_write_name(name_in);
  auto rel = clean_file_name(name);
  if (rel && rel->starts_with("uploads/")) return Outcome::failure(Error::forbidden("uploads/ 子目录请用 /upload 接口"));
  if (rel && base_name(*rel) == kPlanFileName) return Outcome::failure(Error::invalid(kPlanRefusal));
  std::string stock_name = text::trim(stock_name_in);
  if (!is_valid_stock_key(stock_key) || !rel) return Outcome::failure(Error::invalid("stock_code 或文件名不合法"));
  // A stock key with a display name first calls project_dir with that name, before the plain call
  // below fetches the folder.
  if (!is_sector_key(stock_key) && !stock_name.empty()) (void)project_dir(stock_key, true, stock_name);
  auto dir = project_dir(stock_key, true);
  std::optional<fs::path> path = dir ? resolve_inside(*dir, *rel) : std::nullopt;
  if (!path) return Outcome::failure(Error::invalid("stock_code 或文件名不合法"));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return Outcome::failure(Error::io("创建目录失败: " + ec.message()));
  // With overwrite false, anything at the path, a dangling link included, refuses the write.
  if (!overwrite && exists_no_follow(*path)) return Outcome::failure(Error::conflict("文件已存在 (overwrite=false)"));
  std::optional<std::string> backup;
  // The backup is taken before the write, and a failed backup does not stop it; only with a backup
  // does the answer carry backup_id and a mutation record.
  if (take_snapshot) {
    backup = take_backup(*dir, *rel);
    if (!backup) logger()->warn("[stock_files] 备份失败, 继续写入 {}", *rel);
  }
  if (Status written = file_system().write_atomic(*path, content.get<std::string>()); !written.ok())
    return Outcome::failure(Error::io("写文件失败: " + written.error().describe()));
  // The entry is labelled with the relative path, such as "research/a.md".
  Json data = file_entry(*path, *rel);
  Outcome out = Outcome::success(data);
  if (backup) {
    out.data["backup_id"] = *backup;
    out.extra["mutation"] = {{"type", "file_write"},
                             {"stock_code", std::string(stock_key)},
                             {"stock_name", stock_name},
                             {"filename", *rel},
                             {"backup_id", *backup}};
  }
  return out;
}

Outcome undo_write(std::string_view stock_key, std::string_view name_in, std::string_view backup_id) {
  if (!is_valid_backup_id(backup_id)) return Outcome::failure(Error::invalid("backup_id 不合法"));
  // The name is normalised as write does it, so an undo of "笔记" finds the backups of "笔记.md".
  auto rel = clean_file_name(normalize_write_name(name_in));
  auto dir = is_valid_stock_key(stock_key) ? project_dir(stock_key, false) : std::nullopt;
  std::optional<fs::path> path = dir && rel ? resolve_inside(*dir, *rel) : std::nullopt;
  if (!path) return Outcome::failure(Error::invalid("stock_code 或文件名不合法"));
  // An undo writes the file like /write does, so the plan file stays out of reach here too.
  if (base_name(*rel) == kPlanFileName) return Outcome::failure(Error::invalid(kPlanRefusal));
  std::string missing = "备份不存在或已过期 (backup_id=" + std::string(backup_id) + ")";
  // A backup restores only the file it was taken of.
  if (!backup_belongs_to(backup_id, flat_name(*rel))) return Outcome::failure(Error::not_found(missing));
  auto backup_path = resolve_inside(*dir, std::string(kHistoryDir) + "/" + std::string(backup_id));
  if (!backup_path || !is_regular_no_link(*backup_path)) return Outcome::failure(Error::not_found(missing));
  auto saved = read_file(*backup_path);
  if (!saved) return Outcome::failure(Error::io("读备份失败: " + std::string(std::strerror(errno))));

  // A redo backup of the current state is taken first, so the undo can itself be undone; if it
  // fails, the restore still goes on.
  auto redo = take_backup(*dir, *rel);
  Json data = Json::object();
  std::error_code ec;
  // kNewFileMarker means the file did not exist before the write, so undo deletes it; a file that
  // is already gone is not an error.
  if (*saved == kNewFileMarker) {
    if (exists_no_follow(*path)) {
      if (Status removed = file_system().remove(*path); !removed.ok())
        return Outcome::failure(Error::io("删文件失败: " + removed.error().cause));
    }
    data = {{"deleted", true}, {"size", 0}, {"mtime", 0}};
  } else {
    fs::create_directories(path->parent_path(), ec);
    if (Status written = file_system().write_atomic(*path, *saved); !written.ok())
      return Outcome::failure(Error::io("恢复失败: " + written.error().describe()));
    data = {{"deleted", false}};
    Json entry = file_entry(*path, *rel);
    for (auto& [k, v] : entry.items()) data[k] = v;
  }
  if (redo) data["redo_backup_id"] = *redo;
  (void)file_system().remove(*backup_path);  // used up; one left behind only costs space
  return Outcome::success(data);
}

Outcome take_checkpoint(std::string_view stock_key, std::string_view stock_name) {
  // The folder is created when missing, so a checkpoint of a new project records zero files.
  auto dir = is_valid_stock_key(stock_key) ? project_dir(stock_key, true, text::trim(stock_name)) : std::nullopt;
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return Outcome::failure(Error::invalid("stock_code 不合法"));
  CheckpointTaken t = take_checkpoint_in(*dir, false, "");
  if (!t.error.empty()) return Outcome::failure(Error::invalid(t.error));
  return Outcome::success({{"checkpoint_id", t.id}, {"file_count", t.files.size()}, {"created_at", t.created_at}});
}

Outcome restore_checkpoint(std::string_view stock_key, std::string_view checkpoint_id) {
  // The id is checked as a plain name before it is joined into a path.
  if (!is_plain_id(checkpoint_id)) return Outcome::failure(Error::invalid("checkpoint_id 不合法"));
  auto dir = is_valid_stock_key(stock_key) ? project_dir(stock_key, false) : std::nullopt;
  if (!dir) return Outcome::failure(Error::invalid("stock_code 不合法"));
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return Outcome::failure(Error::invalid("项目目录不存在"));
  std::string id(checkpoint_id);
  auto cp = resolve_inside(*dir, std::string(kHistoryDir) + "/" + kCheckpointsDir + "/" + id);
  if (!cp || !fs::is_directory(*cp, ec)) return Outcome::failure(Error::not_found("checkpoint 不存在: " + id));
  JsonFile manifest = read_json_file(*cp / "manifest.json");
  // A missing manifest and an unreadable one are told apart: invalid versus io.
  if (manifest.state == FileState::missing) return Outcome::failure(Error::invalid("checkpoint manifest 缺失"));
  if (!manifest.ok()) return Outcome::failure(Error::io("读 manifest 失败: " + manifest.error));
  if (!manifest.value.is_object() || !manifest.value.contains("files") || !manifest.value["files"].is_array())
    return Outcome::failure(Error::io("读 manifest 失败: files 不是列表"));

  // The manifest is a file on disk like any other: its entries go through the same gate and the
  // same selection as a checkpoint, so a doctored one cannot reach outside the project.
  std::vector<std::string> wanted;
  std::set<std::string> wanted_set;
  for (const auto& f : manifest.value["files"]) {
    if (!f.is_string()) continue;
    std::string rel = f.get<std::string>();
    // An entry is kept only when checkpoint_files could have chosen it and it resolves inside both
    // the project and the checkpoint; repeated entries keep their first position.
    bool excluded = rel.starts_with(std::string(kHistoryDir) + "/") || rel.starts_with("uploads/") ||
                    rel == kMetaFileName || !is_checkpoint_ext(lower_ext(rel));
    if (excluded || !resolve_inside(*dir, rel) || !resolve_inside(*cp, rel)) {
      logger()->warn("[stock_files] manifest 条目被忽略: {}", rel);
      continue;
    }
    if (wanted_set.insert(rel).second) wanted.push_back(rel);
  }

  // The redo checkpoint passes id as keep, so its trimming cannot remove the checkpoint being
  // restored.
  CheckpointTaken redo = take_checkpoint_in(*dir, true, id);
  if (!redo.error.empty()) logger()->warn("[stock_files] redo checkpoint 失败, 继续恢复: {}", redo.error);

  Json deleted = Json::array(), restored = Json::array();
  // Current files the manifest does not list are deleted; a failed deletion is just left out of
  // deleted_files.
  for (const auto& rel : checkpoint_files(*dir)) {
    if (wanted_set.count(rel)) continue;
    if (file_system().remove(*dir / rel).ok()) deleted.push_back(rel);
  }
  for (const auto& rel : wanted) {
    fs::path src = *cp / rel;
    // A listed file missing from the checkpoint is skipped, and since it is in wanted_set the
    // current copy was not deleted either.
    if (!is_regular_no_link(src)) continue;
    // The dereference holds because every wanted entry passed resolve_inside on the project above.
    fs::path dst = *resolve_inside(*dir, rel);
    auto bytes = read_file(src);
    std::error_code e2;
    fs::create_directories(dst.parent_path(), e2);
    // A file that already holds the checkpoint's bytes is left alone: each atomic write costs a
    // flush to disk, and a restore after a small chat turn mostly meets unchanged notes.
    bool same = bytes && read_file(dst) == bytes;
    if (!bytes || (!same && !file_system().write_atomic(dst, *bytes).ok())) {
      logger()->warn("[stock_files] 恢复跳过 {}", rel);
      continue;
    }
    // The modification time is copied back whether or not the bytes were rewritten, and in both
    // cases the file counts as restored.
    fs::last_write_time(dst, fs::last_write_time(src, e2), e2);
    restored.push_back(rel);
  }
  Json data = {{"restored_files", restored},
               {"deleted_files", deleted},
               {"restored_count", restored.size()},
               {"deleted_count", deleted.size()}};
  // redo_checkpoint_id appears only when the redo checkpoint was made.
  if (redo.error.empty()) data["redo_checkpoint_id"] = redo.id;
  return Outcome::success(data);
}

Outcome upload_file(std::string_view stock_key, std::string_view filename, std::string_view content) {
  auto dir = is_valid_stock_key(stock_key) ? project_dir(stock_key, true) : std::nullopt;
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return Outcome::failure(Error::invalid("stock_code 不合法"));
  auto cleaned = clean_file_name(filename);
  if (!cleaned) return Outcome::failure(Error::invalid("文件名不合法"));
  // Only the last part of the cleaned name is used, so an "uploads/" or "research/" prefix sent by
  // the client is dropped.
  std::string name = base_name(*cleaned);
  // The size limit is checked before any folder is made or file written.
  if (content.size() > kMaxUpload) return Outcome::failure(Error::too_large("文件超过 100MB 限制"));
  auto uploads = resolve_inside(*dir, "uploads");
  if (!uploads) return Outcome::failure(Error::invalid("路径越界"));
  fs::create_directories(*uploads, ec);
  if (ec) return Outcome::failure(Error::io("创建 uploads 目录失败: " + ec.message()));
  fs::path as_path(name);
  std::string stem = as_path.stem().string(), ext = as_path.extension().string();
  // Tries the name, then "stem-2.ext", "stem-3.ext" and so on (a.pdf, a-2.pdf, a-3.pdf); a
  // conflict from create_exclusive also moves on, so two uploads of one name at once get different
  // names.
  for (int n = 1; n < 100000; ++n) {
    std::string candidate = n == 1 ? name : stem + "-" + std::to_string(n) + ext;
    auto target = resolve_inside(*dir, "uploads/" + candidate);
    if (!target) return Outcome::failure(Error::invalid(n == 1 ? "路径不合法" : "路径越界"));
    if (exists_no_follow(*target)) continue;
    Status made = file_system().create_exclusive(*target, content);
    if (!made.ok() && made.kind() == ErrorKind::conflict) continue;
    if (!made.ok()) return Outcome::failure(Error::io("保存文件失败: " + made.error().cause));
    return Outcome::success(
        {{"name", candidate}, {"rel_path", "uploads/" + candidate}, {"size", content.size()}, {"ext", lower_ext(*target)}});
  }
  // Reached only after every candidate up to the loop's bound was taken.
  return Outcome::failure(Error::invalid("保存文件失败: 同名文件过多"));
}

Outcome delete_project_file(std::string_view stock_key, std::string_view name) {
  auto dir = is_valid_stock_key(stock_key) ? project_dir(stock_key, false) : std::nullopt;
  auto rel = clean_file_name(name);
  std::optional<fs::path> path = dir && rel ? resolve_inside(*dir, *rel) : std::nullopt;
  if (!path) return Outcome::failure(Error::invalid("stock_code 或文件名不合法"));
  // Deleting a missing file succeeds with "file already absent"; a dangling link counts as present
  // and is then refused as not a file.
  if (!exists_no_follow(*path)) return Outcome::success(nullptr, "file already absent");
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return Outcome::failure(Error::invalid("目标不是文件"));
  if (Status removed = file_system().remove(*path); !removed.ok())
    return Outcome::failure(Error::io("删除失败: " + removed.error().cause));
  return Outcome::success(nullptr, "deleted");
}

Outcome rename_project_file(std::string_view stock_key, std::string_view old_name, std::string_view new_name) {
  auto dir = is_valid_stock_key(stock_key) ? project_dir(stock_key, false) : std::nullopt;
  auto old_rel = clean_file_name(old_name);
  std::optional<fs::path> old_path = dir && old_rel ? resolve_inside(*dir, *old_rel) : std::nullopt;
  if (!old_path) return Outcome::failure(Error::invalid("stock_code 或 old_name 不合法"));
  std::error_code ec;
  if (!exists_no_follow(*old_path) || !fs::is_regular_file(*old_path, ec)) return Outcome::failure(Error::not_found("源文件不存在"));
  auto new_clean = clean_file_name(new_name);
  if (!new_clean) return Outcome::failure(Error::invalid("new_name 不合法"));
  // Only the last part of new_name is kept, so the renamed file always lands at the project's top
  // level, even one taken from uploads/.
  std::string target_name = base_name(*new_clean);
  // A new name without a dot takes the old extension, or ".md" when the old one had none: renaming
  // "a.pdf" to "b" gives "b.pdf".
  if (target_name.find('.') == std::string::npos) {
    std::string old_ext = old_path->extension().string();
    target_name += old_ext.empty() ? ".md" : old_ext;
  }
  // Renaming onto the plan file would write it past the plan checks, like /write would.
  if (target_name == kPlanFileName) return Outcome::failure(Error::invalid(kPlanRefusal));
  auto target = resolve_inside(*dir, target_name);
  if (!target) return Outcome::failure(Error::invalid("路径越界"));
  if (exists_no_follow(*target)) return Outcome::failure(Error::conflict("目标文件名已存在"));
  // rename_no_replace also refuses a target that appears after the check above, and that conflict
  // gets the same message.
  if (Status moved = file_system().rename_no_replace(*old_path, *target); !moved.ok()) {
    if (moved.kind() == ErrorKind::conflict) return Outcome::failure(Error::conflict("目标文件名已存在"));
    return Outcome::failure(Error::io("改名失败: " + moved.error().cause));
  }
  return Outcome::success(file_entry(*target, target_name));
}

Outcome open_project_folder(std::string_view stock_key, std::string_view stock_name) {
  // The folder is created when missing, so opening a new project shows an empty folder.
  auto dir = is_valid_stock_key(stock_key) ? project_dir(stock_key, true, text::trim(stock_name)) : std::nullopt;
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return Outcome::failure(Error::invalid("stock_code 不合法"));
  fs::path abs = fs::absolute(*dir, ec);
  std::string error;
  // The path is one argument of its own: no shell ever sees it.
  if (!process::spawn_detached(platform::folder_opener(abs), &error))
    return Outcome::failure(Error::io("打开文件夹失败: " + error));
  return Outcome::success({{"path", abs.string()}});
}

}  // namespace kovra::workspace
