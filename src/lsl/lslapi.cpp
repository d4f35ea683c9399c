/*
 * Finds a usable liblsl at run time and gives the rest of the program one table of its C
 * functions, with fallbacks for the optional ones. The first call of lslApi() builds the list of
 * candidate files, loads them in turn and binds the functions by name; the first library with
 * every required function wins. The outcome, good or bad, is kept for the life of the process.
 * Wrappers such as pushFloatChunk and xml test the optional pointers themselves, while the
 * required ones are called unchecked, so callers must look at `available` first.
 */
#include "lsl/lslapi.h"

#include "base/exedir.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#include <chrono>

namespace {

// Where the functions really came from: a system name such as "liblsl.so.2" says nothing about
// the folder the loader picked.
QString fileOfFunction(QFunctionPointer function, const QString& fallback)
{
    const QString file = fileOfAddress(reinterpret_cast<const void*>(function));
    return file.isEmpty() ? fallback : file;
}

} // namespace

LslOutlet LslApi::openOutlet(LslStreamInfo info, int32_t chunkSize, int32_t maxBuffered) const
{
    // On an available API at least one of the two is set: resolveLslApi requires createOutlet only
    // when createOutletEx was not found.
    if (createOutletEx)
        return createOutletEx(info, chunkSize, maxBuffered, 0);
    return createOutlet(info, chunkSize, maxBuffered);
}

void LslApi::pushFloatChunk(LslOutlet outlet, const float* data, int channels, int samples,
                            const double* timestamps, int32_t pushthrough) const
{
    if (samples <= 0 || channels <= 0)
        return;
    if (pushChunkFtnp) {
        // The chunk call counts single values, not samples: 8 channels by 10 samples is 80
        // elements, but still only 10 time stamps.
        pushChunkFtnp(outlet, data, static_cast<unsigned long>(channels) * unsigned(samples),
                      timestamps, pushthrough);
        return;
    }
    // Samples lie one after another in `data`, so with 8 channels sample 2 starts at value 16.
    // Earlier samples go with pushthrough 0 so that liblsl may hold them back until the last one
    // carries the caller's choice.
    for (int i = 0; i < samples; ++i)
        pushSampleFtp(outlet, data + std::size_t(i) * std::size_t(channels), timestamps[i],
                      i == samples - 1 ? pushthrough : 0);
}

void LslApi::pushStringChunk(LslOutlet outlet, const char** data, const uint32_t* lengths,
                             int samples, const double* timestamps, int32_t pushthrough) const
{
    if (samples <= 0)
        return;
    if (pushChunkBuftnp) {
        // String streams here have one channel, so the element count equals the sample count.
        pushChunkBuftnp(outlet, data, lengths, static_cast<unsigned long>(samples), timestamps,
                        pushthrough);
        return;
    }
    for (int i = 0; i < samples; ++i)
        pushSampleBuftp(outlet, data + i, lengths + i, timestamps[i],
                        i == samples - 1 ? pushthrough : 0);
}

bool LslApi::canReadStreams() const
{
    // These functions are bound as optional, so `available` alone does not promise them. A single
    // missing one turns reading off and leaves sending as it is.
    return available && getXml && destroyString && resolveByPred && createContinuousResolver
        && createContinuousResolverByPred && resolverResults && destroyContinuousResolver
        && createInlet && destroyInlet && getFullInfo && openStream && timeCorrection
        && pullChunkF && pullChunkD && pullChunkL && pullChunkI && pullChunkS && pullChunkC
        && pullChunkBuf && getChannelFormat && getType && getSourceId && getUid && getHostname;
}

QString LslApi::lastErrorText() const
{
    // A missing function, a null text and an empty text all end in the fixed wording, so the
    // result is never empty.
    const char* text = lastError ? lastError() : nullptr;
    return text && *text ? QString::fromUtf8(text) : QStringLiteral("unknown liblsl error");
}

