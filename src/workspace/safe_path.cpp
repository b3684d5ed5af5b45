#include "workspace/safe_path.h"

#include "core/platform.h"

#include <string>
#include <system_error>
#include <vector>

namespace kovra::workspace {

namespace {

// p lies strictly below base (both absolute and free of "." / ".." segments).
bool strictly_under(const fs::path& base, const fs::path& p) {
  auto b = base.begin(), pe = p.begin();
  for (; b != base.end(); ++b, ++pe) {
    if (b->empty()) continue;  // a trailing separator of base
    if (pe == p.end() || *pe != *b) return false;
  }
  for (; pe != p.end(); ++pe)
    if (!pe->empty()) return true;
  return false;
}

fs::path canonical_base(const fs::path& base) {
  std::error_code ec;
  fs::path abs = fs::absolute(base, ec);
  if (ec) abs = base;
  fs::path canon = platform::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

// Follows the segments one by one from the base; a symlink met on the way must resolve to a
// place inside the base (a dangling link or a loop is refused, since writing through it would
// land wherever it points).
bool walk_stays_inside(const fs::path& base_canon, const std::vector<std::string>& segments) {
  fs::path cur = base_canon;
  for (const auto& seg : segments) {
    cur /= seg;
    std::error_code ec;
    fs::file_status st = platform::symlink_status(cur, ec);
    if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) break;
    if (ec) return false;
    if (fs::is_symlink(st)) {
      fs::path target = platform::canonical(cur, ec);
      if (ec || !strictly_under(base_canon, target)) return false;
      cur = target;
    }
  }
  return strictly_under(base_canon, cur.lexically_normal());
}

}  // namespace

std::optional<fs::path> resolve_inside(const fs::path& base, std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  if (relative.find('\\') != std::string_view::npos || relative.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    size_t slash = relative.find('/', start);
    std::string seg(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (seg.empty() || seg == "." || seg == ".." || seg.size() > kMaxNameBytes) return std::nullopt;
    segments.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!walk_stays_inside(canonical_base(base), segments)) return std::nullopt;
  fs::path out = base;
  for (const auto& seg : segments) out /= seg;
  return out;
}

bool lies_inside(const fs::path& base, const fs::path& path) {
  fs::path rel = path.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty() || rel.is_absolute()) return false;
  std::vector<std::string> segments;
  for (const auto& part : rel) {
    std::string seg = part.string();
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return false;
    segments.push_back(std::move(seg));
  }
  if (segments.empty()) return false;
  return walk_stays_inside(canonical_base(base), segments);
}

}  // namespace kovra::workspace
