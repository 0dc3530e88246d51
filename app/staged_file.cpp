#include "app/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/exception.h"

namespace plix {

namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int CreateExclusive(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

TStagedFile::TStagedFile(std::string target) : target_(std::move(target)), staged_(StagedNameFor(target_)) {
  fd_ = CreateExclusive(staged_);
  if (fd_ < 0 && errno == EEXIST) {
    // Left over from a run that was cut off. unlink removes a link, never
    // what a link points to; anything it cannot remove stays in the way.
    if (::unlink(staged_.c_str()) == 0 || errno == ENOENT) fd_ = CreateExclusive(staged_);
    else errno = EEXIST;
  }
  if (fd_ < 0) Fail(errno);
}

TStagedFile::~TStagedFile() { Discard(); }

void TStagedFile::Discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(staged_.c_str());
}

void TStagedFile::Fail(int error) {
  Discard();
  throw EFCreateError("Cannot create file \"" + target_ + "\". " + std::strerror(error));
}

int64_t TStagedFile::Read(void* buffer, int64_t count) {
  if (fd_ < 0) return 0;
  int64_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < count) {
    ssize_t n = ::read(fd_, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TStagedFile::Write(const void* buffer, int64_t count) {
  if (fd_ < 0) return 0;
  int64_t done = 0;
  auto* p = static_cast<const char*>(buffer);
  while (done < count) {
    ssize_t n = ::write(fd_, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TStagedFile::Seek(int64_t offset, TSeekOrigin origin) {
  if (fd_ < 0) return -1;
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

void TStagedFile::SetSize(int64_t new_size) {
  if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(new_size)) != 0)
    throw EStreamError("Stream size cannot be changed: " + std::string(std::strerror(fd_ < 0 ? EBADF : errno)));
  if (Position() > new_size) Seek(new_size, TSeekOrigin::soBeginning);
}

void TStagedFile::Commit() {
  if (fd_ < 0) Fail(EBADF);
  // The replacement keeps the permission bits of the file it replaces, but
  // never a set-user-ID, set-group-ID or sticky bit: downloaded content does
  // not inherit privileges.
  mode_t mode = 0755;
  struct stat st;
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) Fail(EISDIR);
    mode = st.st_mode & 0777;
  }
  if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) Fail(errno);
  if (::rename(staged_.c_str(), target_.c_str()) != 0) Fail(errno);
  ::close(fd_);
  fd_ = -1;
  // Make the rename itself durable; the new content is already on disk, so a
  // folder that cannot be flushed is no reason to report a failure.
  int dir = ::open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace plix
