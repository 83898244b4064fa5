#pragma once

// Test-only, for the suite's two Windows helpers, which each ignore Ctrl+C
// and Ctrl+Break (their own first comments say why).
//
// WaitForConsoleEvent lets a check deliver such an event to the program at
// a point the program announces, rather than at a time the check guesses.
// The program creates a file, then waits until a Ctrl+C or Ctrl+Break has
// reached it and every handler has had it, and only then goes on. Whether
// the event ends the program is for its own handlers to decide, as ever:
// the one added there only looks.

#include <windows.h>

#include "win32.h"

#include <cstdio>

namespace console_events {

inline BOOL WINAPI Ignore(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

inline void IgnoreInterrupts() { SetConsoleCtrlHandler(Ignore, TRUE); }

// A handler routine has no argument for context: what it saw lives here.
struct Seen {
  win32::UniqueHandle arrived;
  win32::UniqueHandle handler_thread;
  LONG taken = 0;
  DWORD event = 0;
};

// Never destroyed: Windows runs a handler on a thread of its own, which an
// event may start while the process is on its way out, after a failed wait
// has left Look registered.
inline Seen& TheSeen() {
  static Seen& seen = *new Seen;
  return seen;
}

inline BOOL WINAPI Look(DWORD event) {
  Seen& seen = TheSeen();
  if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) &&
      InterlockedExchange(&seen.taken, 1) == 0) {
    seen.event = event;
    HANDLE thread = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(),
                        GetCurrentProcess(), &thread, SYNCHRONIZE, FALSE, 0)) {
      seen.handler_thread.reset(thread);
    }
    SetEvent(seen.arrived.get());
  }
  return FALSE;
}

// Creates `announce`, waits for the event, and says on standard error which
// one came. False, with GetLastError set, if it could not wait.
inline bool WaitForConsoleEvent(const wchar_t* announce, const char* program) {
  Seen& seen = TheSeen();
  seen.arrived.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Handlers are called last added first: this one sees the event before
  // the program's own handlers, which decide what it does.
  if (!seen.arrived || !SetConsoleCtrlHandler(Look, TRUE)) {
    return false;
  }
  // Closed at once: that the file is there is all it says.
  if (!win32::UniqueFile(CreateFileW(announce, GENERIC_WRITE, 0, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                     nullptr))) {
    return false;
  }
  if (WaitForSingleObject(seen.arrived.get(), INFINITE) != WAIT_OBJECT_0 ||
      !seen.handler_thread) {
    return false;
  }
  // The handlers run one after another on that thread, and where none
  // takes the event the default one ends the process there: once the
  // thread has ended, the program has lived through the event. Going on
  // any sooner would race that end.
  const bool survived = WaitForSingleObject(seen.handler_thread.get(),
                                            INFINITE) == WAIT_OBJECT_0;
  seen.handler_thread.reset();
  SetConsoleCtrlHandler(Look, FALSE);
  std::fprintf(stderr, "%s: %s came as it waited, and it goes on\n", program,
               seen.event == CTRL_C_EVENT ? "Ctrl+C" : "Ctrl+Break");
  std::fflush(stderr);
  return survived;
}

}  // namespace console_events
