#pragma once

#include <array>
#include <optional>

// The main window shows one sheet at a time. Each kind is wanted while its condition holds;
// an open sheet stays until its own condition ends, and then the most important waiting sheet
// opens. The enumerators are in that order of importance.
enum class SheetKind { firstRun, mediaVariant, linkRefresh, newDownload, settings, inspector };

struct WantedSheets {
    std::array<bool, 6> wanted{};
    bool operator[](SheetKind k) const { return wanted[static_cast<size_t>(k)]; }
    bool& operator[](SheetKind k) { return wanted[static_cast<size_t>(k)]; }
};

// The sheet to show next, given the one open now (if any).
inline std::optional<SheetKind> nextSheet(std::optional<SheetKind> open, const WantedSheets& wanted)
{
    if (open && wanted[*open])
        return open;
    for (size_t i = 0; i < wanted.wanted.size(); ++i) {
        if (wanted.wanted[i])
            return static_cast<SheetKind>(i);
    }
    return std::nullopt;
}
