// The request being handled on this thread. The router installs a RequestScope around every
// handler, so identity functions can tell "inside a request" (the token comes only from the
// request's Authorization header) from "background thread" (environment, then the token file).
// Thread-local: nothing here is shared between threads.
#pragma once

#include <string>

namespace kovra {

struct RequestContext {
  std::string authorization;  // the raw "Authorization" header, possibly empty
};

// The context of the request on this thread, or nullptr on a background thread.
const RequestContext* current_request();

class RequestScope {
 public:
  explicit RequestScope(RequestContext ctx);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  RequestContext ctx_;
  const RequestContext* previous_;
};

}  // namespace kovra
