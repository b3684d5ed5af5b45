// The built-in tools every agent gets: file tools over its backend (`ls`, `read_file`,
// `write_file`, `edit_file`) and the to-do list (`write_todos`). A backend's error comes back to
// the model as the tool's answer so that it can correct itself. The to-do list lives in a
// TodoList owned by one agent; its `mutex` guards it because tools may run concurrently.
#pragma once

#include "agent/runtime/backend.h"
#include "agent/runtime/tool.h"

#include <memory>
#include <mutex>
#include <vector>

namespace kovra::agent::runtime {

struct TodoList {
  std::mutex mutex;  // guards items
  Json items = Json::array();  // [{"content", "status"}]
};

std::vector<Tool> make_file_tools(std::shared_ptr<Backend> backend);
Tool make_write_todos_tool(std::shared_ptr<TodoList> todos);

}  // namespace kovra::agent::runtime
