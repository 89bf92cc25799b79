#pragma once

#include <QList>
#include <QString>
#include <QUuid>
#include <QStringList>

// Builds items below `root` (created when missing) from short descriptions: "a/b/" is a
// folder, "a/f:12" a file of 12 bytes ("a/f" has 10), "a/l -> target" a symbolic link.
void makeTree(const QString& root, const QStringList& entries);

// A job id's folder name (upper-case text).
QString idText(const QUuid& id);
// `n` fresh ids in ascending order of their folder names.
QList<QUuid> sortedIds(int n);
