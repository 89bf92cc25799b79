#pragma once

#include "views/logic/progress_info.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStyledItemDelegate>
#include <QTimer>

// Fonts of the job views: caption is one point smaller than the base font, caption 2 two.
namespace JobFonts {
QFont caption(const QFont& base);
QFont caption2(const QFont& base);
} // namespace JobFonts

// The rotation of the merging spinners. Ticks only while started.
class MergingTicker : public QObject {
    Q_OBJECT
public:
    explicit MergingTicker(QObject* parent = nullptr);
    void setRunning(bool running);
    bool isRunning() const { return m_timer.isActive(); }
    // Degrees, 0…360.
    int angle() const;

Q_SIGNALS:
    void tick();

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
};

// Paints the progress cell: a spinner with "正在合并…", a note for failed and completed jobs,
// or a bar in the state colour over its label.
struct ProgressPainter {
    static void paint(QPainter* painter, const QRect& rect, const ProgressInfo& info, const QStyleOptionViewItem& option,
                      int spinnerAngle);
    static int height(const QFont& base);
};

// The table's "进度" column.
class ProgressDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    ProgressDelegate(MergingTicker* ticker, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    MergingTicker* m_ticker;
};

// One row of the compact list: kind icon and name; state, speed and size; the progress cell
// for waiting, running and paused jobs.
class CompactRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    CompactRowDelegate(MergingTicker* ticker, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Whether the row has its third line.
    static bool showsProgress(const QModelIndex& index);

private:
    MergingTicker* m_ticker;
};
