/*
 * Test helpers for the updater tests: per-test temporary folders, whole-file reads and writes with
 * a chosen mode, polling waits on files, finding built programs under PLIX_BUILD_DIR, and child
 * processes. Spawn starts a child with posix_spawn, sending stdout and stderr to files. Reap waits
 * for it, or kills it at a deadline. RunProgram uses both and blocks until the child ends.
 * TDevServer keeps its child running until destruction, and reads the listening port from the
 * child's first output line.
 */
#include "updater_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/ini_file.h"

// Spawn copies this process's environment from environ, so the variable is declared here.
extern char** environ;

namespace plix::test {

namespace fs = std::filesystem;

TTempFolder::TTempFolder() {
  // Folder names combine the process id with a counter, so folders from one process never share a
  // name, and neither do those of test processes running at the same time. remove_all clears
  // anything left by an earlier process that had the same pid.
  static std::atomic<int> counter{0};
  fs::path p = fs::temp_directory_path() /
               ("plix_updater_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  fs::remove_all(p);
  fs::create_directories(p);
  // The trailing '/' lets operator/ join a file name by plain concatenation.
  path_ = p.string() + "/";
}

TTempFolder::~TTempFolder() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

// A missing file yields "": inserting an unopened file's buffer writes nothing. The waits below
// depend on this while the file does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The inner scope closes the stream, so the content is flushed before chmod. chmod then sets
// exactly mode, whatever the umask did at creation.
void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

unsigned FileMode(const std::string& path) {
  struct stat st;
  // The mask keeps the permission bits plus setuid, setgid and sticky. A missing file gives 0, so
  // it never equals an expected mode such as 0750.
  return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
}

std::string ScriptProgram(const std::string& tag) {
  // The tag sits inside single quotes, so it must not itself contain a single quote. Each run
  // appends one line.
  return "#!/bin/sh\necho '" + tag + "' >> \"$QUENDEL_MARKER\"\n";
}

std::string WaitForText(const std::string& path, const std::string& text, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::string content = ReadFile(path);
    // The file is read at least once before the deadline is checked. On timeout the content is
    // still returned, so callers must search it rather than trust the return.
    if (content.find(text) != std::string::npos || std::chrono::steady_clock::now() > until) return content;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string WaitForLines(const std::string& path, int lines, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::string content = ReadFile(path);
    if (std::count(content.begin(), content.end(), '\n') >= lines || std::chrono::steady_clock::now() > until)
      return content;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Searches PLIX_BUILD_DIR recursively and skips CMakeFiles folders. The first regular file with
// exactly this name is returned, in the iterator's unspecified order. An iteration error ends the
// walk, and "" is returned.
std::string BuiltProgram(const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(PLIX_BUILD_DIR, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->is_directory() && it->path().filename() == "CMakeFiles") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename() == name && it->is_regular_file()) return it->path().string();
  }
  return {};
}

std::string AppSetting(const std::string& ini_file, const std::string& key) {
  // A missing file, section or key gives the default "".
  return TIniFile(ini_file).ReadString("Application", key, "");
}

std::vector<std::string> TRunResult::OutLines() const {
  std::vector<std::string> lines;
  std::istringstream in(out);
  // getline drops each '\n', and a last line without one is still returned.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

// Spawns program with stdout and stderr going to the given files.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& out_file,
            const std::string& err_file) {
  // argv[0] is the program path. argv and envp point into argv_s and env_s, which must stay alive
  // until posix_spawn returns.
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  // Parent entries whose name env overrides are dropped before env is appended, so each name
  // appears once. For example, an inherited QUENDEL_MARKER is replaced by the test's own.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) env_s.push_back(entry);
  }
  for (auto& [name, value] : env) env_s.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin comes from /dev/null, so a child never waits for terminal input. Both output files are
  // truncated on each spawn.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

// Waits up to ms for pid; kills it after that. Returns its exit status or -1.
int Reap(pid_t pid, int ms) {
  // Polls every 5 ms with WNOHANG. Death by a signal and a timeout both give -1, just like a
  // waitpid error.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

TRunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, int timeout_ms) {
  // The out and err files live in a folder of their own. It is removed when RunProgram returns,
  // after both files have been read.
  TTempFolder io;
  TRunResult result;
  pid_t pid = Spawn(program, args, env, io / "out", io / "err");
  result.status = Reap(pid, timeout_ms);
  result.out = ReadFile(io / "out");
  result.err = ReadFile(io / "err");
  return result;
}

TDevServer::TDevServer(const std::vector<std::string>& args) {
  std::string program = BuiltProgram("plix-devserver");
  // If the server is not built, pid_ stays -1 and port_ stays 0, so tests see Port() == 0 and the
  // destructor does nothing.
  if (program.empty()) return;
  // Port 0 lets the system choose a free port; the server reports it in its "listening" line.
  std::vector<std::string> all = {"--listen", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  pid_ = Spawn(program, all, {}, folder_ / "out", folder_ / "err");
  const std::string prefix = "listening on 127.0.0.1:";
  std::string out = WaitForText(folder_ / "out", "\n", 10000);
  size_t at = out.find(prefix);
  if (at != std::string::npos) port_ = uint16_t(std::atoi(out.c_str() + at + prefix.size()));
  // log_ holds only what was written by the time the first line arrived.
  log_ = out + ReadFile(folder_ / "err");
}

TDevServer::~TDevServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  Reap(pid_, 5000);
}

uint16_t UnusedPort() {
  // Binding to loopback port 0 makes the system assign a port, and getsockname reads it back.
  // After close, any other process may take that port. The result is 0 when bind or getsockname
  // fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace plix::test
