#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <optional>

// The symbol images the views show. Each has a bundled monochrome drawing ":/symbols/<name>.svg"
// that is tinted when it is drawn.
enum class Symbol {
    plus,
    playFill,
    pauseFill,
    pauseCircle,
    arrowClockwise,
    trash,
    trashSlash,
    sidebarRight,
    ellipsisCircle,
    folderBadgeQuestionmark,
    trayFull,
    arrowDownCircle,
    arrowDownCircleFill,
    checkmarkCircle,
    checkmarkCircleFill,
    exclamationmarkTriangle,
    exclamationmarkTriangleFill,
    film,
    playRectangleFill,
    musicNote,
    waveform,
    photo,
    docText,
    doc,
    docFill,
    archivebox,
    clock,
    arrowDownToLineCompact,
    magnifyingglass,
    circleFill,
    chevronRight,
};

// The symbol's name ("tray.full", "arrow.down.circle.fill", ...).
QString symbolName(Symbol symbol);
std::optional<Symbol> symbolFromName(const QString& name);
QList<Symbol> allSymbols();

// Renders the bundled drawings in one colour, cached per symbol, colour, size and pixel ratio.
// Main thread only.
class IconProvider {
public:
    static QPixmap pixmap(Symbol symbol, const QColor& color, int size, qreal devicePixelRatio = 1.0);
    // Normal, disabled and selected modes at 16 and 32 points.
    static QIcon icon(Symbol symbol, const QColor& color);
    static QString resourcePath(Symbol symbol);
};
