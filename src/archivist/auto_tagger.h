// The auto-tagger: a background thread that fills in the tags of stock projects never tagged
// before, for the logged-in user in both modes, by asking the LLM gateway to pick tags from the
// tag dictionary. The answer passes the dictionary filter before it is stored, so a stored tag
// is always a dictionary tag. A project counts as tagged once it has tags or `auto_tagged_at`
// (even with no tags): the work converges and a project is asked about once.
//
// The thread belongs to whoever starts it (the application) and stops when that owner drops
// it; its waits end at once on stop. One cycle at a time; stateless between cycles.
#pragma once

#include "core/background.h"
#include "core/json.h"
#include "core/status.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::archivist {

struct TaggerTiming {
  std::chrono::milliseconds first_delay{30000};
  std::chrono::milliseconds cycle_pause{300000};
  std::chrono::milliseconds project_pause{6000};
};

inline constexpr int kMaxTaggedPerCycle = 25;

// The tags inside the model's text (fence, prose around the object tolerated); never fails.
Json extract_tags(std::string_view content);

struct MarkdownBlock {
  std::string file_name;
  std::string text;
};

// The filtered tags of one gateway call.
Result<Json> call_tagger(const std::string& gateway_url, const std::string& user_token,
                         const std::string& project_key, const std::string& stock_label,
                         const std::vector<MarkdownBlock>& blocks, const Json& dictionary,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(45000));

// "stocks/<dir>" keys of the stock projects of (user, mode) without tags and `auto_tagged_at`.
std::vector<std::string> list_untagged_stocks(const std::string& user_id, const std::string& mode);

// {ok true, tags} or {ok false, reason}; a gateway or write failure is an error.
Result<Json> auto_tag_project(const std::string& user_id, const std::string& mode,
                              const std::string& project_key, const std::string& gateway_url,
                              const std::string& user_token);

// One cycle over both modes of the logged-in user; returns how many projects were tagged.
int run_tag_cycle(const std::string& gateway_url, std::stop_token stop, const TaggerTiming& timing);

// The running thread: first cycle after `first_delay`, then one every `cycle_pause`.
BackgroundThread start_auto_tagger(const std::string& gateway_url, TaggerTiming timing = {});

}  // namespace kovra::archivist
