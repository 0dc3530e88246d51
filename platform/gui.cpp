/*
 * Implements the headless GUI layer on the event loop. Forms send their labels' texts as lines to
 * a replaceable display backend, and each form's window handle routes posted messages to WndProc
 * through Dispatch. Guarded sends exceptions from form callbacks and messages to
 * Application.HandleException. TApplication owns the forms, takes the first as main form and runs
 * the loop until Terminate, whose one quit per run is kept by an atomic flag.
 */
#include "platform/gui.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>

#include "platform/error_box.h"

namespace plix {

TApplication Application;

namespace {

std::mutex g_display_mutex;
TDisplayBackend g_display;  // empty: standard output

void Display(const std::string& line) {
  // The backend is copied under the lock and called outside it, so a slow backend never holds the
  // mutex and a backend may itself call SetDisplayBackend without deadlock.
  TDisplayBackend backend;
  {
    std::lock_guard<std::mutex> lock(g_display_mutex);
    backend = g_display;
  }
  if (backend) {
    backend(line);
    return;
  }
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Runs fn; an exception that escapes goes to the application.
template <class Fn>
void Guarded(Fn&& fn) {
  try {
    fn();
  } catch (...) {
    Application.HandleException(std::current_exception());
  }
}

}  // namespace

void SetDisplayBackend(TDisplayBackend backend) {
  std::lock_guard<std::mutex> lock(g_display_mutex);
  g_display = std::move(backend);
}

std::string ExceptionMessage(std::exception_ptr error) {
  try {
    // A null error rethrows nothing and falls through to the fallback text.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "Unknown exception";
}

// --- TForm ------------------------------------------------------------------

TForm::TForm() : handle_(AllocateWindow([this](TMessage& message) { Dispatch(message); })) {}

TForm::~TForm() { DeallocateWindow(handle_); }

void TForm::Show() {
  if (visible_) return;
  // Guarded keeps an exception from DoShow away from the caller; the form still becomes visible
  // and its labels are shown.
  Guarded([this] { DoShow(); });
  visible_ = true;
  for (TLabel* label : labels_) {
    if (!label->Caption().empty()) Display(label->Caption());
  }
}

void TForm::Close() {
  visible_ = false;
  if (Application.MainForm() == this) Application.Terminate();
}

void TForm::DoCreate() {
  if (OnCreate) OnCreate(*this);
}

void TForm::DoShow() {
  if (OnShow) OnShow(*this);
}

void TForm::WndProc(TMessage&) {}

void TForm::Dispatch(TMessage& message) {
  Guarded([&] { WndProc(message); });
}

// --- TLabel -----------------------------------------------------------------

TLabel::TLabel(TForm& parent, std::string caption) : parent_(parent), caption_(std::move(caption)) {
  parent_.labels_.push_back(this);
}

TLabel::~TLabel() {
  auto& labels = parent_.labels_;
  labels.erase(std::remove(labels.begin(), labels.end(), this), labels.end());
}

void TLabel::SetCaption(std::string caption) {
  caption_ = std::move(caption);
  if (parent_.Visible()) Display(caption_);
}

// --- TApplication -----------------------------------------------------------

TApplication::~TApplication() {
  DestroyForms();
  // Only a handler that Initialize installed is removed, since that handler captures this object.
  if (handles_uncaught_) SetUncaughtExceptionHandler(nullptr);
}

void TApplication::Initialize() {
  SetMainThread();
  // Clearing the flag lets the next Terminate queue a quit again.
  terminated_.store(false, std::memory_order_release);
  exit_code_.store(0, std::memory_order_release);
  SetUncaughtExceptionHandler([this](std::exception_ptr error) { HandleException(error); });
  handles_uncaught_ = true;
}

void TApplication::AddForm(std::unique_ptr<TForm> form) {
  TForm* created = form.get();
  forms_.push_back(std::move(form));
  if (main_form_ == nullptr) main_form_ = created;
  Guarded([created] { created->DoCreate(); });
}

void TApplication::Run() {
  if (main_form_ != nullptr && !Terminated()) main_form_->Show();
  // A Terminate before this point has already queued the quit that ends the loop.
  RunMessageLoop();
  DestroyForms();
}

void TApplication::Terminate() {
  // The exchange lets only the first call queue a quit, so one run gets one quit.
  if (!terminated_.exchange(true, std::memory_order_acq_rel)) QuitMessageLoop();
}

void TApplication::ProcessMessages() { ::plix::ProcessMessages(); }

void TApplication::DestroyForms() {
  // Popping from the back destroys the newest form first; the main form pointer is cleared before
  // any form is destroyed.
  main_form_ = nullptr;
  while (!forms_.empty()) forms_.pop_back();
}

std::string TApplication::ExeName() const {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

void TApplication::HandleException(std::exception_ptr error) {
  // An assigned OnException takes over completely: there is no error box, exit code or
  // termination.
  if (OnException) {
    OnException(error);
    return;
  }
  DisplayErrorBox(ExceptionMessage(error));
  SetExitCode(1);
  Terminate();
}

}  // namespace plix
