// WinSock. Asio drives the socket through overlapped I/O and leaves it in blocking mode, so
// each call here switches it to non-blocking first (overlapped operations are unaffected).
#include "http/socket_io.h"

#include <winsock2.h>

namespace kovra::http::socket_io {

namespace {
void make_nonblocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}
}  // namespace

Sent send_some(intptr_t socket, std::string_view data, size_t& sent) {
  make_nonblocking(SOCKET(socket));
  const int chunk = data.size() > (1u << 30) ? (1 << 30) : int(data.size());
  const int n = ::send(SOCKET(socket), data.data(), chunk, 0);
  if (n > 0) {
    sent = size_t(n);
    return Sent::some;
  }
  if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return Sent::would_block;
  return Sent::failed;
}

bool wait_writable(intptr_t socket, int timeout_ms) {
  WSAPOLLFD p{SOCKET(socket), POLLWRNORM, 0};
  return ::WSAPoll(&p, 1, timeout_ms) >= 0;
}

bool peer_still_there(intptr_t socket) {
  make_nonblocking(SOCKET(socket));
  char c;
  const int n = ::recv(SOCKET(socket), &c, 1, MSG_PEEK);
  return n > 0 || (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK);
}

}  // namespace kovra::http::socket_io
