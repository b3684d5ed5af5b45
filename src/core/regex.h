// A small wrapper over PCRE2 in UTF + UCP mode: Unicode classes, caseless matching that is safe
// for Chinese text, look-behind. A compiled Regex is immutable and may be shared by threads
// (match data is allocated per call). Offsets are byte offsets into the UTF-8 subject.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

struct RegexMatch {
  struct Group {
    bool matched = false;
    size_t begin = 0, end = 0;
  };
  std::vector<Group> groups;  // groups[0] is the whole match
  std::string_view subject;

  std::string str(size_t i = 0) const;
  bool matched(size_t i) const { return i < groups.size() && groups[i].matched; }
  size_t begin(size_t i = 0) const { return groups[i].begin; }
  size_t end(size_t i = 0) const { return groups[i].end; }
};

class Regex {
 public:
  enum Flags : unsigned { none = 0, caseless = 1, multiline = 2, dotall = 4, extended = 8 };

  // Throws std::invalid_argument with the PCRE2 message when the pattern does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = none);

  // First match at or after `start`.
  std::optional<RegexMatch> search(std::string_view subject, size_t start = 0) const;
  // Match that must cover the whole subject.
  std::optional<RegexMatch> full_match(std::string_view subject) const;
  bool matches(std::string_view subject) const { return search(subject).has_value(); }
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replaces each match with what the callback returns.
  std::string replace(std::string_view subject,
                      const std::function<std::string(const RegexMatch&)>& with) const;
  // Replaces each match with a literal text.
  std::string replace(std::string_view subject, std::string_view literal) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

}  // namespace kovra
