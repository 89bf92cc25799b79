#pragma once

#include "controller/download_row.h"
#include "engine/values/date.h"
#include "views/logic/row_pieces.h"

#include <QMetaType>
#include <QString>

// What the progress cell of one job shows at a given time.
struct ProgressInfo {
    enum class Content { merging, failed, completed, bar };

    Content content = Content::bar;
    // Bar value and total as the row gives them, before clamping.
    double value = 0;
    double total = 1;
    // "正在合并…", "等待重试", "100%", or the bar's label.
    QString label;
    StateTint tint = StateTint::secondary;

    // The bar's filled share, clamped to 0…1 (a negative count or more received than the total
    // never draws outside the bar).
    double fraction() const;
    // The share on 0…10000, for progress widgets whose range is an int (files above 2 GiB).
    int scaledValue() const;
    static constexpr int kScale = 10000;
};
Q_DECLARE_METATYPE(ProgressInfo)

// The bar's label: 等待计划 / 等待选择清晰度 / n/m 分段 / 准备中 / p% (truncated, 0 to 100).
QString progressLabel(const DownloadRow& job, tolvern::Date now);
ProgressInfo progressInfo(const DownloadRow& job, tolvern::Date now);
