// Non-blocking writes and the departure check on a connected socket, for a handler thread that
// writes a streamed answer itself. One implementation file per platform (socket_io_posix.cpp,
// socket_io_win.cpp). Stateless; the caller owns the socket for the duration of a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovra::http::socket_io {

enum class Sent { some, would_block, failed };

// Sends what the socket takes now without waiting; `sent` is the count when Sent::some.
Sent send_some(intptr_t socket, std::string_view data, size_t& sent);

// Waits up to `timeout_ms` for room to write; false on an error of the socket or the wait.
bool wait_writable(intptr_t socket, int timeout_ms);

// True while the peer has not closed its end (bytes waiting or nothing to read yet).
bool peer_still_there(intptr_t socket);

}  // namespace kovra::http::socket_io
