// Window and process functions: finding and closing another program's
// top-level window, posting messages to our own windows, and starting a
// program.
//
// Windows of other programs live on the X11 display named by DISPLAY; our own
// windows are those of the event loop (platform/event_loop.h).
#pragma once

#include <cstdint>

#include "platform/event_loop.h"

namespace plix {

constexpr uint32_t WM_QUIT = 18;
constexpr unsigned SW_SHOW = 5;

// Error results of WinExec.
constexpr unsigned ERROR_FILE_NOT_FOUND = 2;
constexpr unsigned ERROR_PATH_NOT_FOUND = 3;
constexpr unsigned ERROR_ACCESS_DENIED = 5;
constexpr unsigned ERROR_BAD_FORMAT = 11;

// Finds a top-level window of the X11 display by its exact name (the
// _NET_WM_NAME or WM_NAME property of the window or, below a window manager's
// frame, of the client window inside it) and returns its X window id. When
// class_name is given, the window's WM_CLASS (instance or class part) must
// equal it as well; a null window_name matches any name. Returns 0 when
// DISPLAY is unset, no X server answers, or nothing matches. Opens its own
// connection for the call and closes it before returning; X errors (a window
// that vanishes during the search) are ignored and never end the process.
TWindowHandle FindWindowA(const char* class_name, const char* window_name);

// Posts a message. To one of our own windows: queued for its thread (see
// PostWindowMessage). To an X11 window: WM_QUIT sends the standard close
// request (a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW); other
// messages cannot be delivered there. Returns whether the message was posted.
bool PostMessageA(TWindowHandle window, uint32_t msg, uintptr_t w_param, intptr_t l_param);

// Starts a program detached from this process (its own session, stdin from
// /dev/null, no zombie left behind, no inherited descriptors besides
// stdout/stderr) and returns at once. show_mode is accepted and ignored.
//
// cmd_line is the program's path followed by its arguments, split the way
// command lines are split on the original platform: a quoted first token is
// the program path; an unquoted one ends at the first blank, except that a
// command line which as a whole names an existing file is that file with no
// arguments; the remaining arguments follow the usual quote and backslash
// rules. A name without '/' is looked up on PATH. Nothing ever passes through
// a shell. A file that begins with "MZ" is started through `wine` from PATH.
//
// Returns a value above 31 on success; otherwise 0 (out of resources),
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND (a folder of the path is
// missing), ERROR_ACCESS_DENIED (not an executable file) or ERROR_BAD_FORMAT
// (a format the system cannot start, such as "MZ" without wine).
unsigned WinExec(const char* cmd_line, unsigned show_mode);

}  // namespace plix
