// Helpers shared by the Windows implementation files (*_win.cpp) only: UTF-8 <-> UTF-16 and
// the text of a Windows error code. Stateless.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kovra::win32 {

inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's message for `code` (GetLastError()), in UTF-8, without the trailing line break.
inline std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  std::string out = narrow(text);
  return out.empty() ? "Windows error " + std::to_string(code) : out;
}

inline std::string last_error_text() { return error_text(::GetLastError()); }

// Whether a reparse point with this tag leads elsewhere: symbolic links and junctions are name
// surrogates. Placeholders of cloud folders, deduplicated and compressed files are reparse
// points too, and plain files to us. A tag that could not be read (0) counts as a link.
inline bool reparse_tag_is_link(DWORD tag) { return tag == 0 || IsReparseTagNameSurrogate(tag); }

}  // namespace kovra::win32
