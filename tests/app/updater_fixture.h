// Shared pieces of the updater tests: a private folder per test, stand-in
// order programs, the built programs (the updater, the sample order program,
// the development server) run as child processes, and the INI values.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plix::test {

// A fresh folder under the system's temporary folder, removed with its
// content on destruction. Path() ends with '/'.
class TTempFolder {
 public:
  TTempFolder();
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
bool Exists(const std::string& path);
unsigned FileMode(const std::string& path);

// A shell script standing in for the order program: it appends tag and a
// newline to the file named by $QUENDEL_MARKER.
std::string ScriptProgram(const std::string& tag);

// Waits up to ms for path to hold text; returns the file's content.
std::string WaitForText(const std::string& path, const std::string& text, int ms = 10000);
// Waits up to ms for path to hold at least lines lines; returns its content.
std::string WaitForLines(const std::string& path, int lines, int ms = 10000);

// A program built in this build tree, found by file name under
// PLIX_BUILD_DIR; "" when it is not there.
std::string BuiltProgram(const std::string& name);

// The value of key in section "Application" of an INI file.
std::string AppSetting(const std::string& ini_file, const std::string& key);

struct TRunResult {
  int status = -1;  // exit status; -1 when killed or not started
  std::string out;
  std::string err;
  std::vector<std::string> OutLines() const;
};

// Runs program with the environment of this process plus env, waits up to
// timeout_ms (then kills it) and returns its exit status and output.
TRunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, int timeout_ms = 60000);

// plix-devserver as a child process on a free port of 127.0.0.1.
class TDevServer {
 public:
  // Starts it with the given arguments (besides --listen) and waits for its
  // "listening" line; Port() is 0 when it did not start.
  explicit TDevServer(const std::vector<std::string>& args);
  ~TDevServer();
  TDevServer(const TDevServer&) = delete;
  TDevServer& operator=(const TDevServer&) = delete;
  uint16_t Port() const { return port_; }
  const std::string& Log() const { return log_; }

 private:
  TTempFolder folder_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_;
};

// A TCP port of 127.0.0.1 on which nothing listens (at the time of the call).
uint16_t UnusedPort();

}  // namespace plix::test
