#pragma once

class QAbstractSocket;

// TCP keepalive on an accepted connection, the second line behind the WebSocket pings: the
// kernel probes an idle connection after 30 s, every 10 s, and gives up after 3 unanswered
// probes; where the platform has it, data left unacknowledged for the same 60 s ends the
// connection too (keepalive probes only run while nothing is in flight). A connection the
// kernel ends this way reports itself disconnected like any other.
void enableTcpKeepAlive(QAbstractSocket* socket);
