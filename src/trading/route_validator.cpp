/*
 * Checks the parameters for attaching a strategy to a stock, and for updating a price-target
 * strategy's custom parameters, and reports every problem found instead of the first. Each check
 * appends to one Errors collector an entry with the field path, the value received, a message and
 * sometimes a suggested value. make_result turns the collector into {ok, errors, warnings}. Stage
 * checks run only when the strategy key equals kPriceTargetKey, and they use the normalised stock
 * code for lot sizes. literal renders values in Python-style notation for messages, and summary
 * flattens a result into one line.
 */
#include "trading/route_validator.h"

#include "cloud/stock_codes.h"
#include "core/log.h"
#include "core/text.h"
#include "trading/strategy_loader.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <set>

namespace kovra::trading::route_validator {

namespace {

// ma_below, ma_above, atr_stop and time_stop get their own parameter checks in check_stage; the
// remaining five go through the value check.
constexpr std::array<const char*, 9> kTriggers = {
    "price_below", "price_above", "loss_pct_of_cost", "gain_pct_of_cost", "trailing_drawdown_pct",
    "ma_below",    "ma_above",    "atr_stop",         "time_stop"};
constexpr int kMaxStages = 20;

struct Errors {
  Json list = Json::array();
  void add(std::string field, const Json& got, std::string msg) {
    Json e = Json::object();
    e["field"] = std::move(field);
    e["got"] = got;
    e["msg"] = std::move(msg);
    list.push_back(std::move(e));
  }
  // Attaches a suggested correction to the entry just added.
  void add(std::string field, const Json& got, std::string msg, Json suggested) {
    add(std::move(field), got, std::move(msg));
    list.back()["suggested"] = std::move(suggested);
  }
};

Json make_result(Errors& errors) {
  Json r = Json::object();
  // ok is true only when no error was added, and warnings is always empty. The list is moved out,
  // so the collector is spent.
  r["ok"] = errors.list.empty();
  r["errors"] = std::move(errors.list);
  r["warnings"] = Json::array();
  return r;
}

bool is_number(const Json& v) { return v.is_number(); }  // booleans are not numbers
double num(const Json& v) { return v.get<double>(); }

// Integer fields accept what converts to an integer; fractions are truncated.
std::optional<long long> to_integer(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e15) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    std::string s = text::trim(v.get<std::string>());
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size() || s.size() > 18) return std::nullopt;
    for (size_t j = i; j < s.size(); ++j)
      if (s[j] < '0' || s[j] > '9') return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The maximum written as a decimal number: 1.0, 0.5.
std::string decimal(double v) { return dump_json(Json(v)); }

// A missing key and an explicit null both come back as nullptr, so a null counts as absent
// throughout.
const Json* field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string trimmed_text(const Json* v) {
  return v && v->is_string() ? text::trim(v->get<std::string>()) : std::string();
}

void check_stock_code(const Json& code, Errors& errors) {
  if (!code.is_string() || text::trim(code.get<std::string>()).empty()) {
    errors.add("stock_code", code, "必填, 应为非空字符串 (例 00700.HK / AAPL.US)");
    return;
  }
  // The format test uses the normalised code, while the error reports the value as given.
  std::string normalized = cloud::normalize_stock_code(code.get<std::string>());
  if (!cloud::is_valid_stock_code(normalized)) {
    errors.add("stock_code", code,
               "格式不对, 应为港/美/台/韩代码 (例 00700.HK / AAPL.US / 2330.TW / 005930.KO)");
  }
}

void check_strategy_key(const Json& key, Errors& errors) {
  if (!key.is_string() || text::trim(key.get<std::string>()).empty()) {
    errors.add("strategy_key", key, "必填, 应为非空字符串");
    return;
  }
  std::vector<std::string> known;
  // If the strategy list cannot be read, the key check is skipped with a warning instead of
  // refusing every attach. An empty list also lets any key pass.
  try {
    for (const Json& entry : strategy_loader::list_strategies()) known.push_back(json_string(entry, "key"));
  } catch (const std::exception& e) {
    log::get("route_validator")->warn("[route_validator] 列 strategies 失败, 跳过 strategy_key 校验: {}", e.what());
    return;
  }
  if (known.empty()) return;  // nothing installed: nothing to check against
  const std::string k = text::trim(key.get<std::string>());
  for (const auto& name : known) {
    // A key matches a known name exactly or as its prefix before a dash, so "abc" accepts "abc-2".
    // On failure the first known key is suggested and at most ten are listed.
    if (name == k || name.starts_with(k + "-")) return;
  }
  std::vector<std::string> first(known.begin(), known.begin() + std::min<size_t>(10, known.size()));
  errors.add("strategy_key", key, "策略 key 不存在. 已知策略: " + text::join(first, ", "), known.front());
}

// Null means "not given" and passes. A value above max but at most max*100+1 is read as a
// percentage and gets v/100 as its suggestion: with max 1.0, 30 suggests 0.3. A larger value, such
// as 500 with max 1.0, gets the range message and max as its suggestion.
void check_fraction(const char* name, const Json& value, double max, Errors& errors) {
  if (value.is_null()) return;
  if (!is_number(value)) {
    errors.add(name, value, "应为数字");
    return;
  }
  double v = num(value);
  if (v < 0) {
    errors.add(name, value, "不能为负数", 0.0);
  } else if (v > max) {
    if (v <= max * 100 + 1) {
      errors.add(name, value,
                 "应是 0~" + decimal(max) + " 比例 (例 " + fixed(v / 100, 2) + " 表示 " + fixed(v, 0) +
                     "%, 不是 " + fixed(v, 0) + "%)",
                 v / 100);
    } else {
      errors.add(name, value,
                 "超出最大值 " + decimal(max) + " (例 " + decimal(max) + " = " + fixed(max * 100, 0) + "%)",
                 max);
    }
  }
}

// Checks one stage; returns its identifier when it has one.
std::optional<std::string> check_stage(const Json& stage, const std::string& prefix,
                                       const std::string& stock_code, Errors& errors) {
  auto f = [&](const char* name) { return prefix + "." + name; };
  if (!stage.is_object()) {
    errors.add(prefix, stage, "应为 dict, 形如 {id, trigger, value, action, ...}");
    return std::nullopt;
  }
  const Json* id = field(stage, "id");
  // Without a usable id the stage returns nullopt and is left out of the duplicate check. An id of
  // only spaces counts as empty.
  if (!id || !id->is_string()) {
    errors.add(f("id"), id ? *id : Json(), "必填, 字符串 (例 entry_1 / tp_1 / sl_pct_1, 用来防重复触发)");
    return std::nullopt;
  }
  std::string sid = text::trim(id->get<std::string>());
  if (sid.empty()) {
    errors.add(f("id"), *id, "不能为空字符串");
    return std::nullopt;
  }

  const Json* trigger_v = field(stage, "trigger");
  const std::string trigger = trimmed_text(trigger_v);
  bool known_trigger = false;
  for (const char* t : kTriggers) known_trigger = known_trigger || trigger == t;
  // An unknown trigger ends the stage check after this error, because the parameter rules depend
  // on the trigger. The id is still returned, so duplicates are still caught.
  if (!known_trigger) {
    std::vector<std::string> names(kTriggers.begin(), kTriggers.end());
    Json got = trigger_v ? *trigger_v : Json();
    errors.add(f("trigger"), got, "应为 " + text::join(names, "/") + " 之一 (你给的: " + literal(got) + ")",
               "price_below");
    return sid;
  }

  if (trigger == "ma_below" || trigger == "ma_above") {
    const Json* p = field(stage, "ma_period");
    // ma_period goes through to_integer, so "20" and 20.7 both pass as 20. buffer_pct is optional
    // but must be a JSON number.
    auto period = p ? to_integer(*p) : std::nullopt;
    if (!period) {
      errors.add(f("ma_period"), p ? *p : Json(),
                 trigger + " 必须传 ma_period (整数, 5~250). 例 MA20 → ma_period=20");
    } else if (*period < 5 || *period > 250) {
      errors.add(f("ma_period"), *p, "ma_period 应在 [5, 250] (太短没意义, 太长慢且不实用). 常用: 5/10/20/60/120/250");
    }
    if (const Json* b = field(stage, "buffer_pct")) {
      if (!is_number(*b)) {
        errors.add(f("buffer_pct"), *b, "应为数字 (0~0.1 比例, 0.02 表示 2% 缓冲)");
      } else if (double v = num(*b); v < 0 || v > 0.1) {
        // A buffer above 0.1 but at most 10 is read as a percentage, so 2 suggests 0.02.
        if (v > 0.1 && v <= 10)
          errors.add(f("buffer_pct"), *b, "buffer_pct 应在 [0, 0.1] (0.02 表示 2%, 不是 2)", v / 100);
        else
          errors.add(f("buffer_pct"), *b, "buffer_pct 应在 [0, 0.1] (最多 10% 缓冲, 防假摔够用)");
      }
    }
  } else if (trigger == "atr_stop") {
    // k and atr_period are optional. When given, k must lie in (0, 10] and atr_period in [5, 60].
    if (const Json* k = field(stage, "k")) {
      if (!is_number(*k)) errors.add(f("k"), *k, "应为数字 (ATR 倍数, 例 2.0)");
      else if (num(*k) <= 0) errors.add(f("k"), *k, "ATR 倍数应大于 0 (常用 1.5~3.0, 越大止损越宽)");
      else if (num(*k) > 10) errors.add(f("k"), *k, "ATR 倍数过大 (上限 10, 常用 1.5~3.0)");
    }
    if (const Json* p = field(stage, "atr_period")) {
      auto period = to_integer(*p);
      if (!period) errors.add(f("atr_period"), *p, "应为整数 (ATR 周期, 默认 20)");
      else if (*period < 5 || *period > 60)
        errors.add(f("atr_period"), *p, "atr_period 应在 [5, 60] (默认 20, 跟 Brune 风控页同口径)");
    }
  } else if (trigger == "time_stop") {
    const Json* d = field(stage, "days");
    // days is required for time_stop and must convert to an integer in [1, 250].
    auto days = d ? to_integer(*d) : std::nullopt;
    if (!days) {
      errors.add(f("days"), d ? *d : Json(),
                 "time_stop 必须传 days (整数, 持仓自然日阈值). 例 \"拿满 10 天\" → days=10");
    } else if (*days < 1 || *days > 250) {
      errors.add(f("days"), *d, "days 应在 [1, 250] (太短没意义, 太长不实用). 常用 5/10/20/30");
    }
  } else {
    const Json* value = field(stage, "value");
    // value is required here and must be a JSON number. A numeric string such as "242" is refused,
    // although the integer fields accept one.
    if (value && !is_number(*value)) {
      errors.add(f("value"), *value, "应为数字");
      return sid;
    }
    if (!value) {
      errors.add(f("value"), Json(), "必填");
      return sid;
    }
    double v = num(*value);
    if ((trigger == "price_below" || trigger == "price_above") && v <= 0) {
      errors.add(f("value"), *value, "价位类 trigger value 应大于 0 (绝对价)");
    } else if ((trigger == "loss_pct_of_cost" || trigger == "gain_pct_of_cost" ||
                trigger == "trailing_drawdown_pct") &&
               (v <= 0 || v > 1)) {
      // Percent triggers take a fraction in (0, 1]. 5 is read as 5% and suggests 0.05, while 0 or
      // 150 get only the range message.
      if (v > 1 && v <= 100)
        errors.add(f("value"), *value, "百分比类 trigger value 应在 (0, 1] (0.05 表示 5%, 不是 5)", v / 100);
      else
        errors.add(f("value"), *value, "百分比类 trigger value 应在 (0, 1] 范围");
    }
  }

  const Json* action_v = field(stage, "action");
  const std::string action = trimmed_text(action_v);
  // A missing or unknown action ends the stage check, so qty and only_if are not examined.
  if (action != "buy" && action != "sell_pct") {
    Json got = action_v ? *action_v : Json();
    errors.add(f("action"), got, "应为 buy/sell_pct 之一 (你给的: " + literal(got) + ")", "buy");
    return sid;
  }
  if (action == "buy") {
    if (const Json* q = field(stage, "qty")) {
      auto qty = to_integer(*q);
      if (!qty) {
        errors.add(f("qty"), *q, "应为整数 (股数)");
      } else if (*qty <= 0) {
        errors.add(f("qty"), *q, "应大于 0");
      } else {
        // qty is optional for a buy; when given it must be a positive whole number of lots. With a
        // lot of 100, qty 250 suggests (250 + 99) / 100 * 100 = 300, the next multiple up. Lots of
        // 1 or less skip the lot check.
        int lot = cloud::lot_size(stock_code);
        if (lot > 1 && *qty % lot != 0) {
          std::string where = stock_code.empty() ? "该市场" : stock_code;
          std::string l = std::to_string(lot);
          errors.add(f("qty"), *q,
                     where + " 一手 " + l + " 股, 买入股数应是 " + l + " 的倍数 (碎股只能走碎股市场, 成交价差)",
                     (*qty + lot - 1) / lot * lot);
        }
      }
    }
  } else if (const Json* q = field(stage, "qty_pct")) {
    if (!is_number(*q)) {
      errors.add(f("qty_pct"), *q, "应为数字 (0~1 比例, 0.5 表示卖一半)");
    } else if (double v = num(*q); v <= 0 || v > 1) {
      if (v > 1 && v <= 100) errors.add(f("qty_pct"), *q, "应在 (0, 1] 比例 (0.5 表示 50%, 不是 50)", v / 100);
      else errors.add(f("qty_pct"), *q, "应在 (0, 1] 范围");
    }
  }

  const Json* only_if_v = field(stage, "only_if");
  const std::string only_if = trimmed_text(only_if_v);
  // only_if is compared after trimming, and a null only_if counts as omitted.
  if (only_if_v && only_if != "no_position" && only_if != "has_position" && only_if != "any") {
    errors.add(f("only_if"), *only_if_v,
               "应为 no_position/has_position/any 之一 (省略 = 自动: buy 任意 / sell_pct 强制 has_position)");
  }
  static const std::set<std::string> kNeedsPosition = {"loss_pct_of_cost", "gain_pct_of_cost",
                                                       "trailing_drawdown_pct", "atr_stop", "time_stop"};
  // Triggers measured against a held position, and every sale, need a position, so no_position
  // contradicts them even though it is valid alone. One stage can collect both of these errors.
  if (only_if == "no_position" && kNeedsPosition.contains(trigger)) {
    errors.add(f("only_if"), *only_if_v,
               "trigger=" + trigger + " 隐含要持仓, only_if=no_position 永远不会触发, 自相矛盾");
  }
  if (only_if == "no_position" && action == "sell_pct") {
    errors.add(f("only_if"), *only_if_v,
               "action=sell_pct + only_if=no_position 自相矛盾 (没持仓卖什么), 删掉 only_if 用默认");
  }
  return sid;
}

void check_stages(const Json& custom_params, const std::string& stock_code, Errors& errors) {
  // A non-object custom_params is skipped, but a missing or null stages key is an error. The size
  // limit comes before any stage check, so 21 stages give one error, whose got is a text like
  // "...21 items".
  if (!custom_params.is_object()) return;
  auto it = custom_params.find("stages");
  if (it == custom_params.end() || it->is_null()) {
    errors.add("custom_params.stages", Json(),
               "PriceTarget V3 必须传 stages 数组 (例: [{\"id\":\"sl_1\",\"trigger\":\"price_below\","
               "\"value\":242,\"action\":\"sell_pct\",\"qty_pct\":1.0}])");
    return;
  }
  const Json& stages = *it;
  if (!stages.is_array()) {
    errors.add("custom_params.stages", stages, "应为数组");
    return;
  }
  if (stages.empty()) {
    errors.add("custom_params.stages", stages, "至少要 1 个 stage (空数组 = 没任何触发条件, 挂了等于白挂)");
    return;
  }
  if (stages.size() > kMaxStages) {
    errors.add("custom_params.stages", "..." + std::to_string(stages.size()) + " items",
               "最多 20 个 stage (超出说明拆分逻辑过细, 建议合并)");
    return;
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < stages.size(); ++i) {
    const std::string prefix = "custom_params.stages[" + std::to_string(i) + "]";
    auto id = check_stage(stages[i], prefix, stock_code, errors);
    if (!id) continue;
    // Ids are compared after trimming, so " tp_1" and "tp_1" collide; the error goes to the later
    // stage.
    if (!seen.insert(*id).second) {
      errors.add(prefix + ".id", *id,
                 "stage id 必须唯一 (已存在: " + *id + "). triggered_stages 按 id 去重, 同名会冲突");
    }
  }
}

bool is_price_target(const Json& key) {
  // The key is trimmed before the comparison, as check_strategy_key also does.
  return key.is_string() && text::trim(key.get<std::string>()) == kPriceTargetKey;
}

std::string code_text(const Json& code) {
  // A non-string code gives an empty code, which the lot message names generically.
  return code.is_string() ? cloud::normalize_stock_code(code.get<std::string>()) : std::string();
}

}  // namespace

