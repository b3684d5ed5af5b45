// The Windows side of core/platform.h.
#include "core/platform.h"

#include "core/win32.h"

#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

namespace kovra::platform {

namespace fs = std::filesystem;

void prepare_process() {
  // Console lines are UTF-8 (Chinese start-up messages); without this they show as mojibake.
  ::SetConsoleOutputCP(CP_UTF8);
}

std::vector<std::string> arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(win32::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

fs::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<fs::path> system_home_dir() {
  if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile && *profile) return fs::path(profile);
  const wchar_t* drive = ::_wgetenv(L"HOMEDRIVE");
  const wchar_t* path = ::_wgetenv(L"HOMEPATH");
  if (drive && path && *path) return fs::path(std::wstring(drive) + path);
  return std::nullopt;
}

std::vector<std::string> folder_opener(const fs::path& folder) {
  return {"explorer.exe", win32::narrow(folder.wstring())};
}

std::vector<std::string> browser_opener(const std::string& url) {
  // rundll32's URL handler opens the default browser without a console window or a shell
  // parsing the address.
  return {"rundll32.exe", "url.dll,FileProtocolHandler", url};
}

namespace {

// Whether `p` itself is a reparse point that leads elsewhere (GetFileAttributesW does not
// follow it; FindFirstFileW gives its tag).
bool is_link_reparse_point(const fs::path& p) {
  const DWORD attributes = ::GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  DWORD tag = 0;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW(p.c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) tag = data.dwReserved0;
    ::FindClose(find);
  }
  return win32::reparse_tag_is_link(tag);
}

}  // namespace

std::optional<std::string> narrow_path(const fs::path& p) {
  auto ascii = [](const std::wstring& s) {
    return std::all_of(s.begin(), s.end(), [](wchar_t c) { return c > 0 && c < 0x80; });
  };
  std::wstring name = p.wstring();
  if (!ascii(name)) {
    DWORD n = ::GetShortPathNameW(name.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring short_name(n, L'\0');
    n = ::GetShortPathNameW(name.c_str(), short_name.data(), n);
    if (n == 0 || n >= short_name.size()) return std::nullopt;
    short_name.resize(n);
    name = std::move(short_name);
  }
  if (!ascii(name)) return std::nullopt;
  return std::string(name.begin(), name.end());
}

fs::file_status symlink_status(const fs::path& p, std::error_code& ec) {
  if (is_link_reparse_point(p)) {
    ec.clear();
    return fs::file_status(fs::file_type::symlink);
  }
  return fs::symlink_status(p, ec);
}

bool is_link(const fs::path& p) { return is_link_reparse_point(p); }

bool is_link(const fs::directory_entry& entry) { return is_link_reparse_point(entry.path()); }

fs::path canonical(const fs::path& p, std::error_code& ec) {
  ec.clear();
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT: the system follows every link, and the final
  // name is where the handle ended up.
  HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec.assign(static_cast<int>(::GetLastError()), std::system_category());
    return {};
  }
  std::wstring name(MAX_PATH, L'\0');
  DWORD n = 0;
  while (true) {
    n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n < name.size()) break;
    name.resize(n);  // too small: n is the size needed
  }
  if (n == 0) ec.assign(static_cast<int>(::GetLastError()), std::system_category());
  ::CloseHandle(h);
  if (n == 0) return {};
  name.resize(n);
  // The name comes as \\?\C:\... or \\?\UNC\server\share\...; the rest of the program writes
  // C:\... and \\server\share\...
  std::wstring_view v = name;
  if (v.starts_with(L"\\\\?\\UNC\\")) return fs::path(L"\\\\" + std::wstring(v.substr(8)));
  if (v.starts_with(L"\\\\?\\")) return fs::path(std::wstring(v.substr(4)));
  return fs::path(name);
}

void remove_all(const fs::path& p, std::error_code& ec) {
  ec.clear();
  if (is_link_reparse_point(p)) {
    // the link itself: a folder link goes as a folder, a file link as a file
    if (!::RemoveDirectoryW(p.c_str()) && !::DeleteFileW(p.c_str()))
      ec.assign(static_cast<int>(::GetLastError()), std::system_category());
    return;
  }
  std::error_code kind_ec;
  if (fs::is_directory(fs::symlink_status(p, kind_ec))) {
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      platform::remove_all(it->path(), ec);
      if (ec) return;
    }
    if (ec) return;
  }
  fs::remove(p, ec);
}

fs::path weakly_canonical(const fs::path& p, std::error_code& ec) {
  // Windows takes ".." by the name, before any link: normalise first, then resolve the
  // longest part that exists.
  fs::path whole = fs::absolute(p, ec);
  if (ec) return {};
  whole = whole.lexically_normal();
  fs::path head = whole, tail;
  while (true) {
    std::error_code not_there;
    fs::path resolved = platform::canonical(head, not_there);
    if (!not_there) return tail.empty() ? resolved : (resolved / tail).lexically_normal();
    if (!head.has_relative_path()) return whole;  // not even the drive exists
    tail = tail.empty() ? head.filename() : head.filename() / tail;
    head = head.parent_path();
  }
}

}  // namespace kovra::platform

