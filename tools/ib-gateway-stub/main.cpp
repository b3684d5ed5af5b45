// ib-gateway-stub: a stand-in of IB Gateway for the tests, the benchmark and the demo. It
// speaks the TWS socket protocol (text mode, server version 176 by default) on 127.0.0.1:<port>,
// serves one configurable account read-only, and can misbehave on purpose:
//
//   ib-gateway-stub --port N [--account FILE] [--positions N] [--portfolio-empty]
//                   [--mode normal|lost|stall|silent|no-session|oversize|malformed]
//                   [--drop-after-ms N] [--record FILE] [--server-version V]
//
//   lost        after the session request: error 1100, then the connection is closed
//   stall       the session starts, requests are never answered
//   silent      accepts the TCP connection and never says anything
//   no-session  answers the handshake, never starts the session (a gateway waiting for Accept)
//   oversize    after the first answers, a frame claiming 1 GB
//   malformed   after the first answers, a portfolio message with too few fields
//
// --account FILE is JSON: {"account": "DU1", "summary": [{"tag","value","currency"}],
// "portfolio": [{"symbol","sec_type","currency","exchange","local_symbol","position",
// "market_price","market_value","average_cost","unrealized_pnl"}], "positions": [same keys]}.
// Without it a built-in account is served: USD and HKD stocks, a short, an ETF, a future and a
// forex cash line. --record appends one JSON line per message received: {"id": N, "fields":
// [...]} (the handshake as {"handshake": "v100..176"}).
#include "account/tws_wire.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;
namespace tws = kovra::account::tws;

