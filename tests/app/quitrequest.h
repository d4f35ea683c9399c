#pragma once

// How a process without a window is asked to stop, from the outside, as each platform does it:
// Interrupt is SIGINT or Ctrl+C, Terminate is SIGTERM or Ctrl+Break (quitrequest_unix.cpp,
// quitrequest_win.cpp). Sends the request to the calling process; false when it could not.
enum class QuitRequest { Interrupt, Terminate };
bool sendQuitRequest(QuitRequest request);

// True under Wine, which is not Windows (and delivers no console event a process generates for
// itself); false elsewhere.
bool runningUnderWine();
