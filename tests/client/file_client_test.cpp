/*
 * Drives TFileClient against the in-process server of TRequestFixture, which serves files
 * published from a folder belonging to the test. Each test opens a file by alias, downloads or
 * reads blocks, and then checks the #FILESERV messages the server recorded. Commands() returns
 * those messages and clears the whole record, so tests call it once to discard setup traffic
 * before the part they check. MalformedReplyTest replaces the file-service handler with one whose
 * read replies can contradict themselves, to test how the client rejects them.
 */
#include "client/file_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "message/m_list.h"
#include "platform/exception.h"
#include "request_fixture.h"

namespace plix {
namespace {

using test::TRequestFixture;
using TProgress = std::vector<std::pair<int32_t, int32_t>>;

// Deterministic bytes. The i/251 term changes the byte from 251 on, so blocks at different offsets
// differ and a block written at the wrong place fails the comparison. For example, i=251 gives
// (7781+1)&0xFF = 102.
std::string Content(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char((i * 31 + i / 251) & 0xFF);
  return s;
}

// Copies Size() bytes from Memory(), so NUL bytes in the content are kept.
std::string Text(TMemoryStream& m) { return std::string(reinterpret_cast<const char*>(m.Memory()), size_t(m.Size())); }

class FileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by pid and test name, so parallel test processes and different tests never share a
    // folder. TearDown removes it.
    dir_ = std::filesystem::temp_directory_path() /
           ("plix_file_client_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Every test starts with the fixture's request already connected to its server.
    fx_.Connect();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Publishes a file of size bytes under alias and returns its content.
  std::string Publish(const std::string& alias, size_t size) {
    std::string content = Content(size);
    std::ofstream((dir_ / alias).string(), std::ios::binary) << content;
    fx_.server.Publish(alias, (dir_ / alias).string());
    return content;
  }

  // The file-service messages the server received since the last call.
  std::vector<TRecordedMessage> Commands() {
    std::vector<TRecordedMessage> out;
    for (auto& m : fx_.server.Received())
      if (m.Type() == "#FILESERV") out.push_back(m);
    fx_.server.ClearReceived();
    return out;
  }
  static std::vector<std::string> CommandNames(const std::vector<TRecordedMessage>& messages) {
    std::vector<std::string> out;
    for (auto& m : messages) out.push_back(m.GetString("COMMAND"));
    return out;
  }

  std::filesystem::path dir_;
  TRequestFixture fx_;
};

// A read shorter than 8192 bytes ends a download, and a full block calls for one more read. Size 0
// takes one read and reports no progress. 16384 takes two full blocks and one read that returns
// nothing, so 3 reads but 2 progress calls. 20000 takes 8192+8192+3616 bytes in 3 reads.
TEST_F(FileClientTest, DownloadsWholeFilesBlockByBlock) {
  struct TCase {
    size_t size;
    TProgress progress;
    int reads;
  };
  const TCase cases[] = {
      {0, {}, 1},
      {5000, {{5000, 5000}}, 1},
      {16384, {{8192, 16384}, {16384, 16384}}, 3},
      {20000, {{8192, 20000}, {16384, 20000}, {20000, 20000}}, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.size);
    // Each case publishes a different alias on the same server, so earlier files do not interfere.
    const std::string alias = "F" + std::to_string(c.size);
    const std::string content = Publish(alias, c.size);
    TFileClient client(fx_.request);
    TProgress progress;
    client.OnProgress = [&](TObject* sender, int32_t current, int32_t total) {
      EXPECT_EQ(sender, &client);
      progress.emplace_back(current, total);
    };
    // 64 is sent as FLE_MODE, as the next test checks.
    client.OpenFile(alias, 64);
    EXPECT_TRUE(client.Active());
    EXPECT_FALSE(client.Alias().empty());
    Commands();

    // Blocks go to the destination's current position; it is neither rewound
    // nor truncated.
    TMemoryStream dest;
    dest.WriteBuffer("head", 4);
    EXPECT_EQ(client.Download(dest, false), int32_t(c.size));
    EXPECT_EQ(Text(dest), "head" + content);
    EXPECT_EQ(progress, c.progress);

    auto sent = Commands();
    // With from-current false, a download queries the position, rewinds to 0, asks the size, and
    // then reads. Each read asks for 8192 bytes, which is the step seen in the progress pairs.
    std::vector<std::string> expected = {"FLE_POS", "FLE_POS", "FLE_SIZE"};
    expected.insert(expected.end(), size_t(c.reads), "FLE_NEXT");
    EXPECT_EQ(CommandNames(sent), expected);
    EXPECT_EQ(sent[0].GetInteger("DATA"), -1);  // where it starts
    EXPECT_EQ(sent[1].GetInteger("DATA"), 0);   // the rewind
    for (size_t i = 3; i < sent.size(); ++i) EXPECT_EQ(sent[i].GetInteger("FLE_PSIZE"), 8192);
  }
}

// List counts match the entry names checked below: open and read leave 5 entries, close leaves 4,
// and the size and position queries leave none.
TEST_F(FileClientTest, CommandsSendTheirEntriesInOrderAndKeepIdsRunning) {
  Publish("ORDER_FILE", 100);
  TFileClient client(fx_.request);
  TmList& list = fx_.request.RequestList();
  char buffer[64];

  client.OpenFile("ORDER_FILE", 64);
  EXPECT_EQ(list.Count(), 5);  // open leaves its entries
  EXPECT_EQ(client.QuerySize(), 100);
  EXPECT_EQ(list.Count(), 0);  // size empties the list again
  client.Seek(40);
  EXPECT_EQ(client.Position(), 40);
  EXPECT_EQ(client.QueryPosition(), 40);
  EXPECT_EQ(list.Count(), 0);
  // After Seek(40), a 64-byte read of the 100-byte file returns the remaining 60 bytes.
  EXPECT_EQ(client.ReadBlock(buffer, 64), 60);
  EXPECT_EQ(client.Position(), 100);
  EXPECT_EQ(std::string(buffer, 60), Content(100).substr(40));
  EXPECT_EQ(list.Count(), 5);  // read block leaves its entries
  client.CloseFile();
  EXPECT_EQ(list.Count(), 4);
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(client.Position(), 0);

  using TNames = std::vector<std::string>;
  const TNames expected[] = {
      {"TYPE", "ID", "FLE_NAME", "COMMAND", "FLE_MODE"},
      {"TYPE", "ID", "COMMAND", "FLE_ALIAS"},
      {"TYPE", "ID", "COMMAND", "FLE_ALIAS", "DATA"},
      {"TYPE", "ID", "COMMAND", "FLE_ALIAS", "DATA"},
      {"TYPE", "ID", "COMMAND", "FLE_ALIAS", "FLE_PSIZE"},
      {"TYPE", "ID", "COMMAND", "FLE_ALIAS"},
  };
  auto sent = Commands();
  ASSERT_EQ(sent.size(), std::size(expected));
  EXPECT_EQ(sent[0].GetString("FLE_NAME"), "ORDER_FILE");
  EXPECT_EQ(sent[0].GetInteger("FLE_MODE"), 64);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].Names(), expected[i]);
    EXPECT_EQ(sent[i].Find("ID")->Kind, ekInteger);
    EXPECT_EQ(sent[i].Find("COMMAND")->Kind, ekString);
    if (i > 0) {
      // Message ids rise by one with each command.
      EXPECT_EQ(sent[i].Id(), sent[i - 1].Id() + 1);
      // Emptied with ClearEntries: entry ids continue from the last command.
      EXPECT_EQ(sent[i].Entries.front().Id, sent[i - 1].Entries.back().Id + 1);
      EXPECT_EQ(sent[i].GetString("FLE_ALIAS"), client.Alias());
    }
  }
}

