/*
 * Keeps a per-thread pointer to the active request context; nested scopes restore, on destruction,
 * the pointer they replaced.
 */
#include "core/request_context.h"

namespace kovra {

namespace {
thread_local const RequestContext* t_current = nullptr;
}

const RequestContext* current_request() { return t_current; }

RequestScope::RequestScope(RequestContext ctx) : ctx_(std::move(ctx)), previous_(t_current) {
  t_current = &ctx_;
}

RequestScope::~RequestScope() { t_current = previous_; }

}  // namespace kovra
