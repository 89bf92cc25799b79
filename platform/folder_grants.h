#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <memory>
#include <mutex>

// Grants to download folders. A grant is a small record of the folder the user picked (its
// path and identity); it finds that folder again in a later run and tells whether another
// folder has taken its place. The kernel's permissions do the actual access control: starting
// and stopping access is bookkeeping that lets every operation prove it released its folder.
//
// Paths given to the layer are absolute; errors are tolvern::Error values (PosixError carrying
// errno, FormatError for grant bytes that are not ours).

struct GrantResolution {
    QString path;       // the recorded folder
    bool stale = false; // another folder now sits at that path
};

struct FolderAccessInfo {
    bool isDirectory = false;
    bool isReadable = false; // read and search
    bool isWritable = false; // write and search
};

class FolderGrants {
public:
    virtual ~FolderGrants() = default;

    // Grant bytes for an existing folder (symbolic links are followed for its identity).
    virtual QByteArray createGrant(const QString& folder) = 0;
    // Throws FormatError("书签数据无效。") for malformed bytes, PosixError when the folder is
    // gone or is not a directory.
    virtual GrantResolution resolveGrant(const QByteArray& data) = 0;
    // Throws PosixError when the folder cannot be examined at all.
    virtual FolderAccessInfo accessInfo(const QString& folder) = 0;

    // Every access that was started is stopped exactly once. Callable from any thread.
    virtual bool startAccess(const QString& folder) = 0;
    virtual void stopAccess(const QString& folder) = 0;
};

// Counts open accesses per folder; shared by the real layer and test doubles.
class AccessLedger {
public:
    void open(const QString& folder);
    void close(const QString& folder);
    int openCount() const;
    int startedTotal() const;
    // A stop without a matching start was seen.
    bool unbalanced() const;

private:
    mutable std::mutex mutex_;
    QHash<QString, int> open_;
    int started_ = 0;
    bool unbalanced_ = false;
};

// The Linux layer: a folder is known by inode and birth time where the file system records a
// birth time, otherwise by device and inode.
class PosixFolderGrants final : public FolderGrants {
public:
    static constexpr int kFormatVersion = 1;

    QByteArray createGrant(const QString& folder) override;
    GrantResolution resolveGrant(const QByteArray& data) override;
    FolderAccessInfo accessInfo(const QString& folder) override;
    bool startAccess(const QString& folder) override;
    void stopAccess(const QString& folder) override;

    int openAccessCount() const { return ledger_.openCount(); }

private:
    AccessLedger ledger_;
};

// Holds access to one folder for as long as it lives; stops it on every way out.
class ScopedFolderAccess {
public:
    ScopedFolderAccess() = default;
    ScopedFolderAccess(std::shared_ptr<FolderGrants> grants, QString folder);
    ScopedFolderAccess(ScopedFolderAccess&& other) noexcept;
    ScopedFolderAccess& operator=(ScopedFolderAccess&& other) noexcept;
    ScopedFolderAccess(const ScopedFolderAccess&) = delete;
    ScopedFolderAccess& operator=(const ScopedFolderAccess&) = delete;
    ~ScopedFolderAccess();

    bool started() const { return started_; }
    const QString& folder() const { return folder_; }
    // Stops the access now (idempotent).
    void release();

private:
    std::shared_ptr<FolderGrants> grants_;
    QString folder_;
    bool started_ = false;
};
