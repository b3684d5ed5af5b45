/*
 * Parses a ZIP archive held in memory: it finds the end-of-central-directory record near the end,
 * walks the central directory entries, follows each one's offset to its local header, and extracts
 * stored or deflated data, comparing it with the recorded CRC-32. read_zip returns either every
 * entry or nothing, with a message in error. is_safe_entry_name separately rejects names that
 * could reach outside the target folder.
 */
#include "zip_reader.h"

#include <zlib.h>

#include <cstring>

namespace kovra::updater {

namespace {

// Little-endian reads; callers must check the bounds first. The bytes 50 4B 05 06 give 0x06054b50.
uint32_t u16(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8;
}
uint32_t u32(const std::string& s, size_t at) { return u16(s, at) | u16(s, at + 2) << 16; }

// Inflates raw deflate data (negative window bits, no zlib header) into a buffer of exactly the
// declared size; it succeeds only if the stream ends there, so more output than declared fails.
bool inflate_raw(const char* data, size_t size, size_t expected, std::string& out) {
  out.assign(expected, '\0');
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = uInt(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(expected);
  int rc = inflate(&z, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && z.total_out == expected;
  inflateEnd(&z);
  return ok;
}

}  // namespace

// Rejects empty or absolute names, backslashes, colons and any ".." segment: "a/../b" fails while
// "a/..b" passes.
bool is_safe_entry_name(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos || name.find(':') != std::string::npos)
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::vector<ZipEntry>> read_zip(const std::string& zip, std::string& error) {
  // The end-of-central-directory record lies within the last 64 KB + 22 bytes.
  if (zip.size() < 22) {
    error = "not a zip archive (too short)";
    return std::nullopt;
  }
  size_t eocd = std::string::npos;
  // 65557 is 65535 plus the 22-byte fixed record.
  const size_t lowest = zip.size() > 65557 ? zip.size() - 65557 : 0;
  // Scans backwards from the last position where 22 bytes still fit, so the record nearest the end
  // wins.
  for (size_t at = zip.size() - 22 + 1; at-- > lowest;) {
    if (u32(zip, at) == 0x06054b50) {
      eocd = at;
      break;
    }
  }
  if (eocd == std::string::npos) {
    error = "not a zip archive (no central directory)";
    return std::nullopt;
  }
  const uint32_t count = u16(zip, eocd + 10);
  const uint32_t dir_size = u32(zip, eocd + 12);
  const uint32_t dir_at = u32(zip, eocd + 16);
  // The all-ones values are the ZIP64 placeholders, which are not read; the directory must also
  // end before the record.
  if (count == 0xFFFF || dir_at == 0xFFFFFFFF || size_t(dir_at) + dir_size > eocd) {
    error = "unsupported or damaged central directory";
    return std::nullopt;
  }
  std::vector<ZipEntry> entries;
  size_t at = dir_at;
  for (uint32_t i = 0; i < count; ++i) {
    // Each central entry has a 46-byte fixed part before its name.
    if (at + 46 > eocd || u32(zip, at) != 0x02014b50) {
      error = "damaged central directory";
      return std::nullopt;
    }
    const uint32_t flags = u16(zip, at + 8), method = u16(zip, at + 10), crc = u32(zip, at + 16);
    const uint32_t packed = u32(zip, at + 20), size = u32(zip, at + 24);
    const uint32_t name_len = u16(zip, at + 28), extra_len = u16(zip, at + 30), comment_len = u16(zip, at + 32);
    const uint32_t local = u32(zip, at + 42);
    if (at + 46 + name_len > eocd) {
      error = "damaged central directory";
      return std::nullopt;
    }
    ZipEntry e;
    e.name = zip.substr(at + 46, name_len);
    at += 46 + name_len + extra_len + comment_len;
    // Bit 0 of the flags marks an encrypted entry.
    if (flags & 1) {
      error = e.name + ": encrypted entries are not supported";
      return std::nullopt;
    }
    e.is_dir = !e.name.empty() && e.name.back() == '/';
    if (size_t(local) + 30 > zip.size() || u32(zip, local) != 0x04034b50) {
      error = e.name + ": damaged local header";
      return std::nullopt;
    }
    // The data offset uses the local header's own name and extra lengths, which may differ from
    // the central entry's.
    const size_t data_at = local + 30 + u16(zip, local + 26) + u16(zip, local + 28);
    if (data_at + packed > zip.size()) {
      error = e.name + ": truncated";
      return std::nullopt;
    }
    if (method == 0) {
      if (packed != size) {
        error = e.name + ": damaged stored entry";
        return std::nullopt;
      }
      e.content = zip.substr(data_at, size);
    } else if (method == 8) {
      if (!inflate_raw(zip.data() + data_at, packed, size, e.content)) {
        error = e.name + ": damaged compressed data";
        return std::nullopt;
      }
    } else {
      error = e.name + ": compression method " + std::to_string(method) + " is not supported";
      return std::nullopt;
    }
    // Every entry, directories included, must match its CRC.
    if (uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(e.content.data()), uInt(e.content.size()))) != crc) {
      error = e.name + ": CRC mismatch";
      return std::nullopt;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace kovra::updater
