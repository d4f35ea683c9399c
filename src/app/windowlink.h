#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// The one seam through which the relay server thread and the LSL push threads reach the main
// window without the core library knowing about widgets. A single process-wide instance,
// created on first use; any thread emits its signals, and the window connects them to its own
// signals, so delivery into the GUI thread is queued.
class WindowLink : public QObject
{
    Q_OBJECT
public:
    static WindowLink* instance();

    // Emits _sendMessage: one text for the window log.
    static void sendMessage(const QString& text);
    // Emits _updateAppList with a copy of the registered application ids, in order, so the
    // window never reads the relay's live list.
    static void updateAppList(const QStringList& appIds);
    // Emits _broardCastMessage: a type/value message for the members of appId (all members
    // when appId is empty).
    static void broadcast(const QString& appId, const QString& type, const QString& text);

Q_SIGNALS:
    void _sendMessage(const QString& text);
    void _updateAppList(const QStringList& appIds);
    void _broardCastMessage(const QString& appId, const QString& type, const QString& text);

private:
    WindowLink() = default;
};
