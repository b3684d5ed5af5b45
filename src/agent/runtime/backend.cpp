/*
 * Implements the two file backends the agent's file tools call. SandboxBackend maps every virtual
 * path through resolve() onto a real directory, refusing NUL bytes, "..", "~" and ":" segments,
 * and anything whose canonical form falls outside the root. Reads pass through number_lines, which
 * checks UTF-8 before splitting and numbering a window of lines. Writes refuse existing paths, and
 * edit counts matches before rewriting, so an ambiguous single replace leaves the file untouched.
 * CompositeBackend picks the longest matching route prefix, forwards the inner path, and puts the
 * caller's path back on listings and results.
 */
#include "agent/runtime/backend.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/platform.h"
#include "core/text.h"

#include <algorithm>
#include <cstdio>

namespace kovra::agent::runtime {

namespace fs = std::filesystem;

namespace {

// Offset of the first byte that does not start a valid UTF-8 sequence; npos when valid.
size_t first_invalid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The sequence length comes from the lead byte. For example, 0xE2 >> 4 == 14 gives 3, while a
    // stray continuation byte (0x80–0xBF) or 0xF8 and above gives 0 and is reported at once.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text is reported at its lead byte.
    if (n == 0 || i + n > s.size()) return i;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i;
    // Bit patterns alone accept some sequences, so the library check on just this sequence decides
    // them; the reported offset stays at the lead byte.
    if (!text::is_valid_utf8(s.substr(i, n))) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string file_time(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  // An unreadable time gives empty text instead of an error, so the listing still keeps the entry.
  if (ec) return {};
  auto sys = std::chrono::file_clock::to_sys(t);
  return clock::to_iso(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

std::string not_found(std::string_view path) { return "<error>file_not_found: " + std::string(path) + "</error>"; }

}  // namespace

std::string number_lines(std::string_view text, size_t offset, size_t limit) {
  // The whole text is checked, not just the requested window, so one bad byte anywhere fails the
  // read, and its position counts from the start of the text.
  if (size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid start byte",
                  static_cast<unsigned char>(text[bad]), bad);
    return "<error>UnicodeDecodeError: " + std::string(buf) + "</error>";
  }
  std::vector<std::string_view> lines;
  size_t start = 0;
  // A text ending in "\n" would leave a final empty piece here; read() strips one trailing newline
  // before calling.
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::string out;
  // If offset + limit wraps around (for example limit = SIZE_MAX), the window runs to the end.
  // With 10 lines, offset 8 and limit 5, end is 10. If offset is at or past the line count, the
  // loop adds nothing.
  size_t end = offset + limit < offset ? lines.size() : std::min(lines.size(), offset + limit);
  char num[32];
  for (size_t i = offset; i < end; ++i) {
    if (i > offset) out += '\n';
    // Numbers are 1-based and six wide, so i = 0 gives "     1\t".
    std::snprintf(num, sizeof num, "%6zu\t", i + 1);
    out += num;
    out.append(lines[i]);
  }
  // With 3000 lines, offset 0 and limit 2000, this appends "1000 more lines, use offset=2000". An
  // offset past the end gets no hint.
  if (end < lines.size() && offset < lines.size()) {
    out += "\n... (" + std::to_string(lines.size() - end) + " more lines, use offset=" + std::to_string(end) +
           " to read more)";
  }
  return out;
}

// ---- sandbox -------------------------------------------------------------------------------

SandboxBackend::SandboxBackend(fs::path root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  // The root is stored canonical because resolve() compares canonical paths against it. If
  // canonicalizing fails, the given path is kept.
  root_ = platform::weakly_canonical(root, ec);
  if (ec) root_ = root;
}

std::optional<fs::path> SandboxBackend::resolve(std::string_view virtual_path, std::string* error) const {
  auto refuse = [&](std::string why) -> std::optional<fs::path> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  // Backslashes become separators, so "a\..\b" is caught as traversal like "a/../b".
  std::string p = text::replace_all(std::string(virtual_path), "\\", "/");
  if (p.find('\0') != std::string::npos) return refuse("path contains a NUL byte");
  fs::path real = root_;
  for (const auto& seg : text::split(p, "/")) {
    // A leading "/" never makes the path absolute on the host: empty and "." segments are skipped,
    // so "", "/" and "//a" all stay under the root.
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return refuse("path traversal is not allowed: " + std::string(virtual_path));
    if (seg.front() == '~' || seg.find(':') != std::string::npos)
      return refuse("path not allowed: " + std::string(virtual_path));
    real /= seg;
  }
  // A symbolic link inside the sandbox must not lead out of it.
  std::error_code ec;
  fs::path canon = platform::weakly_canonical(real, ec);
  if (ec) return refuse("cannot resolve path: " + std::string(virtual_path));
  auto rel = canon.lexically_relative(root_);
  // The path is refused when the canonical form, with links followed, cannot be expressed under
  // the root or begins with "..".
  if (rel.empty() || *rel.begin() == "..") {
    if (canon != root_) return refuse("path leaves the sandbox: " + std::string(virtual_path));
  }
  // The returned path is the joined one, not the canonical one; only the check above used the
  // canonical form.
  return real;
}

std::vector<FileInfo> SandboxBackend::ls_info(std::string_view path) {
  std::vector<FileInfo> out;
  auto dir = resolve(path);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return out;
  std::string base = std::string(path);
  // The base is normalized to start and end with "/", so listing "docs" yields entries like
  // "/docs/a.txt".
  if (base.empty() || base.front() != '/') base.insert(base.begin(), '/');
  if (base.back() != '/') base += '/';
  for (const auto& entry : fs::directory_iterator(*dir, ec)) {
    FileInfo info;
    std::string name = entry.path().filename().string();
    if (is_temporary_name(name)) continue;  // left by an interrupted write
    info.is_dir = entry.is_directory(ec);
    info.path = base + name + (info.is_dir ? "/" : "");
    // On error, file_size reports uintmax_t(-1), which becomes -1 here.
    info.size = info.is_dir ? 0 : static_cast<long long>(entry.file_size(ec));
    info.modified_at = file_time(entry.path());
    out.push_back(std::move(info));
  }
  // Sorting by path makes the listing independent of directory iteration order.
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.path < b.path; });
  return out;
}

