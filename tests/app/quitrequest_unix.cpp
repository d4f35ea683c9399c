/*
 * Raises the requested stop signal in the calling thread.
 */
#include "quitrequest.h"

#include <csignal>

bool sendQuitRequest(QuitRequest request)
{
    // A handler, if installed, runs before raise() returns.
    return ::raise(request == QuitRequest::Interrupt ? SIGINT : SIGTERM) == 0;
}

bool runningUnderWine()
{
    return false;
}
