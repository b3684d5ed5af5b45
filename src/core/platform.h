// Small facts and acts of the operating system that modules need in one line each: where the
// program and the user's home are, how the process is prepared, which program opens a folder
// or a web page. One implementation file per platform (platform_posix.cpp, platform_win.cpp).
// Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kovra::platform {

// Once at start, before any thread: broken connections must be errors, not signals (POSIX);
// the console shows UTF-8 (Windows).
void prepare_process();

// The command line's arguments in UTF-8 (on Windows `argv` is in the ANSI code page, which
// cannot hold every file name; the UTF-16 command line is read instead).
std::vector<std::string> arguments(int argc, char** argv);

// The full path of the running executable (symbolic links resolved where the system says).
std::filesystem::path executable_path();

// The user's home folder when no override is set: $HOME or the password database (POSIX),
// %USERPROFILE% (Windows).
std::optional<std::filesystem::path> system_home_dir();

// The command that shows `folder` in the file manager, and the one that opens `url` in the
// default browser (each argument one element; no shell sees them).
std::vector<std::string> folder_opener(const std::filesystem::path& folder);
std::vector<std::string> browser_opener(const std::string& url);

// A name for `p` for a library that takes narrow (char) file names and hands them to the system
// as it finds them: on POSIX the UTF-8 name; on Windows the name when it is plain ASCII, else its
// short (8.3) name, which is, when the volume keeps short names. Nothing when there is none.
std::optional<std::string> narrow_path(const std::filesystem::path& p);

// Links, for code that must not be led out of a folder. A symbolic link, and on Windows a
// junction too, is a link here. Use these instead of std::filesystem's symlink_status,
// canonical and weakly_canonical: MinGW's library follows every link in symlink_status and
// resolves none in canonical, so there a link pointing out of a project would pass unseen.
//
// What `p` itself is, a final link not followed (file_type::symlink for a link).
std::filesystem::file_status symlink_status(const std::filesystem::path& p, std::error_code& ec);
bool is_link(const std::filesystem::path& p);
// As is_link(entry.path()); on POSIX from what the directory listing already said.
bool is_link(const std::filesystem::directory_entry& entry);
// `p` absolute with every link on the way resolved; it must exist.
std::filesystem::path canonical(const std::filesystem::path& p, std::error_code& ec);
// As canonical for the part of `p` that exists, the rest appended as written (normalised).
std::filesystem::path weakly_canonical(const std::filesystem::path& p, std::error_code& ec);
// As std::filesystem::remove_all: a link inside is removed, never what it leads to (MinGW's
// remove_all walks into a linked folder and empties it).
void remove_all(const std::filesystem::path& p, std::error_code& ec);

}  // namespace kovra::platform
