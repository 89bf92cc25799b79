/*
 * Turns a refresh journal into JSON bytes and back, and supplies the helpers the refresh
 * transaction uses around it: rebuilding a row's request and deleting the journal file. Encoding
 * writes only the optional parts that are present. Decoding therefore reads an absent key as an
 * absent part, and a present key as one that must parse in full.
 */
#include "source_refresh_recovery.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/records/test_hooks.h"

#include <QFile>
#include <cerrno>
#include <unistd.h>

using namespace tolvern;

QByteArray SourceRefreshRecovery::encode() const
{
    QJsonObject o;
    o.insert(QStringLiteral("row"), row.stored().toJson());
    if (checkpoint)
        o.insert(QStringLiteral("checkpoint"), QString::fromLatin1(checkpoint->toBase64()));
    if (candidate)
        o.insert(QStringLiteral("candidate"), candidate->stored().toJson());
    if (candidateReceipts) {
        QJsonObject receipts;
        for (auto it = candidateReceipts->begin(); it != candidateReceipts->end(); ++it)
            receipts.insert(it.key(), json::uuidText(it.value()));
        o.insert(QStringLiteral("candidateReceipts"), receipts);
    }
    return json::compact(o);
}

SourceRefreshRecovery SourceRefreshRecovery::decode(const QByteArray& bytes)
{
    const QJsonObject o = json::parseObject(bytes);
    const json::Reader r(o, QStringLiteral("source-refresh"));
    SourceRefreshRecovery journal;
    journal.row = DownloadRow::fromJson(r.object(QStringLiteral("row")));
    journal.checkpoint = r.optBase64(QStringLiteral("checkpoint"));
    if (r.has(QStringLiteral("candidate")))
        journal.candidate = DownloadRow::fromJson(r.object(QStringLiteral("candidate")));
    if (r.has(QStringLiteral("candidateReceipts"))) {
        const QJsonObject receipts = r.object(QStringLiteral("candidateReceipts"));
        QMap<QString, QUuid> map;
        for (auto it = receipts.begin(); it != receipts.end(); ++it) {
            bool ok = false;
            const QString text = json::toStringStrict(it.value(), &ok);
            // Each value must be a JSON string holding a UUID; anything else, such as a number,
            // leaves id empty and the entry is refused through r.fail.
            const auto id = ok ? json::parseUuid(text) : std::nullopt;
            if (!id)
                r.fail(QStringLiteral("candidateReceipts"), "含有无效的任务编号");
            map.insert(it.key(), *id);
        }
        journal.candidateReceipts = std::move(map);
    }
    return journal;
}

DownloadSpec requestOf(const DownloadRow& job)
{
    return DownloadSpec{job.url, job.title, job.kind, job.sourceURL, job.inlineManifest, job.headers, job.requestID};
}

void removeSourceRefreshJournal(const QString& path, const QString& stage)
{
    MORVANE_CRASH_POINT(stage + QStringLiteral(": removing journal"));
    // unlink is called directly so that errno can tell a missing journal (ENOENT), which counts as
    // done, from other failures; a second replay after the first has deleted the file returns
    // normally.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        throw PosixError(errno, QStringLiteral("删除换源恢复文件"), path);
    MORVANE_CRASH_POINT(stage + QStringLiteral(": journal removed"));
}