double LslApi::clock() const
{
    // The fallback serves the table of a failed load, where all pointers are null.
    if (localClock)
        return localClock();
    using Seconds = std::chrono::duration<double>;
    return std::chrono::duration_cast<Seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString LslApi::xml(LslStreamInfo info) const
{
    if (!getXml || !info)
        return QString();
    char* text = getXml(info);
    if (!text)
        return QString();
    // fromUtf8 makes a copy, so liblsl's buffer can be given back right after. It was allocated
    // inside liblsl and has to be released there, not with free() or delete.
    const QString result = QString::fromUtf8(text);
    if (destroyString)
        destroyString(text);
    return result;
}

QString LslApi::outletXml(LslOutlet outlet) const
{
    if (!getInfo || !outlet)
        return QString();
    // lsl_get_info hands out a new description that the caller owns. It is destroyed only after
    // xml() has copied the text out of it.
    const LslStreamInfo info = getInfo(outlet);
    if (!info)
        return QString();
    const QString result = xml(info);
    destroyStreamInfo(info);
    return result;
}

LslApi resolveLslApi(const std::function<void*(const char*)>& resolve)
{
    LslApi api;
    QStringList missing;
    // Stores the address under the slot's own function pointer type; a name not found leaves the
    // slot null and is noted only when it is required.
    auto bind = [&](auto& slot, const char* name, bool required) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(resolve(name));
        if (!slot && required)
            missing << QString::fromLatin1(name);
    };
    bind(api.createStreamInfo, "lsl_create_streaminfo", true);
    bind(api.destroyStreamInfo, "lsl_destroy_streaminfo", true);
    bind(api.lastError, "lsl_last_error", false);
    bind(api.getDesc, "lsl_get_desc", true);
    bind(api.appendChild, "lsl_append_child", true);
    bind(api.appendChildValue, "lsl_append_child_value", true);
    bind(api.getChannelCount, "lsl_get_channel_count", true);
    bind(api.getNominalRate, "lsl_get_nominal_srate", true);
    bind(api.getName, "lsl_get_name", true);
    bind(api.createOutletEx, "lsl_create_outlet_ex", false);
    // This must come after the createOutletEx line, because its result decides whether this one is
    // required. A library with neither function is reported as lacking lsl_create_outlet.
    bind(api.createOutlet, "lsl_create_outlet", !api.createOutletEx);
    bind(api.destroyOutlet, "lsl_destroy_outlet", true);
    bind(api.localClock, "lsl_local_clock", true);
    bind(api.haveConsumers, "lsl_have_consumers", true);
    bind(api.pushSampleFtp, "lsl_push_sample_ftp", true);
    bind(api.pushSampleBuftp, "lsl_push_sample_buftp", true);
    bind(api.pushChunkFtnp, "lsl_push_chunk_ftnp", false);
    bind(api.pushChunkBuftnp, "lsl_push_chunk_buftnp", false);
    bind(api.libraryVersionFn, "lsl_library_version", true);
    bind(api.getXml, "lsl_get_xml", false);
    bind(api.getInfo, "lsl_get_info", false);
    bind(api.destroyString, "lsl_destroy_string", false);
    bind(api.resolveByPred, "lsl_resolve_bypred", false);
    bind(api.createContinuousResolver, "lsl_create_continuous_resolver", false);
    bind(api.createContinuousResolverByPred, "lsl_create_continuous_resolver_bypred", false);
    bind(api.resolverResults, "lsl_resolver_results", false);
    bind(api.destroyContinuousResolver, "lsl_destroy_continuous_resolver", false);
    bind(api.createInlet, "lsl_create_inlet", false);
    bind(api.destroyInlet, "lsl_destroy_inlet", false);
    bind(api.getFullInfo, "lsl_get_fullinfo", false);
    bind(api.openStream, "lsl_open_stream", false);
    bind(api.timeCorrection, "lsl_time_correction", false);
    bind(api.pullChunkF, "lsl_pull_chunk_f", false);
    bind(api.pullChunkD, "lsl_pull_chunk_d", false);
    bind(api.pullChunkL, "lsl_pull_chunk_l", false);
    bind(api.pullChunkI, "lsl_pull_chunk_i", false);
    bind(api.pullChunkS, "lsl_pull_chunk_s", false);
    bind(api.pullChunkC, "lsl_pull_chunk_c", false);
    bind(api.pullChunkBuf, "lsl_pull_chunk_buf", false);
    bind(api.getChannelFormat, "lsl_get_channel_format", false);
    bind(api.getType, "lsl_get_type", false);
    bind(api.getSourceId, "lsl_get_source_id", false);
    bind(api.getUid, "lsl_get_uid", false);
    bind(api.getHostname, "lsl_get_hostname", false);

    api.available = missing.isEmpty();
    // With two names missing the text reads, for example, "lacks lsl_get_name, lsl_local_clock";
    // loadLslApi puts the file's path in front.
    if (!api.available)
        api.failure = QStringLiteral("lacks ") + missing.join(QStringLiteral(", "));
    return api;
}

