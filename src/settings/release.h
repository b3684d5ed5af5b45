// Self-update of a packaged build: the version check against the cloud, the release download
// into the staging directory (streamed to disk with its SHA-256 computed on the way) and the
// hand-over to the updater program, after which this process exits.
//
// Update states, as the staging directory shows them:
//   nothing staged -> downloading (new.zip growing, no meta) -> staged (new.zip + new.meta.json)
//   -> applied (updater started, this process gone 0.8 s later).
// A download always starts by deleting both staged files, and new.meta.json is written only
// after the digest matched, so a failed or half-done download can never be applied.
// One download at a time (download_mutex in release.cpp); everything else is stateless.
#pragma once

#include "core/json.h"
#include "http/message.h"

#include <array>
#include <string_view>

namespace kovra::settings {

inline constexpr size_t kDownloadChunkBytes = 262144;
inline constexpr const char* kUpdaterFileName = "KovraTradeUpdater.exe";

// "1.8.7-beta+build" -> {1, 8, 7}; anything that is not dotted integers gives {0, 0, 0}.
std::array<long long, 3> parse_ver(std::string_view version);

// JSON with non-ASCII escaped and ", " / ": " separators (the format of the download events).
std::string ascii_event_json(const Json& value);

// The answer data of release/check (never fails: an unreachable cloud means no update).
Json release_check();
http::Response release_latest(const http::Request& req);
// Writes the download's event stream; returns when the stream is over.
void release_download(http::StreamSink& sink);
http::Response release_apply();

}  // namespace kovra::settings
