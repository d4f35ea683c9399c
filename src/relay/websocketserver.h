#pragma once

#include "relay/memberrecord.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QWebSocket;
class QWebSocketServer;
class WebSocketThread;

// The relay server: transport, application groups, command relay and the native data channel.
// Created without a parent by the main window in the GUI thread and kept for its lifetime.
// startServer/stopServer/isRunning/broadcastMessage run in the GUI thread; everything else
// runs in the current WebSocketThread, which alone touches the lists and tables below.
class WebSocketServer : public QObject
{
    Q_OBJECT
public:
    explicit WebSocketServer(QObject* parent = nullptr);
    ~WebSocketServer() override;

    // --- GUI thread -------------------------------------------------------------------------
    bool startServer(const QString& address, int port);
    bool stopServer();
    bool isRunning() const;
    void broadcastMessage(const QString& appId, const QString& type, const QString& text);

    // --- any thread ---------------------------------------------------------------------------
    static void logToWindow(const QString& text);
    static QString makeTypeValueMessage(const QString& type, const QString& value);

    // --- server thread: transport -------------------------------------------------------------
    void onNewConnection();
    void closeAllClients();
    // Accepted sockets still held; read it only while the server thread is idle.
    int clientCount() const { return clients.size(); }

    // --- server thread: dispatch and application groups -----------------------------------------
    void handleTextMessage(QWebSocket* socket, const QString& text);
    void handleDisconnect(QWebSocket* socket);
    void handleServerCommand(QWebSocket* socket, const QString& id, const QString& command,
                             const QString& text);
    void registerApp(QWebSocket* socket, const QString& id, const QString& deviceType,
                     const QString& model, const QString& serial);
    void joinApp(QWebSocket* socket, const QString& id, const QString& appId,
                 const QString& deviceType, const QString& model, const QString& serial);
    QString addMember(QWebSocket* socket, QString appId, const QString& deviceType,
                      const QString& model, const QString& serial, bool registered);
    void relayToMember(QWebSocket* socket, const QString& targetType, const QString& target,
                       const QString& text);
    void sendResult(QWebSocket* socket, const QString& id, bool ok, const QString& text);
    void sendResultList(QWebSocket* socket, const QString& id, bool ok, const QStringList& texts);

    // --- server thread: command relay -------------------------------------------------------------
    void relayCommand(QWebSocket* socket, bool isResult, const QString& id, const QString& target,
                      const QString& targetType, int timeout, const QString& text);

    // --- server thread: native data channel -------------------------------------------------------
    void handleNativeDataInfo(QWebSocket* socket, const QString& id, const QString& command);
    void handleNativeData(QWebSocket* socket, const QString& type, const QString& value,
                          const QString& text);

public Q_SLOTS:
    // Server thread: sends text to every member of appId (every member when appId is empty).
    void on_sendMessage(const QString& appId, const QString& text);
    void on_clientSendMessage(QWebSocket* client, const QString& text);

private:
    friend class WebSocketThread;

    MemberRecord* memberOf(QWebSocket* socket) const { return memberIndex.value(socket); }
    void sendToGroup(const QString& appId, QWebSocket* except, const QString& text);
    QStringList appIds() const;
    // Descriptions of the members of appId, in joining order.
    QStringList memberDescriptions(const QString& appId) const;
    // The data controller for a new member record whose device type names a family, set up
    // for the record's application and device; null for any other device type.
    KZDataController* createController(const MemberRecord& record);

    // Application groups. Entries are owned here; the indexes point at them.
    QList<MemberRecord*> apps;    // one per registered application, never removed
    QList<MemberRecord*> members; // one per member socket, in joining order

    WebSocketThread* thread = nullptr;   // GUI thread sets and clears it
    QWebSocketServer* listener = nullptr; // created and cleared in the server thread
    QList<QWebSocket*> clients;          // every accepted socket, in order of acceptance

    QHash<QString, MemberRecord*> appIndex;
    QHash<QWebSocket*, MemberRecord*> memberIndex;
    QHash<QString, MemberRecord*> pendingCommands; // command key -> sender's record
};