QStringList lslLibraryCandidates(const QString& exeDir)
{
    // An empty exeDir leaves only the three bare names, which the system loader looks up along its
    // own search path. For /opt/hub/bin the first candidate is /opt/hub/bin/liblsl.so.2.
    QStringList candidates;
    if (!exeDir.isEmpty()) {
        // "lsl" lets the loader add the platform's prefix and suffix (lsl.dll, liblsl.so).
        for (const char* name : {"liblsl.so.2", "liblsl.so", "lsl"})
            candidates << exeDir + QLatin1Char('/') + QLatin1String(name);
        // An installed hub keeps its liblsl in a private library folder, reached from bin/.
        candidates << QDir::cleanPath(
            exeDir + QLatin1String("/" KZM_LIBLSL_FROM_BINDIR "/liblsl.so.2"));
    }
    candidates << QStringLiteral("liblsl.so.2") << QStringLiteral("liblsl.so")
               << QStringLiteral("lsl");
    return candidates;
}

LslApi loadLslApi(const QStringList& candidates)
{
    QStringList notFound;
    QStringList unusable;
    for (const QString& candidate : candidates) {
        QLibrary library(candidate);
        if (!library.load()) {
            // A file that is there but will not load deserves its reason; a name that is
            // simply absent only needs mentioning.
            if (QFileInfo(candidate).isAbsolute() && QFileInfo::exists(candidate))
                unusable << library.errorString();
            else
                notFound << candidate;
            continue;
        }
        // The lambda refers to the local `library`, which works because resolveLslApi uses it only
        // during the call and does not keep it.
        LslApi api = resolveLslApi([&library](const char* name) {
            return reinterpret_cast<void*>(library.resolve(name));
        });
        const QString path = fileOfFunction(library.resolve("lsl_create_streaminfo"),
                                            library.fileName());
        if (!api.available) {
            unusable << path + QLatin1Char(' ') + api.failure;
            // The pointers in this `api` may go stale here, but the table is dropped with this
            // pass of the loop and never handed out.
            library.unload();
            continue;
        }
        // QLibrary's destructor leaves the library loaded, so the pointers stay valid.
        api.libraryPath = path;
        // The first call into the library, made only now that the pointer is known to be set.
        api.libraryVersion = api.libraryVersionFn();
        return api;
    }
    // A fresh table is returned, not the last rejected one, so no caller sees half-filled
    // pointers. Absent names share one reason and each unusable file adds its own, as in "no
    // liblsl found as lsl; /x/liblsl.so lacks lsl_get_name".
    LslApi failed;
    QStringList reasons;
    if (!notFound.isEmpty())
        reasons << QStringLiteral("no liblsl found as ") + notFound.join(QStringLiteral(", "));
    reasons << unusable;
    failed.failure = reasons.isEmpty() ? QStringLiteral("no place to look for liblsl")
                                       : reasons.join(QStringLiteral("; "));
    return failed;
}

QString lslStatusText(const LslApi& api)
{
    // Version 116 is shown as 1.16; the minor part is not padded, so 205 becomes 2.5.
    if (api.available)
        return QStringLiteral("LSL streaming is on: liblsl %1 (version %2.%3)")
            .arg(api.libraryPath)
            .arg(api.libraryVersion / 100)
            .arg(api.libraryVersion % 100);
    return QStringLiteral("LSL streaming is off: ") + api.failure
        + QStringLiteral(". The hub relays without LSL streams.");
}

const LslApi& lslApi()
{
    // C++ runs this initialiser once, and threads arriving meanwhile wait for it. A failed load is
    // kept too, so a library installed later is noticed only after a restart.
    static const LslApi api = loadLslApi(lslLibraryCandidates(getExeDir()));
    return api;
}

void reportLslStatus()
{
    // The static serves as a once-only switch: its initialiser does the logging, and later calls
    // find it already set.
    static const bool reported = [] {
        const LslApi& api = lslApi();
        if (api.available)
            qDebug().noquote() << lslStatusText(api);
        else
            qWarning().noquote() << lslStatusText(api);
        return true;
    }();
    Q_UNUSED(reported)
}
