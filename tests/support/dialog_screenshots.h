#pragma once

#include <QString>
#include <QStringList>

// Renders the new-download, batch, first-run and alert dialogs and the inspector editors, each
// in its typical states, into PNG files in `folder` (offscreen or under Xvfb); returns the
// files written. Needs a QApplication.
QStringList renderDialogScreenshots(const QString& folder);
