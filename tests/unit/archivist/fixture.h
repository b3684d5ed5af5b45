// The archivist's tests: a temporary HOME (through the in-process route fixture), the cloud
// stand-in's gateway shared by the whole program and scripted per test, and small helpers for
// project files.
#pragma once

#include "support/harness.h"
#include "support/in_process.h"

#include "core/files.h"
#include "core/paths.h"

#include <memory>
#include <string>

namespace kovra::test {

class ArchivistTest : public InProcessRoutes {
 protected:
  static void SetUpTestSuite() {
    if (!stub_) stub_ = std::make_unique<CloudStub>();
  }
  void SetUp() override {
    InProcessRoutes::SetUp();
    stub_->reset();
    call("POST", stub_->url() + "/__stub/llm/reset");
  }

  static std::string gateway() { return stub_->url() + "/api/llm"; }

  // Queues answers for requests carrying X-Kovra-Task `task`.
  static void script(const std::string& task, const Json& answers) {
    call("POST", stub_->url() + "/__stub/llm/script", Json{{"task", task}, {"answers", answers}}.dump());
  }
  // One judge answer whose text is the JSON of `actions`.
  static Json judge_answer(const Json& actions) { return Json{{"text", Json{{"actions", actions}}.dump()}}; }

  // The gateway requests of one task, in order.
  static std::vector<Json> gateway_calls(const std::string& task) {
    std::vector<Json> out;
    for (const Json& r : stub_->requests())
      if (r.value("path", "") == "/api/llm/chat/completions" &&
          r["headers"].value("X-Kovra-Task", "") == task)
        out.push_back(r);
    return out;
  }

  static fs::path projects(const std::string& user = "u1", const std::string& mode = "live") {
    return paths::projects_root(user, mode);
  }
  static std::string read(const fs::path& p) { return read_file(p).value_or("<missing>"); }

  inline static std::unique_ptr<CloudStub> stub_;
};

}  // namespace kovra::test
