// The application's router. Patterns are paths whose segments are literals, "{name}" (one
// segment) or a final "{name:path}" (the rest of the path, possibly empty). Matching rule:
// among the patterns that match the path, the most specific wins whatever the registration
// order (segment by segment: literal over variable over rest-of-path); for the very same
// specificity the first registered wins; when the winner does not accept the request's method
// the next matching pattern that does is taken; a path that matches only routes of other
// methods answers 405. Registration happens at start-up on one thread; dispatch is read-only
// and may run on any number of threads.
#pragma once

#include "http/message.h"

#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace kovra::http {

class Router {
 public:
  void add(std::initializer_list<const char*> methods, std::string pattern, Handler handler);
  void get(std::string pattern, Handler h) { add({"GET"}, std::move(pattern), std::move(h)); }
  void post(std::string pattern, Handler h) { add({"POST"}, std::move(pattern), std::move(h)); }
  void put(std::string pattern, Handler h) { add({"PUT"}, std::move(pattern), std::move(h)); }
  void patch(std::string pattern, Handler h) { add({"PATCH"}, std::move(pattern), std::move(h)); }
  void del(std::string pattern, Handler h) { add({"DELETE"}, std::move(pattern), std::move(h)); }

  // Routes the request, installs the request context for the handler (and its streamed body)
  // and maps escaping errors: the no-user error to 401, other run-time errors to 500 JSON,
  // anything else to a plain 500.
  Response dispatch(Request& req) const;

  size_t size() const { return routes_.size(); }

 private:
  struct Segment {
    enum Kind { literal = 2, variable = 1, rest = 0 } kind;
    std::string text;  // the literal, or the parameter name
  };
  struct Route {
    std::vector<std::string> methods;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
  };

  static bool match(const Route& route, const std::vector<std::string_view>& parts,
                    std::map<std::string, std::string>* params);
  std::vector<Route> routes_;
  // Routes by their leading literal segments (at most kIndexDepth of them), so a request is
  // matched against the few routes that can match it rather than against all of them.
  static constexpr size_t kIndexDepth = 3;
  std::unordered_map<std::string, std::vector<size_t>> by_prefix_;
};

// Maps an exception escaping a handler to the answer the application gives for it.
Response error_response_for(const std::exception& e);

}  // namespace kovra::http
