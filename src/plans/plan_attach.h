// Plan-with-attach: the only way a plan file is written. Checks the plan text, the route and
// both together, and only then writes the plan file and attaches, replaces or leaves alone the
// stock's route of the current mode.
//
// Order of the two writes: the plan file first, then the route. Each write is atomic on its
// own, so a crash between them leaves the new plan without its (new) route. Plan lint flags a
// plan without a route (XREF_002), and the caller is told to resend the attach part; the other
// order could leave a route whose plan was never written, which nothing flags. Replacing a
// route, the window leaves the new plan beside the old route until the retry.
// Stateless; any thread may call.
#pragma once

#include "core/json.h"

namespace kovra::plans {

// The answer envelope ({code, msg, data} plus `mutation` / `lint_issues` where given) for the
// request body; its `code` is the HTTP status.
Json plan_with_attach(const Json& body);

}  // namespace kovra::plans