namespace {

// Command-line settings, filled by parse() in main before the accept loop starts any thread;
// connection threads only read them afterwards.
struct Options {
  int port = 0;
  std::string mode = "normal";
  // Holds the keys account, summary, portfolio and positions, and stays null until parse() fills
  // it from the file, from generated rows or from the built-in account.
  json account;
  bool portfolio_empty = false;
  // Zero disables the drop; otherwise it is counted from the moment the session starts, not from
  // the TCP accept.
  int drop_after_ms = 0;
  std::string record;
  // Sent as the first field of the handshake reply, and error() adds a trailing empty field only
  // when this is 166 or more.
  int server_version = 176;
};

// The single instance shared by every connection thread.
Options g;
// record() reopens the file for each line, so without this lock lines from two connections could
// interleave.
std::mutex g_record_mu;  // guards the record file's appends

// Builds one row with the same ten keys the --account JSON uses, so built-in and file accounts go
// through the same str()/dbl() lookups.
json item(const char* symbol, const char* type, const char* currency, const char* exchange, const char* local,
          double position, double price, double value, double cost, double pnl) {
  return {{"symbol", symbol}, {"sec_type", type},      {"currency", currency},       {"exchange", exchange},
          {"local_symbol", local}, {"position", position}, {"market_price", price}, {"market_value", value},
          {"average_cost", cost},  {"unrealized_pnl", pnl}};
}

// The portfolio and the positions share the same six rows, and the summary carries NetLiquidation
// twice, once in HKD and once in USD.
json builtin_account() {
  json portfolio = json::array({
      item("AAPL", "STK", "USD", "NASDAQ", "AAPL", 100, 190.5, 19050, 150, 4050),
      item("700", "STK", "HKD", "SEHK", "700", 200, 380, 76000, 320, 12000),
      item("TSLA", "STK", "USD", "NASDAQ", "TSLA", -10, 250, -2500, 260, 100),
      item("SPY", "ETF", "USD", "ARCA", "SPY", 5, 500, 2500, 480, 100),
      item("ES", "FUT", "USD", "CME", "ESM6", 1, 5300, 265000, 260000, 5000),
      item("EUR", "CASH", "USD", "IDEALPRO", "EUR.USD", 1000, 1.08, 1080, 1.05, 30),
  });
  return {{"account", "DU1234567"},
          {"summary", json::array({{{"tag", "NetLiquidation"}, {"value", "975000.00"}, {"currency", "HKD"}},
                                   {{"tag", "NetLiquidation"}, {"value", "125000.50"}, {"currency", "USD"}},
                                   {{"tag", "TotalCashValue"}, {"value", "30000"}, {"currency", "USD"}},
                                   {{"tag", "AvailableFunds"}, {"value", "28000"}, {"currency", "USD"}},
                                   {{"tag", "GrossPositionValue"}, {"value", "95000.5"}, {"currency", "USD"}}})},
          {"portfolio", portfolio},
          {"positions", portfolio}};
}

json generated_account(int n) {
  json a = builtin_account();
  json items = json::array();
  // n = 0 leaves both lists as empty arrays; the symbol is zero-padded to four digits, so from
  // 10000 on it just grows longer.
  for (int i = 0; i < n; ++i) {
    std::string symbol = fmt::format("S{:04}", i);
    double price = 10 + i % 90;
    items.push_back(item(symbol.c_str(), "STK", "USD", "NYSE", symbol.c_str(), 10 + i, price, price * (10 + i),
                         price * 0.9, price * 0.1 * (10 + i)));
  }
  a["portfolio"] = items;
  a["positions"] = items;
  return a;
}

// Ends every field with a NUL and prefixes the payload with its length as four big-endian bytes:
// {"49", "1"} gives the 5-byte payload "49\0" "1\0" behind 00 00 00 05.
std::string frame(const std::vector<std::string>& fields) {
  std::string payload;
  for (const auto& f : fields) {
    payload += f;
    payload.push_back('\0');
  }
  uint32_t n = htonl(uint32_t(payload.size()));
  return std::string(reinterpret_cast<const char*>(&n), 4) + payload;
}

// fmt's "{}" prints the shortest form that reads back the same value, so 100.0 becomes "100" and
// 190.5 stays "190.5".
std::string num(double v) { return fmt::format("{}", v); }
// A missing key gives an empty string or 0, but a key holding another JSON type makes value()
// throw, which ends that connection through the catch in main.
std::string str(const json& j, const char* key) { return j.value(key, std::string()); }
double dbl(const json& j, const char* key) { return j.value(key, 0.0); }

// Does nothing without --record and appends one JSON line per call.
void record(const json& line) {
  if (g.record.empty()) return;
  std::lock_guard lock(g_record_mu);
  std::ofstream out(g.record, std::ios::app);
  out << line.dump() << "\n";
}

// Owns one accepted socket and closes it on destruction; session_ and answered_ belong to this
// connection only, so the modes act on each client separately.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }

