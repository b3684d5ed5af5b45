/*
 * Routes requests by path pattern and method. add splits a pattern into literal, "{name}" variable
 * and "{name:path}" rest segments. It files the route under a key built from up to kIndexDepth
 * leading literal segments, storing its position in routes_. dispatch rebuilds keys from the
 * request path depth by depth and collects every matching route from those buckets. It sorts them
 * most specific first, picks the first that allows the method, fills path parameters and runs the
 * handler inside a RequestScope. Exceptions become responses through error_response_for.
 */
#include "http/router.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/request_context.h"
#include "http/envelope.h"

#include <algorithm>
#include <stdexcept>

namespace kovra::http {

namespace {

// The segments of `path`, as views into it.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  parts.reserve(8);
  // A leading slash is skipped and a trailing one yields a final empty segment: "/api/trade/"
  // gives {"api","trade",""} and "/" gives {""}.
  size_t start = path.starts_with('/') ? 1 : 0;
  while (true) {
    size_t pos = path.find('/', start);
    if (pos == std::string_view::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, pos - start));
    start = pos + 1;
  }
  return parts;
}

// Extends the index key of a path's first segments by one: each segment goes in with its
// length, so no two different prefixes share a key.
void add_to_prefix_key(std::string& key, std::string_view segment) {
  // "ab" then "c" gives "2:ab1:c", while "a" then "bc" gives "1:a2:bc", so the two keys differ.
  key += std::to_string(segment.size());
  key += ':';
  key += segment;
}

}  // namespace

void Router::add(std::initializer_list<const char*> methods, std::string pattern, Handler handler) {
  Route route;
  for (const char* m : methods) route.methods.emplace_back(m);
  route.pattern = pattern;
  for (std::string_view part_view : split_path(pattern)) {
    const std::string part(part_view);
    Segment seg;
    // "{}" has only two characters and stays a literal; "{x:path}" becomes a rest segment named
    // "x".
    if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
      std::string inner = part.substr(1, part.size() - 2);
      if (inner.ends_with(":path")) {
        seg.kind = Segment::rest;
        seg.text = inner.substr(0, inner.size() - 5);
      } else {
        seg.kind = Segment::variable;
        seg.text = inner;
      }
    } else {
      seg.kind = Segment::literal;
      seg.text = part;
    }
    route.segments.push_back(std::move(seg));
  }
  // A rest segment takes all remaining parts, so anything after it could never match.
  for (size_t i = 0; i + 1 < route.segments.size(); ++i)
    if (route.segments[i].kind == Segment::rest)
      throw std::invalid_argument("rest-of-path parameter must come last: " + pattern);
  route.handler = std::move(handler);
  std::string key;
  // The key stops at the first non-literal segment or at kIndexDepth. A route starting with a
  // variable goes under the empty key, which dispatch always checks.
  for (size_t i = 0; i < std::min(kIndexDepth, route.segments.size()); ++i) {
    if (route.segments[i].kind != Segment::literal) break;
    add_to_prefix_key(key, route.segments[i].text);
  }
  // The index is taken before push_back, so it is the new route's position in routes_.
  by_prefix_[key].push_back(routes_.size());
  routes_.push_back(std::move(route));
}

// With params null, match only tests; dispatch uses it that way for every candidate and fills
// params only for the chosen route.
bool Router::match(const Route& route, const std::vector<std::string_view>& parts,
                   std::map<std::string, std::string>* params) {
  const auto& segs = route.segments;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& seg = segs[i];
    if (seg.kind == Segment::rest) {
      if (params) {
        std::string rest;
        for (size_t j = i; j < parts.size(); ++j) {
          if (j > i) rest += '/';
          rest += parts[j];
        }
        (*params)[seg.text] = std::move(rest);
      }
      // the rest may be empty ("/api/trade/") but its "/" must be there: "/sessions" is not
      // matched by "/sessions/{key:path}"
      return i < parts.size();
    }
    if (i >= parts.size()) return false;
    if (seg.kind == Segment::literal) {
      if (parts[i] != seg.text) return false;
    } else {
      // A variable needs a non-empty segment, so "/users/" does not match "/users/{id}".
      if (parts[i].empty()) return false;
      if (params) (*params)[seg.text] = std::string(parts[i]);
    }
  }
  // Without a rest segment the part counts must be equal, so "/a/b" does not match "/a".
  return segs.size() == parts.size();
}

