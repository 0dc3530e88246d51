// The updater program end to end: the built quendel-updater copied into a
// folder of the test's own, run as a child process against plix-devserver or
// an in-process reference server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "message/plix_params.h"
#include "server/plix_server.h"
#include "updater_fixture.h"

namespace plix {
namespace {

using test::AppSetting;
using test::BuiltProgram;
using test::Exists;
using test::FileMode;
using test::ReadFile;
using test::TDevServer;
using test::TRunResult;
using test::WaitForText;
using test::WriteFile;

const std::string kOldProgram = test::ScriptProgram("old");

const char* const kWait = "업데이트 하는 동안 기다려주시기 바랍니다...";
const char* const kConnecting = "서버에 접속중입니다...";
const char* const kChecking = "버전을 검사합니다...";
const char* const kDownloading = "업데이트된 정보를 내려받습니다...";
const char* const kStarting = "프로그램을 시작합니다...";

// The window's texts among the lines on stdout (which the started sample
// program shares).
std::vector<std::string> Labels(const TRunResult& run) {
  std::vector<std::string> lines;
  for (const std::string& line : run.OutLines())
    if (line.rfind("Quendel ", 0) != 0) lines.push_back(line);
  return lines;
}

class UpdaterProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string updater = BuiltProgram("quendel-updater");
    sample_ = BuiltProgram("sample-quendel");
    ASSERT_FALSE(updater.empty()) << "quendel-updater is not built under " << PLIX_BUILD_DIR;
    ASSERT_FALSE(sample_.empty()) << "sample-quendel is not built under " << PLIX_BUILD_DIR;
    std::filesystem::copy_file(updater, dir_ / "quendel-updater");
  }

  // OrdConfig.ini of a client at version that talks to port.
  void Configure(const std::string& server_ip, const std::string& version, uint16_t port) {
    WriteFile(Config(), "[Application]\r\nServer Ip=" + server_ip + "\r\nVersion=" + version +
                            "\r\nServer Port=" + std::to_string(port) + "\r\n");
  }

  TRunResult Run() { return test::RunProgram(dir_ / "quendel-updater", {}, {{"QUENDEL_MARKER", Started()}}); }

  std::string Config() const { return dir_ / "OrdConfig.ini"; }
  std::string Program() const { return dir_ / "quendel.exe"; }
  std::string Started() const { return dir_ / "started"; }

  test::TTempFolder dir_;
  std::string sample_;
};

TEST_F(UpdaterProgramTest, DownloadsRecordsAndStartsThenOnlyStarts) {
  TDevServer server({"--version", "2.0", "--publish", "ORDER_FILE=" + sample_});
  ASSERT_NE(server.Port(), 0) << server.Log();
  Configure("127.0.0.1", "1.0", server.Port());
  WriteFile(Program(), kOldProgram, 0750);

  TRunResult first = Run();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(Labels(first), (std::vector<std::string>{kWait, kConnecting, kChecking, kDownloading, kStarting}));
  EXPECT_NE(first.err.find("(100%)"), std::string::npos) << first.err;  // the progress line
  EXPECT_EQ(ReadFile(Program()), ReadFile(sample_));
  EXPECT_EQ(FileMode(Program()), 0750u);
  EXPECT_FALSE(Exists(Program() + ".download"));
  EXPECT_EQ(AppSetting(Config(), "Version"), "2.0");
  EXPECT_NE(WaitForText(Started(), "Quendel 2.0 started").find("Quendel 2.0 started"), std::string::npos);

  // Up to date now: nothing to download, the program is only started.
  const auto replaced = std::filesystem::last_write_time(Program());
  TRunResult second = Run();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(Labels(second), (std::vector<std::string>{kWait, kConnecting, kChecking, kStarting}));
  EXPECT_EQ(std::filesystem::last_write_time(Program()), replaced);
  const std::string started = test::WaitForLines(Started(), 2);
  EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 2) << started;
}

