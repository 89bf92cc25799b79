/*
 * Shows a modal, Qt-drawn directory chooser for a FolderPickRequest and returns the chosen
 * folder's URL. It returns nothing when the dialog is cancelled, nothing is selected, or the
 * choice is not a local file.
 */
#include "views/dialog_folder_picker.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

std::optional<QUrl> DialogFolderPicker::pickFolder(const FolderPickRequest& request)
{
    // Modal through exec and local to this call, so the dialog and its label are gone when the
    // function returns.
    QFileDialog dialog;
    // Native and portal dialogs may drop the extra label.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, request.prompt);
    if (request.initialFolder)
        dialog.setDirectory(*request.initialFolder);
    if (request.message) {
        auto* label = new QLabel(*request.message, &dialog);
        label->setObjectName(QStringLiteral("folderPickerMessage"));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        // The message goes into a new bottom row that spans every column when the layout is a
        // grid. Otherwise it is appended to the existing layout; with no layout it is not placed
        // at all.
        if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
            grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
        else if (dialog.layout())
            dialog.layout()->addWidget(label);
    }
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QList<QUrl> urls = dialog.selectedUrls();
    // Only the first selected URL is looked at.
    if (urls.isEmpty() || !urls.first().isLocalFile())
        return std::nullopt;
    return urls.first();
}
