/*
 * Exercises the Windows-style API layer on POSIX in three parts: messages posted to windows
 * allocated in-process, FindWindowA and PostMessageA against real X11 windows, and WinExec
 * starting programs. The X11 tests run only where Xlib headers exist and Xvfb is installed. Each
 * starts its own Xvfb, points DISPLAY at it through ScopedEnv, and drives a window served on a
 * separate thread and connection. The WinExec tests work in a fresh temporary directory and read
 * back files written by small shell scripts, because the started programs run detached.
 */
#include "platform/winapi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#if __has_include(<X11/Xlib.h>)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Set only when the Xlib headers are found; the Xvfb tests below compile only then.
#define PLIX_TEST_X11 1
#endif

namespace plix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Only the name pointer is kept, so the name must outlive the object; setenv copies the value. A
  // null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Restores the earlier value, or unsets the variable if it was not set before.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Gives an empty string when the file cannot be opened, which WaitForFile relies on after a
// time-out.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits PATH at colons, skips empty entries and reports whether any directory holds an executable
// of that name; an unset PATH gives false.
bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// --- Own windows -------------------------------------------------------------

TEST(PostMessageA, ReachesOwnWindowThroughTheLoop) {
  std::vector<TMessage> got;
  TWindowHandle h = AllocateWindow([&](TMessage& m) { got.push_back(m); });
  // The message number, WParam and LParam are arbitrary; the negative LParam checks that the sign
  // survives.
  EXPECT_TRUE(PostMessageA(h, 40631, 7, -3));
  EXPECT_TRUE(got.empty());  // only while pumping
  ProcessMessages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Msg, 40631u);
  EXPECT_EQ(got[0].WParam, 7u);
  EXPECT_EQ(got[0].LParam, -3);
  DeallocateWindow(h);
  // A deallocated handle no longer accepts posts, and neither does handle 0.
  EXPECT_FALSE(PostMessageA(h, 40631, 0, 0));
  EXPECT_FALSE(PostMessageA(0, WM_QUIT, 0, 0));
}

// --- X11 windows -------------------------------------------------------------

TEST(FindWindowA, NoDisplayFindsNothing) {
  {
    // With no DISPLAY at all, the lookup finds nothing rather than failing.
    ScopedEnv display("DISPLAY", nullptr);
    EXPECT_EQ(FindWindowA(nullptr, "Quendel"), 0u);
  }
  ScopedEnv display("DISPLAY", ":4711");  // no server answers there
  EXPECT_EQ(FindWindowA(nullptr, "Quendel"), 0u);
  // Posting to an X-style id with no server reachable reports failure.
  EXPECT_FALSE(PostMessageA(0x400001, WM_QUIT, 0, 0));
}

#ifdef PLIX_TEST_X11

// A private X server on a free display number, for one test.
class XvfbTest : public ::testing::Test {
 protected:
  // Skips rather than fails where Xvfb is missing. Xvfb picks a free display itself and writes its
  // number to the pipe end passed with -displayfd.
  void SetUp() override {
    if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(fds[0]);
      // The child silences Xvfb's output and closes the read end it does not use.
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      std::string fd = std::to_string(fds[1]);
      // -noreset: the server would otherwise reset, refusing connections for
      // a moment, each time its last client leaves.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-nolisten",
             "tcp", "-noreset", static_cast<char*>(nullptr));
      // Reached only if exec failed; _exit keeps the forked copy from running the test process's
      // exit handlers.
      _exit(127);
    }
    // Closing the parent's write end lets read see end of file if Xvfb dies without writing.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Collects digits until a newline, end of file, or 10 s without data; an empty result means
    // Xvfb never reported a display.
    while (poll(&p, 1, 10000) == 1) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    // DISPLAY points at the new server for the rest of the test.
    display_.emplace("DISPLAY", (":" + number).c_str());
  }
  void TearDown() override {
    // DISPLAY is restored first, then the server is stopped and reaped so no zombie is left.
    display_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid_ = -1;
  std::optional<ScopedEnv> display_;
};

