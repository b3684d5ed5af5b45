// The WinSock side of account/tws_socket.h. A SOCKET is kept in the int of the header: Windows
// keeps handle values within 32 bits so that 32- and 64-bit processes can share them.
#include "account/tws_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <utility>

namespace kovra::account {

namespace {

// call_once makes WSAStartup run once per process even when several threads connect at the same
// time.
void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);  // counted; never cleaned up, like the process's other sockets
  });
}

// Going through unsigned keeps the int from being sign-extended when it widens to SOCKET.
SOCKET as_socket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

// Trailing CR, LF and spaces that FormatMessageA leaves are removed; when Windows has no text,
// "socket error <code>" is used instead.
std::string wsa_error_text(int code) {
  char buf[256] = {};
  ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(code), 0, buf,
                   sizeof buf, nullptr);
  std::string text = buf;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "socket error " + std::to_string(code) : text;
}

}  // namespace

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
  if (fd_ >= 0) ::closesocket(as_socket(fd_));
  fd_ = -1;
}

Socket Socket::connect(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& error) {
  start_winsock();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    error = "bad address " + host;
    return Socket();
  }
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket, as SOCK_CLOEXEC
  // does on POSIX.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    error = wsa_error_text(::WSAGetLastError());
    return Socket();
  }
  // Owned from here on, so every error return below closes it.
  Socket sock(static_cast<int>(s));
  // Non-blocking mode makes connect return WSAEWOULDBLOCK instead of waiting, so the poll below
  // sets the deadline.
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      error = wsa_error_text(::WSAGetLastError());
      return Socket();
    }
    // A refused connection shows as POLLERR / POLLHUP; Windows retries a refused connect a few
    // times before it says so, which the deadline bounds.
    WSAPOLLFD p{s, POLLWRNORM, 0};
    int n = ::WSAPoll(&p, 1, int(timeout.count()));
    if (n == 0) {
      error = "connect timeout";
      return Socket();
    }
    int err = 0;
    int len = sizeof err;
    if (n < 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0 ||
        (p.revents & (POLLERR | POLLHUP))) {
      // When the poll flags an error but SO_ERROR reads 0, the connection is reported as refused.
      error = wsa_error_text(n < 0 ? ::WSAGetLastError() : (err ? err : WSAECONNREFUSED));
      return Socket();
    }
  }
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return sock;
}

bool Socket::send_all(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // send takes an int length, so each call sends at most 1 GiB and the loop sends the rest.
    int chunk = bytes.size() > (1u << 30) ? (1 << 30) : int(bytes.size());
    int n = ::send(as_socket(fd_), bytes.data(), chunk, 0);
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
    } else if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      // The peer is not reading: wait a little, but never forever.
      WSAPOLLFD p{as_socket(fd_), POLLWRNORM, 0};
      if (::WSAPoll(&p, 1, 5000) <= 0) return false;
    } else {
      return false;
    }
  }
  return bytes.empty();
}

Socket::Read Socket::read_some(std::string& out, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return Read::closed;
  WSAPOLLFD p{as_socket(fd_), POLLRDNORM, 0};
  int n = ::WSAPoll(&p, 1, int(timeout.count()));
  // Unlike the POSIX side, no interrupted-poll case is handled here.
  if (n == 0) return Read::timeout;
  if (n < 0) return Read::closed;
  char buf[65536];
  // recv returning 0 means an orderly shutdown and is reported as closed.
  int got = ::recv(as_socket(fd_), buf, sizeof buf, 0);
  if (got > 0) {
    out.append(buf, size_t(got));
    return Read::data;
  }
  // WSAEWOULDBLOCK after a ready poll is treated as a timeout so the caller tries again.
  if (got < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return Read::timeout;
  return Read::closed;
}

bool probe_port(const std::string& host, int port, std::chrono::milliseconds timeout) {
  std::string error;
  return Socket::connect(host, port, timeout, error).open();
}

}  // namespace kovra::account
