#include "http/client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kovra::http {
namespace {

// Other thread-local data the threads touch. At namespace scope, so that each thread constructs
// its own copy on first use (a block-scope one is constructed only by the threads that pass its
// declaration, and the workers below never do).
thread_local std::string note;
thread_local int calls = 0;

// Each thread keeps its transfer handle until it ends. Threads touch other thread-local data
// first: on Windows the runtime once freed the handle's slot before the slot's own clean-up ran,
// which handed libcurl freed memory (seen under Wine with its heap checks on).
TEST(ClientThreads, AThreadThatMadeCallsEndsCleanly) {
  note = "main";
  for (int i = 0; i < 3; ++i) {
    std::thread([i] {
      if (i == 1) note = "worker";
      if (i == 2) calls = 1;
      ClientRequest req;
      req.url = "http://127.0.0.1:1/";  // refused at once: the handle is made all the same
      req.connect_timeout = std::chrono::milliseconds(2000);
      EXPECT_EQ(fetch(req).error, ClientError::connect);
      EXPECT_EQ(fetch(req).error, ClientError::connect);  // the thread's handle, used again
    }).join();
  }
}

}  // namespace
}  // namespace kovra::http
