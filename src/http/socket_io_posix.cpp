/*
 * POSIX versions of the three socket calls. Send and peek are non-blocking per call through
 * MSG_DONTWAIT, so the socket's own flags stay untouched; only wait_writable blocks, up to its
 * timeout.
 */
#include "http/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kovra::http::socket_io {

Sent send_some(intptr_t socket, std::string_view data, size_t& sent) {
  while (true) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(int(socket), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent = size_t(n);
      return Sent::some;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::would_block;
    return Sent::failed;
  }
}

bool wait_writable(intptr_t socket, int timeout_ms) {
  pollfd p{int(socket), POLLOUT, 0};
  // An interrupted poll counts as success, and so does a timeout (poll returns 0).
  return ::poll(&p, 1, timeout_ms) >= 0 || errno == EINTR;
}

bool peer_still_there(intptr_t socket) {
  char c;
  const ssize_t n = ::recv(int(socket), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // recv returning 0 means the peer shut down its end, which gives false.
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

}  // namespace kovra::http::socket_io
