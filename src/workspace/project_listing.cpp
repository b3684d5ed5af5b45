// The project listing and summaries (declared in projects.h): file counts and dates of every
// project and its metadata. A year of use leaves thousands of projects, so the listing keeps
// what it found in each project for the next one and only checks that nothing changed:
//  - the project's shape (its directories and the files counted in them) is reused while every
//    directory keeps its stamp: adding, removing or renaming an entry moves the stamp of the
//    directory that holds it;
//  - each counted file is stat'ed every time, since a file edited in place moves only its own
//    stamp, and its date is part of the summary;
//  - `_project.json` is read again whenever its stamp moved (a user may edit or sync it by hand).
// Only settled stamps are trusted (core/file_stamp.h), and a project with a link in it is
// scanned in full every time. The cache is shared by all request threads (guarded below).
#include "workspace/projects.h"

#include "core/clock.h"
#include "core/file_stamp.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/thread_annotations.h"
#include "workspace/safe_path.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace kovra::workspace {

namespace {

struct FileCounts {
  int top = 0;
  int total = 0;
  double last_mtime = 0;
  void note(const FileStamp& stamp) { last_mtime = std::max(last_mtime, stamp.mtime_seconds()); }
};

// A regular file (or a link to one) that the summary counts: not "_"-prefixed, not a temporary.
bool counted_file(const StampedEntry& e) {
  return e.is_regular && !e.name.starts_with("_") && !is_temporary_name(e.name);
}

// What a full scan of a project found: its directories with their stamps and the files it
// counted, as paths relative to the project directory ("" is the directory itself).
struct ProjectShape {
  std::vector<std::pair<std::string, FileStamp>> dirs;
  std::vector<std::string> files;
  int top = 0;             // how many of `files` lie directly in the project directory
  bool reusable = true;    // no link met and every directory stamp settled
};

struct ProjectScan {
  FileCounts counts;
  std::optional<FileStamp> meta_stamp;
  std::shared_ptr<ProjectShape> shape;
};

std::string join_rel(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// Counts the files of `rel` and every directory below it (links to directories are not
// followed; an unreadable directory counts as nothing).
void scan_dir(const fs::path& project, const std::string& rel, const FileStamp& stamp, ProjectScan& scan,
              clock::SysTime now) {
  ProjectShape& shape = *scan.shape;
  shape.dirs.emplace_back(rel, stamp);
  if (!stamp.settled(now)) shape.reusable = false;
  auto entries = list_dir_stamped(rel.empty() ? project : project / rel);
  if (!entries.ok()) {
    shape.reusable = false;
    return;
  }
  const bool top = rel.empty();
  for (const auto& e : entries.value()) {
    if (e.is_symlink) shape.reusable = false;  // what it points to may change unseen
    if (top && e.name == kMetaFileName && e.is_regular) scan.meta_stamp = e.stamp;
    if (counted_file(e)) {
      shape.files.push_back(join_rel(rel, e.name));
      ++scan.counts.total;
      if (top) ++scan.counts.top;
      scan.counts.note(e.stamp);
    } else if (e.is_dir && !e.is_symlink) {
      scan_dir(project, join_rel(rel, e.name), e.stamp, scan, now);
    }
  }
  if (top) shape.top = scan.counts.top;
}

ProjectScan scan_project(const fs::path& dir, clock::SysTime now) {
  ProjectScan scan;
  scan.shape = std::make_shared<ProjectShape>();
  // the stamp is taken before the directory is read: a change in between leaves a stamp that
  // no longer matches, so the next listing scans again
  if (auto stamp = file_stamp(dir)) scan_dir(dir, "", *stamp, scan, now);
  return scan;
}

// The counts of a project whose shape is unchanged, or nullopt when anything moved. `type_dir`
// is the open type directory and `name` the project's directory name in it.
std::optional<ProjectScan> rescan_known(const OpenDir& type_dir, const std::string& name,
                                        const std::shared_ptr<ProjectShape>& shape) {
  const std::string base = name + "/";
  for (const auto& [rel, stamp] : shape->dirs) {
    auto current = type_dir.stamp(rel.empty() ? name : base + rel);
    if (!current || !(*current == stamp)) return std::nullopt;
  }
  ProjectScan scan;
  scan.shape = shape;
  for (size_t i = 0; i < shape->files.size(); ++i) {
    auto stamp = type_dir.stamp(base + shape->files[i]);
    if (!stamp) return std::nullopt;
    ++scan.counts.total;
    if (i < size_t(shape->top)) ++scan.counts.top;
    scan.counts.note(*stamp);
  }
  scan.meta_stamp = type_dir.stamp(base + kMetaFileName);
  return scan;
}

Json string_list(const Json& v) {
  Json out = Json::array();
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e);
  return out;
}

Json summary_of(const ProjectRef& ref, const Json& meta, const FileCounts& c) {
  Json s = Json::object();
  s["key"] = ref.key();
  s["type_dir"] = ref.type_dir;
  s["dirname"] = ref.dirname;
  s["type"] = type_for_dir(ref.type_dir);
  std::string name = json_string(meta, "name");
  s["name"] = name.empty() ? ref.dirname : name;
  s["tags"] = string_list(meta.value("tags", Json()));
  s["starred"] = json_bool(meta, "starred");
  s["closed"] = json_bool(meta, "closed") || has_closed_prefix(ref.dirname);
  s["context"] = json_string(meta, "context");
  s["linked_projects"] = string_list(meta.value("linked_projects", Json()));
  s["created_at"] = meta.value("created_at", Json());
  s["updated_at"] = meta.value("updated_at", Json());
  if (meta.contains("code") && meta["code"].is_string()) s["code"] = meta["code"];
  s["files_count_top"] = c.top;
  s["files_count_total"] = c.total;
  s["last_file_mtime"] = c.last_mtime;
  return s;
}

// What the last listing kept of one project; a null member is read or scanned again.
struct Known {
  std::shared_ptr<ProjectShape> shape;
  FileStamp meta_stamp;
  std::shared_ptr<const Json> meta;
};
using KnownProjects = std::unordered_map<std::string, Known>;  // project key -> what was found

Mutex g_known_mutex;
// one map per `projects` directory (user and mode), replaced whole after a listing; a full
// listing drops the projects it no longer saw, so the maps hold only what exists
std::unordered_map<std::string, std::shared_ptr<const KnownProjects>> g_known GUARDED_BY(g_known_mutex);

std::shared_ptr<const KnownProjects> known_projects(const std::string& root) {
  MutexLock lock(g_known_mutex);
  auto it = g_known.find(root);
  return it == g_known.end() ? std::make_shared<const KnownProjects>() : it->second;
}

void remember_projects(const std::string& root, KnownProjects seen, bool full_listing) {
  MutexLock lock(g_known_mutex);
  auto& known = g_known[root];
  if (!full_listing && known) {
    // a listing of one type keeps what it did not look at
    for (const auto& [key, entry] : *known) seen.emplace(key, entry);
  }
  known = std::make_shared<const KnownProjects>(std::move(seen));
}

// The summary of one project for the listing, reusing what `known` holds where nothing changed;
// what may be reused next time goes into `seen`.
Json listed_summary(const OpenDir& type_dir, const ProjectRef& ref, const Known* known, Known& seen, clock::SysTime now) {
  std::optional<ProjectScan> scan;
  if (known && known->shape && type_dir.is_open()) scan = rescan_known(type_dir, ref.dirname, known->shape);
  if (!scan) scan = scan_project(ref.dir, now);
  if (scan->shape->reusable) seen.shape = scan->shape;

  std::shared_ptr<const Json> meta;
  const auto& stamp = scan->meta_stamp;
  bool keep = stamp && stamp->settled(now);
  if (keep && known && known->meta && known->meta_stamp == *stamp) {
    meta = known->meta;
  } else {
    MetaLoad m = load_meta(ref.dir, ref.type_dir, ref.dirname);
    // a damaged file is read again each time, so that its warning is logged and a repair seen
    keep = keep && m.state == FileState::ok;
    meta = std::make_shared<const Json>(std::move(m.meta));
  }
  if (keep) {
    seen.meta_stamp = *stamp;
    seen.meta = meta;
  }
  return summary_of(ref, *meta, scan->counts);
}

}  // namespace

