// Our read-only client of the TWS socket API, as the account mirror needs it: handshake and
// version check, start of the API session with a client id, subscriptions to the account
// summary, the account updates (portfolio) and the positions, kept current from the events
// the gateway pushes while the owner waits inside wait(), and a clean disconnect.
//
// It sends only tws::ReadRequest values (tws_wire.h), so it cannot place, change or cancel an
// order. It is owned and used by one thread (the sync thread); nothing in it is shared.
//
// States: closed -> (connect) handshaken -> ready (session started: accounts and next id
// received) -> subscribed (first complete answers in hand). Losing the socket or reading a
// malformed message closes it and records why in failure().
#pragma once

#include "account/tws_socket.h"
#include "account/tws_wire.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace kovra::account {

// A failure of the client (refused, timed out, malformed peer, peer gone); the text goes
// through the sync's message rules.
class TwsClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TwsClient {
 public:
  using ErrorHandler = std::function<void(const tws::ErrorEvent&)>;

  // `on_error` sees every error and notice event, during connect as well. Every wait, connect
  // included, ends soon after stop is requested on `stop`.
  explicit TwsClient(ErrorHandler on_error = {}, std::stop_token stop = {});
  ~TwsClient();
  TwsClient(const TwsClient&) = delete;
  TwsClient& operator=(const TwsClient&) = delete;

  // Connects, shakes hands and starts the API session, all within `timeout`. Throws
  // TwsClientError when the port refuses, the handshake does not come back in time ("connect
  // timeout ...") or the peer breaks the protocol. Returns with connected() false when the
  // handshake was answered but the session never started (the gateway waits for the user to
  // accept the connection).
  void connect(const std::string& host, int port, int client_id, std::chrono::milliseconds timeout);
  bool connected() const { return ready_ && socket_.open(); }
  // Why the connection was lost, when it was: the peer's close or a malformed message.
  const std::string& failure() const { return failure_; }
  // Cancels the subscriptions and closes the socket (no goodbye message exists).
  void disconnect();

  // Subscribes once per session to the summary tags, the account updates of the first managed
  // account and the positions, and waits up to `timeout` for their first complete answers.
  // Later calls only take in the events that arrived meanwhile. Throws TwsClientError when the
  // connection is lost or the answers do not come in time.
  void refresh(std::chrono::milliseconds timeout);

  // The latest values, in the order the gateway first sent them.
  const std::vector<tws::SummaryRow>& summary() const { return summary_; }
  const std::vector<tws::PortfolioItem>& portfolio() const { return portfolio_; }
  const std::vector<tws::PositionItem>& positions() const { return positions_; }
  const std::vector<std::string>& accounts() const { return accounts_; }

  // Processes incoming events for up to `d`; returns early when stop is requested or the
  // connection is lost (failure() then says why).
  void wait(std::chrono::milliseconds d);

  static constexpr int kSummaryRequestId = 9001;
  static constexpr const char* kSummaryTags = "NetLiquidation,TotalCashValue,AvailableFunds,GrossPositionValue";

 private:
  using Clock = std::chrono::steady_clock;
  // Reads and handles events until `done()` holds, the deadline passes, stop is requested or
  // the socket closes. Returns done(). Throws tws::ProtocolError.
  template <class Done>
  bool pump(Clock::time_point deadline, Done done);
  void handle(const std::string& payload);
  void send(const tws::ReadRequest& request);
  void subscribe();
  void lose(std::string why);
  void reset_session();

  ErrorHandler on_error_;
  std::stop_token stop_;
  Socket socket_;
  tws::FrameDecoder decoder_;
  std::string inbox_;
  int server_version_ = 0;
  bool ready_ = false;
  bool subscribed_ = false;
  bool have_next_id_ = false;
  bool summary_end_ = false;
  bool download_end_ = false;
  bool position_end_ = false;
  std::string failure_;
  std::string last_error_;  // the last error event's text, for a session that dies before ready
  std::vector<std::string> accounts_;
  std::vector<tws::SummaryRow> summary_;
  std::unordered_map<std::string, size_t> summary_index_;
  std::vector<tws::PortfolioItem> portfolio_;
  std::unordered_map<std::string, size_t> portfolio_index_;
  std::vector<tws::PositionItem> positions_;
  std::unordered_map<std::string, size_t> positions_index_;
};

}  // namespace kovra::account
