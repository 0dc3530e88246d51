/*
 * Shows error boxes through an installable backend stored under a mutex as a shared pointer,
 * falling back to a stderr line when none is set.
 */
#include "platform/error_box.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace plix {
namespace {

std::mutex gMutex;
std::shared_ptr<const TErrorBoxBackend> gBackend;  // empty: the headless default

void WriteToStderr(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void SetErrorBoxBackend(TErrorBoxBackend backend) {
  std::lock_guard<std::mutex> lock(gMutex);
  // A shared copy lets DisplayErrorBox call the backend outside the mutex while another thread
  // installs a new one.
  gBackend = backend ? std::make_shared<const TErrorBoxBackend>(std::move(backend)) : nullptr;
}

void DisplayErrorBox(const std::string& text) {
  std::shared_ptr<const TErrorBoxBackend> backend;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    // The backend runs after the mutex is released, so it may itself call SetErrorBoxBackend or
    // block until the box closes.
    backend = gBackend;
  }
  if (backend) {
    (*backend)(text);
  } else {
    WriteToStderr(text);
  }
}

}  // namespace plix
