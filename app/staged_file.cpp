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

std::string CannotCreate(const std::string& target, int error) {
  return "Cannot create file \"" + target + "\". " + std::strerror(error);
}

int CreateExclusive(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Creates the staged file for target; one left over from a run that was cut
// off is removed first. unlink removes a link, never what a link points to;
// anything it cannot remove stays in the way.
int CreateStaged(const std::string& target) {
  const std::string staged = TStagedFile::StagedNameFor(target);
  int fd = CreateExclusive(staged);
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(staged.c_str()) == 0 || errno == ENOENT) fd = CreateExclusive(staged);
    else errno = EEXIST;
  }
  if (fd < 0) throw EFCreateError(CannotCreate(target, errno));
  return fd;
}

}  // namespace

TStagedFile::TStagedFile(std::string target)
    : TFileStream(StagedNameFor(target), CreateStaged(target)), target_(std::move(target)), staged_(FileName()) {}

TStagedFile::~TStagedFile() { Discard(); }

void TStagedFile::Discard() {
  if (Handle() < 0) return;
  CloseHandle();
  ::unlink(staged_.c_str());
}

void TStagedFile::Fail(int error) {
  Discard();
  throw EFCreateError(CannotCreate(target_, error));
}

void TStagedFile::Commit() {
  if (Handle() < 0) Fail(EBADF);
  // The replacement keeps the permission bits of the file it replaces, but
  // never a set-user-ID, set-group-ID or sticky bit: downloaded content does
  // not inherit privileges.
  mode_t mode = 0755;
  struct stat st;
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) Fail(EISDIR);
    mode = st.st_mode & 0777;
  }
  if (::fchmod(Handle(), mode) != 0 || ::fsync(Handle()) != 0) Fail(errno);
  if (::rename(staged_.c_str(), target_.c_str()) != 0) Fail(errno);
  CloseHandle();
  // Make the rename itself durable; the new content is already on disk, so a
  // folder that cannot be flushed is no reason to report a failure.
  int dir = ::open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace plix
