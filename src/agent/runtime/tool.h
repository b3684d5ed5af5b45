// A tool the model may call: name, description, JSON-schema parameters and the function that
// runs it. A tool answers with text; `error` marks a failed call (the tool message then carries
// status "error"). A tool that throws fails the same way, with the exception's text. Tools are
// called from the agent's worker threads, several at once when the model asks for several:
// their functions must be safe to call concurrently.
#pragma once

#include "core/json.h"

#include <functional>
#include <string>
#include <vector>

namespace kovra::agent::runtime {

struct ToolResult {
  std::string content;
  bool error = false;
};

struct Tool {
  std::string name;
  std::string description;
  Json parameters = Json::object();  // JSON schema of the arguments object
  std::function<ToolResult(const Json& args)> call;
};

// [{"type":"function","function":{"name","description","parameters"}}, ...]
Json tool_schemas(const std::vector<Tool>& tools);

// Small builder for schemas: object_schema({{"path", string_prop("...")}}, {"path"}).
Json string_prop(const std::string& description);
Json integer_prop(const std::string& description);
Json boolean_prop(const std::string& description);
Json object_schema(const Json& properties, const std::vector<std::string>& required);

}  // namespace kovra::agent::runtime
