/*
 * Maps published aliases to absolute paths behind a mutex, and keeps each connection's open files
 * as numbered handles with positions the server tracks. Opening checks the per-connection limit,
 * that the path is a regular file and that its size fits int32; Size, Seek and Read call fstat
 * again each time, so a file that grows or shrinks is seen at once.
 */
#include "server/file_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "platform/exception.h"
#include "server/ascii.h"

namespace plix::server {

void TPublishedFiles::Publish(const std::string& alias, const std::string& path) {
  std::error_code ec;
  // Made absolute before the lock is taken; if that fails, the path is stored as given.
  std::string absolute = std::filesystem::absolute(path, ec).string();
  if (ec) absolute = path;
  std::lock_guard lock(mu_);
  for (auto& [name, file] : files_) {
    // A case-insensitive match replaces the path but keeps the alias spelling that was first
    // published.
    if (SameTextAscii(name, alias)) {
      file = absolute;
      return;
    }
  }
  files_.emplace_back(alias, absolute);
}

void TPublishedFiles::Unpublish(const std::string& alias) {
  std::lock_guard lock(mu_);
  // Removes every entry that matches ignoring case.
  std::erase_if(files_, [&](const auto& f) { return SameTextAscii(f.first, alias); });
}

std::optional<std::string> TPublishedFiles::Lookup(const std::string& alias) const {
  std::lock_guard lock(mu_);
  for (const auto& [name, file] : files_)
    if (SameTextAscii(name, alias)) return file;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> TPublishedFiles::List() const {
  std::lock_guard lock(mu_);
  return files_;
}

namespace {

// Size of an open file, refused when it does not fit the protocol's range.
int32_t FileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Exception(std::string("Cannot read file size: ") + std::strerror(errno));
  // Sizes above INT32_MAX are refused rather than truncated.
  if (st.st_size > INT32_MAX) throw Exception("File is too large for the file service");
  return static_cast<int32_t>(st.st_size);
}

}  // namespace

std::string TFileHandles::Open(const std::string& path, const std::string& alias) {
  // The limit is checked before anything is opened, so a refused call opens no descriptor.
  if (files_.size() >= max_open_) throw Exception("Too many open files on this connection");
  // O_NONBLOCK keeps a published FIFO from stalling the server; only
  // regular files are served.
  TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) throw Exception("Cannot open file " + Clip(alias) + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw Exception("Cannot open file " + Clip(alias) + ": not a regular file");
  // Called only for its throw: a file too large for the protocol is refused at open time.
  FileSize(fd.Get());
  // Handles count up per connection as "FH1", "FH2" and so on.
  std::string handle = "FH" + std::to_string(++next_handle_);
  files_[handle].fd = std::move(fd);
  return handle;
}

TFileHandles::TOpenFile& TFileHandles::Get(const std::string& handle) {
  auto it = files_.find(handle);
  if (it == files_.end()) throw Exception("Unknown file handle: " + Clip(handle));
  return it->second;
}

int32_t TFileHandles::Size(const std::string& handle) { return FileSize(Get(handle).fd.Get()); }

int32_t TFileHandles::Position(const std::string& handle) { return Get(handle).position; }

int32_t TFileHandles::Seek(const std::string& handle, int32_t position) {
  TOpenFile& file = Get(handle);
  int32_t size = FileSize(file.fd.Get());
  // A position equal to the size is allowed; it puts the handle at the end, where a read returns 0
  // bytes.
  if (position < 0 || position > size)
    throw Exception("Invalid file position " + std::to_string(position) + " (size " + std::to_string(size) + ")");
  file.position = position;
  return position;
}

int32_t TFileHandles::Read(const std::string& handle, int32_t count, std::string& out) {
  TOpenFile& file = Get(handle);
  out.clear();
  if (count < 0) throw Exception("Invalid read size " + std::to_string(count));
  int32_t size = FileSize(file.fd.Get());
  // Clamps to what lies past the position: size 100, position 90, count 50 gives 10; a position
  // past a file that shrank gives 0.
  int32_t want = std::min(count, std::max(size - file.position, 0));
  out.resize(static_cast<size_t>(want));
  size_t done = 0;
  while (done < out.size()) {
    // pread at the tracked position never uses or moves the descriptor's own offset.
    ssize_t n = ::pread(file.fd.Get(), out.data() + done, out.size() - done, off_t(file.position) + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Exception(std::string("File read error: ") + std::strerror(errno));
    if (n == 0) break;  // the file shrank under us
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  file.position += static_cast<int32_t>(done);
  return static_cast<int32_t>(done);
}

void TFileHandles::Close(const std::string& handle) {
  // Get throws on an unknown handle before anything is erased.
  Get(handle);
  files_.erase(handle);
}

}  // namespace plix::server
