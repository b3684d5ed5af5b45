/*
 * Reads, checks and updates the machine-wide settings object. Reads begin from the defaults and
 * overlay the stored file section by section, one level deep. Saves overlay a page's body on the
 * current object the same way, after first checking the simulated starting cash. Both paths drop
 * the legacy data-source keys. The text-to-number rule in to_number is shared by the read path
 * (sim_initial_cash, which falls back to the default) and the save path
 * (normalize_sim_initial_cash, which refuses with a message).
 */
#include "settings/machine_settings.h"

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "workspace/tag_dictionary.h"

#include <cmath>
#include <cstdlib>

namespace kovra::settings {

namespace {

constexpr const char* kLegacyDataSourceKeys[] = {"qmtMode", "qmtAccountId", "qmtHttpToken",
                                                  "qmtHttpUrl", "miniQmtDir"};
constexpr const char* kMergedSections[] = {"dataSource", "notification", "trade"};
constexpr double kDefaultSimCash = 1000000;

void merge_one_level(Json& into, const Json& from) {
  // Shallow: a nested object inside a section is replaced whole, e.g. {"a":{"x":1}} merged with
  // {"a":{"y":2}} gives {"a":{"y":2}}.
  for (const auto& [key, value] : from.items()) into[key] = value;
}

// The number a settings value stands for: numbers as they are, text that is a whole decimal
// number (blanks around it allowed); nullopt with the reason otherwise.
std::optional<double> to_number(const Json& value, std::string& error) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string s = text::trim(value.get<std::string>());
    if (!s.empty()) {
      char* end = nullptr;
      // strtod must consume the whole trimmed text: " 20000 " is accepted, "12abc" is refused, and
      // forms such as "1e5" or "inf" also pass, leaving callers to reject non-finite values.
      double d = std::strtod(s.c_str(), &end);
      if (end == s.c_str() + s.size()) return d;
    }
    error = "模拟初始资金须为数字, 收到 " + dump_json(value);
    return std::nullopt;
  }
  error = "模拟初始资金须为数字, 收到 " + dump_json(value);
  return std::nullopt;
}

}  // namespace

// The simInitialCash default equals kDefaultSimCash.
Json default_settings() {
  return Json{
      {"dataSource", Json::object()},
      {"notification", {{"archivistReviewMode", false}}},
      {"trade", {{"aiOrderMode", "advise"}, {"repoReminder", false}, {"simInitialCash", 1000000}}},
      {"tagDictionary", workspace::default_tag_dictionary()},
  };
}

void remove_legacy_data_source_keys(Json& settings) {
  auto it = settings.find("dataSource");
  // Does nothing when dataSource is absent or not an object.
  if (it == settings.end() || !it->is_object()) return;
  for (const char* key : kLegacyDataSourceKeys) it->erase(key);
}

Json merge_with_defaults(const Json& stored) {
  Json merged = default_settings();
  if (stored.is_object()) {
    // Only the defaults' keys are visited, so unknown stored keys are dropped. A stored non-object
    // replaces the default whatever its type, e.g. "trade": 5.
    for (auto& [key, value] : merged.items()) {
      auto saved = stored.find(key);
      if (saved == stored.end()) continue;
      if (value.is_object() && saved->is_object()) merge_one_level(value, *saved);
      else value = *saved;
    }
  }
  remove_legacy_data_source_keys(merged);
  return merged;
}

Json load_settings() { return merge_with_defaults(paths::read_settings_file()); }

double sim_initial_cash() {
  Json merged = load_settings();
  const Json& trade = merged["trade"];
  // A non-object trade, a missing key, or text or values that are not numbers or not finite all
  // yield the default; the error text is discarded.
  if (!trade.is_object() || !trade.contains("simInitialCash")) return kDefaultSimCash;
  std::string ignored;
  auto value = to_number(trade["simInitialCash"], ignored);
  if (!value || !std::isfinite(*value)) return kDefaultSimCash;
  return *value;
}

CashCheck normalize_sim_initial_cash(const Json& value) {
  CashCheck check;
  auto number = to_number(value, check.error);
  if (!number) return check;
  // NaN passes both range comparisons and would then be written as invalid JSON: refuse it.
  if (!std::isfinite(*number) || *number < 10000 || *number > 10000000) {
    check.error = kSimCashRangeMessage;
    return check;
  }
  // Rounds to cents: 12345.678 becomes 12345.68.
  check.value = std::round(*number * 100) / 100;
  return check;
}

std::optional<std::string> settings_file_damage() {
  const auto path = paths::settings_path();
  JsonFile file = read_json_file(path);
  if (file.state == FileState::missing) return std::nullopt;
  if (file.state == FileState::damaged) {
    // An empty file holds nothing that a save could destroy.
    auto content = read_file(path);
    // A file that is only a byte-order mark and blanks counts as harmless.
    if (content && text::trim(strip_bom(*content)).empty()) return std::nullopt;
    return file.error;
  }
  const Json& v = file.value;
  // a falsy top level (null, false, 0, "", []) reads as empty settings, like a missing file
  if (v.is_object() || !json_truthy(v)) return std::nullopt;
  return "top level is not an object";
}

std::optional<std::string> apply_update(Json& current, const Json& body) {
  // A non-object body changes nothing and is not refused.
  if (!body.is_object()) return std::nullopt;
  Json trade_update;
  if (auto trade = body.find("trade"); trade != body.end() && trade->is_object()) {
    trade_update = *trade;
    // The cash is checked before any section is touched, so a refusal leaves current unchanged.
    if (trade_update.contains("simInitialCash")) {
      CashCheck check = normalize_sim_initial_cash(trade_update["simInitialCash"]);
      if (!check.value) return check.error;
      trade_update["simInitialCash"] = *check.value;
    }
  }
  for (const char* section : kMergedSections) {
    auto it = body.find(section);
    if (it == body.end() || !it->is_object()) continue;
    // The trade section merges the copy holding the rounded cash.
    const Json& update = std::string_view(section) == "trade" ? trade_update : *it;
    Json& target = current[section];
    // A stored non-object section is reset to an empty object before merging.
    if (!target.is_object()) target = Json::object();
    merge_one_level(target, update);
  }
  if (auto dict = body.find("tagDictionary"); dict != body.end())
    current["tagDictionary"] = workspace::sanitize_dictionary(*dict);
  // Run again because a saved dataSource may bring the legacy keys back.
  remove_legacy_data_source_keys(current);
  return std::nullopt;
}

}  // namespace kovra::settings
