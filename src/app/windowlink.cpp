/*
 * Turns static calls into signals of one shared object, a function-local static that is built once
 * even when several threads call first.
 */
#include "app/windowlink.h"

WindowLink* WindowLink::instance()
{
    static WindowLink link;
    return &link;
}

void WindowLink::sendMessage(const QString& text)
{
    Q_EMIT instance()->_sendMessage(text);
}

void WindowLink::updateAppList(const QStringList& appIds)
{
    Q_EMIT instance()->_updateAppList(appIds);
}

void WindowLink::broadcast(const QString& appId, const QString& type, const QString& text)
{
    Q_EMIT instance()->_broardCastMessage(appId, type, text);
}
