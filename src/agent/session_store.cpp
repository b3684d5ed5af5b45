/*
 * Stores each chat session as a JSON Lines file under a per-user, per-mode directory, and offers
 * create, append, list, load, stream, rename and delete operations on it. Writers
 * (append_messages, ensure_session_with_placeholder, rename_session) take the mutex for their
 * (user id, key) pair from session_lock. They load the whole file with load_file, change the
 * metadata or lines in memory, and write everything back through rewrite. Readers take no lock:
 * load_session parses the whole file, append_session_json streams it line by line into JSON text,
 * and list_sessions summarises every file in the directory. list_sessions reuses earlier summaries
 * from a per-directory cache while a file's stamp is settled and unchanged. Entry points that take
 * a key validate both ids through session_path before touching the disk.
 */
#include "agent/session_store.h"

#include "core/clock.h"
#include "core/file_stamp.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/thread_annotations.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kovra::agent {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("session_store"); }

// ASCII letters and digits only: the c < 0x80 test stops a locale-dependent isalnum from accepting
// high bytes, so every byte of a multi-byte UTF-8 character is rejected.
bool plain_char(unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }

std::mutex g_locks_mutex;  // guards g_locks
// One mutex per (user id, key) pair, created on first use; entries are never erased here, which is
// what lets session_lock hand out a plain reference.
std::map<std::pair<std::string, std::string>, std::unique_ptr<std::mutex>> g_locks;

