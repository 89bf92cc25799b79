#pragma once

#include "platform/folder_picker.h"

// Qt's own (non-native) folder dialog, so the prompt and the message are always shown.
// Needs a QApplication.
class DialogFolderPicker final : public FolderPicker {
public:
    std::optional<QUrl> pickFolder(const FolderPickRequest& request) override;
};