// A top-level window named "Quendel" that ends on the standard close request,
// served by its own connection on its own thread.
class QuendelWindow {
 public:
  // framed: inside a frame window, as a window manager places it.
  explicit QuendelWindow(bool framed) : framed_(framed), thread_([this] { Run(); }) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (id_ == 0 && !failed_ && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~QuendelWindow() {
    // Run looks at stop_ after each poll of at most 20 ms, so the join does not wait long.
    stop_ = true;
    thread_.join();
  }
  unsigned long Id() const { return id_; }
  bool WaitClosed() {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!closed_ && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return closed_;
  }

 private:
  void Run() {
    // A connection of its own, used only on this thread.
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
      failed_ = true;
      return;
    }
    Window frame = 0;
    Window parent = DefaultRootWindow(d);
    // When framed, the named window is created inside an unnamed 60x50 window under the root, as a
    // window manager frame would hold it.
    if (framed_) frame = parent = XCreateSimpleWindow(d, parent, 0, 0, 60, 50, 0, 0, 0);
    Window w = XCreateSimpleWindow(d, parent, 0, 0, 40, 30, 0, 0, 0);
    if (framed_) {
      // WM_STATE marks the inner window as the client, as window managers set it; only the inner
      // window gets the name and class, so a lookup must look below the top-level frame.
      Atom wm_state = XInternAtom(d, "WM_STATE", False);
      long state[2] = {NormalState, None};
      XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(state), 2);
      XMapWindow(d, frame);
    }
    XStoreName(d, w, "Quendel");
    XClassHint hint{const_cast<char*>("quendel"), const_cast<char*>("Quendel")};
    XSetClassHint(d, w, &hint);
    // Registering WM_DELETE_WINDOW makes the window accept the standard close request, which the
    // loop below watches for.
    Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d, w, &wm_delete, 1);
    XMapWindow(d, w);
    // XSync ensures the server has created and mapped the window before id_ tells the test it
    // exists.
    XSync(d, False);
    id_ = w;
    while (!stop_ && !closed_) {
      // Drains every queued event; the poll on the connection's socket then waits up to 20 ms so
      // stop_ is rechecked.
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == wm_delete) closed_ = true;
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 20);
    }
    // Destroying the frame also destroys the window inside it.
    XDestroyWindow(d, frame != 0 ? frame : w);
    XCloseDisplay(d);
  }

  std::atomic<unsigned long> id_{0};
  bool framed_;
  std::atomic<bool> failed_{false}, closed_{false}, stop_{false};
  std::thread thread_;
};

TEST_F(XvfbTest, FindsQuendelByNameAndClosesIt) {
  // Runs once with a bare top-level window and once with a framed one.
  for (bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "framed" : "top level");
    TWindowHandle found = 0;
    {
      QuendelWindow quendel(framed);
      ASSERT_NE(quendel.Id(), 0u);

      found = FindWindowA(nullptr, "Quendel");
      EXPECT_EQ(found, quendel.Id());
      EXPECT_GT(found, 32u);
      EXPECT_EQ(FindWindowA("Quendel", "Quendel"), quendel.Id());  // WM_CLASS matches
      // A class that differs hides the window even when the name matches.
      EXPECT_EQ(FindWindowA("Other", "Quendel"), 0u);
      EXPECT_EQ(FindWindowA(nullptr, "Quend"), 0u);  // names match exactly
      // Matching is case-sensitive, and the lower-case resource name from the class hint is not
      // taken for the title.
      EXPECT_EQ(FindWindowA(nullptr, "quendel"), 0u);

      EXPECT_FALSE(PostMessageA(found, 40631, 0, 0));  // only the quit message reaches X11 windows
      // WM_QUIT reaches the window as the close request it registered for, which ends its loop.
      EXPECT_TRUE(PostMessageA(found, WM_QUIT, 0, 0));
      EXPECT_TRUE(quendel.WaitClosed());
    }
    // The window is gone: nothing to find, and posting to its stale id is
    // harmless (the X error does not end the process).
    EXPECT_EQ(FindWindowA(nullptr, "Quendel"), 0u);
    EXPECT_FALSE(PostMessageA(found, WM_QUIT, 0, 0));
  }
}

#endif  // PLIX_TEST_X11

// --- Starting programs -------------------------------------------------------

class WinExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and creates the directory, so dir_ takes the final
    // name.
    char tmpl[] = "/tmp/plix_exec_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the content and then sets the mode, so the test controls the exec bits regardless of
  // the umask.
  fs::path MakeFile(const std::string& name, const std::string& content, mode_t mode) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    chmod(p.c_str(), mode);
    return p;
  }

  // Waits for a file the started program writes (it runs on its own).
  std::string WaitForFile(const fs::path& path) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // Returns empty if the file never appears within 10 s, which the callers' comparisons then
    // reject.
    while (!fs::exists(path) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ReadFile(path);
  }

  fs::path dir_;
};

