#pragma once

#include <QFrame>

class AppController;
class ElidedLabel;
class QLabel;
class QPushButton;

// The band above the window's content while the download folder's grant needs recovery: what
// happened, the original folder (or what a new default means), and the button that recovers it.
class RecoveryBanner : public QFrame {
    Q_OBJECT
public:
    explicit RecoveryBanner(AppController& controller, QWidget* parent = nullptr);

    ElidedLabel* pathLabel() const { return m_path; }
    QLabel* noteLabel() const { return m_note; }
    QPushButton* button() const { return m_button; }

private:
    void refresh();

    AppController& m_controller;
    ElidedLabel* m_path;
    QLabel* m_note;
    QPushButton* m_button;
};
