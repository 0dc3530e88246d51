/*
 * Tests the server's file service end to end over a raw client connection. Each test gets its own
 * directory holding a published 20000-byte file and an unpublished one, a server limited to
 * 10000-byte blocks, and one client. The helpers build #FILESERV requests with increasing ids,
 * check that each reply carries its request's id, and wrap opening, block reads, positioning and
 * expected failures. FLE_OPEN returns a handle in FLE_ALIAS, and later commands pass it back the
 * same way.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "message/m_list.h"
#include "raw_client.h"
#include "server/plix_server.h"

namespace plix {
namespace {

using testkit::MakeRequest;
using testkit::TRawClient;

class FileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep the directories of parallel runs and different tests apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("plix_file_service_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Letters cycle in steps of 7 modulo 26, so a block from the wrong offset shows as wrong
    // content.
    for (int i = 0; i < 20000; ++i) content_ += char('a' + (i * 7) % 26);
    std::ofstream(dir_ / "order.bin", std::ios::binary) << content_;
    std::ofstream(dir_ / "secret.txt") << "not published";
    TServerConfig config;
    // Half the file, so a large read is capped by the server rather than by the end of the file.
    config.MaxFileBlock = 10000;
    server_ = std::make_unique<TPlixServer>(config);
    server_->Publish("ORDER_FILE", (dir_ / "order.bin").string());
    server_->Start();
    client_ = std::make_unique<TRawClient>(server_->Port());
  }
  void TearDown() override {
    // The client goes first, then the server, and only then the directory, so nothing still holds
    // the files when they are removed.
    client_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<TmList> Command(const char* command, const std::string& handle) {
    auto request = MakeRequest(++id_, "#FILESERV");
    request->AddString("COMMAND", command);
    request->AddString("FLE_ALIAS", handle);
    return request;
  }
  std::unique_ptr<TmList> Call(TmList& request) {
    auto reply = client_->Call(request);
    // A missing reply fails here, and the id check ties each reply to the request just sent.
    EXPECT_TRUE(reply);
    if (reply) {
      EXPECT_EQ(reply->GetInteger("ID", 0), id_);
    }
    return reply;
  }
  std::string Open(const char* alias) {
    auto request = MakeRequest(++id_, "#FILESERV");
    request->AddString("FLE_NAME", alias);
    request->AddString("COMMAND", "FLE_OPEN");
    request->AddInteger("FLE_MODE", 64);
    auto reply = Call(*request);
    // Empty when there is no reply or the open failed.
    return reply && reply->GetBoolean("RESULT", false) ? reply->GetString("FLE_ALIAS", "") : "";
  }
  // Reads one block; returns its bytes and the reported position.
  std::pair<std::string, int32_t> Read(const std::string& handle, int32_t count) {
    auto request = Command("FLE_NEXT", handle);
    request->AddInteger("FLE_PSIZE", count);
    auto reply = Call(*request);
    EXPECT_TRUE(reply->GetBoolean("RESULT", false)) << reply->GetString("MSG", "");
    TMemoryStream data;
    reply->GetStream("DATA", data);
    std::string bytes(reinterpret_cast<const char*>(data.Memory()), static_cast<size_t>(data.Size()));
    // The reported block size must match the bytes actually sent.
    EXPECT_EQ(reply->GetInteger("FLE_PSIZE", -1), static_cast<int32_t>(bytes.size()));
    return {bytes, reply->GetInteger("FLE_POS", -1)};
  }
  // DATA -1 asks for the position without moving it; any other value sets the position, and the
  // reply returns the new one.
  int32_t Position(const std::string& handle, int32_t data) {
    auto request = Command("FLE_POS", handle);
    request->AddInteger("DATA", data);
    return Call(*request)->GetInteger("DATA", -99);
  }
  void ExpectFailure(TmList& request, const std::string& msg) {
    auto reply = Call(request);
    EXPECT_FALSE(reply->GetBoolean("RESULT", true));
    EXPECT_EQ(reply->GetInteger("ERRCODE", 0), seFileService);
    EXPECT_EQ(reply->GetString("MSG", ""), msg);
  }

  std::filesystem::path dir_;
  std::string content_;
  std::unique_ptr<TPlixServer> server_;
  std::unique_ptr<TRawClient> client_;
  int32_t id_ = 0;
};

TEST_F(FileServiceTest, ReadsAPublishedFileToTheEndKeepingThePosition) {
  // Alias lookup ignores case: "order_file" opens ORDER_FILE.
  std::string handle = Open("order_file");
  ASSERT_FALSE(handle.empty());
  // 20000 is the whole file.
  EXPECT_EQ(Call(*Command("FLE_SIZE", handle))->GetInteger("FLE_SIZE", -1), 20000);
  EXPECT_EQ(Position(handle, -1), 0);

  std::string copy;
  std::vector<int32_t> positions;
  for (;;) {
    auto [bytes, position] = Read(handle, 8192);
    copy += bytes;
    positions.push_back(position);
    EXPECT_EQ(Position(handle, -1), position);
    // Stops at the first short block: 8192, 8192, then 3616 bytes, leaving the position at 20000.
    if (bytes.size() < 8192) break;
  }
  EXPECT_EQ(copy, content_);
  EXPECT_EQ(positions, (std::vector<int32_t>{8192, 16384, 20000}));
  EXPECT_EQ(Read(handle, 8192).first, "");  // at the end: an empty block, no DATA

  // Seeking back into the file makes reads continue from there.
  EXPECT_EQ(Position(handle, 100), 100);
  EXPECT_EQ(Read(handle, 5).first, content_.substr(100, 5));
  // A block never exceeds the count asked for, nor the server's block limit.
  EXPECT_EQ(Read(handle, 0).first.size(), 0u);
  // 15000 bytes are asked for from 105, but the block limit gives 10000, ending at 10105.
  auto [big, position] = Read(handle, 15000);
  EXPECT_EQ(big, content_.substr(105, 10000));
  EXPECT_EQ(position, 10105);

  EXPECT_TRUE(Call(*Command("FLE_CLOSE", handle))->GetBoolean("RESULT", false));
  // After close, the handle is unknown.
  ExpectFailure(*Command("FLE_SIZE", handle), "Unknown file handle: " + handle);
}

TEST_F(FileServiceTest, RefusesUnknownAliasesHandlesAndCommands) {
  auto open = [&](const std::string& name) {
    auto request = MakeRequest(++id_, "#FILESERV");
    request->AddString("FLE_NAME", name);
    request->AddString("COMMAND", "FLE_OPEN");
    return request;
  };
  // A client names aliases, never paths.
  std::string secret = (dir_ / "secret.txt").string();
  ExpectFailure(*open(secret), "Unknown file alias: " + secret);
  ExpectFailure(*open("../secret.txt"), "Unknown file alias: ../secret.txt");
  ExpectFailure(*Command("FLE_NEXT", "FH99"), "Unknown file handle: FH99");
  ExpectFailure(*Command("FLE_CLOSE", ""), "Unknown file handle: ");
  ExpectFailure(*Command("FLE_WRITE", "FH1"), "Unknown file service command: FLE_WRITE");

  std::string handle = Open("ORDER_FILE");
  auto seek = Command("FLE_POS", handle);
  seek->AddInteger("DATA", 20001);
  // Position 20001 lies past the 20000-byte end and is refused.
  ExpectFailure(*seek, "Invalid file position 20001 (size 20000)");

  // Handles belong to the connection that opened them.
  TRawClient other(server_->Port());
  auto size = Command("FLE_SIZE", handle);
  auto reply = other.Call(*size);
  ASSERT_TRUE(reply);
  // A second connection cannot use the first one's handle.
  EXPECT_FALSE(reply->GetBoolean("RESULT", true));
}

TEST_F(FileServiceTest, FailsOrDropsAtTheNthRead) {
  std::string handle = Open("ORDER_FILE");
  // From now on, the second read fails while the connection stays open.
  server_->FailFileReadAt(2, false);
  EXPECT_EQ(Read(handle, 100).second, 100);
  auto request = Command("FLE_NEXT", handle);
  request->AddInteger("FLE_PSIZE", 100);
  ExpectFailure(*request, "Simulated file read failure");
  // The failed read did not move the position: this read ends at 200, not 300.
  EXPECT_EQ(Read(handle, 100).second, 200);

  // Now the very next read closes the connection instead of answering.
  server_->FailFileReadAt(1, true);
  auto dropped = Command("FLE_NEXT", handle);
  dropped->AddInteger("FLE_PSIZE", 100);
  // Sent without waiting for a reply, since none comes.
  client_->Send(*dropped);
  EXPECT_TRUE(client_->WaitClosed());
}

}  // namespace
}  // namespace plix
