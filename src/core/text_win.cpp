// GB18030 (a superset of GBK) through Windows' own code page 54936.
#include "core/text.h"

#include <windows.h>

namespace kovra::text {

std::optional<std::string> gbk_to_utf8(std::string_view s) {
  if (s.empty()) return std::string();
  if (s.size() > 0x3fffffff) return std::nullopt;
  const int in = static_cast<int>(s.size());
  // MB_ERR_INVALID_CHARS: a byte sequence that is not GB18030 fails the whole text, as iconv does
  int wide_len = ::MultiByteToWideChar(54936, MB_ERR_INVALID_CHARS, s.data(), in, nullptr, 0);
  if (wide_len <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(wide_len), L'\0');
  ::MultiByteToWideChar(54936, MB_ERR_INVALID_CHARS, s.data(), in, wide.data(), wide_len);
  int out_len = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_len, nullptr, 0, nullptr, nullptr);
  if (out_len <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(out_len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_len, out.data(), out_len, nullptr, nullptr);
  return out;
}

}  // namespace kovra::text
