/*
 * Checks a webhook address and message, builds the WeCom text JSON, takes a slot from a
 * per-webhook sliding window, then posts once and reads WeCom's errcode. The window table is
 * shared process state keyed by webhook_rate_id and guarded by rate_mutex.
 */
#include "integrations/wecom.h"

#include "core/clock.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/text.h"
#include "core/thread_annotations.h"
#include "http/client.h"
#include "integrations/config.h"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>

namespace kovra::integrations {

using text::truncate;

namespace {

Mutex rate_mutex;
// Keys stay in the map once created; each deque holds send times in the order they were taken,
// oldest first.
std::map<std::string, std::deque<double>> rate_windows GUARDED_BY(rate_mutex);

// Drops old times and records now when there is room; false when the window is full.
bool take_rate_slot(const std::string& id) {
  MutexLock lock(rate_mutex);
  const double now = clock::unix_seconds(clock::now());
  auto& times = rate_windows[id];
  while (!times.empty() && times.front() < now - kWecomRateWindowSeconds) times.pop_front();
  if (times.size() >= static_cast<size_t>(kWecomRateLimit)) return false;
  times.push_back(now);
  return true;
}

}  // namespace

std::string webhook_rate_id(std::string_view url) {
  const size_t at = url.find("?key=");
  if (at == std::string_view::npos) return "sha256:" + encoding::sha256_hex(url);
  std::string_view key = url.substr(at + 5);
  // "...?key=abc&x=1" gives "abc"; keys longer than 16 characters are cut to their first 16.
  key = key.substr(0, key.find('&'));
  return std::string(key.substr(0, 16));
}

void reset_wecom_rate_for_tests() {
  MutexLock lock(rate_mutex);
  rate_windows.clear();
}

SendOutcome send_wecom_text(std::string_view webhook_url, std::string_view content,
                            const std::vector<std::string>& mentioned) {
  if (webhook_url.empty() || content.empty()) return {false, "webhook_url 或 content 为空"};
  if (!is_allowed_webhook(webhook_url))
    return {false, fmt::format("企微 webhook URL 格式错误, 应该是 {}?key=...", kWecomWebhookEndpoint)};
  Json text = {{"content", truncate(content, kWecomContentChars)}};
  if (!mentioned.empty()) text["mentioned_list"] = mentioned;
  const Json message = {{"msgtype", "text"}, {"text", std::move(text)}};

  // Invalid requests returned earlier and never use a slot; the slot is taken before the request,
  // so a send that then fails still counts.
  if (!take_rate_slot(webhook_rate_id(webhook_url)))
    return {false, fmt::format("速率超限 (每分钟最多 {} 条)", kWecomRateLimit)};

  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(webhook_url);
  req.headers = {{"Content-Type", "application/json"}};
  // The replace handler swaps invalid UTF-8 for U+FFFD instead of throwing.
  req.body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  req.send_body = true;
  req.connect_timeout = std::chrono::seconds(8);
  req.read_timeout = std::chrono::seconds(8);
  req.total_timeout = std::chrono::seconds(8);
  const http::ClientResponse res = http::fetch(req);
  if (!res.ok()) return {false, fmt::format("HTTP 失败: {}", res.error_message)};
  if (res.status != 200) return {false, fmt::format("HTTP {}: {}", res.status, truncate(res.body, 200))};
  // Parsing without exceptions yields a discarded value on malformed JSON, which is caught next.
  const Json answer = Json::parse(res.body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object())
    return {false, fmt::format("响应不是 JSON: {}", truncate(res.body, 200))};
  const Json errcode = answer.contains("errcode") ? answer["errcode"] : Json();
  // Success needs a numeric errcode equal to 0; a missing one stays null and is reported as
  // "null".
  const bool zero = errcode.is_number() && errcode.get<double>() == 0;
  if (!zero) {
    const Json errmsg = answer.contains("errmsg") ? answer["errmsg"] : Json("");
    return {false, fmt::format("企微错误 errcode={} errmsg={}", errcode.is_string() ? errcode.get<std::string>() : errcode.dump(),
                               errmsg.is_string() ? errmsg.get<std::string>() : errmsg.dump())};
  }
  return {true, ""};
}

}  // namespace kovra::integrations
