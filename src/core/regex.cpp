// Compiles a pattern once into PCRE2 code that copies of a Regex share, then matches it against
// UTF-8 subjects. search and full_match both go through run, which allocates fresh match data for
// each call and copies the offsets into a RegexMatch. find_all repeats search from the end of each
// match, and both replace overloads rebuild the subject around the matches it finds. A RegexMatch
// keeps a string_view into the subject, so the subject must outlive it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace kovra {

// Owns the compiled pattern and frees it on destruction; shared_ptr ownership lets copied Regex
// objects reuse one compiled pattern.
struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::string RegexMatch::str(size_t i) const {
  // An unmatched or out-of-range group gives an empty string.
  if (!matched(i)) return {};
  return std::string(subject.substr(groups[i].begin, groups[i].end - groups[i].begin));
}

Regex::Regex(std::string_view pattern, unsigned flags) {
  // With PCRE2_MATCH_INVALID_UTF, subjects holding invalid UTF-8 can still be searched instead of
  // failing the match.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & caseless) options |= PCRE2_CASELESS;
  if (flags & multiline) options |= PCRE2_MULTILINE;
  if (flags & dotall) options |= PCRE2_DOTALL;
  if (flags & extended) options |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument(std::string("regex: ") + reinterpret_cast<char*>(buf) + " at " +
                                std::to_string(offset));
  }
  // The JIT result is not checked; if JIT compilation fails, pcre2_match interprets the pattern
  // instead.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto holder = std::make_shared<Code>();
  holder->code = code;
  code_ = std::move(holder);
}

namespace {

std::optional<RegexMatch> run(pcre2_code* code, std::string_view subject, size_t start,
                              uint32_t options) {
  // A start past the end returns no match instead of passing PCRE2 an out-of-range offset.
  if (start > subject.size()) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       options, md, nullptr);
  // A negative code means either no match or a matching error, and both become nullopt.
  if (rc < 0) {
    pcre2_match_data_free(md);
    return std::nullopt;
  }
  uint32_t count = pcre2_get_ovector_count(md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  RegexMatch m;
  m.subject = subject;
  m.groups.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Groups that did not take part in the match keep matched=false with offsets 0.
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.groups[i] = {true, ov[2 * i], ov[2 * i + 1]};
  }
  pcre2_match_data_free(md);
  return m;
}

}  // namespace

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t start) const {
  return run(code_->code, subject, start, 0);
}

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
  return run(code_->code, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = search(subject, pos);
    if (!m) break;
    size_t b = m->begin(), e = m->end();
    out.push_back(std::move(*m));
    if (e == b) {
      // Empty match: step over one whole UTF-8 character.
      if (e >= subject.size()) break;
      // Example: the subject is "é" (two bytes) and the pattern matches empty. After the match at
      // 0, pos becomes 1, byte 1 is a continuation byte, so pos advances to 2. The next search
      // then matches empty at 2 and the loop stops.
      pos = e + 1;
      while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80)
        ++pos;
    } else {
      // Searching resumes at the match end, so non-empty matches never overlap.
      pos = e;
    }
  }
  return out;
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const RegexMatch&)>& with) const {
  std::string out;
  size_t last = 0;
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(last, m.begin() - last));
    out += with(m);
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

// The literal is inserted as it is; group references in it are not expanded.
std::string Regex::replace(std::string_view subject, std::string_view literal) const {
  return replace(subject, [&](const RegexMatch&) { return std::string(literal); });
}

}  // namespace kovra
