/*
 * Implements the file transfer client. BeginCommand fills the request's shared outgoing list,
 * Exchange sends it and waits for the reply, and the answer is read from the client's own reply
 * list, which is emptied afterwards. OpenFile records the server's alias and marks the client
 * active, and every later command sends that alias. ReadBlock checks a reply's announced size and
 * then copies its DATA through a reusable scratch stream into the caller's buffer. Download
 * repeats ReadBlock until a short block arrives, reporting progress as it goes.
 */
#include "client/file_client.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "client/request_base.h"
#include "message/m_list.h"
#include "platform/exception.h"

namespace plix {

namespace {

constexpr std::string_view kFileService = "#FILESERV";
constexpr std::string_view kErrorPrefix = "File Service Error\r\n";

}  // namespace

TCustomFileClient::TCustomFileClient(TRequestBase& request)
    : request_(request), reply_(std::make_unique<TmList>(&request)), scratch_(std::make_unique<TMemoryStream>()) {}

TCustomFileClient::~TCustomFileClient() {
  try {
    // Throwing out of a destructor would end the program, so a failed close is caught here.
    CloseFile();
  } catch (...) {
    // The server drops the handle with the connection; nothing to report to.
  }
}

void TCustomFileClient::SetBlockSize(int32_t block_size) {
  // Download allocates BlockSize bytes and treats a block of that size as full, so zero or a
  // negative size is refused.
  if (block_size < 1) throw Exception("Invalid file block size: " + std::to_string(block_size));
  block_size_ = block_size;
}

void TCustomFileClient::Fail(const std::string& text) { throw Exception(std::string(kErrorPrefix) + text); }

TmList& TCustomFileClient::BeginCommand(int32_t& id) {
  id = request_.NextRequestID();
  TmList& list = request_.RequestList();
  list.ClearEntries();
  list.AddString("TYPE", kFileService);
  list.AddInteger("ID", id);
  return list;
}

void TCustomFileClient::Exchange(int32_t id) {
  // The exception text is the prefix followed by the request's last error text.
  if (!request_.SendWait(reply_.get(), id, request_.GetTimeOut())) Fail(request_.LastError());
}

void TCustomFileClient::OpenFile(const std::string& file_name, uint16_t mode) {
  int32_t id;
  TmList& list = BeginCommand(id);
  list.AddString("FLE_NAME", file_name);
  list.AddString("COMMAND", "FLE_OPEN");
  list.AddInteger("FLE_MODE", mode);
  Exchange(id);
  // An absent FLE_ALIAS leaves Alias empty, and the client is still marked active.
  alias_ = reply_->GetString("FLE_ALIAS", "");
  position_ = 0;
  active_ = true;
  // The reply list is emptied once its values are read, so no entry carries over to the next
  // command.
  reply_->ClearEntries();
}

void TCustomFileClient::CloseFile() {
  // There is nothing to close when no file is open or the connection is gone, and the destructor
  // relies on this.
  if (!active_ || !request_.Connected()) return;
  int32_t id;
  TmList& list = BeginCommand(id);
  list.AddString("COMMAND", "FLE_CLOSE");
  list.AddString("FLE_ALIAS", alias_);
  Exchange(id);
  position_ = 0;
  active_ = false;
  reply_->ClearEntries();
}

int32_t TCustomFileClient::QuerySize() {
  int32_t id;
  TmList& list = BeginCommand(id);
  list.AddString("COMMAND", "FLE_SIZE");
  list.AddString("FLE_ALIAS", alias_);
  Exchange(id);
  list.ClearEntries();
  int32_t size = reply_->GetInteger("FLE_SIZE", 0);
  reply_->ClearEntries();
  return size;
}

int32_t TCustomFileClient::QueryPosition() {
  int32_t id;
  TmList& list = BeginCommand(id);
  list.AddString("COMMAND", "FLE_POS");
  list.AddString("FLE_ALIAS", alias_);
  // The value -1 makes this a position query, while Seek sends a real position under the same
  // command.
  list.AddInteger("DATA", -1);
  Exchange(id);
  list.ClearEntries();
  int32_t position = reply_->GetInteger("DATA", 0);
  reply_->ClearEntries();
  return position;
}

void TCustomFileClient::Seek(int32_t new_position) {
  int32_t id;
  TmList& list = BeginCommand(id);
  list.AddString("COMMAND", "FLE_POS");
  list.AddString("FLE_ALIAS", alias_);
  list.AddInteger("DATA", new_position);
  Exchange(id);
  list.ClearEntries();
  position_ = reply_->GetInteger("DATA", 0);
  reply_->ClearEntries();
}

int32_t TCustomFileClient::ReadBlock(void* buffer, int32_t count) {
  int32_t id;
  TmList& list = BeginCommand(id);
  list.AddString("COMMAND", "FLE_NEXT");
  list.AddString("FLE_ALIAS", alias_);
  list.AddInteger("FLE_PSIZE", count);
  Exchange(id);
  // Position is read before the checks but stored only at the end, so a refused block leaves
  // Position unchanged.
  const int32_t position = reply_->GetInteger("FLE_POS", 0);
  const int32_t n = reply_->GetInteger("FLE_PSIZE", 0);
  if (n > 0) {
    // The caller's buffer holds count bytes: a reply that announces more, or
    // carries fewer than it announces, is refused before anything is copied.
    if (n > count) {
      reply_->ClearEntries();
      Fail("The server sent a block of " + std::to_string(n) + " bytes for a read of " + std::to_string(count) +
           " bytes");
    }
    // The stream is sized to n at position 0, so after GetStream its position is the number of
    // DATA bytes written; 5000 bytes against an announced 8192 fails below.
    scratch_->SetSize(n);
    scratch_->SetPosition(0);
    reply_->GetStream("DATA", *scratch_);
    const int64_t received = scratch_->Position();
    if (received < n) {
      scratch_->SetSize(0);
      reply_->ClearEntries();
      Fail("The server announced a block of " + std::to_string(n) + " bytes but sent " + std::to_string(received));
    }
    std::memcpy(buffer, scratch_->Memory(), static_cast<size_t>(n));
    // Emptied, but its block is kept for the next read.
    scratch_->SetSize(0);
  }
  position_ = position;
  reply_->ClearEntries();
  return n;
}

int32_t TCustomFileClient::Download(TStream& dest, bool from_current) {
  // The block size is copied once, so the buffer and the full-block test keep one size even if
  // SetBlockSize is called during progress.
  const int32_t block_size = block_size_;
  auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(block_size));
  cancelled_ = false;
  // The position is queried before any seek, so total is the size minus the position the call
  // started from: size 10000 at position 3000 gives 7000.
  const int32_t start = QueryPosition();
  if (!from_current) Seek(0);
  const int32_t total = QuerySize() - start;
  int32_t done = 0;
  for (;;) {
    const int32_t n = ReadBlock(buffer.get(), block_size);
    // Sizes and positions of the service are 32-bit: no file goes beyond.
    if (n > 0 && done > INT32_MAX - n) Fail("The remote file exceeds 2147483647 bytes");
    // A full block means more may follow; a cancel is checked after the block is written and stops
    // without a progress report for that block.
    if (n >= block_size) {
      dest.WriteBuffer(buffer.get(), n);
      done += n;
      if (cancelled_) break;
      DoProgress(done, total);
      continue;
    }
    // A short block ends the download: with 8192-byte blocks a 20000-byte file reads 8192, 8192
    // and 3616, while a 16384-byte file ends on a third read that returns 0.
    if (n > 0) {
      dest.WriteBuffer(buffer.get(), n);
      done += n;
      DoProgress(done, total);
    }
    break;
  }
  return done;
}

void TCustomFileClient::DoProgress(int32_t current, int32_t total) {
  if (OnProgress) OnProgress(this, current, total);
}

std::unique_ptr<TFileClient> TRequestBase::CreateFileClient() { return std::make_unique<TFileClient>(*this); }

}  // namespace plix