// Cancelling in the first progress call still lets the second block be read and written, with no
// progress call for it. Download then returns 16384 of the 20000 bytes.
TEST_F(FileClientTest, CancelFromProgressStopsAfterTheNextFullBlock) {
  const std::string content = Publish("ORDER_FILE", 20000);
  TProgress progress;
  {
    TFileClient client(fx_.request);
    client.OnProgress = [&](TObject*, int32_t current, int32_t total) {
      progress.emplace_back(current, total);
      client.SetCancelled(true);
    };
    client.OpenFile("ORDER_FILE", 64);
    TMemoryStream dest;
    EXPECT_EQ(client.Download(dest, false), 16384);
    EXPECT_EQ(Text(dest), content.substr(0, 16384));
    EXPECT_EQ(progress, (TProgress{{8192, 20000}}));
    EXPECT_TRUE(client.Active());  // the remote file stays open

    // A new download starts uncancelled.
    client.OnProgress = nullptr;
    TMemoryStream rest;
    // Continues from 16384, so 20000 - 16384 = 3616 bytes. The cancel flag is cleared when a
    // download starts.
    EXPECT_EQ(client.Download(rest, true), 20000 - 16384);
    EXPECT_FALSE(client.Cancelled());
    Commands();
  }
  EXPECT_EQ(CommandNames(Commands()), std::vector<std::string>{"FLE_CLOSE"});  // destruction closes
}

