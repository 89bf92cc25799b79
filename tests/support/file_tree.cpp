#include "file_tree.h"

#include "job_fixtures.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

void makeTree(const QString& root, const QStringList& entries)
{
    QDir().mkpath(root);
    for (const QString& entry : entries) {
        if (entry.contains(QStringLiteral(" -> "))) {
            const QStringList parts = entry.split(QStringLiteral(" -> "));
            const QString link = root + QLatin1Char('/') + parts[0];
            QDir().mkpath(QFileInfo(link).path());
            QVERIFY(QFile::link(parts[1], link));
        } else if (entry.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(root + QLatin1Char('/') + entry));
        } else {
            const int colon = int(entry.lastIndexOf(QLatin1Char(':')));
            const QString name = colon < 0 ? entry : entry.left(colon);
            const int size = colon < 0 ? 10 : entry.mid(colon + 1).toInt();
            const QString path = root + QLatin1Char('/') + name;
            QDir().mkpath(QFileInfo(path).path());
            writeFile(path, QByteArray(size, 'x'));
        }
    }
}
