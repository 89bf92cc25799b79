#pragma once

#include <QString>
#include <QStringList>

// Builds items below `root` (created when missing) from short descriptions: "a/b/" is a
// folder, "a/f:12" a file of 12 bytes ("a/f" has 10), "a/l -> target" a symbolic link.
void makeTree(const QString& root, const QStringList& entries);
