// The one gate between a name that came from outside (a request, a manifest, a directory
// listing) and the file system of a project. Every read, write, rename, delete or copy inside a
// project directory goes through resolve_inside() or lies_inside(): ".." segments, absolute
// paths, backslashes and symlinks that lead out of the base directory are refused.
// Stateless; any thread may call.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kovra::workspace {

namespace fs = std::filesystem;

// base / relative, when `relative` is a "/"-separated path of plain segments (no empty, "." or
// ".." segment, no backslash, no NUL, not absolute) and, with every symlink on the way followed,
// it still lies strictly inside `base`. The returned path is the lexical one (base / relative),
// so that a rename or delete acts on the name itself, not on what a link points to.
std::optional<fs::path> resolve_inside(const fs::path& base, std::string_view relative);

// The longest name one path segment may have, in bytes. File systems refuse names over 255
// bytes, and an atomic write's temporary ".<name>.tmp-<pid>-<n>" needs room beside the name,
// so resolve_inside() refuses longer ones as bad names instead of failing a write later.
inline constexpr size_t kMaxNameBytes = 230;

// True when `path` (below `base`, existing or not) lies strictly inside `base` once symlinks are
// followed. Used for entries met while walking a directory.
bool lies_inside(const fs::path& base, const fs::path& path);

}  // namespace kovra::workspace

namespace kovra::workspace {


}  // namespace kovra::workspace
