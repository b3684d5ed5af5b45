// The judge: after a chat turn, one non-streamed call to the LLM gateway decides whether the
// turn produced knowledge worth filing into the user's research projects, and returns the full
// new text of up to a few Markdown files. The model's answer is free text; extract_actions
// pulls the first JSON object out of it leniently and keeps only well-formed actions. Nothing
// it returns is trusted as a path: the writer checks every key and file name.
// Stateless; any thread may call.
#pragma once

#include "core/json.h"
#include "core/status.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::archivist {

struct ProjectBrief {
  std::string key;         // "stocks/00700.HK-腾讯控股"
  std::string updated_at;  // "YYYY-MM-DD" or empty
};

struct RelatedFile {
  std::string path;  // project key, "/", file name
  std::string content;
};

struct JudgeInput {
  std::string gateway_url;
  std::string user_token;
  std::string session_id;
  std::string user_message;
  std::string assistant_message;
  std::string tool_summary;
  std::vector<ProjectBrief> projects;
  std::vector<RelatedFile> related_files;
  std::string project_key_hint;
  std::chrono::milliseconds timeout{60000};
};

// The system prompt with {today} replaced by the business date.
std::string judge_system_prompt(std::string_view today);
// The judge's user message: the conversation slice, the hint, the projects and related files.
std::string judge_user_input(const JudgeInput& in);

// {"actions": [{action, type, key, file, content, reason, confidence}, ...]}; every failure of
// the call or the parsing is an `unavailable` error whose message says what went wrong.
Result<Json> call_judge(const JudgeInput& in);

// The lenient extraction and normalisation of the model's text (never throws).
Result<Json> extract_actions(std::string_view content);

}  // namespace kovra::archivist
