/*
 * Stores, restores and checks grants for download folders. DirectoryAccess serialises the selected
 * path and a map of folder path to grant bytes as JSON, the bytes in Base64. decodeBookmarkMap
 * reads a bare map from the legacy file. restoreDirectory reads the new file at start-up, or
 * failing that the legacy pair, resolves the chosen grant and sets m_directory once the folder is
 * readable and writable. chooseDirectory shows the picker, and authorizeDirectory validates the
 * pick, creates a grant and re-resolves it, writing files before any state changes.
 * authorizedDirectory gives a job scoped access through its folder's stored grant and flags that
 * folder for recovery when the grant fails.
 */
#include "directory_access.h"

#include "controller/app_controller.h"
#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/records/record_writer.h"
#include "platform/folder_picker.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

using namespace tolvern;

namespace {

// Shared by chooseDirectory, which shows it, and authorizeDirectory, which throws it.
const QString kBusyText = QStringLiteral("请先暂停正在下载或处理的任务，再恢复目录授权。");

// All or nothing: the first value that is not text, or not strict Base64, throws FormatError
// naming `context` and the key. An empty object gives an empty map.
QMap<QString, QByteArray> readBookmarkObject(const QJsonObject& o, const QString& context)
{
    QMap<QString, QByteArray> map;
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!it.value().isString())
            throw FormatError(QStringLiteral("%1中“%2”的授权不是文本。").arg(context, it.key()));
        auto bytes = json::fromBase64Strict(it.value().toString());
        if (!bytes)
            throw FormatError(QStringLiteral("%1中“%2”的授权不是有效的 Base64。").arg(context, it.key()));
        map.insert(it.key(), *bytes);
    }
    return map;
}

// Only a leading slash counts: "downloads" or "~/x" is relative, and the text is not cleaned
// first.
bool isAbsolutePath(const QString& path)
{
    return path.startsWith(QLatin1Char('/'));
}

} // namespace

// ---- the store

DirectoryAccess DirectoryAccess::decode(const QByteArray& bytes)
{
    const QJsonObject o = json::parseObject(bytes);
    const json::Reader r(o, kDirectoryAccessFile);
    DirectoryAccess access;
    access.selectedPath = r.optString(QStringLiteral("selectedPath"));
    access.bookmarks = readBookmarkObject(r.object(QStringLiteral("bookmarks")), kDirectoryAccessFile);
    return access;
}

QByteArray DirectoryAccess::encode() const
{
    QJsonObject marks;
    for (auto it = bookmarks.begin(); it != bookmarks.end(); ++it)
        marks.insert(it.key(), QString::fromLatin1(it.value().toBase64()));
    QJsonObject o;
    if (selectedPath)
        o.insert(QStringLiteral("selectedPath"), *selectedPath);
    o.insert(QStringLiteral("bookmarks"), marks);
    return json::compact(o);
}

QMap<QString, QByteArray> decodeBookmarkMap(const QByteArray& bytes)
{
    return readBookmarkObject(json::parseObject(bytes), kLegacyBookmarksFile);
}

// ---- path text

