#pragma once

#include "controller/download_row.h"
#include "views/logic/row_pieces.h"

#include <QString>
#include <optional>

// What the task inspector shows for one job, derived from the row alone (moving up and down
// also depends on the other jobs and is asked of the controller). No widgets.
struct InspectorContent {
    QString name;
    QString kindTitle;
    StatusLabel status;
    QString received;
    QString total;
    std::optional<QString> segments;
    QString speed;
    QString source;
    bool scheduleEditable = false;
    bool showsSourceEditor = false;
    std::optional<QString> problem;
    PauseResumeAction pauseResume;
    bool revealEnabled = false;
    bool openEnabled = false;
};

// The safe file name of a titled job; "未命名下载" for a job without a title.
QString inspectorName(const DownloadRow& job);

InspectorContent inspectorContent(const DownloadRow& job);
