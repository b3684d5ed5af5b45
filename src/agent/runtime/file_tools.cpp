#include "agent/runtime/file_tools.h"

namespace kovra::agent::runtime {

// Wraps each tool as {"type":"function","function":{name, description, parameters}}, keeping the
// input order; an empty list gives an empty array.
Json tool_schemas(const std::vector<Tool>& tools) {
  Json out = Json::array();
  for (const auto& t : tools)
    out.push_back({{"type", "function"},
                   {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
  return out;
}

Json string_prop(const std::string& d) { return {{"type", "string"}, {"description", d}}; }
Json integer_prop(const std::string& d) { return {{"type", "integer"}, {"description", d}}; }
Json boolean_prop(const std::string& d) { return {{"type", "boolean"}, {"description", d}}; }
// The "required" key is always written, as an empty array when no field is required, as in the ls
// schema.
Json object_schema(const Json& properties, const std::vector<std::string>& required) {
  Json s = {{"type", "object"}, {"properties", properties}};
  s["required"] = required;
  return s;
}

namespace {

// A missing key, a JSON null or a non-object args all yield the fallback; any other non-string
// type throws instead of being converted.
std::string arg_string(const Json& args, const char* key, const char* fallback = "") {
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return fallback;
  if (args[key].is_string()) return args[key].get<std::string>();
  throw std::invalid_argument(std::string("argument '") + key + "' must be a string");
}

// Accepts integers, floats truncated toward zero (2.9 gives 2) and numeric strings through
// std::stoll ("12" gives 12). A string stoll cannot parse throws from stoll itself, and booleans,
// arrays and objects throw here.
long long arg_int(const Json& args, const char* key, long long fallback) {
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return fallback;
  const Json& v = args[key];
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) return std::stoll(v.get<std::string>());
  throw std::invalid_argument(std::string("argument '") + key + "' must be an integer");
}

// An empty string counts as missing, so {"file_path": ""} fails the same way as an absent key.
std::string require_path(const Json& args, const char* key) {
  std::string p = arg_string(args, key);
  if (p.empty()) throw std::invalid_argument(std::string("argument '") + key + "' is required");
  return p;
}

}  // namespace

std::vector<Tool> make_file_tools(std::shared_ptr<Backend> backend) {
  std::vector<Tool> tools;
  tools.push_back({"ls", "List the files and directories at a path of the virtual file system (default \"/\").",
                   object_schema({{"path", string_prop("absolute virtual path, e.g. \"/\" or \"/skills/\"")}}, {}),
                   [backend](const Json& args) -> ToolResult {
                     // The path defaults to "/" when absent, and an explicit empty string is
                     // mapped to "/" too; the answer is a JSON array holding only the listed
                     // paths.
                     std::string path = arg_string(args, "path", "/");
                     Json names = Json::array();
                     for (const auto& f : backend->ls_info(path.empty() ? "/" : path)) names.push_back(f.path);
                     return {dump_json(names)};
                   }});
  tools.push_back({"read_file",
                   "Read a file with numbered lines. Use offset (0-based line) and limit (lines, default 2000) "
                   "to page through long files.",
                   object_schema({{"file_path", string_prop("absolute virtual path of the file")},
                                  {"offset", integer_prop("first line to read, 0-based")},
                                  {"limit", integer_prop("number of lines to read")}},
                                 {"file_path"}),
                   [backend](const Json& args) -> ToolResult {
                     std::string path = require_path(args, "file_path");
                     long long offset = arg_int(args, "offset", 0);
                     long long limit = arg_int(args, "limit", static_cast<long long>(kDefaultReadLimit));
                     // Checked before the size_t casts below, where a negative value would wrap to
                     // a huge count.
                     if (offset < 0 || limit <= 0) throw std::invalid_argument("offset must be >= 0 and limit > 0");
                     std::string text = backend->read(path, static_cast<size_t>(offset), static_cast<size_t>(limit));
                     // Replaces an empty read with a sentence, so the model never receives a blank
                     // tool answer.
                     if (text.empty()) text = "(file is empty or the offset is past its end)";
                     return {text};
                   }});
  tools.push_back({"write_file", "Create a new file with the given content. Existing files are edited with edit_file.",
                   object_schema({{"file_path", string_prop("absolute virtual path of the new file")},
                                  {"content", string_prop("the whole content")}},
                                 {"file_path", "content"}),
                   [backend](const Json& args) -> ToolResult {
                     std::string path = require_path(args, "file_path");
                     // Missing content writes an empty file. A failed write comes back as "Error:
                     // ..." text with the error flag left unset, so the model reads it and can
                     // retry.
                     auto r = backend->write(path, arg_string(args, "content"));
                     if (!r.ok()) return {"Error: " + r.error};
                     return {"Updated file " + path};
                   }});
  tools.push_back({"edit_file",
                   "Replace an exact string in a file. old_string must occur exactly once unless replace_all is true.",
                   object_schema({{"file_path", string_prop("absolute virtual path of the file")},
                                  {"old_string", string_prop("the exact text to replace")},
                                  {"new_string", string_prop("the replacement text")},
                                  {"replace_all", boolean_prop("replace every occurrence")}},
                                 {"file_path", "old_string", "new_string"}),
                   [backend](const Json& args) -> ToolResult {
                     std::string path = require_path(args, "file_path");
                     // Only a real JSON true turns on replace_all; the string "true" or any other
                     // type leaves it off.
                     bool all = args.is_object() && args.contains("replace_all") && args["replace_all"].is_boolean() &&
                                args["replace_all"].get<bool>();
                     auto r = backend->edit(path, arg_string(args, "old_string"), arg_string(args, "new_string"), all);
                     if (!r.ok()) return {"Error: " + r.error};
                     // The count comes from the backend, so with replace_all it can be greater
                     // than one.
                     return {"Successfully replaced " + std::to_string(r.occurrences) + " instance(s) of the string in '" +
                             path + "'"};
                   }});
  return tools;
}

Tool make_write_todos_tool(std::shared_ptr<TodoList> todos) {
  Json item = {{"type", "object"},
               {"properties",
                {{"content", string_prop("what to do")},
                 {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "completed"}}}}}},
               {"required", {"content", "status"}}};
  return {"write_todos",
          "Replace the to-do list of this task. Each item has content and status (pending, in_progress, completed).",
          object_schema({{"todos", {{"type", "array"}, {"items", item}}}}, {"todos"}),
          [todos](const Json& args) -> ToolResult {
            // Every item is checked before the lock is taken, so one bad item throws and leaves
            // the previous list untouched.
            if (!args.is_object() || !args.contains("todos") || !args["todos"].is_array())
              throw std::invalid_argument("argument 'todos' must be a list");
            Json items = Json::array();
            for (const auto& t : args["todos"]) {
              // Non-object items get empty fields, and the content check below then rejects them.
              std::string content = t.is_object() ? json_string(t, "content") : "";
              std::string status = t.is_object() ? json_string(t, "status") : "";
              if (content.empty()) throw std::invalid_argument("every todo needs a non-empty content");
              if (status != "pending" && status != "in_progress" && status != "completed")
                throw std::invalid_argument("todo status must be pending, in_progress or completed: " + status);
              items.push_back({{"content", content}, {"status", status}});
            }
            // The lock covers only the assignment; the whole list is replaced, never merged.
            std::lock_guard lock(todos->mutex);
            todos->items = items;
            return {"Updated todo list to " + dump_json(items)};
          }};
}

}  // namespace kovra::agent::runtime