// The returned reference is used after g_locks_mutex is released, so two callers with the same
// pair always lock the same mutex object.
std::mutex& session_lock(std::string_view user_id, std::string_view key) {
  std::lock_guard lock(g_locks_mutex);
  auto& slot = g_locks[{std::string(user_id), std::string(key)}];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

fs::path sessions_dir(std::string_view user_id, std::string_view mode) {
  return paths::sessions_root(user_id, mode);
}

// created_at and updated_at share one timestamp; the title starts empty, so title_or_key shows the
// key until a title is set.
Json new_metadata(std::string_view key) {
  std::string now = clock::now_iso();
  return {{"_type", "metadata"},
          {"key", std::string(key)},
          {"created_at", now},
          {"updated_at", now},
          {"metadata", {{"title", ""}}}};
}

bool is_metadata(const Json& line) { return line.is_object() && json_string(line, "_type") == "metadata"; }

// A session file as read: its metadata line (when the first non-blank line is one) and every
// other valid line. Lines that are not JSON are skipped with a warning.
struct Loaded {
  // True only when the file was present and read; a missing file leaves every field empty.
  bool exists = false;
  // Set only when the first non-blank line parses and is a metadata object.
  std::optional<Json> metadata;
  std::vector<Json> lines;  // valid lines that are not metadata, in file order
};

// Splits on '\n' by hand; start runs to size()+1 so the text after the last line feed is still
// visited once, and the empty tail of a file ending in a line feed is skipped by the trim check.
Loaded load_file(const fs::path& path) {
  Loaded out;
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  auto content = read_file(path);
  // An existing file that cannot be read throws instead of looking empty, so a writer never
  // rewrites it from nothing.
  if (!content) throw RuntimeError("cannot read session file " + path.filename().string());
  out.exists = true;
  bool first = true;
  size_t start = 0;
  std::string_view all = *content;
  while (start <= all.size()) {
    size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
    if (text::trim(line).empty()) continue;
    auto parsed = parse_json(line);
    if (!parsed) {
      logger()->warn("[session_store] jsonl 坏行跳过: {}", path.string());
      // A bad line still counts as the first line, so a metadata line after it is dropped like any
      // later metadata line.
      first = false;
      continue;
    }
    // Metadata lines after the first are discarded and are never kept as messages.
    if (first && is_metadata(*parsed)) out.metadata = std::move(*parsed);
    else if (!is_metadata(*parsed)) out.lines.push_back(std::move(*parsed));
    first = false;
  }
  return out;
}

// Rebuilds the whole file each time, metadata first and then one compact JSON value per line;
// write_atomic replaces the file, which the lock-free readers rely on.
void rewrite(const fs::path& path, const Json& metadata, const std::vector<Json>& lines) {
  std::string out = dump_json(metadata) + "\n";
  for (const auto& l : lines) out += dump_json(l) + "\n";
  if (Status written = file_system().write_atomic(path, out); !written.ok())
    throw RuntimeError("session write failed (" + path.filename().string() + "): " + written.error().describe());
}

// Under the session lock: the file with a usable metadata line (created or repaired).
Loaded ensure_metadata(const fs::path& path, std::string_view key) {
  // A missing file, or one without a leading metadata line, is written back at once with fresh
  // metadata and its existing lines, so messages survive the repair.
  Loaded f = load_file(path);
  if (!f.exists || !f.metadata) {
    f.metadata = new_metadata(key);
    rewrite(path, *f.metadata, f.lines);
    f.exists = true;
  }
  // A metadata member that is missing or not an object is replaced with one holding an empty
  // title, so callers can index into it; this repair reaches disk only when the caller rewrites.
  if (!(*f.metadata)["metadata"].is_object()) (*f.metadata)["metadata"] = {{"title", ""}};
  return f;
}

// Empty when the inner "metadata" object is absent or not an object; otherwise whatever
// json_string gives for the key.
std::string meta_text(const Json& metadata, const char* key) {
  if (!metadata.contains("metadata") || !metadata["metadata"].is_object()) return {};
  return json_string(metadata["metadata"], key);
}

// ts is storage-only: the append time is removed before messages are returned to callers.
Json strip_ts(Json m) {
  if (m.is_object()) m.erase("ts");
  return m;
}

std::string title_or_key(const Json& metadata, std::string_view key) {
  std::string title = meta_text(metadata, "title");
  return title.empty() ? std::string(key) : title;
}

// Example: '{' is 0x7b, inside the printable range, so a message line returns false without
// scanning; a line starting with a space, a tab or a non-ASCII byte falls through to the trim.
bool is_blank(std::string_view line) {
  // a message line starts with "{": only lines that start otherwise need the full check
  if (!line.empty() && static_cast<unsigned char>(line[0]) > 0x20 && static_cast<unsigned char>(line[0]) < 0x7f)
    return false;
  return text::trim(line).empty();
}

// Calls `each` with every line of `text` (without its line feed), in order.
template <typename F>
void for_each_line(std::string_view text, F&& each) {
  // Example: "a\nb\n" yields "a", "b" and a final empty line, and empty text yields one empty
  // line.
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    each(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// What the history list shows of one session file.
struct SessionSummary {
  std::string key, title, created_at, updated_at, project_key;
  long long message_count = 0;
};

// The summary of a session file's content, or nullopt when its first line is not a metadata
// line (such a file is not listed).
std::optional<SessionSummary> summarize(std::string_view content, const fs::path& path) {
  // Only the very first line is checked, with no skipping of blank lines, so a file that starts
  // with a blank line is not listed.
  std::optional<Json> meta = parse_json(content.substr(0, content.find('\n')));
  if (!meta || !is_metadata(*meta)) return std::nullopt;
  SessionSummary s;
  bool first = true;
  for_each_line(content, [&](std::string_view line) {
    // No parsing here: every non-blank line after the first counts, including lines that are not
    // valid JSON and extra metadata lines.
    if (!first && !is_blank(line)) ++s.message_count;
    first = false;
  });
  s.key = json_string(*meta, "key");
  // A metadata line without a key falls back to the file name's stem, which still has "%3A" where
  // the key had ':'.
  if (s.key.empty()) s.key = path.stem().string();
  s.title = title_or_key(*meta, s.key);
  s.created_at = json_string(*meta, "created_at");
  s.updated_at = json_string(*meta, "updated_at");
  s.project_key = meta_text(*meta, "project_key");
  return s;
}

// The history list reads thousands of session files; what it found in each is kept while the
// file's stamp stays the same (an append or rename rewrites the file, a hand edit moves its
// times), so an unchanged session costs one stat. One map per sessions directory, replaced
// whole by each listing, so it holds only files that still exist.
struct ListedFile {
  FileStamp stamp;
  std::optional<SessionSummary> summary;  // nullopt: not a session file (not listed)
};
using ListedFiles = std::unordered_map<std::string, ListedFile>;  // file name -> what was found

Mutex g_listed_mutex;
// Each published map is immutable and shared: listed_before hands out a shared_ptr, so a listing
// keeps its snapshot while another listing replaces the entry.
std::unordered_map<std::string, std::shared_ptr<const ListedFiles>> g_listed GUARDED_BY(g_listed_mutex);

std::shared_ptr<const ListedFiles> listed_before(const std::string& dir) {
  MutexLock lock(g_listed_mutex);
  auto it = g_listed.find(dir);
  // An unknown directory gets an empty map, so the first listing reads every file.
  return it == g_listed.end() ? std::make_shared<const ListedFiles>() : it->second;
}

void remember_listed(const std::string& dir, ListedFiles files) {
  MutexLock lock(g_listed_mutex);
  g_listed[dir] = std::make_shared<const ListedFiles>(std::move(files));
}

}  // namespace

// Allowed are ASCII letters, digits, '.', '_', ':' and '-', at most 200 characters; anything else
// throws SessionInputError, so a key cannot contain '/' or '\\'.
void check_session_key(std::string_view key) {
  if (key.empty()) throw SessionInputError("session key empty or not str");
  if (text::length(key) > 200) throw SessionInputError("session key too long (>200)");
  for (unsigned char c : key)
    if (!plain_char(c) && c != '.' && c != '_' && c != ':' && c != '-')
      throw SessionInputError("session key has illegal chars: " + std::string(key));
}

// Stricter than the key rule: no '.' or ':', and at most 64 characters.
void check_user_id(std::string_view user_id) {
  if (user_id.empty()) throw SessionInputError("user_id empty or not str");
  if (text::length(user_id) > 64) throw SessionInputError("user_id too long");
  for (unsigned char c : user_id)
    if (!plain_char(c) && c != '_' && c != '-')
      throw SessionInputError("user_id has illegal chars: " + std::string(user_id));
}

// Only ':' is rewritten, e.g. "a:b:c" becomes "a%3Ab%3Ac.jsonl"; the other allowed characters pass
// through unchanged.
std::string session_file_name(std::string_view key) {
  return text::replace_all(std::string(key), ":", "%3A") + ".jsonl";
}

fs::path session_path(std::string_view user_id, std::string_view key, std::string_view mode) {
  check_user_id(user_id);
  check_session_key(key);
  return sessions_dir(user_id, mode) / session_file_name(key);
}

// With the 30-character limit, a 45-character message becomes its first 30 characters plus "...",
// 33 in all, while a message of exactly 30 stays as it is.
std::string auto_title(std::string_view raw) {
  std::string t = text::replace_all(text::trim(raw), "\n", " ");
  if (text::length(t) > kAutoTitleChars) return text::truncate(t, kAutoTitleChars) + "...";
  return t;
}

// Validation and the path come before the lock. Under the lock the whole file is loaded, repaired
// if needed, extended and rewritten, so each append costs time in proportion to the session's
// size.
void append_messages(std::string_view user_id, std::string_view key, const Json& messages,
                     std::string_view auto_title_from, std::string_view project_key, std::string_view mode) {
  // A non-array or an empty array writes nothing, not even metadata.
  if (!messages.is_array() || messages.empty()) return;
  fs::path path = session_path(user_id, key, mode);
  std::lock_guard lock(session_lock(user_id, key));
  Loaded f = ensure_metadata(path, key);
  Json& meta = *f.metadata;
  Json& inner = meta["metadata"];
  // project_key and title are filled only while still empty, so the first append that carries them
  // wins.
  if (meta_text(meta, "project_key").empty() && !project_key.empty()) inner["project_key"] = std::string(project_key);
  if (meta_text(meta, "title").empty() && !auto_title_from.empty()) {
    std::string title = auto_title(auto_title_from);
    if (!title.empty()) {
      inner["title"] = title;
      inner["title_source"] = "auto_truncated";
    }
  }
  std::string now = clock::now_iso();
  for (const auto& m : messages) {
    Json copy = m;
    // Every message of one call gets the same timestamp; a message that already has ts keeps it,
    // and non-object messages are stored without one.
    if (copy.is_object() && !copy.contains("ts")) copy["ts"] = now;
    f.lines.push_back(std::move(copy));
  }
  meta["updated_at"] = now;
  rewrite(path, meta, f.lines);
}

// Does nothing once the file exists, so it never replaces a title; a non-blank fixed title takes
// precedence over one cut from the message.
void ensure_session_with_placeholder(std::string_view user_id, std::string_view key, std::string_view user_message,
                                     std::string_view fixed_title, std::string_view mode) {
  fs::path path = session_path(user_id, key, mode);
  std::lock_guard lock(session_lock(user_id, key));
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  Json meta = new_metadata(key);
  std::string fixed = text::trim(fixed_title);
  if (!fixed.empty()) {
    meta["metadata"]["title"] = fixed;
    meta["metadata"]["title_source"] = "fixed";
  } else if (!user_message.empty()) {
    std::string title = auto_title(user_message);
    if (!title.empty()) {
      meta["metadata"]["title"] = title;
      meta["metadata"]["title_source"] = "auto_truncated";
    }
  }
  // The new file holds the metadata line only.
  rewrite(path, meta, {});
}

// Invalid ids are logged and answered with false instead of throwing; a filesystem error also
// yields false through the error_code overload.
bool session_jsonl_exists(std::string_view user_id, std::string_view key, std::string_view mode) {
  try {
    std::error_code ec;
    return fs::exists(session_path(user_id, key, mode), ec);
  } catch (const SessionInputError& e) {
    logger()->warn("[session_store] session_jsonl_exists: {}", e.what());
    return false;
  }
}

// Builds a new snapshot from the current directory entries only, so files that were deleted drop
// out of the cache.
Json list_sessions(std::string_view user_id, std::string_view mode) {
  check_user_id(user_id);
  fs::path dir = sessions_dir(user_id, mode);
  const std::string dir_key = dir.string();
  const auto before = listed_before(dir_key);
  const clock::SysTime now = clock::now();
  ListedFiles kept;
  kept.reserve(before->size());
  std::vector<SessionSummary> listed;  // in directory order
  // When the directory cannot be listed, the result is an empty list, and an empty snapshot
  // replaces the old one.
  auto entries = list_dir_stamped(dir);
  if (entries.ok()) {
    for (const auto& e : entries.value()) {
      if (!e.is_regular || fs::path(e.name).extension() != ".jsonl" || is_temporary_name(e.name)) continue;
      // Only a settled stamp is trusted, and it was taken before the file is read: a change
      // in between leaves a stamp that no longer matches, so the next listing reads again.
      const bool settled = e.stamp.settled(now);
      auto known = before->find(e.name);
      std::optional<SessionSummary> summary;
      // Example: a file listed earlier with the same settled stamp reuses its summary without a
      // read, while a file whose stamp is not yet settled is read every time and never cached.
      if (settled && known != before->end() && known->second.stamp == e.stamp) {
        summary = known->second.summary;
      } else if (auto content = read_file(dir / e.name)) {
        summary = summarize(*content, dir / e.name);
      } else {
        continue;  // unreadable: not listed, and tried again next time
      }
      // Files that are not sessions are cached too, with a nullopt summary, so they are not read
      // again.
      if (settled) kept.emplace(e.name, ListedFile{e.stamp, summary});
      if (summary) listed.push_back(std::move(*summary));
    }
  }
  remember_listed(dir_key, std::move(kept));
  // updated_at is ISO text from clock::now_iso and is compared lexically, newest first;
  // stable_sort keeps directory order among equal timestamps.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const SessionSummary& a, const SessionSummary& b) { return a.updated_at > b.updated_at; });
  Json out = Json::array();
  for (auto& s : listed)
    out.push_back({{"key", std::move(s.key)},
                   {"title", std::move(s.title)},
                   {"created_at", std::move(s.created_at)},
                   {"updated_at", std::move(s.updated_at)},
                   {"message_count", s.message_count},
                   {"project_key", std::move(s.project_key)}});
  return out;
}

// A file without a leading metadata line still loads, with empty dates and the key as title; only
// a missing file throws.
Json load_session(std::string_view user_id, std::string_view key, std::string_view mode) {
  fs::path path = session_path(user_id, key, mode);
  Loaded f = load_file(path);
  if (!f.exists)
    throw SessionNotFoundError("session not found: user=" + std::string(user_id) + " key=" + std::string(key));
  Json meta = f.metadata ? *f.metadata : Json::object();
  Json messages = Json::array();
  for (auto& l : f.lines) messages.push_back(strip_ts(std::move(l)));
  return {{"key", std::string(key)},
          {"title", title_or_key(meta, key)},
          {"created_at", json_string(meta, "created_at")},
          {"updated_at", json_string(meta, "updated_at")},
          {"project_key", meta_text(meta, "project_key")},
          {"messages", std::move(messages)}};
}

namespace {

// Calls `each` with every line of the file (without its line feed), reading it in pieces so that
// a long session is never held whole; false when the file cannot be read.
template <typename F>
bool for_each_file_line(const fs::path& path, F&& each) {
  // Reads in 256 KiB chunks: complete lines are passed on, and the unfinished tail waits in
  // pending for the next chunk, so a line longer than a chunk simply accumulates.
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::string pending;
  std::vector<char> chunk(256 * 1024);
  // The gcount test also runs the body for the short final read, which sets failbit but still
  // delivered bytes.
  while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || file.gcount() > 0) {
    const auto n = static_cast<size_t>(file.gcount());
    pending.append(chunk.data(), n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      each(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
  }
  // bad() marks a real read error; failbit alone is the normal end of file.
  if (file.bad()) return false;
  // The remainder after the last line feed is always passed, even when empty, matching
  // for_each_line.
  each(std::string_view(pending));
  return true;
}

}  // namespace

void append_session_json(std::string& out, std::string_view user_id, std::string_view key, std::string_view mode) {
  fs::path path = session_path(user_id, key, mode);
  std::error_code ec;
  if (!fs::exists(path, ec))
    throw SessionNotFoundError("session not found: user=" + std::string(user_id) + " key=" + std::string(key));
  // The reserve is only a size hint; an error from file_size just skips it.
  if (auto size = fs::file_size(path, ec); !ec) out.reserve(out.size() + size + 512);

  // The metadata is the first non-blank line when it is a metadata line; lines that are not
  // JSON are skipped with a warning, and metadata lines elsewhere are not messages.
  bool head_written = false, any = false;
  auto write_head = [&](const Json& meta) {
    Json head = {{"key", std::string(key)},
                 {"title", title_or_key(meta, key)},
                 {"created_at", json_string(meta, "created_at")},
                 {"updated_at", json_string(meta, "updated_at")},
                 {"project_key", meta_text(meta, "project_key")}};
    std::string text = dump_json(head);
    // dump_json of an object ends in '}', which is removed so ",\"messages\":[" can be spliced in;
    // the final "]}" closes both.
    text.pop_back();  // the closing brace: the messages follow
    out += text;
    out += ",\"messages\":[";
    head_written = true;
  };
  bool read = for_each_file_line(path, [&](std::string_view line) {
    if (is_blank(line)) return;
    auto parsed = parse_json(line);
    // The head is written at the first non-blank line: from that line when it is metadata,
    // otherwise from empty metadata, after which the line is handled as a message or a bad line.
    if (!head_written) {
      if (parsed && is_metadata(*parsed)) return write_head(*parsed);
      write_head(Json::object());
    }
    if (!parsed) {
      logger()->warn("[session_store] jsonl 坏行跳过: {}", path.string());
      return;
    }
    if (is_metadata(*parsed)) return;
    if (parsed->is_object()) parsed->erase("ts");
    if (any) out += ',';
    out += dump_json(*parsed);
    any = true;
  });
  if (!read) throw RuntimeError("cannot read session file " + path.filename().string());
  // An empty or all-blank file still gets a head, so the result always has a messages array.
  if (!head_written) write_head(Json::object());
  out += "]}";
}

// The result says whether the path existed before removal; symlink_status makes a dangling link
// count as existing. No session lock is taken.
bool delete_session(std::string_view user_id, std::string_view key, std::string_view mode) {
  fs::path path = session_path(user_id, key, mode);
  fs::path tmp = path;
  tmp += ".tmp";
  (void)file_system().remove(tmp);  // a left-over temporary; failing to remove it does not matter
  std::error_code ec;
  bool existed = fs::exists(platform::symlink_status(path, ec));
  if (Status removed = file_system().remove(path); !removed.ok())
    throw RuntimeError("session delete failed (" + path.filename().string() + "): " + removed.error().cause);
  return existed;
}

// Only the first line is examined, and any JSON object there is returned, even one without the
// metadata _type; an unreadable file is reported like a bad first line.
std::optional<Json> read_session_metadata(std::string_view user_id, std::string_view key, std::string_view mode) {
  fs::path path;
  try {
    path = session_path(user_id, key, mode);
  } catch (const SessionInputError& e) {
    logger()->warn("[session_store] read_session_metadata: {}", e.what());
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto content = read_file(path);
  std::string first = content ? content->substr(0, content->find('\n')) : std::string();
  auto parsed = text::trim(first).empty() ? std::nullopt : parse_json(first);
  if (!parsed || !parsed->is_object()) {
    logger()->warn("[session_store] metadata line unreadable: {}", path.filename().string());
    return std::nullopt;
  }
  return parsed;
}

// Holds the session lock like append_messages, so a rename and an append in this process cannot
// overwrite each other's rewrite.
bool rename_session(std::string_view user_id, std::string_view key, std::string_view title, std::string_view source,
                    const std::optional<std::set<std::string>>& only_if_source, std::string_view mode) {
  fs::path path = session_path(user_id, key, mode);
  std::string new_title = text::trim(title);
  std::lock_guard lock(session_lock(user_id, key));
  Loaded f = ensure_metadata(path, key);
  Json& meta = *f.metadata;
  // An absent title_source reads as "", so a guard set containing "" matches sessions never
  // titled; e.g. {"", "auto_truncated"} lets an automatic title replace a placeholder but never a
  // user's title.
  if (only_if_source && !only_if_source->contains(meta_text(meta, "title_source"))) return false;
  meta["metadata"]["title"] = new_title;
  meta["metadata"]["title_source"] = std::string(source);
  // updated_at moves as well, so a renamed session sorts to the top of the list.
  meta["updated_at"] = clock::now_iso();
  rewrite(path, meta, f.lines);
  return true;
}

}  // namespace kovra::agent
