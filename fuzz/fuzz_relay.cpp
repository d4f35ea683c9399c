// libFuzzer harness over the relay core's dispatch: arbitrary texts, and texts assembled from
// the protocol's own words, arrive from registered members and from clients that never
// registered, between connects and disconnects. ASan and UBSan catch bad memory use; the
// checks below abort on any frame the core sends that breaks the protocol's shape: a reply or
// notice that is not a JSON object with exactly its keys, a relayed frame that is not the text
// being handled, a frame for a client that is not connected, a reply for anyone but the
// sender, a group that outgrows its bound.
#include "relay/relaycore.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int clientSlots = 6;

[[noreturn]] void fail(const char* what, const QString& text)
{
    std::fprintf(stderr, "relay shape check failed: %s\n%s\n", what,
                 text.left(2000).toUtf8().constData());
    std::abort();
}

void require(bool condition, const char* what, const QString& text)
{
    if (!condition)
        fail(what, text);
}

// Small bounds, so that inputs of a few hundred bytes reach every refusal.
RelayLimits smallLimits()
{
    RelayLimits limits;
    limits.maxPendingPerSender = 4;
    limits.maxMembersPerGroup = 3;
    limits.maxApps = 4;
    return limits;
}

QString pickWord(FuzzedDataProvider& in)
{
    static const char* const words[] = {
        "cmd", "result_ok", "result_fail", "list_app", "list_app_memebers",
        "list_app_memebers/", "register_app/", "join_app/", "native_data_info/",
        "native_data/", "native_data_start/", "native_data_stop/", "ping", "DEV", "T", "M",
        "S", "SA", "SB", "c1", "c2", "/", "|", "_", "", "20261216063000"};
    if (in.ConsumeIntegralInRange(0, 3) == 0)
        return QString::fromStdString(in.ConsumeRandomLengthString(24));
    return QString::fromLatin1(in.PickValueInArray(words));
}

// A JSON object from the protocol's keys with values mostly from its own words.
QString assembleMessage(FuzzedDataProvider& in, const QStringList& appIds)
{
    static const char* const keys[] = {"type", "id", "target", "target_type", "value",
                                       "timeout"};
    QJsonObject object;
    const int count = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < count; ++i) {
        const QString key = QString::fromLatin1(in.PickValueInArray(keys));
        switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0:
            object.insert(key, in.ConsumeIntegral<int>());
            break;
        case 1: // a server command with parts, sometimes naming a known application
        {
            QString value = pickWord(in);
            const int parts = in.ConsumeIntegralInRange(0, 4);
            for (int p = 0; p < parts; ++p) {
                value += QLatin1Char('/');
                value += !appIds.isEmpty() && in.ConsumeBool()
                    ? appIds.at(in.ConsumeIntegralInRange(0, int(appIds.size()) - 1))
                    : pickWord(in);
            }
            object.insert(key, value);
            break;
        }
        case 2:
            object.insert(key, QJsonArray{pickWord(in)});
            break;
        default:
            object.insert(key, pickWord(in));
            break;
        }
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Checks every frame the core sends while one text is handled.
class Observer
{
public:
    void expect(ClientId sender, const QString& text)
    {
        m_sender = sender;
        m_text = text;
    }

    void check(ClientId client, const QString& frame) const
    {
        require(connected.contains(client), "frame for a client that is not connected", frame);
        if (frame == m_text && client != m_sender)
            return; // relayed unchanged (a reply is never identical to the text it answers)
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(frame.toUtf8(), &error);
        require(error.error == QJsonParseError::NoError && document.isObject(),
                "a frame the relay built is no JSON object", frame);
        const QJsonObject object = document.object();
        require(object.value(QLatin1String("type")).isString(), "no text type", frame);
        const QString type = object.value(QLatin1String("type")).toString();
        if (object.contains(QLatin1String("id"))) {
            require(object.size() == 3 && object.value(QLatin1String("id")).isString()
                        && object.contains(QLatin1String("value")),
                    "a reply with other keys than id, type and value", frame);
            require(type == QLatin1String("result_ok") || type == QLatin1String("result_fail"),
                    "a reply that is neither result_ok nor result_fail", frame);
            require(client == m_sender, "a reply for someone other than the sender", frame);
            const QJsonValue value = object.value(QLatin1String("value"));
            if (value.isArray()) {
                for (const QJsonValue& item : value.toArray())
                    require(item.isString(), "a list reply with a non-text entry", frame);
            } else {
                require(value.isString(), "a reply value that is no text", frame);
            }
        } else {
            require(object.size() == 2 && object.value(QLatin1String("value")).isString(),
                    "a notice with other keys than type and value", frame);
            require(type == QLatin1String("member_online")
                        || type == QLatin1String("member_offline")
                        || type == QLatin1String("LSL_Channel"),
                    "an unknown notice", frame);
        }
    }