Json build_summary(const ProjectRef& ref) {
  MetaLoad m = load_meta(ref.dir, ref.type_dir, ref.dirname);
  return summary_of(ref, m.meta, scan_project(ref.dir, clock::now()).counts);
}

Outcome list_projects(std::string_view type_in, bool include_archived) {
  std::string type = text::to_lower_ascii(text::trim(type_in));
  if (type.empty()) type = "all";
  std::vector<std::string> wanted;
  if (type == "all") {
    wanted = type_dirs();
  } else if (auto dir = type_dir_for(type)) {
    wanted = {*dir};
  } else if (type != "learning") {
    return Outcome::failure(Error::invalid("type 不合法: " + std::string(type_in)));
  }
  fs::path root = paths::mode_root() / "projects";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return Outcome::success({{"projects", Json::array()}, {"total", 0}});

  struct Listed {
    bool starred;
    double last_mtime;
    std::string name;
    Json summary;
  };
  std::vector<Listed> items;
  const std::string root_key = root.string();
  const std::shared_ptr<const KnownProjects> known = known_projects(root_key);
  KnownProjects seen;
  seen.reserve(known->size());
  const clock::SysTime now = clock::now();
  for (const auto& type_dir : wanted) {
    // a type directory linked to a place outside `projects` lists nothing
    if (!resolve_inside(root, type_dir)) continue;
    struct Entry {
      std::string lower, name;
      bool link;
    };
    std::vector<Entry> entries;
    for (fs::directory_iterator it(root / type_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (!it->is_directory(e2)) continue;
      std::string name = it->path().filename().string();
      if (matches_dirname_pattern(name)) entries.push_back({text::to_lower_ascii(name), name, platform::is_link(*it)});
    }
    ec.clear();
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.lower < b.lower; });
    const OpenDir open_type_dir(root / type_dir);
    for (const auto& entry : entries) {
      std::optional<ProjectRef> ref;
      if (entry.link) ref = parse_project_key(type_dir + "/" + entry.name);  // must not lead out
      else ref = ProjectRef{type_dir, entry.name, root / type_dir / entry.name};
      if (!ref) continue;
      const std::string key = ref->key();
      auto found = known->find(key);
      Known kept;
      Json s = listed_summary(open_type_dir, *ref, found == known->end() ? nullptr : &found->second, kept, now);
      if (kept.shape || kept.meta) seen.emplace(key, std::move(kept));
      if (s["closed"].get<bool>() && !include_archived) continue;
      bool starred = s["starred"].get<bool>();
      double last_mtime = s["last_file_mtime"].get<double>();
      std::string name = s["name"].get<std::string>();
      items.push_back({starred, last_mtime, std::move(name), std::move(s)});
    }
  }
  remember_projects(root_key, std::move(seen), wanted.size() == type_dirs().size());
  std::stable_sort(items.begin(), items.end(), [](const Listed& a, const Listed& b) {
    if (a.starred != b.starred) return a.starred;
    if (a.last_mtime != b.last_mtime) return a.last_mtime > b.last_mtime;
    return a.name < b.name;
  });
  Json projects = Json::array();
  for (auto& item : items) projects.push_back(std::move(item.summary));
  size_t total = projects.size();
  return Outcome::success({{"projects", std::move(projects)}, {"total", total}});
}

}  // namespace kovra::workspace
