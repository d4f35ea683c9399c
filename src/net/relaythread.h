#pragma once

#include <QThread>

// The relay thread: its event loop hosts the relay core, the transport with every client
// socket, and the data controllers. Created, started, stopped and deleted by main.
class RelayThread : public QThread
{
    Q_OBJECT
public:
    RelayThread();
    ~RelayThread() override;

protected:
    // The event loop, with a stack of its own for the crash handler (CrashSignalStack).
    void run() override;
};
