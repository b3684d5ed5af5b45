// Small facts and acts of the operating system that modules need in one line each: where the
// program and the user's home are, how the process is prepared, which program opens a folder
// or a web page. One implementation file per platform (platform_posix.cpp, platform_win.cpp).
// Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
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

}  // namespace kovra::platform
