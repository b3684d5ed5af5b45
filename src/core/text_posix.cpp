// GB18030 (a superset of GBK) through iconv, which glibc and macOS carry.
#include "core/text.h"

#include <iconv.h>

#include <cerrno>

namespace kovra::text {

std::optional<std::string> gbk_to_utf8(std::string_view s) {
  // A converter that cannot be opened yields nullopt, like undecodable text.
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // On E2BIG the buffer doubles; out_ptr is rebuilt from the written length because resize may
  // move the data.
  std::string out(s.size() * 2 + 16, '\0');
  char* in_ptr = const_cast<char*>(s.data());
  size_t in_left = s.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  bool ok = true;
  while (in_left > 0) {
    size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        size_t used = static_cast<size_t>(out_ptr - out.data());
        out.resize(out.size() * 2);
        out_ptr = out.data() + used;
        out_left = out.size() - used;
        continue;
      }
      // Any other error, such as an invalid or truncated sequence, fails the whole text.
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(out_ptr - out.data()));
  return out;
}

}  // namespace kovra::text
