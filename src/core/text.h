// Text helpers over UTF-8 std::string. "Characters" are Unicode code points: limits the user
// sees count characters, not bytes. Stateless; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::text {

// Python-style white-space trim (ASCII white space plus U+3000 and other Unicode spaces).
std::string trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::vector<std::string> split_lines(std::string_view s);  // "\n", "\r\n" and "\r"
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Number of code points (invalid bytes count one each).
size_t length(std::string_view s);
// The first n code points.
std::string truncate(std::string_view s, size_t n);
std::vector<char32_t> to_code_points(std::string_view s);
std::string from_code_points(const std::vector<char32_t>& cps);
void append_code_point(std::string& out, char32_t cp);

// Unicode NFKC normalisation (full-width letters to ASCII and the like).
std::string nfkc(std::string_view s);

// Legacy text from Chinese Windows editors: GBK (GB18030) to UTF-8; nullopt when undecodable.
std::optional<std::string> gbk_to_utf8(std::string_view s);
// UTF-8 if the bytes are valid UTF-8, else GBK, else nullopt.
std::optional<std::string> decode_utf8_or_gbk(std::string_view s);

}  // namespace kovra::text