Response error_response_for(const std::exception& e) {
  // NoUserError becomes a 401 whose message is a fixed prefix plus the exception text.
  // RuntimeError becomes a 500 envelope with its text, or "RuntimeError" when that is empty. Any
  // other exception is logged and gets a plain-text 500 without its text.
  if (dynamic_cast<const NoUserError*>(&e)) return fail(401, std::string("未登录: ") + e.what());
  if (const auto* rt = dynamic_cast<const RuntimeError*>(&e)) {
    std::string msg = rt->what();
    return fail(500, msg.empty() ? "RuntimeError" : msg);
  }
  log::get("server")->error("[server] unhandled error: {}", e.what());
  return text_response("Internal Server Error", "text/plain; charset=utf-8", 500);
}

Response Router::dispatch(Request& req) const {
  const auto parts = split_path(req.path);
  struct Candidate {
    const Route* route;
    size_t index;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(4);
  std::string key;
  key.reserve(64);
  // Depth 0 checks the empty key, and each further depth appends one request segment, so each
  // route is found under its own literal prefix. "/api/x/1" checks "", then "3:api", then
  // "3:api1:x", and so on up to kIndexDepth.
  for (size_t depth = 0;; ++depth) {
    if (auto bucket = by_prefix_.find(key); bucket != by_prefix_.end())
      for (size_t i : bucket->second)
        if (match(routes_[i], parts, nullptr)) candidates.push_back({&routes_[i], i});
    if (depth == kIndexDepth || depth == parts.size()) break;
    add_to_prefix_key(key, parts[depth]);
  }

  // Most specific first: compare segment kinds position by position, then registration order
  // (a total order, so a plain sort gives the same result as a stable one, without a buffer).
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    const auto& sa = a.route->segments;
    const auto& sb = b.route->segments;
    for (size_t i = 0; i < std::min(sa.size(), sb.size()); ++i) {
      if (sa[i].kind != sb[i].kind) return sa[i].kind > sb[i].kind;
    }
    if (sa.size() != sb.size()) return sa.size() > sb.size();
    return a.index < b.index;
  });

  // HEAD is served by a GET route. A path matched only by routes of other methods answers 405, and
  // a path matched by none answers 404.
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  const Route* chosen = nullptr;
  for (const auto& c : candidates) {
    const auto& ms = c.route->methods;
    if (std::find(ms.begin(), ms.end(), method) != ms.end()) {
      chosen = c.route;
      break;
    }
  }
  if (!chosen) {
    if (candidates.empty()) return json_response(Json{{"detail", "Not Found"}}, 404);
    return json_response(Json{{"detail", "Method Not Allowed"}}, 405);
  }
  // The map is cleared so only the chosen route's parameters remain; match then runs again to fill
  // them.
  req.path_params.clear();
  match(*chosen, parts, &req.path_params);

  // ctx is copied into the stream wrapper below, so the same identity can be re-entered after
  // dispatch has returned.
  RequestContext ctx{req.header("Authorization")};
  Response response;
  try {
    RequestScope scope(ctx);
    response = chosen->handler(req);
  } catch (const std::exception& e) {
    return error_response_for(e);
  }
  if (response.stream) {
    // The streamed body runs after the handler returned: give it the same identity.
    auto inner = std::move(response.stream);
    response.stream = [inner = std::move(inner), ctx](StreamSink& sink) {
      RequestScope scope(ctx);
      try {
        inner(sink);
      } catch (const std::exception& e) {
        // An exception from a streamed body is only logged, because the response was already
        // returned to the caller.
        log::get("server")->error("[server] stream failed: {}", e.what());
      }
    };
  }
  return response;
}

}  // namespace kovra::http