std::string SandboxBackend::read(std::string_view path, size_t offset, size_t limit) {
  std::string why;
  auto real = resolve(path, &why);
  if (!real) return "<error>" + why + "</error>";
  std::error_code ec;
  // Directories and missing paths both report file_not_found.
  if (!fs::is_regular_file(*real, ec)) return not_found(path);
  auto content = read_file(*real);
  if (!content) return not_found(path);
  std::string_view view = *content;
  if (!view.empty() && view.back() == '\n') view.remove_suffix(1);  // no phantom empty last line
  // An empty file, or one holding only "\n", reads as empty text rather than one numbered empty
  // line.
  if (view.empty()) return "";
  return number_lines(view, offset, limit);
}

WriteResult SandboxBackend::write(std::string_view path, std::string_view content) {
  std::string why;
  auto real = resolve(path, &why);
  if (!real) return {why, std::string(path)};
  std::error_code ec;
  // Existing directories are refused too. If exists() fails, it returns false and the write goes
  // ahead.
  if (fs::exists(*real, ec))
    return {"Cannot write to " + std::string(path) +
                " because it already exists. Read and then make an edit, or write to a different path.",
            std::string(path)};
  // Missing parent directories are created here; if that fails, the write below reports the error.
  fs::create_directories(real->parent_path(), ec);
  if (Status written = file_system().write_atomic(*real, content); !written.ok())
    return {written.error().describe(), std::string(path)};
  return {"", std::string(path)};
}

EditResult SandboxBackend::edit(std::string_view path, std::string_view old_text, std::string_view new_text,
                                bool replace_all) {
  std::string why;
  auto real = resolve(path, &why);
  if (!real) return {why, std::string(path), 0};
  std::error_code ec;
  auto content = fs::is_regular_file(*real, ec) ? read_file(*real) : std::nullopt;
  if (!content) return {"file_not_found: " + std::string(path), std::string(path), 0};
  // This check comes after the existence check, so a missing file is reported first. An empty
  // needle would match at every position.
  if (old_text.empty()) return {"old_string must not be empty", std::string(path), 0};
  int count = 0;
  // Counting jumps past each match, so matches never overlap: "aa" in "aaa" counts 1.
  for (size_t pos = content->find(old_text); pos != std::string::npos; pos = content->find(old_text, pos + old_text.size()))
    ++count;
  if (count == 0) return {"String not found in file: " + std::string(old_text), std::string(path), 0};
  // The count is returned along with the error so the caller can report how many matches were
  // found.
  if (count > 1 && !replace_all)
    return {"String appears " + std::to_string(count) +
                " times in file. Use replace_all=true to replace every one, or give more context so it is unique.",
            std::string(path), count};
  std::string updated;
  size_t start = 0;
  // The search restarts after the previous match, so inserted new_text is never scanned again, and
  // replacements match the count above.
  for (size_t pos = content->find(old_text); pos != std::string::npos; pos = content->find(old_text, start)) {
    updated.append(*content, start, pos - start);
    updated.append(new_text);
    start = pos + old_text.size();
    if (!replace_all) break;
  }
  updated.append(*content, start);
  if (Status written = file_system().write_atomic(*real, updated); !written.ok())
    return {written.error().describe(), std::string(path), 0};
  return {"", std::string(path), replace_all ? count : 1};
}

