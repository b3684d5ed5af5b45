/*
 * Runs one read-only session with the gateway, driven entirely through pump(): it reads socket
 * bytes into inbox_, feeds them to the FrameDecoder and passes each complete payload to handle().
 * connect() clears the per-session state, sends the handshake, waits for the server version, then
 * starts the API and waits for the managed accounts and the next valid id; refresh() subscribes
 * once and waits for the three end markers. handle() keeps summary rows, portfolio items and
 * positions in vectors, each with a key-to-index map, so a repeated key replaces its entry in
 * place. Failures go through lose(), which keeps only the first reason and closes the socket.
 */
#include "account/tws_client.h"

#include "core/log.h"

#include <fmt/format.h>

namespace kovra::account {

namespace {

using namespace std::chrono_literals;

auto logger() { return log::get("ibkr"); }

// A nonzero con_id alone identifies the contract (account U1 with con_id 42 gives "U1|42");
// otherwise symbol, type, currency and local symbol are joined.
std::string contract_key(const std::string& account, const tws::Contract& c) {
  if (c.con_id != 0) return account + "|" + std::to_string(c.con_id);
  return fmt::format("{}|{}|{}|{}|{}", account, c.symbol, c.sec_type, c.currency, c.local_symbol);
}

// Far above any real account; a peer inventing entries without end is refused instead of
// growing the process.
constexpr size_t kMaxEntries = 100000;

// A new key is appended and its index recorded, and a known key overwrites its slot, so
// first-arrival order is kept; the cap applies only to new keys, so updates go on at the limit.
template <class T>
void upsert(std::vector<T>& items, std::unordered_map<std::string, size_t>& index, const std::string& key, T item) {
  if (items.size() >= kMaxEntries && !index.count(key)) {
    throw tws::ProtocolError(fmt::format("IB Gateway 发来的条目过多 (超过 {} 条)", kMaxEntries));
  }
  auto [it, inserted] = index.emplace(key, items.size());
  if (inserted) items.push_back(std::move(item));
  else items[it->second] = std::move(item);
}

// These codes are only logged at info instead of warn; they still set last_error_ and reach
// on_error_ like any other error event.
bool is_notice(int code) { return code == 2104 || code == 2106 || code == 2158 || code == 2107 || code == 2108; }

}  // namespace

TwsClient::TwsClient(ErrorHandler on_error, std::stop_token stop) : on_error_(std::move(on_error)), stop_(stop) {}

TwsClient::~TwsClient() { disconnect(); }

// Clears the decoder's partial frame as well, so bytes left from an old connection are never
// parsed in a new one; failure_ is cleared so failure() speaks only of this session.
void TwsClient::reset_session() {
  decoder_ = tws::FrameDecoder();
  inbox_.clear();
  server_version_ = 0;
  ready_ = subscribed_ = have_next_id_ = false;
  summary_end_ = download_end_ = position_end_ = false;
  failure_.clear();
  last_error_.clear();
  accounts_.clear();
  summary_.clear();
  summary_index_.clear();
  portfolio_.clear();
  portfolio_index_.clear();
  positions_.clear();
  positions_index_.clear();
}

void TwsClient::connect(const std::string& host, int port, int client_id, std::chrono::milliseconds timeout) {
  // Disconnecting first lets a live session cancel its subscriptions before reset_session wipes
  // the flags that disconnect checks.
  disconnect();
  reset_session();
  // Both pump waits use this deadline, taken before the TCP connect, so time spent connecting is
  // taken from them.
  const auto deadline = Clock::now() + timeout;
  std::string error;
  socket_ = Socket::connect(host, port, timeout, error);
  if (!socket_.open()) throw TwsClientError(fmt::format("connect {}:{} failed: {}", host, port, error));
  try {
    if (!socket_.send_all(tws::handshake_bytes())) throw TwsClientError("socket disconnect during handshake");
    // handle() reads the first payload as the handshake reply and sets server_version_ from it.
    if (!pump(deadline, [&] { return server_version_ > 0; })) {
      std::string why = socket_.open() ? "connect timeout: no handshake reply" : "peer closed during handshake";
      socket_.close();
      throw TwsClientError(why);
    }
    send(tws::ReadRequest::start_api(client_id));
    // The session counts as started only once both the managed accounts and the next valid id have
    // arrived.
    if (!pump(deadline, [&] { return !accounts_.empty() && have_next_id_; })) {
      if (!socket_.open()) {
        // The gateway ends the session at once when it refuses it (client id in use, ...).
        throw TwsClientError(last_error_.empty() ? "peer closed before the session started"
                                                 : "peer closed before the session started: " + last_error_);
      }
      logger()->warn("[IBKR] {}:{} 握手完成, 但会话没有开始", host, port);
      socket_.close();
      return;
    }
    // ready_ is set only here, so connected() stays false after every early return or throw above.
    ready_ = true;
  } catch (const tws::ProtocolError& e) {
    socket_.close();
    throw TwsClientError(e.what());
  }
}

void TwsClient::disconnect() {
  // Cancels are sent only when subscriptions exist; a failing send here just goes through lose().
  if (socket_.open() && ready_ && subscribed_) {
    // Best effort: the gateway forgets the subscriptions with the socket anyway.
    send(tws::ReadRequest::cancel_account_summary(kSummaryRequestId));
    send(tws::ReadRequest::cancel_positions());
    // Unsubscribes from the same first account that subscribe() named.
    send(tws::ReadRequest::account_updates(false, accounts_.empty() ? "" : accounts_.front()));
  }
  socket_.close();
  ready_ = false;
  subscribed_ = false;
}

// Sent from refresh() on first use and again from handle() when error 1101 arrives while
// subscribed.
void TwsClient::subscribe() {
  send(tws::ReadRequest::account_summary(kSummaryRequestId, kSummaryTags));
  send(tws::ReadRequest::account_updates(true, accounts_.empty() ? "" : accounts_.front()));
  send(tws::ReadRequest::positions());
  subscribed_ = true;
}

void TwsClient::refresh(std::chrono::milliseconds timeout) {
  if (!connected()) throw TwsClientError(failure_.empty() ? "socket disconnect: not connected" : failure_);
  try {
    if (!subscribed_) subscribe();
    // The end flags are never reset within a session, so after the first complete answer this
    // returns once the already decoded frames are handled.
    bool complete = pump(Clock::now() + timeout, [&] { return summary_end_ && download_end_ && position_end_; });
    // Checked before completeness, so a lost peer throws even if every end marker arrived.
    if (!socket_.open()) throw TwsClientError(failure_.empty() ? "peer closed" : failure_);
    if (!complete) throw TwsClientError("account data timeout");
  } catch (const tws::ProtocolError& e) {
    lose(e.what());
    throw TwsClientError(e.what());
  }
}

void TwsClient::wait(std::chrono::milliseconds d) {
  if (!connected()) return;
  try {
    // The predicate never holds, so pump runs until the deadline, a stop request or a close;
    // protocol errors are recorded, not thrown.
    pump(Clock::now() + d, [] { return false; });
  } catch (const tws::ProtocolError& e) {
    lose(e.what());
  }
}

void TwsClient::lose(std::string why) {
  // The first reason wins; a later loss, such as a send failing after a close, does not overwrite
  // it.
  if (failure_.empty()) failure_ = std::move(why);
  socket_.close();
  ready_ = false;
  subscribed_ = false;
}

void TwsClient::send(const tws::ReadRequest& request) {
  // A failed send ends the session instead of throwing; callers see it through connected() or the
  // next pump.
  if (!socket_.send_all(request.frame())) lose("socket disconnect while sending");
}

template <class Done>
bool TwsClient::pump(Clock::time_point deadline, Done done) {
  bool last_look = false;
  while (true) {
    while (auto payload = decoder_.next()) handle(*payload);
    if (done()) return true;
    if (!socket_.open()) return false;
    if (stop_.stop_requested()) return false;
    auto now = Clock::now();
    if (now >= deadline) {
      // Take in what has already arrived, once: a peer that never stops sending must not keep
      // the caller past its deadline.
      if (!last_look && socket_.read_some(inbox_, 0ms) == Socket::Read::data) {
        // last_look allows exactly one zero-wait read after the deadline.
        last_look = true;
        decoder_.feed(inbox_);
        inbox_.clear();
        continue;
      }
      return false;
    }
    // Waits in slices of at most 200 ms so stop requests are seen quickly; 350 ms left gives 200
    // then 150, and ceil keeps a sub-millisecond remainder from becoming a 0 ms poll.
    auto slice = std::min<std::chrono::milliseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now), 200ms);
    switch (socket_.read_some(inbox_, slice)) {
      case Socket::Read::data:
        decoder_.feed(inbox_);
        inbox_.clear();
        break;
      case Socket::Read::timeout:
        break;
      case Socket::Read::closed:
        lose("peer closed the connection");
        while (auto payload = decoder_.next()) handle(*payload);
        return done();
    }
  }
}

