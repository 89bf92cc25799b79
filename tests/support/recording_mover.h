#pragma once

#include "storage/download_cache.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <memory>
#include <mutex>

// A Trash mover that records the folders it is given (by name, in call order) and takes them
// out of the support folder.
struct RecordingMover {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<QStringList> moved = std::make_shared<QStringList>();

    TrashMover mover() const
    {
        return [mutex = mutex, moved = moved](const QString& path) {
            QDir(path).removeRecursively();
            std::lock_guard lock(*mutex);
            moved->append(QFileInfo(path).fileName());
        };
    }
    QStringList names() const
    {
        std::lock_guard lock(*mutex);
        return *moved;
    }
};