std::vector<FileDownload> SandboxBackend::download_files(const std::vector<std::string>& paths) {
  std::vector<FileDownload> out;
  for (const auto& p : paths) {
    // Each entry starts as not found; the error is cleared only when the read returns content.
    FileDownload d{p, std::nullopt, "file_not_found"};
    auto real = resolve(p);
    std::error_code ec;
    if (real && fs::is_regular_file(*real, ec)) {
      d.content = read_file(*real);
      if (d.content) d.error.clear();
    }
    out.push_back(std::move(d));
  }
  return out;
}

// ---- composite -----------------------------------------------------------------------------

CompositeBackend::CompositeBackend(std::shared_ptr<Backend> fallback,
                                   std::vector<std::pair<std::string, std::shared_ptr<Backend>>> routes)
    : fallback_(std::move(fallback)), routes_(std::move(routes)) {
  // Longest prefix first, so the first match in route() is the longest: "/skills/a/" is tried
  // before "/skills/".
  std::sort(routes_.begin(), routes_.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

CompositeBackend::Target CompositeBackend::route(std::string_view path) const {
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  for (const auto& [prefix, backend] : routes_) {
    // The trailing "/" is stripped so "/skills/" matches "/skills" and "/skills/x" but not
    // "/skillset".
    std::string bare = prefix.size() > 1 && prefix.back() == '/' ? prefix.substr(0, prefix.size() - 1) : prefix;
    if (p == bare || p.starts_with(bare + "/")) {
      // "/skills/a.md" under "/skills/" gives inner "/a.md" and prefix "/skills"; a bare "/skills"
      // gives inner "/".
      std::string inner = p.substr(bare.size());
      if (inner.empty()) inner = "/";
      return {backend.get(), inner, bare};
    }
  }
  return {fallback_.get(), p, ""};
}

std::vector<FileInfo> CompositeBackend::ls_info(std::string_view path) {
  auto t = route(path);
  auto items = t.backend->ls_info(t.inner_path);
  // Entries from a routed backend get the prefix back: "/a.md" becomes "/skills/a.md".
  for (auto& i : items) i.path = t.prefix + i.path;
  // At the fallback's root, each route prefix is added as a directory unless the fallback already
  // lists it. These additions come after the sorted entries.
  if (t.prefix.empty() && (t.inner_path == "/" || t.inner_path.empty())) {
    for (const auto& [prefix, backend] : routes_) {
      std::string dir = prefix.back() == '/' ? prefix : prefix + "/";
      bool present = std::any_of(items.begin(), items.end(), [&](const FileInfo& f) { return f.path == dir; });
      if (!present) items.push_back({dir, true, 0, ""});
    }
  }
  return items;
}

std::string CompositeBackend::read(std::string_view path, size_t offset, size_t limit) {
  auto t = route(path);
  std::string out = t.backend->read(t.inner_path, offset, limit);
  // name the path the model asked for, not the routed one
  const std::string inner_missing = "<error>file_not_found: " + t.inner_path + "</error>";
  if (!t.prefix.empty() && out == inner_missing) return "<error>file_not_found: " + std::string(path) + "</error>";
  return out;
}

WriteResult CompositeBackend::write(std::string_view path, std::string_view content) {
  auto t = route(path);
  auto r = t.backend->write(t.inner_path, content);
  // The result reports the path the caller gave, not the routed one.
  r.path = std::string(path);
  return r;
}

EditResult CompositeBackend::edit(std::string_view path, std::string_view old_text, std::string_view new_text,
                                  bool replace_all) {
  auto t = route(path);
  auto r = t.backend->edit(t.inner_path, old_text, new_text, replace_all);
  r.path = std::string(path);
  return r;
}

std::vector<FileDownload> CompositeBackend::download_files(const std::vector<std::string>& paths) {
  std::vector<FileDownload> out;
  for (const auto& p : paths) {
    auto t = route(p);
    auto one = t.backend->download_files({t.inner_path});
    // An empty answer from the inner backend counts as not found.
    FileDownload d = one.empty() ? FileDownload{p, std::nullopt, "file_not_found"} : std::move(one.front());
    d.path = p;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace kovra::agent::runtime
