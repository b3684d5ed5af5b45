// Web search of the stand-in, under the LLM gateway's prefix.
#include "stub.h"

namespace stub {

void register_search(httplib::Server& server) {
  server.Post("/api/llm/web-search", [](const httplib::Request& req, httplib::Response& res) {
    // Parses with exceptions off. An empty body becomes {}, and malformed JSON becomes a
    // non-object, so in both cases the query is empty and the reply is 400.
    Json body = Json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    std::string query = body.is_object() ? body.value("query", std::string()) : std::string();
    if (query.empty()) return reply_json(res, {{"code", 400}, {"msg", "query 不能为空"}, {"data", nullptr}}, 400);
    // `summary` sits beside `data` at the top level of the envelope, not inside it.
    reply_json(res, {{"code", 0},
                     {"msg", "ok"},
                     {"summary", "stub search results for: " + query},
                     {"data",
                      {{"query", query},
                       {"content", "1. " + query + " — stub result one (example.com)\n2. " + query +
                                       " — stub result two (example.org)"}}}});
  });
}

}  // namespace stub