    QSet<ClientId> connected;

private:
    ClientId m_sender = 0;
    QString m_text;
};

QCoreApplication* application()
{
    static int argc = 1;
    static char name[] = "fuzz_relay";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return app;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    application();
    FuzzedDataProvider in(data, size);
    const RelayLimits limits = smallLimits();
    Observer observer;
    QStringList appIds;
    {
        RelayCore core;
        core.setLimits(limits);
        // Command deadlines on a clock the input moves, so that a finding replays as it ran.
        CommandClock::time_point now = CommandClock::time_point() + std::chrono::hours(1000);
        core.setCommandClock([&now] { return now; });
        QObject::connect(&core, &RelayCore::sendText, &core,
                         [&observer](ClientId client, const QString& frame) {
                             observer.check(client, frame);
                         });
        QObject::connect(&core, &RelayCore::appListChanged, &core,
                         [&appIds, &limits](const QStringList& ids) {
                             require(ids.size() <= limits.maxApps,
                                     "more applications than the bound",
                                     ids.join(QLatin1Char(',')));
                             appIds = ids;
                         });
        QObject::connect(&core, &RelayCore::logLine, &core, [](const QString&) {});

        // Client 1 is a registered member, client 2 a member of its group, client 3 never
        // registers on its own; the rest come and go as the input says.
        ClientId nextId = 1;
        ClientId ids[clientSlots] = {};
        for (int slot = 0; slot < 3; ++slot) {
            ids[slot] = nextId++;
            observer.connected.insert(ids[slot]);
            core.clientConnected(ids[slot], QString());
        }
        const QString registration =
            QStringLiteral(R"({"type":"cmd","id":"r","value":"register_app/DEV/MA/SA"})");
        observer.expect(ids[0], registration);
        core.handleText(ids[0], registration);
        if (!appIds.isEmpty()) {
            const QString join =
                QStringLiteral(R"({"type":"cmd","id":"j","value":"join_app/%1/DEV/MB/SB"})")
                    .arg(appIds.first());
            observer.expect(ids[1], join);
            core.handleText(ids[1], join);
        }

        while (in.remaining_bytes() > 0) {
            const int slot = in.ConsumeIntegralInRange(0, clientSlots - 1);
            switch (in.ConsumeIntegralInRange(0, 10)) {
            case 0: // the slot's client leaves, or a new one arrives in an empty slot
                if (ids[slot]) {
                    observer.connected.remove(ids[slot]);
                    core.clientDisconnected(ids[slot]);
                    ids[slot] = 0;
                } else {
                    ids[slot] = nextId++;
                    observer.connected.insert(ids[slot]);
                    core.clientConnected(ids[slot], QString());
                }
                break;
            case 1:
            case 2:
            case 3: {
                if (!ids[slot])
                    break;
                const QString text = QString::fromStdString(in.ConsumeRandomLengthString(256));
                observer.expect(ids[slot], text);
                core.handleText(ids[slot], text);
                break;
            }
            case 10: // time passes: pending commands reach their deadlines
                now += std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 70000));
                break;
            default: {
                if (!ids[slot])
                    break;
                const QString text = assembleMessage(in, appIds);
                observer.expect(ids[slot], text);
                core.handleText(ids[slot], text);
                break;
            }
            }
        }
        for (ClientId id : ids) {
            if (id) {
                observer.connected.remove(id);
                core.clientDisconnected(id);
            }
        }
    }
    // Data controllers of members that left are released deferred.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
