#pragma once

#include "base/commandline.h"
#include "relay/relaylimits.h"

#include <QString>

#include <memory>

class DeviceStatsRegistry;
class LineBatcher;
class ListCoalescer;
class PairingToken;
class RecordingBoard;
class RelayCore;
class RelayThread;
class RelayTransport;
class StatusService;
struct AccessSetup;

// The relay's defaults with what the command line changed.
RelayLimits relayLimits(const HubOptions& options);

// The hub's parts, built once, the same with a window and without: the device figures, the
// open recordings, the relay (core, transport, window-log batcher and application-list coalescer, all on the relay
// thread) and the status server on its own thread. The window, when there is one, is wired to
// the parts this object lends it and outlives none of them.
//
// Released in the reverse order of the start: the status server, then the relay (stop()),
// then the device figures.
class Hub
{
public:
    // countDevices: the relay feeds the device figures (someone reads them: the window or the
    // status pages); without it the relay counts nothing.
    Hub(const HubOptions& options, bool countDevices);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Gives the relay its access rules before its thread starts, and says in the log file what
    // protects it (never the token itself). False when a file named for it cannot be used; the
    // error has then been logged and the relay must not start.
    bool applyAccess(const AccessSetup& access);
    // The status server, unless the command line turned it off; its connections count toward
    // the relay's bound on connections, and the token guards it. Before start().
    // Returns the port the pages are served on; 0 when they are not.
    quint16 startStatus(const PairingToken& token);
    // A new pairing token, for the relay and the status pages alike (any thread).
    void setPairingToken(const PairingToken& token);
    // Starts the relay thread; the relay listens once asked (listenAt, or the window's start).
    void start();
    // Listens on every interface at port, from the relay thread; address (the first usable one,
    // or empty) is only recorded. Nobody would see a failed listen without a window, so the
    // hub then says so on stderr and ends its event loop with exit code 1, which a service
    // manager takes for a failure.
    void listenAt(const QString& address, int port);
    // Releases the status server, then the relay in its thread (every client is closed with
    // 1001, going away). The device figures stay for whoever still reads them (the window).
    // Also done by the destructor.
    void stop();

    RelayCore* core() const;
    RelayTransport* transport() const;
    LineBatcher* windowLog() const;
    ListCoalescer* appList() const;
    DeviceStatsRegistry* devices() const;
    // The open recordings, for the window and the status pages.
    RecordingBoard* recordings() const;

private:
    struct Relay;

    const HubOptions m_options;
    std::unique_ptr<DeviceStatsRegistry> m_devices;
    std::unique_ptr<RecordingBoard> m_recordings; // outlives the relay, which writes into it
    std::unique_ptr<Relay> m_relay;
    std::unique_ptr<StatusService> m_status;
};
