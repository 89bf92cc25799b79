#pragma once

#include <QPointer>
#include <QUuid>
#include <QWidget>

class AppController;

// Holds one editor for the job shown: the same job keeps its editor (and what the user typed
// in it), another job gets a new one. The old editor is deleted at once, which saves a date it
// still holds.
template <typename Editor>
class EditorSlot {
public:
    Editor* show(const QUuid& jobId, AppController& controller, QWidget* parent)
    {
        if (editor_ && editor_->jobId() == jobId)
            return editor_;
        clear();
        editor_ = new Editor(jobId, controller, parent);
        return editor_;
    }
    void clear() { delete editor_.data(); }
    Editor* editor() const { return editor_; }

private:
    QPointer<Editor> editor_;
};
