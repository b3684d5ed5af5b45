#include "agent/json_repair.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace kovra::agent {

namespace {

// Nesting deeper than this is not something a model writes on purpose; stop there instead of
// recursing until the stack runs out.
constexpr int kMaxDepth = 256;

class LenientParser {
 public:
  explicit LenientParser(std::string_view s) : s_(s) {}

  std::optional<Json> parse() {
    skip_space();
    if (at_end()) return std::nullopt;
    return value(0);
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  Json value(int depth) {
    skip_space();
    if (at_end()) return nullptr;
    char c = peek();
    if (c == '{') return depth >= kMaxDepth ? skip_rest() : object(depth + 1);
    if (c == '[') return depth >= kMaxDepth ? skip_rest() : array(depth + 1);
    if (c == '"' || c == '\'') return quoted();
    return bare_word(/*in_object_key=*/false);
  }

  Json skip_rest() {
    i_ = s_.size();
    return nullptr;
  }

  Json object(int depth) {
    ++i_;  // '{'
    Json obj = Json::object();
    while (true) {
      skip_space();
      while (!at_end() && peek() == ',') { ++i_; skip_space(); }
      if (at_end()) return obj;
      if (peek() == '}') { ++i_; return obj; }
      if (peek() == ']') { ++i_; continue; }  // a stray closer: skip it
      std::string key;
      if (peek() == '"' || peek() == '\'') key = quoted();
      else key = bare_word(/*in_object_key=*/true).get<std::string>();
      skip_space();
      if (!at_end() && peek() == ':') {
        ++i_;
        obj[key] = value(depth);
      } else {
        // a key without its value (cut off, or a lone word): keep the key, no value
        obj[key] = nullptr;
      }
      skip_space();
      if (!at_end() && peek() != ',' && peek() != '}') {
        // two members without a comma between them: go on with the next one
        if (peek() == ']') ++i_;
      }
    }
  }

  Json array(int depth) {
    ++i_;  // '['
    Json arr = Json::array();
    while (true) {
      skip_space();
      while (!at_end() && peek() == ',') { ++i_; skip_space(); }
      if (at_end()) return arr;
      if (peek() == ']') { ++i_; return arr; }
      if (peek() == '}') { ++i_; return arr; }  // the object around closed first
      size_t before = i_;
      arr.push_back(value(depth));
      if (i_ == before) ++i_;  // nothing consumed: never loop in place
    }
  }

  // A string in double or single quotes; an unterminated one runs to the end of the text.
  std::string quoted() {
    char q = s_[i_++];
    std::string out;
    while (!at_end()) {
      char c = s_[i_++];
      if (c == q) return out;
      if (c != '\\') { out += c; continue; }
      if (at_end()) break;
      char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': append_unicode_escape(out); break;
        default: out += e;  // \" \' \\ \/ and anything else: the character itself
      }
    }
    return out;
  }

  void append_unicode_escape(std::string& out) {
    auto hex4 = [&](unsigned& v) {
      if (i_ + 4 > s_.size()) return false;
      v = 0;
      for (int k = 0; k < 4; ++k) {
        char h = s_[i_ + k];
        v <<= 4;
        if (h >= '0' && h <= '9') v |= h - '0';
        else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
        else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
        else return false;
      }
      i_ += 4;
      return true;
    };
    unsigned cp = 0;
    if (!hex4(cp)) return;
    if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
      size_t save = i_;
      i_ += 2;
      unsigned lo = 0;
      if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      else i_ = save;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    append_utf8(out, cp);
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // An unquoted word: a number or literal when it reads as one, else text. A key ends at ':',
  // a value at ',' or a closing bracket; both end at a line break.
  Json bare_word(bool in_object_key) {
    size_t start = i_;
    while (!at_end()) {
      char c = peek();
      if (c == ',' || c == '}' || c == ']' || c == '\n' || c == '\r') break;
      if (in_object_key && c == ':') break;
      if (!in_object_key && (c == '{' || c == '[') && i_ > start) break;
      ++i_;
    }
    std::string_view word = s_.substr(start, i_ - start);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.remove_suffix(1);
    if (in_object_key) return std::string(word);
    if (word == "true" || word == "True") return true;
    if (word == "false" || word == "False") return false;
    if (word == "null" || word == "None") return nullptr;
    if (auto n = number(word)) return *n;
    return std::string(word);
  }

  static std::optional<Json> number(std::string_view w) {
    if (w.empty() || w.size() > 64) return std::nullopt;
    std::string t(w);
    char* end = nullptr;
    bool integral = t.find_first_of(".eE") == std::string::npos;
    if (integral) {
      errno = 0;
      long long v = std::strtoll(t.c_str(), &end, 10);
      if (end == t.c_str() + t.size() && errno == 0) return Json(v);
    }
    errno = 0;
    double d = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
    // strtod also reads "nan", "inf" and hex: accept only plain decimal forms
    for (char c : t)
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
        return std::nullopt;
    return Json(d);
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<Json> repair_json(std::string_view text) {
  if (auto exact = parse_json(text)) return exact;
  try {
    return LenientParser(text).parse();
  } catch (const std::exception&) {
    return std::nullopt;  // a string the JSON library refuses (invalid UTF-8 in a key)
  }
}

}  // namespace kovra::agent