// The C++ library converts between std::string and the UTF-16 names of the file system through
// the C runtime's multibyte functions, which follow the "C" locale of msvcrt: bytes above 0x7F
// would be taken one by one as Latin-1. Every string in this program is UTF-8, so the process
// gets UTF-8 versions of those functions; a std::filesystem::path built from a UTF-8 string
// then names the same file as on Linux. They live in this file because every program links it
// (the data layout calls system_home_dir), so they are always chosen before the runtime's.
// Characters beyond the Basic Multilingual Plane are refused when decoding (mbrtowc yields one
// UTF-16 unit per call) and encoded from their surrogate pairs.
namespace {

int utf8_mb_cur_max() { return 4; }

size_t decode_one(wchar_t* out, const unsigned char* s, size_t n) {
  if (n == 0) return static_cast<size_t>(-2);
  unsigned c = s[0];
  if (c < 0x80) {
    if (out) *out = static_cast<wchar_t>(c);
    return c ? 1 : 0;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || len == 4) return static_cast<size_t>(-1);
  if (n < len) {
    for (size_t i = 1; i < n; ++i)
      if ((s[i] & 0xC0) != 0x80) return static_cast<size_t>(-1);
    return static_cast<size_t>(-2);
  }
  unsigned cp = c & (len == 2 ? 0x1F : 0x0F);
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return static_cast<size_t>(-1);
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF)) return static_cast<size_t>(-1);
  if (out) *out = static_cast<wchar_t>(cp);
  return len;
}

// Encodes `wc`; a high surrogate is kept in `state` until its low half arrives.
size_t encode_one(char* out, wchar_t wc, mbstate_t* state) {
  unsigned cp = static_cast<unsigned short>(wc);
  int& pending = *reinterpret_cast<int*>(state);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    pending = static_cast<int>(cp);
    return 0;
  }
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    if (!pending) return static_cast<size_t>(-1);
    cp = 0x10000 + ((static_cast<unsigned>(pending) - 0xD800) << 10) + (cp - 0xDC00);
    pending = 0;
  } else if (pending) {
    return static_cast<size_t>(-1);
  }
  char buf[4];
  size_t len;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    len = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 4;
  }
  if (out) memcpy(out, buf, len);
  return len;
}

mbstate_t internal_state;

}  // namespace

extern "C" {

// MB_CUR_MAX, which the C++ library reads through the runtime's import pointer.
int (*__imp____mb_cur_max_func)(void) = &utf8_mb_cur_max;

size_t mbrtowc(wchar_t* out, const char* s, size_t n, mbstate_t*) {
  if (!s) return 0;
  size_t r = decode_one(out, reinterpret_cast<const unsigned char*>(s), n);
  if (r == static_cast<size_t>(-1)) errno = EILSEQ;
  return r;
}

size_t mbrlen(const char* s, size_t n, mbstate_t* state) { return mbrtowc(nullptr, s, n, state); }

size_t mbsrtowcs(wchar_t* dst, const char** src, size_t len, mbstate_t*) {
  const auto* s = reinterpret_cast<const unsigned char*>(*src);
  size_t count = 0;
  while (!dst || count < len) {
    wchar_t wc;
    size_t r = decode_one(&wc, s, 4);
    if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
      errno = EILSEQ;
      if (dst) *src = reinterpret_cast<const char*>(s);
      return static_cast<size_t>(-1);
    }
    if (dst) dst[count] = wc;
    if (r == 0) {
      if (dst) *src = nullptr;
      return count;
    }
    s += r;
    ++count;
  }
  *src = reinterpret_cast<const char*>(s);
  return count;
}

size_t wcrtomb(char* out, wchar_t wc, mbstate_t* state) {
  if (!out) return 1;
  size_t r = encode_one(out, wc, state ? state : &internal_state);
  if (r == static_cast<size_t>(-1)) errno = EILSEQ;
  return r;
}

size_t wcsrtombs(char* dst, const wchar_t** src, size_t len, mbstate_t* state) {
  mbstate_t local{};
  if (!state) state = &local;
  const wchar_t* s = *src;
  size_t count = 0;
  while (true) {
    char buf[4];
    size_t r = encode_one(buf, *s, state);
    if (r == static_cast<size_t>(-1)) {
      errno = EILSEQ;
      if (dst) *src = s;
      return static_cast<size_t>(-1);
    }
    if (dst && count + r > len) {
      *src = s;
      return count;
    }
    if (dst) memcpy(dst + count, buf, r);
    if (*s == L'\0') {
      if (dst) *src = nullptr;
      return count;
    }
    count += r;
    ++s;
  }
}

}  // extern "C"