// Records how it was started: stdin, session and arguments, into the file
// named by its first argument (or beside itself).
constexpr const char* kRecorder =
    "#!/bin/sh\n"
    "PATH=/usr/bin:/bin\n"
    "out=\"${1:-$0.ran}\"\n"
    "{ readlink /proc/$$/fd/0; sed 's/.*) //' /proc/$$/stat | cut -d' ' -f4; printf '%s|' \"$@\"; } > \"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n";

TEST_F(WinExecTest, StartsDetachedWithQuotedPathAndArguments) {
  fs::path script = MakeFile("my prog", kRecorder, 0755);
  fs::path marker = dir_ / "marker";
  // The path is quoted because it holds a space. The rest tests splitting: quotes group words,
  // $(id)>x stays literal, \" yields a quote, and a doubled backslash not before a quote stays as
  // written.
  std::string cmd = "\"" + script.string() + "\" " + marker.string() +
                    R"( "two words" $(id)>x say\"hi\" back\\slash)";

  // Values above 31 mean success, as with the Windows call.
  EXPECT_GT(WinExec(cmd.c_str(), SW_SHOW), 31u);

  // The recorder writes three lines: its stdin target, its session id (field 4 after the command
  // name in /proc stat), and its arguments each ending in '|'. It writes a .tmp file and renames
  // it, so the file appears only when complete.
  std::istringstream lines(WaitForFile(marker));
  std::string stdin_target, session, args;
  std::getline(lines, stdin_target);
  std::getline(lines, session);
  std::getline(lines, args);
  // The program's stdin is /dev/null, not ours.
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_NE(session, std::to_string(getsid(0)));  // its own session
  EXPECT_EQ(args, marker.string() + R"(|two words|$(id)>x|say"hi"|back\\slash|)");  // no shell
  // Nothing of it is left for us to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // Unquoted, a command line that names an existing file as a whole is that
  // file, spaces and all.
  EXPECT_GT(WinExec(script.c_str(), SW_SHOW), 31u);
  EXPECT_NE(WaitForFile(script.string() + ".ran"), "");
}

TEST_F(WinExecTest, ReportsWhyAProgramCannotStart) {
  // One file looks like a script but lacks the exec bit; the other is executable and starts with
  // the MZ signature of Windows programs.
  fs::path plain = MakeFile("notes.txt", "#!/bin/sh\n", 0644);
  fs::path exe = MakeFile("quendel.exe", std::string("MZ\x90\0", 4), 0755);
  // PATH holds only the temporary directory, so no wine is found and the Windows file cannot run.
  ScopedEnv path("PATH", dir_.c_str());  // no wine here
  struct Case {
    std::string cmd;
    unsigned expected;
  };
  // A missing file and a missing directory give different codes; an unknown bare name, like an
  // empty line, counts as not found; a non-executable file or a directory is access denied.
  const Case cases[] = {
      {(dir_ / "missing").string(), ERROR_FILE_NOT_FOUND},
      {(dir_ / "no" / "missing").string(), ERROR_PATH_NOT_FOUND},
      {"no-such-program-anywhere", ERROR_FILE_NOT_FOUND},
      {"", ERROR_FILE_NOT_FOUND},
      {plain.string(), ERROR_ACCESS_DENIED},
      {dir_.string(), ERROR_ACCESS_DENIED},
      {exe.string(), ERROR_BAD_FORMAT},
  };
  for (const Case& c : cases) EXPECT_EQ(WinExec(c.cmd.c_str(), SW_SHOW), c.expected) << c.cmd;
  // A null command line is treated like an empty one.
  EXPECT_EQ(WinExec(nullptr, SW_SHOW), ERROR_FILE_NOT_FOUND);
}

TEST_F(WinExecTest, StartsWindowsProgramsThroughWine) {
  fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  // A fake wine on PATH records the arguments it gets, again through a rename so the file is
  // complete when it appears.
  MakeFile("bin/wine",
           "#!/bin/sh\n"
           "printf '%s|' \"$@\" > \"$0.tmp\" && /bin/mv \"$0.tmp\" \"$0.args\"\n",
           0755);
  fs::path exe = MakeFile("quendel.exe", std::string("MZ\x90\0", 4), 0644);  // no exec bit needed
  ScopedEnv path("PATH", bin.c_str());

  std::string cmd = "\"" + exe.string() + "\" /x";
  // WinExec runs wine with the Windows program's path followed by the remaining arguments.
  EXPECT_GT(WinExec(cmd.c_str(), SW_SHOW), 31u);
  EXPECT_EQ(WaitForFile(bin / "wine.args"), exe.string() + "|/x|");
}

}  // namespace
}  // namespace plix
