// The files a server publishes and the files one connection has open.
//
// Clients never name a path: they name an alias that the server operator
// published, and get back a handle that is valid on their own connection
// only. Errors are plix::Exception with a text fit to send back as "MSG".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/socket_io.h"

namespace plix::server {

// Alias -> local path. Thread-safe. Aliases compare ignoring ASCII case.
class TPublishedFiles {
 public:
  // Publishes (or re-publishes) `path`, made absolute now, under `alias`.
  void Publish(const std::string& alias, const std::string& path);
  void Unpublish(const std::string& alias);
  std::optional<std::string> Lookup(const std::string& alias) const;
  std::vector<std::pair<std::string, std::string>> List() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> files_;
};

// The open files of one connection, each with the position the server keeps
// for it. Not thread-safe: used by the connection's loop only. Positions and
// sizes fit the protocol's signed 32-bit range; larger files are refused.
class TFileHandles {
 public:
  explicit TFileHandles(size_t maxOpen) : max_open_(maxOpen) {}

  // Opens the regular file at `path` for reading; returns its new handle.
  // "alias" names the file in error texts.
  std::string Open(const std::string& path, const std::string& alias);
  int32_t Size(const std::string& handle);
  int32_t Position(const std::string& handle);
  // Moves to `position` (0 .. size); returns the new position.
  int32_t Seek(const std::string& handle, int32_t position);
  // Reads at most `count` bytes (count >= 0) from the handle's position into
  // `out`, advances the position and returns the number of bytes read.
  int32_t Read(const std::string& handle, int32_t count, std::string& out);
  void Close(const std::string& handle);
  size_t OpenCount() const { return files_.size(); }

 private:
  struct TOpenFile {
    TFd fd;
    int32_t position = 0;
  };
  TOpenFile& Get(const std::string& handle);

  size_t max_open_;
  uint32_t next_handle_ = 0;
  std::map<std::string, TOpenFile> files_;
};

}  // namespace plix::server
