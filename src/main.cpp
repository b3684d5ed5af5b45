// kovra-trade: the local server of the trading workstation. Parses the command line, cleans
// the port, builds the application, prints the banner, opens the browser and serves on the
// loopback address until killed.
#include "agent/local_calls.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/paths.h"
#include "core/platform.h"
#include "http/server.h"
#include "server/app.h"
#include "server/startup.h"
#include "core/version.h"

#include <CLI/CLI.hpp>

#include <filesystem>

int main(int argc, char** argv) {
  using namespace kovra;
  platform::prepare_process();
  memory::tune_allocator();
  // An installed release runs from its own directory, where its files lie.
  if (version::is_packaged_build()) {
    std::error_code ec;
    std::filesystem::current_path(version::executable_dir(), ec);
  }

  CLI::App cli{"KovraTrade Local Server"};
  int port = 5589;
  std::string host = "127.0.0.1";
  std::string backend = server::kDefaultBackendUrl;
  bool no_agent = false, no_browser = false, dev = false;
  cli.add_option("--port", port, "Server port (default: 5589, 大陆 KovraTrade 用 5588)");
  cli.add_option("--host", host, "Server host (default: 127.0.0.1)");
  cli.add_option("--backend", backend, "Backend URL (香港 AWS 5011)");
  cli.add_flag("--no-agent", no_agent, "禁用 deepagents AI 后端 (排查端口冲突时用)");
  cli.add_flag("--no-browser", no_browser, "Don't open browser on start");
  cli.add_flag("--dev", dev,
               "Development mode (auto-reload). WARNING: start-up work would run twice; "
               "not for production use. This build has no reloader: the flag is accepted and ignored.");
  CLI11_PARSE(cli, argc, argv);

  if (dev) log::console("[KovraTrade] --dev: no auto-reloader in this build; serving normally");

  agent::set_local_server(host, port);  // the agent's tools call this server where it listens
  server::cleanup_port(port);
  server::remove_stale_temporaries(paths::root_shared());
  auto app = server::create_app(backend, !no_agent);

  for (const auto& line : server::banner_lines(version::app_version(), host, port, backend, !no_agent))
    log::console(line);
  server::run_network_probe();

  http::ServerOptions options;
  options.host = host;
  options.port = port;
  http::HttpServer http_server(app->router, options);
  std::string error;
  if (!http_server.bind(&error)) {
    log::console("[KovraTrade] " + error);
    return 1;
  }
  BackgroundThread browser_opener;
  if (!no_browser) browser_opener = server::open_browser_later("http://" + host + ":" + std::to_string(port));
  http_server.serve();
  return 0;
}
