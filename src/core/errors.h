// The run-time error family that may cross a handler. The application maps it to a JSON answer
// centrally: the no-user error becomes 401, any other run-time error 500 with its message.
#pragma once

#include <stdexcept>
#include <string>

namespace kovra {

class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};


inline constexpr const char* kNoUserMessage =
    "[paths] 解不出 user_id: 请求没 Bearer 头 / daemon 没 env+auth_token. 调方应当: "
    "(a) 显式传 user_id, 或 (b) HTTP 请求走 authFetch 带 Bearer, 或 (c) daemon 启动前确保 "
    "~/.kovra-trade-hk/auth_token 文件就绪.";

// Raised by the path functions when no user can be resolved.
class NoUserError : public RuntimeError {
 public:
  NoUserError() : RuntimeError(kNoUserMessage) {}
};

}  // namespace kovra
