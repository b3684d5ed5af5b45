/*
 * Gives each Socket one non-blocking IPv4 TCP descriptor whose connect, send and receive each wait
 * with poll(), so no call blocks past its own timeout. Moving hands the descriptor over and leaves
 * -1 behind, and close() may be called any number of times. probe_port is a connect whose socket
 * is closed as soon as it returns.
 */
#include "account/tws_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace kovra::account {

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Socket Socket::connect(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  // Only numeric IPv4 text is accepted; a name such as "localhost" fails here and is not resolved.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    error = "bad address " + host;
    return Socket();
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return Socket();
  }
  // Owning fd from here on makes every error return below close it.
  Socket s(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect normally reports EINPROGRESS; completion is awaited with POLLOUT and
    // the outcome read from SO_ERROR.
    if (errno != EINPROGRESS) {
      error = std::strerror(errno);
      return Socket();
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, int(timeout.count()));
    if (n == 0) {
      error = "connect timeout";
      return Socket();
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      error = std::strerror(n < 0 ? errno : err);
      return Socket();
    }
  }
  // TCP_NODELAY sends small request frames at once; its result is not checked.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool Socket::send_all(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The peer is not reading: wait a little, but never forever.
      pollfd p{fd_, POLLOUT, 0};
      // Each stalled wait lasts up to 5 s, so a slow reader can stretch the whole send beyond
      // that.
      if (::poll(&p, 1, 5000) <= 0) return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return bytes.empty();
}

Socket::Read Socket::read_some(std::string& out, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return Read::closed;
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, int(timeout.count()));
  // An interrupted poll counts as a timeout so the caller simply loops.
  if (n == 0 || (n < 0 && errno == EINTR)) return Read::timeout;
  if (n < 0) return Read::closed;
  char buf[65536];
  // recv returning 0 is the peer's orderly shutdown and is reported as closed.
  ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
  if (got > 0) {
    out.append(buf, size_t(got));
    return Read::data;
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Read::timeout;
  return Read::closed;
}

bool probe_port(const std::string& host, int port, std::chrono::milliseconds timeout) {
  std::string error;
  return Socket::connect(host, port, timeout, error).open();
}

}  // namespace kovra::account