void TwsClient::handle(const std::string& payload) {
  tws::Fields f = tws::split_fields(payload);
  if (server_version_ == 0) {
    server_version_ = tws::read_handshake_reply(f);
    return;
  }
  switch (tws::message_id(f)) {
    case tws::in::kError: {
      tws::ErrorEvent e = tws::read_error(f, server_version_);
      if (is_notice(e.code)) logger()->info("[IBKR] 通知 {}: {}", e.code, e.text);
      else logger()->warn("[IBKR] 错误 {} (id {}): {}", e.code, e.id, e.text);
      last_error_ = fmt::format("{} {}", e.code, e.text);
      if (e.code == 1101 && subscribed_) subscribe();  // link restored, subscriptions lost
      if (on_error_) on_error_(e);
      break;
    }
    case tws::in::kManagedAccounts:
      accounts_ = tws::read_managed_accounts(f);
      break;
    case tws::in::kNextValidId:
      (void)tws::to_int(tws::read_single(f));
      have_next_id_ = true;
      break;
    case tws::in::kAccountSummary: {
      tws::SummaryRow row = tws::read_summary(f);
      // Rows answering another request id are ignored.
      if (row.req_id != kSummaryRequestId) break;
      // Keyed by account, tag and currency, so one tag reported in two currencies stays as two
      // rows.
      std::string key = row.account + "|" + row.tag + "|" + row.currency;
      upsert(summary_, summary_index_, key, std::move(row));
      break;
    }
    case tws::in::kAccountSummaryEnd:
      summary_end_ = true;
      break;
    case tws::in::kPortfolio: {
      tws::PortfolioItem item = tws::read_portfolio(f);
      std::string key = contract_key(item.account, item.contract);
      upsert(portfolio_, portfolio_index_, key, std::move(item));
      break;
    }
    case tws::in::kAccountDownloadEnd:
      download_end_ = true;
      break;
    case tws::in::kPosition: {
      tws::PositionItem item = tws::read_position(f);
      std::string key = contract_key(item.account, item.contract);
      upsert(positions_, positions_index_, key, std::move(item));
      break;
    }
    case tws::in::kPositionEnd:
      position_end_ = true;
      break;
    default:
      break;  // account values, times and anything else: not needed, skipped whole
  }
}

}  // namespace kovra::account
