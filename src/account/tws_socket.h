// A plain TCP connection to a local port with deadlines on every step, for the TWS client and
// the port probe. One implementation file per platform (tws_socket_posix.cpp). A Socket is
// owned by one thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kovra::account {

class Socket {
 public:
  Socket() = default;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Connects within `timeout`; false (with `error` set) when refused or timed out.
  static Socket connect(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& error);

  bool open() const { return fd_ >= 0; }
  // Sends everything; false when the peer is gone.
  bool send_all(std::string_view bytes);
  enum class Read { data, timeout, closed };
  // Waits up to `timeout` for bytes and appends what arrived to `out`.
  Read read_some(std::string& out, std::chrono::milliseconds timeout);
  void close();

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// True when something accepts a TCP connection on host:port within `timeout`.
bool probe_port(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace kovra::account
