// TStagedFile: the new content of a file, written beside it and put in its
// place in one step.
//
// The content goes to "<target>.download", created exclusively with mode 0600
// while it is written. Commit flushes it to disk, gives it the permission bits
// of the file it replaces (rwx bits only; 0755 when there is none yet) and
// renames it over the target, so that the target is at every moment either the
// old file, whole, or the new one, whole. Until Commit succeeds the target is
// not touched; destroying an uncommitted TStagedFile removes the staged file.
//
// Failures to create or to commit raise EFCreateError with the text
// "Cannot create file \"<target>\". <reason>"; a failed write raises what
// TStream::WriteBuffer raises. Reading, writing and seeking are those of a
// TFileStream on the staged file.
#pragma once

#include <cstdint>
#include <string>

#include "platform/stream.h"

namespace plix {

class TStagedFile : public TFileStream {
 public:
  // Creates the staged file. A staged file left behind by an interrupted run
  // is removed first; whatever is then in the way makes creation fail.
  explicit TStagedFile(std::string target);
  ~TStagedFile() override;

  // Flushes the content, sets the target's permission bits and renames the
  // staged file over the target, then flushes the folder entry. After a
  // failure the staged file is gone and the target is as it was.
  void Commit();

  const std::string& TargetName() const { return target_; }
  const std::string& StagedName() const { return staged_; }

  // The name of the staged file for target.
  static std::string StagedNameFor(const std::string& target) { return target + ".download"; }

 private:
  [[noreturn]] void Fail(int error);
  void Discard();

  std::string target_;
  std::string staged_;
};

}  // namespace plix
