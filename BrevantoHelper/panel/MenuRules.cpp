#include "panel/MenuRules.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/settings/UserDefaults.h"

namespace brevanto::menu {

namespace {

// Code points after canonical composition. QString's own comparison works on UTF-16 units,
// which puts characters beyond the first plane before U+E000...U+FFFF.
std::u32string composed(std::string_view text) {
    const QString normal = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
                               .normalized(QString::NormalizationForm_C);
    const QList<uint> points = normal.toUcs4();
    return std::u32string(points.begin(), points.end());
}

}  // namespace

bool plainLess(std::string_view a, std::string_view b) { return composed(a) < composed(b); }

std::optional<std::string> firstName(const std::map<ClientID, std::string>& connected) {
    std::optional<std::string> first;
    for (const auto& [client, name] : connected) {
        if (!first || plainLess(name, *first)) first = name;
    }
    return first;
}

std::string spelledCode(std::string_view code) {
    // By character, not by byte: a code is digits, but nothing here relies on it.
    const QList<uint> points = QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())).toUcs4();
    QStringList characters;
    for (uint point : points) characters << QString::fromUcs4(reinterpret_cast<const char32_t*>(&point), 1);
    return characters.join(QLatin1Char(' ')).toStdString();
}

bool needsAttention(bool accessibilityTrusted, const std::vector<Player>& installedPlayers,
                    const std::map<Player, PlayerAccess>& playerAccess) {
    if (!accessibilityTrusted) return true;
    return std::any_of(installedPlayers.begin(), installedPlayers.end(), [&](Player player) {
        auto it = playerAccess.find(player);
        return it == playerAccess.end() || it->second != PlayerAccess::allowed;
    });
}

int nextShownIndex(UserDefaults& defaults) {
    // Whatever is stored, reduce it first: a huge or negative value from outside the program
    // can neither overflow nor pick an index outside the list.
    std::int64_t stored = defaults.integer(DefaultsKey::zentroviaAppShown).value_or(0);
    if (stored < 0) stored = 0;
    const int next = static_cast<int>((stored % kPromotedApps + 1) % kPromotedApps);
    defaults.set(DefaultsKey::zentroviaAppShown, static_cast<std::int64_t>(next));
    return next;
}

int shownApp(std::int64_t shown) { return static_cast<int>(std::clamp<std::int64_t>(shown, 0, kPromotedApps - 1)); }

}  // namespace brevanto::menu