// Versions compare as text: the server's must be strictly greater.
TEST_F(UpdaterProgramTest, DownloadsOnlyWhenTheServerVersionTextIsGreater) {
  struct TCase {
    const char* server;
    const char* local;
    bool downloads;
  };
  const TCase cases[] = {
      {"1.0", "1.0", false}, {"0.9", "1.0", false}, {"1.10", "1.9", false},
      {"2.0", "10.0", true}, {"1.0", "", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " vs " + c.local);
    TDevServer server({"--version", c.server, "--publish", "ORDER_FILE=" + sample_});
    ASSERT_NE(server.Port(), 0) << server.Log();
    Configure("127.0.0.1", c.local, server.Port());
    WriteFile(Program(), kOldProgram, 0755);
    std::filesystem::remove(Started());

    TRunResult run = Run();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(Program()), c.downloads ? ReadFile(sample_) : kOldProgram);
    EXPECT_EQ(AppSetting(Config(), "Version"), c.downloads ? c.server : c.local);
    const char* started = c.downloads ? "Quendel 2.0 started" : "old";
    EXPECT_NE(WaitForText(Started(), started).find(started), std::string::npos);
  }
}

TEST_F(UpdaterProgramTest, EmptyServerIpIsRewrittenWithTheDefault) {
  if (std::string(PLIX_DEFAULT_SERVER) != "127.0.0.1") GTEST_SKIP() << "the default server is not local";
  TDevServer server({"--version", "1.0"});
  ASSERT_NE(server.Port(), 0) << server.Log();
  Configure("", "1.0", server.Port());
  WriteFile(Program(), kOldProgram, 0755);
  TRunResult run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(AppSetting(Config(), "Server Ip"), PLIX_DEFAULT_SERVER);
  EXPECT_EQ(AppSetting(Config(), "Version"), "1.0");
  EXPECT_EQ(AppSetting(Config(), "Server Port"), std::to_string(server.Port()));
}

// What the version call answers, with an in-process server.
TEST_F(UpdaterProgramTest, VersionWithoutResultIsEmptyAndNullIsRefused) {
  TPlixServer server;
  server.Start();
  Configure("127.0.0.1", "1.0", server.Port());
  WriteFile(Program(), kOldProgram, 0755);

  server.RegisterBO("Get_ClientVersion", [](const TPlixParams&, TPlixParams&) {});
  TRunResult run = Run();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Labels(run), (std::vector<std::string>{kWait, kConnecting, kChecking, kStarting}));
  EXPECT_EQ(WaitForText(Started(), "old"), "old\n");

  std::filesystem::remove(Started());
  server.RegisterBO("Get_ClientVersion",
                    [](const TPlixParams&, TPlixParams& out) { out.Add("RESULT", Variant::Null()); });
  run = Run();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Could not convert variant of type (Null) into type (String)"), std::string::npos)
      << run.err;
  EXPECT_EQ(Labels(run), (std::vector<std::string>{kWait, kConnecting}));
  EXPECT_EQ(ReadFile(Program()), kOldProgram);
  EXPECT_EQ(AppSetting(Config(), "Version"), "1.0");
  EXPECT_FALSE(Exists(Started()));
}

// A transfer that fails leaves the old program byte for byte, the version
// unchanged, and the program not started.
TEST_F(UpdaterProgramTest, FailedTransferLeavesTheOldProgram) {
  enum class TFault { kDropConnection, kFailRead, kUnknownAlias };
  for (TFault fault : {TFault::kDropConnection, TFault::kFailRead, TFault::kUnknownAlias}) {
    SCOPED_TRACE(int(fault));
    TServerConfig config;
    config.ClientVersion = "2.0";
    TPlixServer server(config);
    if (fault != TFault::kUnknownAlias) server.Publish("ORDER_FILE", sample_);
    if (fault == TFault::kDropConnection) server.FailFileReadAt(3, true);
    if (fault == TFault::kFailRead) server.FailFileReadAt(2, false);
    server.Start();
    Configure("127.0.0.1", "1.0", server.Port());
    WriteFile(Program(), kOldProgram, 0755);
    std::filesystem::remove(Started());

    TRunResult run = Run();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("File Service Error"), std::string::npos) << run.err;
    EXPECT_EQ(Labels(run), (std::vector<std::string>{kWait, kConnecting, kChecking, kDownloading}));
    EXPECT_EQ(ReadFile(Program()), kOldProgram);
    EXPECT_EQ(FileMode(Program()), 0755u);
    EXPECT_FALSE(Exists(Program() + ".download"));
    EXPECT_EQ(AppSetting(Config(), "Version"), "1.0");
    EXPECT_FALSE(Exists(Started()));
  }
}

}  // namespace
}  // namespace plix
