// The file transfer client: reads a file that the application server
// publishes, block by block, over the connection of an existing TRequest.
//
// Every operation is one "#FILESERV" request and its reply, exchanged through
// the request's SendWait; the client opens no connection of its own and only
// reads. Commands other than open and close do not depend on the client's
// state; the server keeps the file position between them.
//
// Every command fills the request's FRequestList (emptied first with
// ClearEntries, so the message's NextId keeps running) in this order:
//   open           TYPE "#FILESERV", ID, FLE_NAME, COMMAND "FLE_OPEN", FLE_MODE
//   size           TYPE, ID, COMMAND "FLE_SIZE", FLE_ALIAS
//   position query TYPE, ID, COMMAND "FLE_POS", FLE_ALIAS, DATA = -1
//   seek           TYPE, ID, COMMAND "FLE_POS", FLE_ALIAS, DATA = position
//   read block     TYPE, ID, COMMAND "FLE_NEXT", FLE_ALIAS, FLE_PSIZE = count
//   close          TYPE, ID, COMMAND "FLE_CLOSE", FLE_ALIAS
// Size and the position commands empty FRequestList again afterwards; open,
// read block and close leave their entries in it.
//
// A command that SendWait reports as failed raises Exception
// "File Service Error\r\n" followed by the request's FLastError, and leaves
// Alias, Position and Active as they were. So does a read-block reply that
// announces more bytes than were asked for or carries fewer than it announces
// (then with a text that says so): the caller's buffer is never overrun.
//
// Concurrency: the client runs on the caller's thread and blocks in SendWait
// for every command. It fills the request's single outgoing message, so no
// other operation may use the request meanwhile, and one client must not be
// used from two threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/object.h"
#include "platform/stream.h"

namespace plix {

class TRequestBase;
class TmList;

// Download progress: Current bytes of Total written so far.
using TFileProgressEvent = std::function<void(TObject* Sender, int32_t Current, int32_t Total)>;

class TCustomFileClient : public TObject {
 public:
  // Bytes asked for per read command, and the size of the transfer buffer.
  static constexpr int32_t kDefaultBlockSize = 8192;
  // The open mode the updater uses: read access, sharing unrestricted.
  static constexpr uint16_t kOpenReadShared = 64;

  // Binds the client to request (a TRequest), which must outlive it.
  explicit TCustomFileClient(TRequestBase& request);
  // Closes the remote file (CloseFile); a failure of that close is swallowed,
  // and destruction always completes.
  ~TCustomFileClient() override;
  TCustomFileClient(const TCustomFileClient&) = delete;
  TCustomFileClient& operator=(const TCustomFileClient&) = delete;

  // Opens the file the server publishes as file_name; mode is passed through
  // unchanged (access in the low four bits, sharing in the next three). On
  // success Alias is the reply's "FLE_ALIAS", Position 0 and Active true.
  // Opening again replaces Alias without closing the earlier file.
  void OpenFile(const std::string& file_name, uint16_t mode);
  // When the request is connected and the client active: sends "FLE_CLOSE",
  // then Position 0 and Active false. Otherwise does nothing.
  void CloseFile();
  // The remote file's size ("FLE_SIZE" of the reply, 0 when absent).
  int32_t QuerySize();
  // The remote position ("DATA" of the reply, 0 when absent); Position is not
  // changed.
  int32_t QueryPosition();
  // Moves the remote position; Position becomes the reply's "DATA".
  void Seek(int32_t new_position);
  // Reads up to count bytes into buffer, which must hold count bytes; returns
  // the number delivered ("FLE_PSIZE" of the reply) and sets Position to the
  // reply's "FLE_POS".
  int32_t ReadBlock(void* buffer, int32_t count);
  // Copies the remote file into dest at dest's position (dest is neither
  // rewound nor truncated) and returns the number of bytes written. With
  // from_current false the remote file is read from its beginning, otherwise
  // from its current position. The end is a block shorter than BlockSize.
  // OnProgress reports (bytes written, size - position at the start). Setting
  // Cancelled (typically from OnProgress) stops after the current full block.
  // A failing command raises as described above; a failing write to dest
  // raises what dest raises. The bytes already written stay in dest.
  int32_t Download(TStream& dest, bool from_current);

  TRequestBase& Request() const { return request_; }
  // The server's handle of the open file; empty before the first open.
  const std::string& Alias() const { return alias_; }
  // The remote position last reported by the server.
  int32_t Position() const { return position_; }
  bool Active() const { return active_; }
  int32_t BlockSize() const { return block_size_; }
  // Raises Exception for a size below 1.
  void SetBlockSize(int32_t block_size);
  bool Cancelled() const { return cancelled_; }
  void SetCancelled(bool cancelled) { cancelled_ = cancelled; }

  // Raised by DoProgress with this client as Sender; skipped when empty.
  TFileProgressEvent OnProgress;

 protected:
  // Calls OnProgress when it is assigned.
  virtual void DoProgress(int32_t current, int32_t total);

 private:
  // Empties FRequestList and adds TYPE and ID; returns the list and the ID.
  TmList& BeginCommand(int32_t& id);
  // SendWait of FRequestList into the reply message, raising on failure.
  void Exchange(int32_t id);
  [[noreturn]] void Fail(const std::string& text);

  TRequestBase& request_;
  std::string alias_;
  int32_t position_ = 0;
  bool active_ = false;
  std::unique_ptr<TmList> reply_;
  std::unique_ptr<TMemoryStream> scratch_;
  int32_t block_size_ = kDefaultBlockSize;
  bool cancelled_ = false;
};

// The file client that TRequest::CreateFileClient hands out.
class TFileClient : public TCustomFileClient {
 public:
  using TCustomFileClient::TCustomFileClient;
};

}  // namespace plix
