/*
 * Provides Windows-style calls on a POSIX system. FindWindowA and PostMessageA find another
 * program's X11 window by title or class and ask it to close through WM_DELETE_WINDOW; each call
 * opens its own display connection under a process-wide lock, and without X11 nothing is found.
 * WinExec splits a Windows-style command line and resolves the program on PATH. It hands files
 * starting with MZ to wine and starts the program detached through a double fork, translating
 * errno into ERROR_ codes and returning kStarted when the exec succeeded.
 */
#include "platform/winapi.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef PLIX_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

extern char** environ;

namespace plix {

// ---------------------------------------------------------------------------
// Windows of other programs (X11)

#ifdef PLIX_HAVE_X11
namespace {

// Xlib's error handlers are process-wide: one conversation at a time.
std::mutex g_x11_mutex;
// Set by the handlers instead of exiting. Callers clear it when connecting and test it after
// requests that may fail.
std::atomic<bool> g_x11_error{false};

int NoteXError(Display*, XErrorEvent*) {
  g_x11_error.store(true, std::memory_order_relaxed);
  return 0;
}
int NoteXIOError(Display*) {
  g_x11_error.store(true, std::memory_order_relaxed);
  return 0;
}
void StayAlive(Display*, void*) {}

// One connection to the display named by DISPLAY, with non-fatal error
// handlers installed for its lifetime.
class XConnection {
 public:
  // The lock is taken in the member initializer and held until the destructor has restored the
  // previous handlers. Without DISPLAY no handler is installed and display() stays null, which
  // every caller treats as no windows.
  XConnection() : lock_(g_x11_mutex) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return;
    old_error_ = XSetErrorHandler(NoteXError);
    old_io_error_ = XSetIOErrorHandler(NoteXIOError);
    handlers_set_ = true;
    g_x11_error = false;
    display_ = XOpenDisplay(name);
    if (display_ != nullptr) XSetIOErrorExitHandler(display_, StayAlive, nullptr);
  }
  ~XConnection() {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (handlers_set_) {
      XSetErrorHandler(old_error_);
      XSetIOErrorHandler(old_io_error_);
    }
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* display() const { return display_; }

 private:
  std::lock_guard<std::mutex> lock_;
  Display* display_ = nullptr;
  XErrorHandler old_error_ = nullptr;
  XIOErrorHandler old_io_error_ = nullptr;
  bool handlers_set_ = false;
};

// The bytes of an 8-bit property, or nullopt when the window lacks it.
std::optional<std::string> TextProperty(Display* d, Window w, Atom property) {
  if (property == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length 1024 counts 32-bit units, so at most 4096 bytes are read. Values of any format
  // other than 8 count as absent.
  if (XGetWindowProperty(d, w, property, 0, 1024, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> text;
  if (type != None && format == 8 && data != nullptr)
    text.emplace(reinterpret_cast<const char*>(data), count);
  if (data != nullptr) XFree(data);
  return text;
}

class WindowMatcher {
 public:
  WindowMatcher(Display* d, const char* class_name, const char* window_name)
      : display_(d), class_name_(class_name), window_name_(window_name) {
    // only_if_exists is True: an atom the server has never seen comes back as None. A None name
    // atom sends title matching to WM_NAME alone, and a None WM_STATE makes no window below the
    // top level a candidate.
    net_wm_name_ = XInternAtom(d, "_NET_WM_NAME", True);
    wm_state_ = XInternAtom(d, "WM_STATE", True);
  }

  // Searches the children of every screen's root, topmost first.
  Window Search() {
    for (int s = 0; s < ScreenCount(display_); ++s) {
      if (Window w = SearchChildren(RootWindow(display_, s), 0)) return w;
    }
    return 0;
  }

 private:
  // depth 0: the top-level windows themselves; below them only client windows
  // (those a window manager put into a frame, marked by WM_STATE).
  Window SearchChildren(Window parent, int depth) {
    Window root = 0, parent_return = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, parent, &root, &parent_return, &children, &count)) return 0;
    Window found = 0;
    // XQueryTree lists children bottom to top, so counting down visits the topmost first. Three
    // levels are examined: the root's children (depth 0), their children and their grandchildren.
    // A matching window is not descended into.
    for (unsigned i = count; i-- > 0 && found == 0;) {
      Window w = children[i];
      bool candidate = depth == 0 || HasProperty(w, wm_state_);
      if (candidate && Matches(w)) found = w;
      else if (depth < 2) found = SearchChildren(w, depth + 1);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  bool HasProperty(Window w, Atom property) {
    if (property == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(display_, w, property, 0, 0, False, AnyPropertyType, &type,
                                &format, &count, &after, &data);
    if (data != nullptr) XFree(data);
    return rc == Success && type != None;
  }

  // A null criterion matches anything, so with both null the topmost top-level window wins. The
  // title must equal _NET_WM_NAME or WM_NAME byte for byte, and a missing property compares
  // unequal. The class must equal res_name or res_class, with case.
  bool Matches(Window w) {
    if (window_name_ != nullptr) {
      if (TextProperty(display_, w, net_wm_name_) != window_name_ &&
          TextProperty(display_, w, XA_WM_NAME) != window_name_)
        return false;
    }
    if (class_name_ != nullptr) {
      XClassHint hint{};
      if (!XGetClassHint(display_, w, &hint)) return false;
      bool same = (hint.res_name != nullptr && std::strcmp(hint.res_name, class_name_) == 0) ||
                  (hint.res_class != nullptr && std::strcmp(hint.res_class, class_name_) == 0);
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
      if (!same) return false;
    }
    return true;
  }

  Display* display_;
  const char* class_name_;
  const char* window_name_;
  Atom net_wm_name_ = None;
  Atom wm_state_ = None;
};

// Checks that the window still exists first. XSync waits for the server, so an error from
// XSendEvent reaches g_x11_error before the result is read.
bool SendCloseRequest(Window w) {
  XConnection x;
  Display* d = x.display();
  if (d == nullptr) return false;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, w, &attributes) || g_x11_error) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(d, w, False, NoEventMask, &event) != 0;
  XSync(d, False);
  return sent && !g_x11_error;
}

}  // namespace

TWindowHandle FindWindowA(const char* class_name, const char* window_name) {
  XConnection x;
  if (x.display() == nullptr) return 0;
  WindowMatcher matcher(x.display(), class_name, window_name);
  return static_cast<TWindowHandle>(matcher.Search());
}

#else  // no X11: there are no windows of other programs

TWindowHandle FindWindowA(const char*, const char*) { return 0; }

#endif

bool PostMessageA(TWindowHandle window, uint32_t msg, uintptr_t w_param, intptr_t l_param) {
  // Windows of this program go through its own queue. For others only WM_QUIT does anything, as a
  // close request; every other message returns false.
  if (window == 0) return false;
  if (IsOwnWindow(window)) return PostWindowMessage(window, msg, w_param, l_param);
#ifdef PLIX_HAVE_X11
  // X window ids are 29-bit; larger handles are our own, already closed windows.
  if (msg == WM_QUIT && window <= 0xFFFFFFFFu) return SendCloseRequest(static_cast<Window>(window));
#endif
  return false;
}

// ---------------------------------------------------------------------------
// Starting a program

namespace {

constexpr unsigned kStarted = 33;
constexpr unsigned kOutOfResources = 0;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The arguments after the program path: blanks separate them, double quotes
// group, 2n backslashes before a quote give n backslashes and a quote that
// groups, 2n+1 give n backslashes and a literal quote, "" inside quotes is a
// literal quote, and backslashes elsewhere are literal.
std::vector<std::string> SplitArguments(std::string_view s) {
  // x\"y "a b" gives x"y and a b; a\b stays a\b, \\"c" gives \c, and "" gives one empty argument.
  std::vector<std::string> args;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || !IsBlank(s[i]))) {
      size_t slashes = 0;
      while (i < s.size() && s[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < s.size() && s[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < s.size() && (quoted || !IsBlank(s[i]))) arg += s[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

struct CommandLine {
  std::string program;
  std::vector<std::string> args;
};

// A leading quote makes everything up to the next quote the program; with no closing quote the
// rest of the line is the program and there are no arguments. An unquoted line that names a
// regular file as a whole, spaces included, is the program with no arguments. Otherwise the
// program ends at the first blank.
CommandLine ParseCommandLine(std::string_view line) {
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  CommandLine cmd;
  if (!line.empty() && line.front() == '"') {
    size_t close = line.find('"', 1);
    cmd.program = std::string(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos) cmd.args = SplitArguments(line.substr(close + 1));
    return cmd;
  }
  if (IsRegularFile(std::string(line))) {
    cmd.program = std::string(line);
    return cmd;
  }
  size_t end = 0;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  cmd.program = std::string(line.substr(0, end));
  cmd.args = SplitArguments(line.substr(end));
  return cmd;
}

// The first regular file called name in the folders of PATH.
std::optional<std::string> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty entries, as between the colons of /usr/bin::/bin, are skipped and do not stand for the
    // current folder.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      if (IsRegularFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Any errno not listed here falls to kOutOfResources.
unsigned ErrorOf(int err) {
  switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY: return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case ELIBBAD: return ERROR_BAD_FORMAT;
    default: return kOutOfResources;
  }
}

// Why path cannot be opened: a missing file in an existing folder, or a
// missing folder.
unsigned MissingFileError(const std::string& path, int err) {
  // A path with no folder part, or directly under /, can only lack the file itself. For a/b/c the
  // folder a/b is checked.
  if (err != ENOENT) return ErrorOf(err);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
  struct stat st;
  std::string dir = path.substr(0, slash);
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                               : ERROR_PATH_NOT_FOUND;
}

bool BeginsWithMZ(const std::string& path) {
  // A failure to open the file or to read two bytes counts as no MZ.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[2] = {};
  ssize_t n;
  do n = ::read(fd, magic, sizeof magic);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == 2 && magic[0] == 'M' && magic[1] == 'Z';
}

// Runs exe with argv in a grandchild of its own session and reports whether
// the exec succeeded. The grandchild is reparented at once, so no zombie of
// ours remains; between fork and exec only async-signal-safe calls run.
unsigned Spawn(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The report pipe is close-on-exec. A successful exec closes the grandchild's write end without
  // writing anything, and the parent reads that as success.
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return kOutOfResources;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(null_fd);
    return kOutOfResources;
  }

  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    // The intermediate child exits at once, so the grandchild is reparented and only the child
    // needs reaping. A failed second fork reports its errno through the pipe.
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        int err = errno;
        (void)!::write(report[1], &err, sizeof err);
      }
      ::_exit(grandchild < 0 ? 1 : 0);
    }
    // With stdin closed, null_fd itself can be 0. dup2 onto the same descriptor would keep its
    // close-on-exec flag, so the flag is cleared instead.
    if (null_fd == STDIN_FILENO) ::fcntl(STDIN_FILENO, F_SETFD, 0);
    else ::dup2(null_fd, STDIN_FILENO);
    // The program starts with no blocked signals and a default SIGPIPE. Every descriptor above 2
    // is marked close-on-exec, so only stdin, stdout and stderr reach it.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(exe.c_str(), argv.data(), environ);
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  // Saved before the closes below can change errno; it is used only when fork failed.
  int fork_error = errno;
  ::close(report[1]);
  ::close(null_fd);
  if (child < 0) {
    ::close(report[0]);
    return ErrorOf(fork_error);
  }
  // After the reap, the read returns once every write end has closed: the parent's above, the
  // child's at its exit, and the grandchild's at exec or exit. Four bytes mean an errno was
  // reported; zero bytes mean the exec succeeded.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do n = ::read(report[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  return n == static_cast<ssize_t>(sizeof err) ? ErrorOf(err) : kStarted;
}

}  // namespace

// show_mode is ignored. A name without a slash is looked up on PATH only, never in the current
// folder. A failed stat is split into a missing file or a missing folder, and anything not a
// regular file gives ERROR_ACCESS_DENIED.
unsigned WinExec(const char* cmd_line, unsigned /*show_mode*/) {
  if (cmd_line == nullptr) return ERROR_FILE_NOT_FOUND;
  CommandLine cmd = ParseCommandLine(cmd_line);
  if (cmd.program.empty()) return ERROR_FILE_NOT_FOUND;

  std::string path = cmd.program;
  if (path.find('/') == std::string::npos) {
    std::optional<std::string> found = FindOnPath(path);
    if (!found) return ERROR_FILE_NOT_FOUND;
    path = *found;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return MissingFileError(path, errno);
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;

  std::vector<std::string> argv;
  std::string exe;
  // A file starting with MZ runs as wine, then the path, then the arguments, and needs an
  // executable wine on PATH. Any other file must itself be executable and is its own argv[0].
  if (BeginsWithMZ(path)) {
    std::optional<std::string> wine = FindOnPath("wine");
    if (!wine || ::access(wine->c_str(), X_OK) != 0) return ERROR_BAD_FORMAT;
    exe = *wine;
    argv = {exe, path};
  } else {
    if (::access(path.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
    exe = path;
    argv = {path};
  }
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  return Spawn(exe, argv);
}

}  // namespace plix