// Python-style notation: None, True and False; numbers as JSON; strings in single quotes with
// backslashes and quotes escaped, so it's becomes 'it\'s'. Arrays and objects recurse, with object
// keys shown as quoted strings.
std::string literal(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number()) return dump_json(value);
  if (value.is_string()) {
    std::string out = "'";
    for (char c : value.get<std::string>()) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    return out + "'";
  }
  std::vector<std::string> parts;
  if (value.is_array()) {
    for (const Json& v : value) parts.push_back(literal(v));
    return "[" + text::join(parts, ", ") + "]";
  }
  for (auto it = value.begin(); it != value.end(); ++it)
    parts.push_back(literal(Json(it.key())) + ": " + literal(it.value()));
  return "{" + text::join(parts, ", ") + "}";
}

// Runs every check whatever failed before, so one answer can hold errors for several fields.
// Stages are checked only for the price-target key.
Json validate_attach(const Json& stock_code, const Json& strategy_key, const Json& max_position_pct,
                     const Json& stop_loss_pct, const Json& custom_params) {
  Errors errors;
  check_stock_code(stock_code, errors);
  check_strategy_key(strategy_key, errors);
  check_fraction("max_position_pct", max_position_pct, 1.0, errors);
  check_fraction("stop_loss_pct", stop_loss_pct, 0.5, errors);
  if (is_price_target(strategy_key)) check_stages(custom_params, code_text(stock_code), errors);
  return make_result(errors);
}

// Only stages are checked here, so for any other strategy the result is always ok. stock_code
// serves only for lot sizes.
Json validate_update_custom_params(const Json& stock_code, const Json& strategy_key,
                                   const Json& custom_params) {
  Errors errors;
  if (is_price_target(strategy_key)) check_stages(custom_params, code_text(stock_code), errors);
  return make_result(errors);
}

// Each error becomes "field=got msg", with got in literal form, such as "qty=250 ...". The parts
// are joined with "; ", and a result without an errors array gives an empty string.
std::string summary(const Json& result) {
  std::vector<std::string> parts;
  if (result.contains("errors") && result["errors"].is_array()) {
    for (const Json& e : result["errors"]) {
      parts.push_back(json_string(e, "field") + "=" + literal(e.value("got", Json())) + " " +
                      json_string(e, "msg"));
    }
  }
  return text::join(parts, "; ");
}

}  // namespace kovra::trading::route_validator
