#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// What the folder picker shows: the confirm button's title, the folder it opens in and a
// line of explanation.
struct FolderPickRequest {
    QString prompt;
    std::optional<QString> initialFolder;
    std::optional<QString> message;
};

// Lets the user pick one folder; blocks until the picker is closed. No answer when cancelled.
// The window's dialog is views/dialog_folder_picker.h.
class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    virtual std::optional<QUrl> pickFolder(const FolderPickRequest& request) = 0;
};