QString folderPath(const QUrl& folder)
{
    // This form is the key of the grant map. Example: "/data/dl/" becomes "/data/dl", while "/"
    // stays "/".
    QString path = folder.toLocalFile();
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QUrl folderUrl(const QString& path)
{
    return QUrl::fromLocalFile(path);
}

bool sameFolder(const QUrl& a, const QUrl& b)
{
    // A non-local or empty URL matches nothing, not even itself. Paths are made absolute and
    // cleaned but links are not followed: "/a/./b/" equals "/a/b", while a link to "/a/b" does
    // not.
    if (!a.isLocalFile() || !b.isLocalFile())
        return false;
    const QString pa = a.toLocalFile();
    const QString pb = b.toLocalFile();
    if (pa.isEmpty() || pb.isEmpty())
        return false;
    return QDir::cleanPath(QFileInfo(pa).absoluteFilePath()) == QDir::cleanPath(QFileInfo(pb).absoluteFilePath());
}

// ---- controller side

QString AppController::directoryRecoveryMessage() const
{
    const QString first = QStringLiteral("原下载目录授权需要恢复。任务和断点已保留，下载已暂停。");
    // Without a known original folder the only way on is a new default for new tasks; with one,
    // the original must be granted again.
    if (!m_originalDirectory)
        return first + QStringLiteral("无法确认原目录。可选择新的默认目录，仅用于新任务；旧任务保存位置和断点不变，仍保持暂停。");
    return first + QStringLiteral("请重新授权原目录，之后手动继续下载。");
}

void AppController::restoreDirectory()
{
    QByteArray bookmark;
    // The new file takes precedence; the legacy files are read only when it is missing.
    if (entryExists(m_directoryAccessFile)) {
        const DirectoryAccess stored = DirectoryAccess::decode(readWholeFile(m_directoryAccessFile, kSettingsBound));
        m_directoryBookmarks = stored.bookmarks;
        // A relative path cannot name the original folder; a new default is then offered.
        if (!stored.selectedPath || !isAbsolutePath(*stored.selectedPath)
            || !stored.bookmarks.contains(*stored.selectedPath))
            throw DownloadError::message(QStringLiteral("原下载目录未记录。"));
        // Published before the grant is resolved, so a stale or failing grant still leaves the
        // original folder named for recovery.
        publish(m_originalDirectory, folderUrl(*stored.selectedPath), &AppController::originalDirectoryChanged);
        bookmark = stored.bookmarks.value(*stored.selectedPath);
    } else {
        // In the legacy layout the grant map is optional. The single grant file is required unless
        // no folder was ever set up; then nothing is restored and nothing is thrown.
        if (entryExists(m_bookmarks))
            m_directoryBookmarks = decodeBookmarkMap(readWholeFile(m_bookmarks, kSettingsBound));
        if (!entryExists(m_bookmark)) {
            if (!m_hasExistingDirectorySetup)
                return;
            throw DownloadError::message(QStringLiteral("原下载目录授权缺失。"));
        }
        bookmark = readWholeFile(m_bookmark, kSettingsBound);
        QStringList matches;
        // The original folder is inferred only when exactly one entry holds identical bytes. With
        // two matches, or a relative key, it stays unknown and the resolved path fills it below.
        for (auto it = m_directoryBookmarks.cbegin(); it != m_directoryBookmarks.cend(); ++it) {
            if (it.value() == bookmark)
                matches.append(it.key());
        }
        if (matches.size() == 1 && isAbsolutePath(matches.first()))
            publish(m_originalDirectory, folderUrl(matches.first()), &AppController::originalDirectoryChanged);
    }

    FolderGrants& grants = *m_services.folderGrants;
    const GrantResolution resolved = grants.resolveGrant(bookmark);
    const QUrl resolvedUrl = folderUrl(resolved.path);
    if (!m_originalDirectory)
        publish(m_originalDirectory, resolvedUrl, &AppController::originalDirectoryChanged);
    // Checked after the original folder is published, so the failure still names where to recover.
    if (resolved.stale)
        throw DownloadError::message(QStringLiteral("保存文件夹授权已过期。"));

    const ScopedFolderAccess access(m_services.folderGrants, resolved.path);
    const FolderAccessInfo info = grants.accessInfo(resolved.path);
    if (!info.isDirectory || !info.isReadable || !info.isWritable)
        throw DownloadError::message(QStringLiteral("原下载目录无法读写。"));

    // Keyed by the resolved path. If that differs from the stored selected path, both keys are
    // kept.
    m_directoryBookmarks.insert(resolved.path, bookmark);
    publish(m_directory, resolvedUrl, &AppController::directoryChanged);
}

// Any download worker, media inspection or source refresh counts as folder work.
bool AppController::folderWorkRunning() const
{
    return !m_workers.isEmpty() || !m_inspectionWorkers.isEmpty() || !m_refreshingSources.isEmpty();
}

std::optional<QUrl> AppController::directoryTarget(const std::optional<QUrl>& recovering) const
{
    // An explicit folder under recovery wins; otherwise the original while global recovery is
    // pending; otherwise none, which is an ordinary change of folder.
    if (recovering)
        return recovering;
    if (m_directoryRecoveryRequired)
        return m_originalDirectory;
    return std::nullopt;
}

void AppController::chooseDirectory(const std::optional<QUrl>& recovering, bool useNewDefault)
{
    // The picker's dialog runs a nested event loop; a second request meanwhile is dropped.
    if (m_choosingDirectory)
        return;
    if (folderWorkRunning()) {
        setErrorMessage(kBusyText);
        return;
    }
    const std::optional<QUrl> target = directoryTarget(recovering);
    // Recovery is pending but no original is known and no new default was asked for: the picker is
    // not shown.
    if (m_directoryRecoveryRequired && !target && !useNewDefault) {
        setErrorMessage(directoryRecoveryMessage());
        return;
    }

    FolderPickRequest request;
    if (useNewDefault)
        request.prompt = QStringLiteral("设为新任务默认目录");
    else if (!target)
        request.prompt = QStringLiteral("保存到此文件夹");
    else
        request.prompt = QStringLiteral("重新授权原目录");
    // The picker opens at the target, else at the current folder, else wherever it defaults.
    if (target)
        request.initialFolder = folderPath(*target);
    else if (m_directory)
        request.initialFolder = folderPath(*m_directory);
    if (useNewDefault)
        request.message = QStringLiteral("仅改变新任务的默认保存位置。旧任务保存路径和断点保持不变，下载继续暂停；不会移动旧文件。");
    else if (target)
        request.message = QStringLiteral("请选择原目录：") + folderPath(*target);

    const std::shared_ptr<FolderPicker> picker = m_services.folderPicker;
    // Without a picker service nothing happens, and m_choosingDirectory is left unset.
    if (!picker)
        return;
    m_choosingDirectory = true;
    const QPointer<AppController> self(this);
    std::optional<QUrl> picked;
    std::optional<QString> pickerFailure;
    try {
        picked = picker->pickFolder(request);
    } catch (const std::exception& e) {
        pickerFailure = describe(e);
    }
    // The controller may have been destroyed during the picker's nested loop; no member is touched
    // then.
    if (!self)
        return;
    m_choosingDirectory = false;
    if (pickerFailure) {
        setErrorMessage(QStringLiteral("保存目录授权失败：") + *pickerFailure);
        return;
    }
    // A cancelled or empty pick changes nothing.
    if (!picked || picked->isEmpty())
        return;

    try {
        authorizeDirectory(*picked, recovering, useNewDefault);
    } catch (const std::exception& e) {
        setErrorMessage(QStringLiteral("保存目录授权失败：") + describe(e));
    }
}

void AppController::authorizeDirectory(const QUrl& folder, const std::optional<QUrl>& recovering, bool useNewDefault)
{
    // 1 to 3. Guards and the target.
    if (folderWorkRunning())
        throw DownloadError::message(kBusyText);
    // A new default is allowed only during global recovery with no known original and no explicit
    // folder under recovery.
    if (useNewDefault && (!m_directoryRecoveryRequired || m_originalDirectory || recovering))
        throw DownloadError::message(QStringLiteral("已知原目录时请重新授权原目录，不能借恢复更换下载位置。"));
    const std::optional<QUrl> target = directoryTarget(recovering);
    if (m_directoryRecoveryRequired && !target && !useNewDefault)
        throw DownloadError::message(directoryRecoveryMessage());

    // 4. Which folder may be picked.
    if (!target && !useNewDefault) {
        // Any job still rearrangeable blocks a move elsewhere; re-picking the current folder is
        // still allowed, which renews its grant.
        const bool unfinished = std::any_of(m_jobs.cbegin(), m_jobs.cend(), [](const DownloadRow& job) {
            return JobStates::rearrangeable(job.state);
        });
        if (unfinished && (!m_directory || !sameFolder(folder, *m_directory)))
            throw DownloadError::message(QStringLiteral("先完成或移除未结束的任务，再更改保存位置。"));
    } else if (target && !sameFolder(folder, *target)) {
        throw DownloadError::message(QStringLiteral("请选择显示的原目录；恢复授权不能更换下载位置。"));
    }

    if (!folder.isLocalFile() || !isAbsolutePath(folder.toLocalFile()))
        throw DownloadError::message(QStringLiteral("原目录无法读写，请检查文件夹权限或连接原来的磁盘后重试。"));
    const QString pickedPath = folderPath(folder);

    // 5 to 8. Check the folder, create its grant and make sure the grant finds it again.
    FolderGrants& grants = *m_services.folderGrants;
    const ScopedFolderAccess access(m_services.folderGrants, pickedPath);
    const FolderAccessInfo info = grants.accessInfo(pickedPath);
    if (!info.isDirectory || !info.isReadable || !info.isWritable)
        throw DownloadError::message(QStringLiteral("原目录无法读写，请检查文件夹权限或连接原来的磁盘后重试。"));
    // The new grant must resolve, unexpired, to the same folder before anything is stored.
    const QByteArray grant = grants.createGrant(pickedPath);
    const GrantResolution check = grants.resolveGrant(grant);
    if (check.stale || !sameFolder(folderUrl(check.path), folder))
        throw DownloadError::message(QStringLiteral("所选目录授权验证失败，请重新选择原目录。"));

    // 9 to 11. The new grants, whether the recovery ends, the new default folder.
    QMap<QString, QByteArray> marks = m_directoryBookmarks;
    marks.insert(target ? folderPath(*target) : pickedPath, grant);
    // Global recovery ends on a new default, or when the picked folder is the known original.
    const bool endsRecovery = m_directoryRecoveryRequired
        && (useNewDefault || (m_originalDirectory && sameFolder(folder, *m_originalDirectory)));
    // The new default is stored by the picked path text; its grant must be found under it.
    if (endsRecovery && target)
        marks.insert(pickedPath, grant);
    // Recovering a single task's folder without ending global recovery keeps the current default.
    // Every other case makes the picked folder the default.
    const std::optional<QUrl> newDefault = (!recovering || endsRecovery) ? std::optional<QUrl>(folder) : m_directory;

    // 12 and 13. Files first; nothing in memory changes unless both are written.
    if (endsRecovery)
        saveSettings(m_preferences, true);
    DirectoryAccess stored;
    // Without a default, the file still records the original folder as selected, so the next start
    // knows it.
    if (newDefault)
        stored.selectedPath = folderPath(*newDefault);
    else if (m_originalDirectory)
        stored.selectedPath = folderPath(*m_originalDirectory);
    stored.bookmarks = marks;
    claimSupportFolder();
    writeJobRecords(stored.encode(), m_directoryAccessFile);

    // 14. State.
    m_directoryBookmarks = std::move(marks);
    publish(m_directory, newDefault, &AppController::directoryChanged);
    if (endsRecovery) {
        publish(m_directoryRecoveryRequired, false, &AppController::directoryRecoveryRequiredChanged);
        // Ending recovery leaves the queue paused; downloads resume only by hand.
        publish(m_queuePaused, true, &AppController::queuePausedChanged);
    }
    // After an ordinary choice, a later start requires a stored grant instead of treating the
    // setup as new.
    if (!recovering)
        m_hasExistingDirectorySetup = true;
    // The per-task recovery flag clears only when this folder is the one flagged.
    if (m_taskDirectoryRecovery && sameFolder(*m_taskDirectoryRecovery, folder))
        publish(m_taskDirectoryRecovery, std::nullopt, &AppController::taskDirectoryRecoveryChanged);
    setErrorMessage(std::nullopt);
}

void requireFolderRights(FolderGrants& grants, const QString& folder, FolderUse use)
{
    FolderAccessInfo info;
    // An exception from accessInfo is swallowed, and the default-constructed info is then judged
    // by the same test.
    try {
        info = grants.accessInfo(folder);
    } catch (const std::exception&) {
    }
    // Reading needs a readable folder; writing also needs it writable.
    if (!info.isDirectory || !info.isReadable || (use == FolderUse::write && !info.isWritable))
        throw DownloadError::message(QStringLiteral("原下载目录无法读写。"));
}

AuthorizedFolder AppController::authorizedDirectory(const QUrl& folder, FolderUse use)
{
    const QString key = folderPath(folder);
    const auto entry = m_directoryBookmarks.constFind(key);
    // A folder with no stored grant is returned as it is, with an empty access object.
    if (entry == m_directoryBookmarks.cend())
        return AuthorizedFolder{folder, {}};

    std::optional<GrantResolution> found;
    try {
        const GrantResolution resolved = m_services.folderGrants->resolveGrant(entry.value());
        // A grant that names another folder than the job's would send the job's files there.
        if (!resolved.stale && sameFolder(folderUrl(resolved.path), folder))
            found = resolved;
    } catch (const std::exception&) {
    }
    // A grant that throws, is stale or names another folder flags this folder for task recovery
    // and throws; files and partial downloads stay where they are.
    if (!found) {
        publish(m_taskDirectoryRecovery, folder, &AppController::taskDirectoryRecoveryChanged);
        throw DownloadError::message(QStringLiteral("此任务的保存目录授权需要恢复。请点击“重新授权原目录”，选择：") + key
                                     + QStringLiteral("。文件和断点已保留。"));
    }
    // The grant is sound; the rights are the folder's own and no new grant would change them.
    ScopedFolderAccess access(m_services.folderGrants, found->path);
    requireFolderRights(*m_services.folderGrants, found->path, use);
    // The access object is moved into the result, so it stays held for as long as the caller keeps
    // it.
    return AuthorizedFolder{folderUrl(found->path), std::move(access)};
}
