// plix-devserver: runs the reference application server until SIGINT or
// SIGTERM. See --help.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/exception.h"
#include "server/plix_server.h"

namespace {

// Printed on standard output for --help; usage errors only point to it.
constexpr const char* kUsage =
    "Usage: plix-devserver [options]\n"
    "\n"
    "Runs a Plix application server for development and tests. It answers LOGIN,\n"
    "BOEXEC (the business object Get_ClientVersion), CLIENTMSG, pings, and the\n"
    "read-only file service over published aliases. Stops on SIGINT or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT     address to listen on (default 127.0.0.1:8000;\n"
    "                         port 0 picks a free port)\n"
    "  --version TEXT         the RESULT of Get_ClientVersion (default 1.0)\n"
    "  --refuse-login         refuse every login\n"
    "  --publish ALIAS=PATH   serve the file PATH under ALIAS (repeatable)\n"
    "  --pong-version N       the version value carried by pongs (default 1)\n"
    "  --verbose              print one line per connection and message on stderr\n"
    "  --help                 show this text\n"
    "\n"
    "Once listening it prints \"plix-devserver listening on HOST:PORT\".\n";

// Thrown by the parsers and caught in main, which prints its text and exits with status 2.
struct TUsageError {
  std::string text;
};

// from_chars must consume the whole text, so "80x" or an empty string fails, as does any value
// outside [low, high].
bool ParseInt(std::string_view text, long long low, long long high, long long& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// "HOST:PORT", "[v6]:PORT".
void ParseListen(const std::string& text, plix::TServerConfig& config) {
  // The split is at the last colon, so "[::1]:8000" gives host "::1" once the brackets are
  // stripped, and port 8000; port 0 passes the range check.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw TUsageError{"--listen wants HOST:PORT, got \"" + text + "\""};
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  long long port = 0;
  if (host.empty() || !ParseInt(std::string_view(text).substr(colon + 1), 0, 65535, port))
    throw TUsageError{"--listen wants HOST:PORT, got \"" + text + "\""};
  config.Host = host;
  config.Port = static_cast<uint16_t>(port);
}

struct TOptions {
  plix::TServerConfig config;
  std::vector<std::pair<std::string, std::string>> published;
  bool verbose = false;
  bool help = false;
};

TOptions ParseArgs(int argc, char** argv) {
  TOptions options;
  options.config.Port = 8000;
  options.config.Record = false;  // a long run must not keep every message
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument; a flag at the end of argv is a usage error.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw TUsageError{arg + " needs a value"};
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--listen") {
      ParseListen(value(), options.config);
    } else if (arg == "--version") {
      options.config.ClientVersion = value();
    } else if (arg == "--refuse-login") {
      options.config.RefuseLogin = true;
    } else if (arg == "--publish") {
      std::string pair = value();
      // The split is at the first '=', so PATH may contain '='; an empty alias or path is
      // rejected.
      size_t eq = pair.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size())
        throw TUsageError{"--publish wants ALIAS=PATH, got \"" + pair + "\""};
      options.published.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (arg == "--pong-version") {
      std::string text = value();
      long long version = 0;
      if (!ParseInt(text, INT32_MIN, INT32_MAX, version))
        throw TUsageError{"--pong-version wants a 32-bit integer, got \"" + text + "\""};
      options.config.PongVersion = static_cast<int32_t>(version);
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else {
      throw TUsageError{"unknown option \"" + arg + "\""};
    }
  }
  return options;
}

// A directory or a missing path fails the stat test; access then checks read permission with the
// real user's rights.
bool IsReadableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  try {
    options = ParseArgs(argc, argv);
  } catch (const TUsageError& e) {
    std::cerr << "plix-devserver: " << e.text << " (see --help)\n";
    return 2;
  }
  // Help is honoured only after every argument has parsed, so a bad option next to --help still
  // exits 2.
  if (options.help) {
    std::cout << kUsage;
    return 0;
  }
  // Checked before the server is created, so a bad path exits 1 without starting anything.
  for (const auto& [alias, path] : options.published) {
    if (!IsReadableFile(path)) {
      std::cerr << "plix-devserver: cannot publish " << alias << ": " << path << " is not a readable file\n";
      return 1;
    }
  }
  if (options.verbose)
    options.config.Log = [](const std::string& line) { std::fprintf(stderr, "plix-devserver: %s\n", line.c_str()); };

  // The server's thread inherits this mask, so the signals reach sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, a write to a closed peer gives an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  // Copied before the config is moved into the server, for the listening line below.
  std::string host = options.config.Host;
  plix::TPlixServer server(std::move(options.config));
  for (const auto& [alias, path] : options.published) server.Publish(alias, path);
  try {
    server.Start();
  } catch (const plix::Exception& e) {
    std::cerr << "plix-devserver: " << e.Message() << "\n";
    return 1;
  }
  // A host containing a colon is IPv6 and is printed in brackets again, matching the --listen
  // form.
  bool v6 = host.find(':') != std::string::npos;
  // std::endl flushes, so a process reading the output sees the line as soon as Start has
  // returned.
  std::cout << "plix-devserver listening on " << (v6 ? "[" + host + "]" : host) << ":" << server.Port() << std::endl;

  int signal = 0;
  // Blocks until SIGINT or SIGTERM. Both are blocked above, so they arrive here instead of ending
  // the process.
  sigwait(&stopSignals, &signal);
  server.Stop();
  return 0;
}