// After one 8192-byte ReadBlock, a from-current download sends no rewind. Its total is the rest,
// 20000 - 8192 = 11808, and current counts only this download's bytes: 8192, then 11808.
TEST_F(FileClientTest, DownloadFromCurrentPositionNeitherSeeksNorCountsWhatWasRead) {
  const std::string content = Publish("ORDER_FILE", 20000);
  TFileClient client(fx_.request);
  TProgress progress;
  client.OnProgress = [&](TObject*, int32_t current, int32_t total) { progress.emplace_back(current, total); };
  client.OpenFile("ORDER_FILE", 64);
  std::vector<char> block(8192);
  ASSERT_EQ(client.ReadBlock(block.data(), 8192), 8192);
  Commands();

  TMemoryStream dest;
  EXPECT_EQ(client.Download(dest, true), 11808);
  EXPECT_EQ(Text(dest), content.substr(8192));
  EXPECT_EQ(progress, (TProgress{{8192, 11808}, {11808, 11808}}));
  EXPECT_EQ(CommandNames(Commands()), (std::vector<std::string>{"FLE_POS", "FLE_SIZE", "FLE_NEXT", "FLE_NEXT"}));
}

// CloseFile sends nothing unless a file is open, and neither does destroying a closed client. Two
// closes after one open therefore produce a single FLE_CLOSE.
TEST_F(FileClientTest, CloseSendsOnlyOnceAfterAnOpen) {
  Publish("ORDER_FILE", 10);
  {
    TFileClient never_opened(fx_.request);
    never_opened.CloseFile();
  }
  EXPECT_TRUE(Commands().empty());
  {
    TFileClient client(fx_.request);
    client.OpenFile("ORDER_FILE", 64);
    client.CloseFile();
    client.CloseFile();
  }
  EXPECT_EQ(CommandNames(Commands()), (std::vector<std::string>{"FLE_OPEN", "FLE_CLOSE"}));
}

// Errors carry "File Service Error\r\n" followed by the request's LastError. A refused open leaves
// the client inactive with an empty alias.
TEST_F(FileClientTest, RefusedCommandsRaiseTheFileServiceErrorAndKeepTheState) {
  const std::string content = Publish("ORDER_FILE", 20000);
  TFileClient client(fx_.request);
  try {
    client.OpenFile("NO_SUCH_FILE", 64);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_FALSE(fx_.request.LastError().empty());
    EXPECT_EQ(e.Message(), "File Service Error\r\n" + fx_.request.LastError());
  }
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(client.Alias(), "");

  // A read that fails in the middle of a download: what arrived stays.
  client.OpenFile("ORDER_FILE", 64);
  // Here the first block arrives and the second read fails. The 8192 bytes already written stay in
  // dest, and the position and open file are kept.
  fx_.server.FailFileReadAt(2, false);
  TMemoryStream dest;
  try {
    client.Download(dest, false);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "File Service Error\r\n" + fx_.request.LastError());
    EXPECT_NE(e.Message().find("Simulated file read failure"), std::string::npos);
  }
  EXPECT_EQ(Text(dest), content.substr(0, 8192));
  EXPECT_EQ(client.Position(), 8192);
  EXPECT_TRUE(client.Active());
}

