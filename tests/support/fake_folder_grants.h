#pragma once

#include "platform/folder_grants.h"
#include "platform/folder_picker.h"

#include <QList>
#include <QSet>
#include <functional>

// The real grant layer with faults that cannot be made for real when tests run as root:
// folders that are not readable or writable, grants that resolve stale or to another folder,
// a failing grant creation. Counts every started and stopped access.
class FakeFolderGrants final : public FolderGrants {
public:
    // Paths are compared as given to the layer.
    QSet<QString> unreadable;
    QSet<QString> unwritable;
    QSet<QString> staleOnResolve;          // recorded path -> reported stale
    QHash<QString, QString> resolveTo;     // recorded path -> reported as this other folder
    bool failCreate = false;

    QByteArray createGrant(const QString& folder) override;
    GrantResolution resolveGrant(const QByteArray& data) override;
    FolderAccessInfo accessInfo(const QString& folder) override;
    bool startAccess(const QString& folder) override;
    void stopAccess(const QString& folder) override;

    int openAccessCount() const { return ledger_.openCount(); }
    int startedTotal() const { return ledger_.startedTotal(); }
    bool unbalanced() const { return ledger_.unbalanced(); }

private:
    PosixFolderGrants real_;
    AccessLedger ledger_;
};

// A folder picker whose answers the test gives; it keeps every request it was shown.
class ScriptedFolderPicker final : public FolderPicker {
public:
    QList<FolderPickRequest> requests;
    std::optional<QUrl> answer;
    // When set, called instead of returning `answer` (for work done while the picker is open).
    std::function<std::optional<QUrl>(const FolderPickRequest&)> respond;

    std::optional<QUrl> pickFolder(const FolderPickRequest& request) override;
};
