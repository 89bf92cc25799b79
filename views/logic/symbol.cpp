/*
 * Maps Symbol values to the names of their bundled drawings and renders those drawings as
 * single-colour pixmaps and icons. kSymbols is the only table: name lookups in both directions and
 * allSymbols scan it in order. IconProvider::pixmap loads ":/symbols/<name>.svg" and turns the
 * drawing's brightness into transparency, then fills what remains with the requested colour. icon
 * builds a QIcon from such pixmaps for three modes at two sizes. Both methods keep their results
 * in function-level static hashes without locking, which is why the header limits them to the main
 * thread.
 */
#include "views/logic/symbol.h"

#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

namespace {

struct SymbolEntry {
    Symbol symbol;
    const char* name;
};

// Every enumerator needs an entry here. Without one, symbolName returns an empty string and
// resourcePath points at ":/symbols/.svg".
constexpr SymbolEntry kSymbols[] = {
    {Symbol::plus, "plus"},
    {Symbol::playFill, "play.fill"},
    {Symbol::pauseFill, "pause.fill"},
    {Symbol::pauseCircle, "pause.circle"},
    {Symbol::arrowClockwise, "arrow.clockwise"},
    {Symbol::trash, "trash"},
    {Symbol::trashSlash, "trash.slash"},
    {Symbol::sidebarRight, "sidebar.right"},
    {Symbol::ellipsisCircle, "ellipsis.circle"},
    {Symbol::folderBadgeQuestionmark, "folder.badge.questionmark"},
    {Symbol::trayFull, "tray.full"},
    {Symbol::arrowDownCircle, "arrow.down.circle"},
    {Symbol::arrowDownCircleFill, "arrow.down.circle.fill"},
    {Symbol::checkmarkCircle, "checkmark.circle"},
    {Symbol::checkmarkCircleFill, "checkmark.circle.fill"},
    {Symbol::exclamationmarkTriangle, "exclamationmark.triangle"},
    {Symbol::exclamationmarkTriangleFill, "exclamationmark.triangle.fill"},
    {Symbol::film, "film"},
    {Symbol::playRectangleFill, "play.rectangle.fill"},
    {Symbol::musicNote, "music.note"},
    {Symbol::waveform, "waveform"},
    {Symbol::photo, "photo"},
    {Symbol::docText, "doc.text"},
    {Symbol::doc, "doc"},
    {Symbol::docFill, "doc.fill"},
    {Symbol::archivebox, "archivebox"},
    {Symbol::clock, "clock"},
    {Symbol::arrowDownToLineCompact, "arrow.down.to.line.compact"},
    {Symbol::magnifyingglass, "magnifyingglass"},
    {Symbol::circleFill, "circle.fill"},
    {Symbol::chevronRight, "chevron.right"},
};

// An icon's symbol and its normal, disabled and selected colours.
struct IconKey {
    // The symbol as an int and the three colours as QRgb, so equal colours give equal keys.
    int symbol;
    QRgb color;
    QRgb disabled;
    QRgb selected;
    bool operator==(const IconKey&) const = default;
};

// Hashes all four fields, so the same symbol with a different palette colour gets its own cache
// entry.
size_t qHash(const IconKey& key, size_t seed = 0) { return qHashMulti(seed, key.symbol, key.color, key.disabled, key.selected); }

} // namespace

QString symbolName(Symbol symbol)
{
    for (const auto& e : kSymbols)
        if (e.symbol == symbol)
            return QLatin1String(e.name);
    return {};
}

std::optional<Symbol> symbolFromName(const QString& name)
{
    for (const auto& e : kSymbols)
        if (name == QLatin1String(e.name))
            return e.symbol;
    // Matching is exact and case-sensitive; any other name yields nothing.
    return std::nullopt;
}

QList<Symbol> allSymbols()
{
    // The list follows the table's order.
    QList<Symbol> out;
    for (const auto& e : kSymbols)
        out.append(e.symbol);
    return out;
}

QString IconProvider::resourcePath(Symbol symbol)
{
    return QStringLiteral(":/symbols/%1.svg").arg(symbolName(symbol));
}

QPixmap IconProvider::pixmap(Symbol symbol, const QColor& color, int size, qreal devicePixelRatio)
{
    static QHash<QString, QPixmap> cache;
    // Size and pixel ratio are part of the key, so the same symbol at 16 and 32 points, or at
    // ratios 1 and 2, are cached separately.
    const QString key = QStringLiteral("%1|%2|%3|%4")
                            .arg(int(symbol))
                            .arg(color.rgba())
                            .arg(size)
                            .arg(devicePixelRatio);
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;

    // Renders in device pixels, at least one: size 16 at ratio 2 gives a 32 by 32 image.
    const int device = qMax(1, qRound(size * devicePixelRatio));
    QImage image(device, device, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QSvgRenderer renderer(resourcePath(symbol));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, device, device));
        // The painter is ended so the pixel loop works on the finished drawing before it is
        // reopened for tinting.
        painter.end();
        // The drawings are black on transparent; white parts are holes. Turn brightness into
        // transparency so that tinting keeps the holes.
        for (int y = 0; y < device; ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < device; ++x) {
                // Fully transparent pixels stay as they are, which also keeps the division below
                // away from zero.
                const int a = qAlpha(line[x]);
                if (a == 0)
                    continue;
                // Red stands for brightness and is divided by alpha to undo premultiplication.
                // Opaque white, with a=255 and red=255, becomes alpha 0. Opaque black keeps alpha
                // 255. A half-covered grey with a=128 and red=64 gives brightness 127 and alpha
                // 128·128/255 = 64.
                const int brightness = qRed(line[x]) * 255 / a; // premultiplied
                line[x] = qRgba(0, 0, 0, a * (255 - qMin(255, brightness)) / 255);
            }
        }
        painter.begin(&image);
        // SourceIn keeps each pixel's alpha and replaces its colour, so the fill tints only the
        // drawn shape.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    QPixmap pm = QPixmap::fromImage(image);
    // With the ratio set, the pixmap draws at its logical size of `size` points.
    pm.setDevicePixelRatio(devicePixelRatio);
    cache.insert(key, pm);
    return pm;
}

QIcon IconProvider::icon(Symbol symbol, const QColor& color)
{
    // The palette is read on every call. A changed disabled or highlighted-text colour gives a new
    // key and a new icon.
    const QPalette palette = QGuiApplication::palette();
    const QColor disabled = palette.color(QPalette::Disabled, QPalette::WindowText);
    // On a selected row the tint would vanish into the highlight (the accent colour is the
    // highlight): the icon takes the highlighted text's colour there.
    const QColor selected = palette.color(QPalette::HighlightedText);
    // Item views ask for their icons at every paint: one icon per symbol and colours.
    static QHash<IconKey, QIcon> cache;
    const IconKey key{int(symbol), color.rgba(), disabled.rgba(), selected.rgba()};
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    QIcon icon;
    // The pixmaps are made at ratio 1 and added for all three modes.
    for (int size : {16, 32}) {
        icon.addPixmap(pixmap(symbol, color, size), QIcon::Normal);
        icon.addPixmap(pixmap(symbol, disabled, size), QIcon::Disabled);
        icon.addPixmap(pixmap(symbol, selected, size), QIcon::Selected);
    }
    cache.insert(key, icon);
    return icon;
}