  // The client must send the literal "API\0" and then a length-prefixed version range; the range
  // is recorded and answered with the server version and a time string before any framed request
  // is read.
  void serve() {
    // Reads and discards everything until the peer closes, so the client sees an open socket that
    // never replies.
    if (g.mode == "silent") {
      char buf[4096];
      while (::recv(fd_, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    std::string in;
    if (!read_exact(in, 4) || in != std::string("API\0", 4)) return;
    uint32_t len = 0;
    std::string raw;
    if (!read_exact(raw, 4)) return;
    std::memcpy(&len, raw.data(), 4);
    len = ntohl(len);
    // A declared range above 1024 bytes closes the connection instead of being read.
    if (len > 1024) return;
    std::string range;
    if (!read_exact(range, len)) return;
    record({{"handshake", range}});
    send({std::to_string(g.server_version), "20260515 09:30:00 EST"});
    // Each recv chunk is fed to the decoder, and the decoder is then drained with next(), so one
    // read can answer several requests or none.
    tws::FrameDecoder decoder;
    char buf[65536];
    auto started = std::chrono::steady_clock::now();
    while (true) {
      // Only checked once the session has started; with --drop-after-ms 500 the socket closes
      // about 500 ms after the session request, seen within one 50 ms poll.
      if (session_ && g.drop_after_ms > 0 &&
          std::chrono::steady_clock::now() - started > std::chrono::milliseconds(g.drop_after_ms)) {
        return;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout keeps the loop waking up to check the drop timer while the client sends
      // nothing.
      int n = ::poll(&p, 1, 50);
      if (n <= 0) continue;
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      // Zero or an error from recv ends serve(), and the destructor then closes the socket.
      if (got <= 0) return;
      decoder.feed(std::string_view(buf, size_t(got)));
      while (auto payload = decoder.next()) {
        tws::Fields f = tws::split_fields(*payload);
        int id = std::atoi(f[0].c_str());
        record({{"id", id}, {"fields", f}});
        if (!answer(id, f)) return;
        // Restarting the clock here makes the drop delay count from the session request.
        if (id == 71) started = std::chrono::steady_clock::now();
      }
    }
  }

 private:
  // Loops because recv may return fewer bytes than asked; returns false on close or error, leaving
  // only the bytes read so far in out.
  bool read_exact(std::string& out, size_t n) {
    out.clear();
    char buf[1024];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, size_t(got));
    }
    return true;
  }

  // The result is ignored; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  void send_raw(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void send(const std::vector<std::string>& fields) { send_raw(frame(fields)); }

  // The fields are "4", "2", the request id, the code and the text.
  void error(const std::string& id, int code, const std::string& text) {
    std::vector<std::string> f = {"4", "2", id, std::to_string(code), text};
    if (g.server_version >= 166) f.push_back("");
    send(f);
  }

  // Eleven fields: con id, symbol, type, blank and zero placeholders, exchange, currency, local
  // symbol and the symbol again; primary is unused, so positions and portfolio rows share this
  // layout.
  std::vector<std::string> contract_fields(const json& p, int con_id, bool primary) {
    (void)primary;
    return {std::to_string(con_id), str(p, "symbol"), str(p, "sec_type"), "", "0", "", "", str(p, "exchange"),
            str(p, "currency"), str(p, "local_symbol"), str(p, "symbol")};
  }

  // Returns false to close the connection.
  bool answer(int id, const tws::Fields& f) {
    // Falls back to the built-in id when an --account file has no "account" key.
    const std::string account = g.account.value("account", "DU1234567");
    switch (id) {
      case 71:
        if (g.mode == "no-session") return true;
        if (g.mode == "lost") {
          error("-1", 1100, "Connectivity between IB and Trader Workstation has been lost.");
          return false;
        }
        // The replies to the session request go out first, and only then is session_ set, which
        // arms the drop timer.
        send({"15", "1", account});
        send({"9", "1", "1"});
        error("-1", 2104, "Market data farm connection is OK:usfarm");
        error("-1", 2106, "HMDS data farm connection is OK:ushmds");
        error("-1", 2158, "Sec-def data farm connection is OK:secdefnj");
        session_ = true;
        return true;
      case 62:
        if (g.mode == "stall") return true;
        // Echoes the request id from f[2] on every row; a file without "summary" sends only the
        // end frame.
        for (const auto& row : g.account["summary"]) {
          send({"63", "1", f.size() > 2 ? f[2] : "", account, str(row, "tag"), str(row, "value"), str(row, "currency")});
        }
        send({"64", "1", f.size() > 2 ? f[2] : ""});
        return after_answers();
      case 61: {
        if (g.mode == "stall") return true;
        int con_id = 1000;
        // Con ids start at 1000 in row order, as in the portfolio answer, so identical lists give
        // each row the same id in both.
        for (const auto& p : g.account["positions"]) {
          std::vector<std::string> out = {"61", "3", account};
          auto c = contract_fields(p, con_id++, false);
          out.insert(out.end(), c.begin(), c.end());
          out.push_back(num(dbl(p, "position")));
          out.push_back(num(dbl(p, "average_cost")));
          send(out);
        }
        send({"62", "1"});
        return after_answers();
      }
      case 6: {
        // Answers only when f[2] is "1"; other values and short requests are ignored without a
        // reply.
        if (g.mode == "stall" || f.size() < 3 || f[2] != "1") return true;
        // This NetLiquidation value is fixed and does not come from the account's summary.
        send({"6", "2", "NetLiquidation", "125000.50", "USD", account});
        // --portfolio-empty drops the rows but still sends the two closing frames.
        if (!g.portfolio_empty) {
          int con_id = 1000;
          for (const auto& p : g.account["portfolio"]) {
            std::vector<std::string> out = {"7", "8"};
            auto c = contract_fields(p, con_id++, true);
            out.insert(out.end(), c.begin(), c.end());
            for (const char* key : {"position", "market_price", "market_value", "average_cost", "unrealized_pnl"}) {
              out.push_back(num(dbl(p, key)));
            }
            out.push_back("0");
            out.push_back(account);
            send(out);
          }
        }
        send({"8", "1", "09:30"});
        send({"54", "1", account});
        return after_answers();
      }
      // Answered with the current Unix time in seconds in every mode, stall included.
      case 49:
        send({"49", "1", std::to_string(::time(nullptr))});
        return true;
      // Each of these ids is refused with error 321, echoing the request id from f[2] or -1.
      case 3: case 4: case 15: case 19: case 21: case 58:
        error(f.size() > 2 ? f[2] : "-1", 321, "The API interface is currently in Read-Only mode.");
        return true;
      default:
        return true;
    }
  }

  // Counts the answers to ids 62, 61 and 6; from the third answer on, not just once, oversize and
  // malformed send their bad frame after each answer.
  bool after_answers() {
    if (++answered_ < 3) return true;
    if (g.mode == "oversize") {
      // The prefix claims 1 << 30 bytes, but only one byte follows.
      uint32_t n = htonl(1u << 30);
      send_raw(std::string(reinterpret_cast<const char*>(&n), 4) + "7");
    } else if (g.mode == "malformed") {
      // A portfolio frame with only four fields.
      send({"7", "8", "1", "AAPL"});
    }
    return true;
  }

  int fd_;
  bool session_ = false;
  int answered_ = 0;
};

bool parse(int argc, char** argv) {
  int generated = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag given last gets an empty value, so a bare --port leaves port at 0 and parsing fails.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") g.port = std::atoi(value().c_str());
    else if (a == "--mode") g.mode = value();
    else if (a == "--account") {
      std::ifstream in(value());
      // With exceptions off, an unreadable file or invalid JSON yields a discarded value instead
      // of throwing.
      g.account = json::parse(in, nullptr, false);
      if (g.account.is_discarded()) return false;
    } else if (a == "--positions") generated = std::atoi(value().c_str());
    else if (a == "--portfolio-empty") g.portfolio_empty = true;
    else if (a == "--drop-after-ms") g.drop_after_ms = std::atoi(value().c_str());
    else if (a == "--record") g.record = value();
    else if (a == "--server-version") g.server_version = std::atoi(value().c_str());
    else return false;
  }
  // An --account file wins over --positions, and --positions 0 serves empty lists.
  if (g.account.is_null()) g.account = generated >= 0 ? generated_account(generated) : builtin_account();
  return g.port > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) {
    std::cerr << "usage: ib-gateway-stub --port N [--account FILE] [--positions N] [--portfolio-empty]\n"
                 "       [--mode normal|lost|stall|silent|no-session|oversize|malformed] [--drop-after-ms N]\n"
                 "       [--record FILE] [--server-version V]\n";
    return 2;
  }
  // A client that closes early would otherwise end the process on the next write.
  std::signal(SIGPIPE, SIG_IGN);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(g.port));
  // Listens on loopback only.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::cerr << "ib-gateway-stub: cannot listen on 127.0.0.1:" << g.port << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::cout << "ib-gateway-stub listening on 127.0.0.1:" << g.port << " (" << g.mode << ")" << std::endl;
  // Threads are kept for the life of the process; the loop below never exits, so this vector only
  // grows.
  std::vector<std::jthread> connections;
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections.emplace_back([fd] {
      try {
        // The temporary Connection is destroyed as soon as serve() returns, which closes its
        // socket.
        Connection(fd).serve();
      } catch (const std::exception& e) {
        std::cerr << "ib-gateway-stub: " << e.what() << "\n";
      }
    });
  }
}
