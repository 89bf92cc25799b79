#pragma once

#include "download_row.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QUuid>

// Repairs of job records that cannot be sound as read; each changes only what is wrong.

// A negative byte or segment count becomes 0, and a total below what was received or
// completed becomes unknown (0 bytes; no segment total).
void soundProgressCounts(DownloadRow& job);

// Forgets the progress of an unfinished job whose partial data is gone; a completed job's
// counts describe its file and stay.
void forgetPartialData(DownloadRow& job);

// Every row that shares its id with an earlier row gets a fresh id; the first keeps it. A
// receipt of the later row's own request follows the new id, and the later row starts
// without partial data (the work folder of that id is the first row's). Returns how many
// rows got a new id.
int renumberDuplicateJobs(QList<DownloadRow>& jobs, QMap<QString, QUuid>& receipts);
