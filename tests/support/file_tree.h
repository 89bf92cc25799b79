#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>

// Builds items below `root` (created when missing) from short descriptions: "a/b/" is a
// folder, "a/f:12" a file of 12 bytes ("a/f" has 10), "a/l -> target" a symbolic link.
void makeTree(const QString& root, const QStringList& entries);

// A job id's folder name (upper-case text).
QString idText(const QUuid& id);
// `n` fresh ids in ascending order of their folder names.
QList<QUuid> sortedIds(int n);

// The user's freedesktop Trash inside a temporary home while it lives: HOME and XDG_DATA_HOME
// point into it (the data folder does not exist yet) and the working folder is inside it, so a
// trash that falls back to the working folder is seen. Restores all three when destroyed.
struct TrashHome {
    QTemporaryDir home;
    QString data = home.filePath(QStringLiteral("data"));

    TrashHome();
    ~TrashHome();
    TrashHome(const TrashHome&) = delete;
    TrashHome& operator=(const TrashHome&) = delete;
    // Where the Trash keeps a moved item called `name`, and its record.
    QString trashedFile(const QString& name) const { return data + QStringLiteral("/Trash/files/") + name; }
    QString trashInfo(const QString& name) const { return data + QStringLiteral("/Trash/info/") + name + QStringLiteral(".trashinfo"); }

private:
    QByteArray oldHome_ = qgetenv("HOME");
    QByteArray oldData_ = qgetenv("XDG_DATA_HOME");
    QString oldCwd_;
};
