// The GUI toolkit: an application object, forms and labels.
//
// There is no graphical toolkit on this platform: the display is headless and
// text based. A shown form writes the text of each of its labels as a line to
// the display (standard output by default), and again every time a label's
// text is set while the form is shown. Titles and captions are kept as state
// and not displayed. Error boxes go through platform/error_box.h (one line on
// standard error by default).
//
// Forms and labels belong to the thread that runs the message loop
// (platform/event_loop.h); messages posted to a form reach it through that
// loop. Terminate, Terminated, ExitCode and HandleException may be used from
// any thread.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/event_loop.h"

namespace plix {

class TLabel;

// Receives every line the headless display shows. Empty restores the
// default, which writes the line and a newline to standard output and
// flushes it.
using TDisplayBackend = std::function<void(const std::string& line)>;
void SetDisplayBackend(TDisplayBackend backend);

// A top-level window. Subclasses hold their labels as members and handle
// window messages by overriding WndProc.
class TForm {
 public:
  // Allocates the window handle on the calling thread's event loop.
  TForm();
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string caption) { caption_ = std::move(caption); }
  TWindowHandle Handle() const { return handle_; }
  bool Visible() const { return visible_; }

  // Runs DoShow, then shows the form: every label with a non-empty text is
  // displayed. Showing a visible form does nothing.
  void Show();
  void Hide() { visible_ = false; }
  // Hides the form; closing the application's main form terminates it.
  void Close();

  // Events, skipped when empty.
  std::function<void(TForm& sender)> OnCreate;
  std::function<void(TForm& sender)> OnShow;

 protected:
  // Run by TApplication::CreateForm once the form is fully constructed.
  virtual void DoCreate();
  // Run by Show just before the form becomes visible.
  virtual void DoShow();
  // Handles a message posted to Handle(); the default ignores it. An
  // exception that escapes goes to Application.HandleException.
  virtual void WndProc(TMessage& message);

 private:
  friend class TApplication;
  friend class TLabel;

  void Dispatch(TMessage& message);

  std::string caption_;
  TWindowHandle handle_ = 0;
  bool visible_ = false;
  std::vector<TLabel*> labels_;  // in creation order; not owned
};

// A line of text on a form.
class TLabel {
 public:
  explicit TLabel(TForm& parent, std::string caption = {});
  ~TLabel();
  TLabel(const TLabel&) = delete;
  TLabel& operator=(const TLabel&) = delete;

  const std::string& Caption() const { return caption_; }
  // Sets the text; while the form is shown the text is displayed at once.
  void SetCaption(std::string caption);

 private:
  TForm& parent_;
  std::string caption_;
};

// The program: its title, its forms and its message loop.
class TApplication {
 public:
  TApplication() = default;
  // Destroys the forms that are left and stops receiving uncaught exceptions.
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Prepares a run on the calling thread, which becomes the main thread:
  // clears Terminated and ExitCode and routes exceptions that escape handlers
  // run by the event loop to HandleException.
  void Initialize();

  const std::string& Title() const { return title_; }
  void SetTitle(std::string title) { title_ = std::move(title); }

  // Creates a form owned by the application, then runs its DoCreate (an
  // exception from it goes to HandleException). The first form created is
  // the main form.
  template <class TF, class... Args>
  TF& CreateForm(Args&&... args) {
    auto form = std::make_unique<TF>(std::forward<Args>(args)...);
    TF& ref = *form;
    AddForm(std::move(form));
    return ref;
  }
  TForm* MainForm() const { return main_form_; }

  // Shows the main form and runs the message loop until Terminate; then
  // destroys the forms (last created first).
  void Run();
  // Ends Run's message loop (at once when it has not started yet). Only the
  // first call after Initialize has an effect.
  void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Processes every message that is pending now.
  void ProcessMessages();
  // Destroys the forms (last created first).
  void DestroyForms();

  // The program's own path.
  std::string ExeName() const;

  // The exit status the program should return: 0, or 1 after an unhandled
  // exception.
  int ExitCode() const { return exit_code_.load(std::memory_order_acquire); }
  void SetExitCode(int code) { exit_code_.store(code, std::memory_order_release); }

  // Handles an exception nobody caught: OnException when assigned; otherwise
  // an error box with the exception's message. Without a window to keep open
  // for the user, the program then ends: ExitCode becomes 1 and the
  // application terminates.
  void HandleException(std::exception_ptr error);
  std::function<void(std::exception_ptr error)> OnException;

 private:
  void AddForm(std::unique_ptr<TForm> form);

  std::string title_;
  std::vector<std::unique_ptr<TForm>> forms_;
  TForm* main_form_ = nullptr;
  std::atomic<bool> terminated_{false};
  std::atomic<int> exit_code_{0};
  bool handles_uncaught_ = false;
};

extern TApplication Application;

// The message text of an exception: what() of a std::exception, otherwise
// "Unknown exception".
std::string ExceptionMessage(std::exception_ptr error);

}  // namespace plix
