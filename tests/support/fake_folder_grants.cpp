/*
 * Wraps PosixFolderGrants so tests can force a failing grant creation, rewritten or stale grant
 * resolutions and unreadable or unwritable folders, while an AccessLedger records every
 * startAccess and stopAccess.
 */
#include "fake_folder_grants.h"

#include "engine/values/errors.h"

#include <cerrno>

QByteArray FakeFolderGrants::createGrant(const QString& folder)
{
    if (failCreate)
        throw tolvern::PosixError(EIO, QStringLiteral("创建文件夹授权"), folder);
    return real_.createGrant(folder);
}

GrantResolution FakeFolderGrants::resolveGrant(const QByteArray& data)
{
    // staleOnResolve is looked up with the path after any resolveTo replacement, not with the one
    // the grant held.
    GrantResolution r = real_.resolveGrant(data);
    if (resolveTo.contains(r.path))
        r.path = resolveTo.value(r.path);
    if (staleOnResolve.contains(r.path))
        r.stale = true;
    return r;
}

FolderAccessInfo FakeFolderGrants::accessInfo(const QString& folder)
{
    FolderAccessInfo info = real_.accessInfo(folder);
    if (unreadable.contains(folder))
        info.isReadable = false;
    if (unwritable.contains(folder))
        info.isWritable = false;
    return info;
}

bool FakeFolderGrants::startAccess(const QString& folder)
{
    // Never reaches the real layer: the ledger alone records the access, and success is always
    // reported.
    ledger_.open(folder);
    return true;
}

void FakeFolderGrants::stopAccess(const QString& folder)
{
    ledger_.close(folder);
}

std::optional<QUrl> ScriptedFolderPicker::pickFolder(const FolderPickRequest& request)
{
    requests.append(request);
    if (respond)
        return respond(request);
    return answer;
}
