// The update run driven in-process: the window class against the reference
// server, with a short time-out and a folder of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/fm_main.h"
#include "app/staged_file.h"
#include "client/request.h"
#include "message/m_list.h"
#include "message/plix_exception.h"
#include "platform/exception.h"
#include "server/plix_server.h"
#include "updater_fixture.h"

namespace plix {
namespace {

using test::AppSetting;
using test::Exists;
using test::FileMode;
using test::ReadFile;
using test::ScriptProgram;
using test::WaitForText;
using test::WriteFile;

const std::string kOldProgram = ScriptProgram("old");
const std::string kNewProgram = ScriptProgram("new");

// A folder of its own and a reference server whose "ORDER_FILE" is a newer
// stand-in program (version "2.0").
struct TUpdateEnv {
  TUpdateEnv() {
    WriteFile(dir / "published", kNewProgram);
    server.Publish("ORDER_FILE", dir / "published");
    server.Start();
    setenv("QUENDEL_MARKER", (dir / "started").c_str(), 1);
  }

  static TServerConfig Config2() {
    TServerConfig config;
    config.ClientVersion = "2.0";
    return config;
  }

  // The configuration of a client at version, and its old program.
  void Install(const std::string& version, unsigned mode = 0755) {
    WriteFile(Config(), "[Application]\nServer Ip=127.0.0.1\nVersion=" + version + "\n");
    WriteFile(Program(), kOldProgram, mode);
  }

  // Runs the update in-process; returns the text of what escaped it ("" when
  // nothing) and keeps the label's last text.
  std::string Run(uint16_t port = 0) {
    TfmMain form(dir.Path());
    form.Request1->ConnectProp().SetPort(port ? port : server.Port());
    form.Request1->SetTimeOut(2);
    std::string error;
    try {
      form.Button1Click();
    } catch (const std::exception& e) {
      error = e.what();
    }
    label = form.Label1.Caption();
    return error;
  }

  std::string Config() const { return dir / "OrdConfig.ini"; }
  std::string Program() const { return dir / "quendel.exe"; }
  std::string Staged() const { return TStagedFile::StagedNameFor(Program()); }
  std::string Started() const { return dir / "started"; }

  test::TTempFolder dir;
  TPlixServer server{Config2()};
  std::string label;
};

class UpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(PLIX_DEFAULT_SERVER) != "127.0.0.1") GTEST_SKIP() << "the default server is not local";
  }
};

TEST_F(UpdateRunTest, MissingConfigurationIsCreatedWithTheDefaultAddress) {
  TUpdateEnv env;
  EXPECT_EQ(env.Run(), "");
  EXPECT_EQ(AppSetting(env.Config(), "Server Ip"), PLIX_DEFAULT_SERVER);
  EXPECT_EQ(AppSetting(env.Config(), "Version"), "2.0");
  EXPECT_EQ(ReadFile(env.Program()), kNewProgram);
  EXPECT_EQ(FileMode(env.Program()), 0755u);  // a new program may be run
  EXPECT_EQ(WaitForText(env.Started(), "new"), "new\n");
  EXPECT_EQ(env.label, "프로그램을 시작합니다...");
}

TEST_F(UpdateRunTest, UnreachableServerShowsTheConnectFailure) {
  TUpdateEnv env;
  env.Install("1.0");
  std::string error = env.Run(test::UnusedPort());
  EXPECT_EQ(error.rfind("Plix: Can not open connection", 0), 0u) << error;
  EXPECT_EQ(env.label, "서버에 접속중입니다...");
  EXPECT_EQ(ReadFile(env.Program()), kOldProgram);
  EXPECT_FALSE(Exists(env.Started()));
}

// Whatever goes wrong with the transfer or the replacement, the old program
// stays whole, "Version" stays, and nothing is started.
TEST_F(UpdateRunTest, FailedReplacementLeavesTheOldProgram) {
  enum class TFault { kShortTransfer, kTargetIsFolder, kStagingBlocked };
  struct TCase {
    TFault fault;
    const char* error;  // the start of the error text; %s = the program's path
  };
  const TCase cases[] = {
      {TFault::kShortTransfer, "File Service Error\r\nIncomplete download: 100 of 200 bytes received"},
      {TFault::kTargetIsFolder, "Cannot create file \"%s\". "},
      {TFault::kStagingBlocked, "Cannot create file \"%s\". "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.fault));
    TUpdateEnv env;
    env.Install("1.0");
    switch (c.fault) {
      case TFault::kShortTransfer:
        // The server announces 200 bytes and ends the file after 100.
        env.server.RegisterHandler("#FILESERV", [](int, TmList& request, TmList& reply) {
          const std::string command = request.GetString("COMMAND", "");
          if (command == "FLE_OPEN") reply.AddString("FLE_ALIAS", "h");
          if (command == "FLE_SIZE") reply.AddInteger("FLE_SIZE", 200);
          if (command == "FLE_NEXT") {
            reply.AddInteger("FLE_POS", 100);
            reply.AddInteger("FLE_PSIZE", 100);
            reply.AddData("DATA", std::string(100, 'x').data(), 100);
          }
        });
        break;
      case TFault::kTargetIsFolder:
        std::filesystem::remove(env.Program());
        std::filesystem::create_directory(env.Program());
        break;
      case TFault::kStagingBlocked:
        std::filesystem::create_directories(env.Staged() + "/busy");
        break;
    }
    std::string expected = c.error;
    if (size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, env.Program());

    std::string error = env.Run();
    EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
    EXPECT_EQ(env.label, "업데이트된 정보를 내려받습니다...");
    EXPECT_EQ(AppSetting(env.Config(), "Version"), "1.0");
    EXPECT_FALSE(Exists(env.Started()));
    if (c.fault != TFault::kTargetIsFolder) {
      EXPECT_EQ(ReadFile(env.Program()), kOldProgram);
    }
    if (c.fault != TFault::kStagingBlocked) {
      EXPECT_FALSE(Exists(env.Staged()));
    }
  }
}

TEST_F(UpdateRunTest, LeftoverStagedFileDoesNotBlockTheUpdate) {
  TUpdateEnv env;
  env.Install("1.0", 04710);
  WriteFile(env.Staged(), "half of an earlier download", 0600);
  EXPECT_EQ(env.Run(), "");
  EXPECT_EQ(ReadFile(env.Program()), kNewProgram);
  // The permissions of the program it replaces, without its set-user-ID bit.
  EXPECT_EQ(FileMode(env.Program()), 0710u);
  EXPECT_FALSE(Exists(env.Staged()));
  EXPECT_EQ(WaitForText(env.Started(), "new"), "new\n");
}

}  // namespace
}  // namespace plix
