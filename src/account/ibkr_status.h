// The IBKR status file: the snapshot of the live account that the sync thread writes every few
// seconds and that every reader (account and quote routes, plans, the portfolio view) reads
// instead of talking to the gateway. Readers see either the previous file or the next one,
// never a half-written one: the writer writes "<file>.tmp" and renames it over the file.
// Plain functions; any thread may call them (one writer thread, any number of readers).
#pragma once

#include "core/clock.h"
#include "core/json.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace kovra::account {

namespace fs = std::filesystem;

inline constexpr const char* kConnectedMessage = "IB Gateway 已连接";
inline constexpr const char* kNotStartedMessage = "IB 同步未启动";
inline constexpr const char* kReadFailedMessage = "IB 状态文件读失败";
inline constexpr const char* kStaleMessage = "IB 同步已停止 (展示快照)";
// A snapshot older than this is shown as the last known state, not as the live account.
inline constexpr std::chrono::seconds kStaleAfter{90};

// "2026-05-17T15:30:45.123456+08:00": the write time stored in `update_time`.
std::string status_time(clock::SysTime t);

// The disconnected status: connected false, the message, the time, no asset, empty lists.
Json disconnected_status(const std::string& message, clock::SysTime t);

// The status for readers: {connected false, "IB 同步未启动"} without a file,
// {connected false, "IB 状态文件读失败"} for an unreadable one, and a snapshot older than 90 s
// (by the business clock) marked connected false, `stale` true, `snapshot_time`, with its
// asset, positions and quotes kept.
Json load_ibkr_status();
Json load_ibkr_status(const fs::path& path);

// How the writer waits between rename attempts (tests make it instant).
using RetryWait = std::function<void(std::chrono::milliseconds)>;
void default_retry_wait(std::chrono::milliseconds d);

// Writes the status beside `path` as "<name>.tmp" and renames it over `path`. A rename refused
// because a reader holds the file (a permission error) is retried up to 6 times in all, waiting
// 0.2 s times the attempt number after each refusal. Returns false (and logs
// "[IBKR] 状态文件被占用, 本轮跳过写入: ...") when every attempt was refused; other failures
// are logged and return false too. The previous file stays intact whenever false is returned.
bool write_ibkr_status(const Json& status);
bool write_ibkr_status(const fs::path& path, const Json& status, const RetryWait& wait = default_retry_wait);

// Asset tests the portfolio view relies on.
// No asset, or total_asset, cash, market_value and frozen_cash all 0.
bool asset_all_zero(const Json& asset);
// An asset, at least one position, and cash + frozen_cash == 0.
bool cash_unavailable(const Json& asset, const Json& positions);

}  // namespace kovra::account
