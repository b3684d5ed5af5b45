// The cloud stand-in: a small server that speaks the cloud contract for tests and the demo.
// Each feature area registers its routes from its own file; the catch-all comes last.
// Every request (except the /__stub control routes) is recorded for tests to read.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace stub {

using Json = nlohmann::ordered_json;

struct State {
  std::mutex mutex;            // guards everything below
  // {method, path, query, headers, body, body_base64}: `body` is for reading (invalid UTF-8
  // replaced when served), `body_base64` holds the exact bytes
  std::vector<Json> requests;
  // Rules, first matching prefix wins: {prefix, delay_ms, then either drop (close the
  // connection after the headers) or status with body, content_type, headers, gzip}. A rule with
  // only a delay lets the normal route answer afterwards.
  Json failures = Json::array();
};

State& state();

// Builds a token of the cloud's shape (header.payload.signature, base64url) for a user and mode.
std::string make_token(const std::string& user_id, const std::string& mode);

void reply_json(httplib::Response& res, const Json& body, int status = 200);
// Answers with a failure rule's status, body, headers (gzip-compressed when the rule says so).
void apply_rule(const Json& rule, httplib::Response& res);
std::string gzip(const std::string& data);
std::string to_base64(const std::string& data);

// Feature areas, each in its own file.
void register_control(httplib::Server& server);   // /__stub/*
void register_auth(httplib::Server& server);      // log-in
void register_market(httplib::Server& server);    // calendars, names, market data, risk, regime, macro
void register_search(httplib::Server& server);   // web search under /api/llm
void register_release(httplib::Server& server);   // release manifest and download
void register_llm(httplib::Server& server);       // OpenAI-compatible gateway, skills, tool events
void register_catch_all(httplib::Server& server); // echo of anything else

}  // namespace stub
