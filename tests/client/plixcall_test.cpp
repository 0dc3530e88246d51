// The plixcall program against the in-process reference server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "message/plix_params.h"
#include "server/plix_server.h"

// Declared so that posix_spawn can pass this test process's environment on to the spawned
// plixcall.
extern char** environ;

namespace plix::test {
namespace {

// Result of one plixcall run. The status is -1 when the program did not start or did not exit
// normally, and out and err hold what it wrote to stdout and stderr.
struct TRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the built plixcall with args, feeding input to its standard input.
TRun RunPlixcall(const std::vector<std::string>& args, const std::string& input = "") {
  const std::string exe = std::string(PLIX_BUILD_DIR) + "/tools/plixcall/plixcall";
  // mkdtemp fills in the XXXXXX in place, so dir then names the new directory that holds the out
  // and err capture files.
  char dir[] = "/tmp/plixcall_testXXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string outPath = std::string(dir) + "/out", errPath = std::string(dir) + "/err";

  // in[0] becomes the child's stdin, and in[1] stays with the parent for writing the input.
  int in[2];
  EXPECT_EQ(pipe(in), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // The child closes its inherited write end, so its stdin reaches end-of-file as soon as the
  // parent closes in[1].
  posix_spawn_file_actions_addclose(&actions, in[1]);
  // stdout and stderr go to files rather than pipes. The parent can then write all the input and
  // wait for the child without draining any output.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // argv[0] is the executable path and the list ends with nullptr. The const_casts satisfy
  // posix_spawn's char* array, and the strings outlive the call.
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  TRun run;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent only writes to the pipe, so it drops the read end right after spawning.
  close(in[0]);
  EXPECT_EQ(rc, 0) << "cannot start " << exe;
  if (rc == 0) {
    // With empty input nothing is written, and closing in[1] gives the child end-of-file at once.
    if (!input.empty()) {
      EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
    }
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal also maps to -1, the same as a failed spawn.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    close(in[1]);
  }
  // The capture files are read even when the spawn failed, so out and err may then be empty.
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  rmdir(dir);
  return run;
}

// Each test gets a fresh reference server that reports client version 3.1, and an address in the
// host:port form that plixcall's --server option takes.
class Plixcall : public ::testing::Test {
 protected:
  Plixcall() {
    server.SetClientVersion("3.1");
    server.Start();
    address = "127.0.0.1:" + std::to_string(server.Port());
  }
  TPlixServer server;
  std::string address;
};

TEST_F(Plixcall, CallsGetClientVersionWithThePasswordFromAFile) {
  char path[] = "/tmp/plixcall_pwXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string secret = "s3cr3t-Pw";
  // The file holds the password plus a newline. The server must still receive the bare value, so
  // the trailing newline is not part of the password.
  ASSERT_EQ(write(fd, (secret + "\n").data(), secret.size() + 1), ssize_t(secret.size() + 1));
  close(fd);

  TRun run = RunPlixcall({"--server", address, "--user", "alice", "--password-file", path, "--app", "tool",
                          "bo", "Get_ClientVersion"});
  std::remove(path);
  ASSERT_EQ(run.status, 0) << run.err;
  // Output is compared as parsed JSON, so spacing and key order in stdout do not matter.
  EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json({{"RESULT", "3.1"}}));
  EXPECT_EQ(run.err, "");

  // Received()[0] is the login message and Received()[1] is the BO call.
  auto received = server.Received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0].GetString("USERNAME"), "alice");
  EXPECT_EQ(received[0].GetString("PASSWORD"), secret);
  EXPECT_EQ(received[0].GetString("APPNAME"), "tool");
  EXPECT_EQ(received[1].GetString("BONAME"), "Get_ClientVersion");
}

TEST_F(Plixcall, TypedParametersAndJsonOutput) {
  server.RegisterBO("Echo", [](const TPlixParams& in, TPlixParams& out) {
    for (int32_t i = 0; i < in.Count(); ++i) out.Add(in.Items(i).Name, in.Items(i).Value);
  });
  // Arguments take the form name[:type]=value, split at the first '='. S therefore gets the string
  // "a=b", and the int64 value lies beyond the int32 range.
  TRun run = RunPlixcall({"--server", address, "bo", "Echo", "S=a=b", "I:int=-5", "L:int64=9000000000", "B:bool=true",
                          "D:double=1.5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out),
            nlohmann::json({{"S", "a=b"}, {"I", -5}, {"L", 9000000000LL}, {"B", true}, {"D", 1.5}}));

  // A malformed typed value ends with exit status 2 and an "invalid int" message.
  TRun bad = RunPlixcall({"--server", address, "bo", "Echo", "I:int=5x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("invalid int"), std::string::npos);
}

TEST_F(Plixcall, FailuresPrintTheErrorAndExitWithOne) {
  // A server-side failure exits with 1, prints nothing on stdout and reports the server error on
  // stderr.
  TRun unknown = RunPlixcall({"--server", address, "bo", "NoSuchObject"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("ServerError:"), std::string::npos) << unknown.err;

  server.SetRefuseLogin(true);
  const std::string secret = "from-stdin-pw";
  // With "-" as the password file, the password is read from stdin. It must reach the server yet
  // never appear in stderr, even when the login is refused.
  TRun refused = RunPlixcall({"--server", address, "--password-file", "-", "bo", "Get_ClientVersion"}, secret + "\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Failed to login server"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find(secret), std::string::npos);
  auto received = server.Received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().GetString("PASSWORD"), secret);

  // A password given on the command line ends with exit status 2, and its value is never echoed.
  TRun onCommandLine = RunPlixcall({"--server", address, "--password", secret, "bo", "Get_ClientVersion"});
  EXPECT_EQ(onCommandLine.status, 2);
  EXPECT_EQ(onCommandLine.err.find(secret), std::string::npos);
}

TEST_F(Plixcall, ClientMessage) {
  // clientmsg sends a command with its data, and the server's ECHO result is printed as a JSON
  // string.
  TRun run = RunPlixcall({"--server", address, "clientmsg", "ECHO", "hello"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json("hello"));
}

}  // namespace
}  // namespace plix::test