// A destination whose Write accepts 0 bytes makes Download raise EWriteError rather than the
// file-service Exception.
TEST_F(FileClientTest, FailingDestinationRaisesItsOwnError) {
  // A destination that takes nothing, like a full disk.
  struct TFullStream : TMemoryStream {
    int64_t Write(const void*, int64_t) override { return 0; }
  };
  Publish("ORDER_FILE", 5000);
  TFileClient client(fx_.request);
  client.OpenFile("ORDER_FILE", 64);
  TFullStream dest;
  EXPECT_THROW(client.Download(dest, false), EWriteError);
}

// A server that answers reads with whatever the test asks for.
class MalformedReplyTest : public FileClientTest {
 protected:
  void SetUp() override {
    FileClientTest::SetUp();
    // Open answers alias "h1". Close throws while fail_close_ is set. FLE_NEXT answers with
    // announced_ as FLE_PSIZE and sent_ bytes of 'x' as DATA. Every other command gets an empty
    // reply.
    fx_.server.RegisterHandler("#FILESERV", [this](int, TmList& request, TmList& reply) {
      const std::string command = request.GetString("COMMAND", "");
      if (command == "FLE_OPEN") reply.AddString("FLE_ALIAS", "h1");
      if (command == "FLE_CLOSE" && fail_close_) throw Exception("close failed");
      if (command != "FLE_NEXT") return;
      reply.AddInteger("FLE_POS", 0);
      reply.AddInteger("FLE_PSIZE", announced_);
      std::string data(size_t(sent_), 'x');
      reply.AddData("DATA", data.data(), sent_);
    });
  }
  int32_t announced_ = 0;
  int32_t sent_ = 0;
  bool fail_close_ = false;
};

// Reads 16 bytes into a 32-byte buffer filled with '.'. In the first case 17 bytes is more than
// was asked for. In the second, 10 bytes sent does not match the 16 announced, even though both
// fit. Both are refused before any byte is copied.
TEST_F(MalformedReplyTest, BlocksThatDoNotFitAreRefusedWithoutOverrun) {
  struct TCase {
    int32_t announced, sent;
    const char* text;
  };
  const TCase cases[] = {
      {17, 17, "block of 17 bytes for a read of 16 bytes"},
      {16, 10, "announced a block of 16 bytes but sent 10"},
  };
  TFileClient client(fx_.request);
  client.OpenFile("ANY", 64);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    announced_ = c.announced;
    sent_ = c.sent;
    char buffer[32];
    std::memset(buffer, '.', sizeof buffer);
    try {
      client.ReadBlock(buffer, 16);
      FAIL() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message().rfind("File Service Error\r\n", 0), 0u);
      EXPECT_NE(e.Message().find(c.text), std::string::npos) << e.Message();
    }
    // All 32 bytes are compared, so a write beyond the 16 requested would also show.
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(32, '.'));
  }
}

TEST_F(MalformedReplyTest, FailingCloseDuringDestructionIsSwallowed) {
  fail_close_ = true;
  auto client = std::make_unique<TFileClient>(fx_.request);
  client->OpenFile("ANY", 64);
  // A failed close leaves the client Active, so destruction closes it again. That close fails as
  // well, and reset must not throw or drop the connection.
  EXPECT_THROW(client->CloseFile(), Exception);
  EXPECT_TRUE(client->Active());
  EXPECT_NO_THROW(client.reset());
  EXPECT_TRUE(fx_.request.Connected());
}

}  // namespace
}  // namespace plix
