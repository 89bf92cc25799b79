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
class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    virtual std::optional<QUrl> pickFolder(const FolderPickRequest& request) = 0;
};

// Qt's own (non-native) folder dialog, so the prompt and the message are always shown.
// Needs a QApplication.
class DialogFolderPicker final : public FolderPicker {
public:
    std::optional<QUrl> pickFolder(const FolderPickRequest& request) override;
};
