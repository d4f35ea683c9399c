#pragma once

#include <QThread>

class LSLServer;

// The push thread of one LSLServer: its run() is the server's push loop. Created by
// LSLServer::start in the relay server thread (which owns the object); deletes itself there,
// deferred, once the thread has finished.
class LSLThread : public QThread
{
    Q_OBJECT
public:
    explicit LSLThread(LSLServer* server) : server(server) {}

    // Push loops still running in the process, counting their end phase, which goes on after
    // close has returned. Lets an owner wait for the outlets to be gone before it exits.
    static int activeRuns();

protected:
    void run() override;

private:
    LSLServer* server;
};
