// Runs the built plix-devserver program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "message/plix_params.h"
#include "raw_client.h"

// Passed to posix_spawn so the server inherits this process's environment.
extern char** environ;

namespace plix {
namespace {

// PLIX_BUILD_DIR comes from the build; the tests skip when the program is not there.
const std::string kProgram = std::string(PLIX_BUILD_DIR) + "/tools/plix_devserver/plix-devserver";

// A child process with its stdout and stderr captured.
class TChild {
 public:
  // Both pipes are close-on-exec, so the child keeps only the copies dup2'd onto its stdout and
  // stderr. The parent closes the write ends, so reads see end of file once the child exits. If
  // spawning fails, pid_ is -1 and reads return empty at once.
  explicit TChild(std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), kProgram);
    std::vector<char*> argv;
    // argv points into the strings in args, which stay alive until posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~TChild() {
    // A child not reaped by Wait is killed and reaped, so none outlives the test.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // One line of stdout (without its end), empty on time-out or end.
  std::string ReadLine(int timeoutMs = 10000) { return ReadLineFrom(out_, timeoutMs); }
  std::string ReadErrLine(int timeoutMs = 10000) { return ReadLineFrom(err_, timeoutMs); }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // A death by signal gives -1, which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Reads one byte at a time so nothing after the newline is consumed. The time-out applies to
  // each byte, and a partial line is returned as it stands.
  static std::string ReadLineFrom(int fd, int timeoutMs) {
    std::string line;
    char c;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool reaped_ = false;
};

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kProgram)) GTEST_SKIP() << "plix-devserver is not built";
  }
};

// Takes the digits after the last colon: "...127.0.0.1:40123" gives 40123.
uint16_t PortOf(const std::string& line) { return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1))); }

TEST_F(DevServerTest, ServesUntilTerminatedAndExitsCleanly) {
  std::string file = std::filesystem::temp_directory_path() / ("plix_devserver_" + std::to_string(::getpid()));
  std::ofstream(file) << "new program";
  // The server must stop with status 0 on both SIGTERM and SIGINT.
  for (int sig : {SIGTERM, SIGINT}) {
    // Port 0 lets the system choose; the server reports the address it got as the first line of
    // its stdout.
    TChild server({"--listen", "127.0.0.1:0", "--version", "3.1", "--publish", "ORDER_FILE=" + file,
                   "--pong-version", "9", "--verbose"});
    std::string line = server.ReadLine();
    ASSERT_EQ(line.rfind("plix-devserver listening on 127.0.0.1:", 0), 0u) << line;
    testkit::TRawClient client(PortOf(line));

    auto login = testkit::MakeRequest(1, "LOGIN");
    login->AddString("USERNAME", "clerk");
    login->AddString("PASSWORD", "hunter2");
    ASSERT_TRUE(client.Call(*login)->GetBoolean("RESULT", false));
    auto bo = testkit::MakeRequest(2, "BOEXEC");
    bo->AddString("BONAME", "Get_ClientVersion");
    TPlixParams out;
    // The business-object result sits under BORESULT; --version 3.1 comes back as the client
    // version.
    out.LoadFromList("BORESULT", *client.Call(*bo));
    EXPECT_EQ(out.ParamValue("RESULT", Variant::Null()), Variant("3.1"));
    auto open = testkit::MakeRequest(3, "#FILESERV");
    open->AddString("FLE_NAME", "ORDER_FILE");
    open->AddString("COMMAND", "FLE_OPEN");
    EXPECT_TRUE(client.Call(*open)->GetBoolean("RESULT", false));
    // A raw payload sent outside the message layer; the reply is compared byte for byte after its
    // first 14.
    client.SendPayload(std::string("\x0D\0\0\0\x06\0\0\0^PING^", 14));
    EXPECT_EQ(client.ReadPayload()->substr(14), std::string("\x09\0\0\0", 4));

    server.Signal(sig);
    EXPECT_EQ(server.Wait(), 0);
    // --verbose logs the login without its password.
    std::string log;
    // Collects stderr until a read times out after 1 s or the stream ends; an empty log line would
    // also stop it.
    for (std::string l; !(l = server.ReadErrLine(1000)).empty();) log += l + "\n";
    EXPECT_NE(log.find("LOGIN id=1 user=clerk -> ok"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
  }
  std::filesystem::remove(file);
}

TEST_F(DevServerTest, PortInUseIsOneLineAndStatusOne) {
  TChild first({"--listen", "127.0.0.1:0"});
  std::string line = first.ReadLine();
  ASSERT_FALSE(line.empty());
  // The second server asks for the first one's port and must fail.
  TChild second({"--listen", "127.0.0.1:" + std::to_string(PortOf(line))});
  EXPECT_EQ(second.Wait(), 1);
  std::string error = second.ReadErrLine();
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  // The error is a single line: nothing more arrives within 200 ms.
  EXPECT_EQ(second.ReadErrLine(200), "");
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

}  // namespace
}  // namespace plix
