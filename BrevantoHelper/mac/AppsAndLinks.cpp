/*
 * Checks links as raw text before they go to the desktop, opens apps by id and builds the sorted
 * app list, all on the platform's app catalog. A link passes linkScheme, which tests scheme,
 * characters and authority, then the blocked schemes, and only then reaches the catalog's openURL
 * unchanged. openApp answers through a completion, openLink through its return value. The object
 * keeps no state but the platform, and the catalog is tested for null before use.
 */
#include "mac/AppsAndLinks.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "platform/AppCatalog.h"
#include "platform/NameOrder.h"

namespace brevanto::mac {

namespace {

// ASCII only, unlike the <cctype> functions, whose answer depends on the locale and which are
// undefined for most negative char values.
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Bytes outside A to Z stay as they are, which is enough for schemes, since linkScheme lets only
// ASCII through.
std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Well-formed UTF-8 with no control character, no white space and no character that a link
// never holds unescaped; every "%" starts an escape.
bool plainLinkText(std::string_view text) {
    static constexpr std::string_view refused = "\"<>\\^`{|}";
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte <= 0x20 || byte == 0x7F || refused.find(static_cast<char>(byte)) != std::string_view::npos) {
                return false;
            }
            // Both hex digits must lie inside the text, so "%4" at the end is refused and "%41"
            // passes; the bounds are tested before the digits are read.
            if (byte == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return false;
            ++i;
            continue;
        }
        // A multi-byte sequence: shortest form, no surrogates, at most U+10FFFF, no C1 controls
        // and no Unicode white space of the Latin-1 block.
        std::size_t length = 0;
        std::uint32_t code = 0;
        // The lead byte gives the length and the top bits. 0xC0 and 0xC1 are left out because they
        // could only start an overlong form, and bytes above 0xF4 would exceed U+10FFFF.
        if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
            code = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            code = byte & 0x0F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            code = byte & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Six bits per continuation byte: C3 A9 starts as 0x03 and becomes 0xC0 | 0x29 = 0xE9.
            code = (code << 6) | (next & 0x3F);
        }
        // E0 80 AF decodes to 0x2F and falls to the 0x800 test, so a slash can't pass in a longer
        // disguise.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF) || code <= 0xA0 || code == 0x2028 || code == 0x2029 ||
            code == 0xFEFF || (code >= 0x2000 && code <= 0x200B) || code == 0x3000) {
            return false;
        }
        i += length;
    }
    return true;
}

// "//" authority: an optional user part, a host that is either a bracketed literal or has no
// brackets, and a port of digits.
bool wellFormedAuthority(std::string_view rest) {
    // A link without "//", such as a mailto: one, has no authority to check.
    if (rest.substr(0, 2) != "//") return true;
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last "@" ends the user part: "a@b@c:80" leaves "c:80".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view after = authority.substr(close + 1);
        // Behind "]" only a port may follow: "[::1]:8080" gives "8080", and "[::1]x" is refused.
        if (!after.empty() && after.front() != ':') return false;
        if (!after.empty()) port = after.substr(1);
    } else {
        if (authority.find_first_of("[]") != std::string_view::npos) return false;
        // The first colon starts the port, so "a:b:1" yields "b:1" and fails the digit test. An
        // empty port passes, since all_of is true for no characters.
        if (const auto colon = authority.find(':'); colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    return std::all_of(port.begin(), port.end(), isDigit);
}

}  // namespace

AppsAndLinks::AppsAndLinks(PlatformPtr platform) : platform_(std::move(platform)) {}

const std::set<std::string>& AppsAndLinks::blockedSchemes() {
    // "javascript" and "data" would run or show whatever the phone wrote in the browser.
    static const std::set<std::string> schemes{"file", "smb",  "afp",        "nfs", "ftp",
                                               "vnc",  "ssh", "javascript", "data"};
    return schemes;
}

std::optional<std::string> AppsAndLinks::linkScheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    for (char c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    if (!plainLinkText(text) || !wellFormedAuthority(text.substr(colon + 1))) return std::nullopt;
    // At most one fragment.
    if (const auto hash = text.find('#'); hash != std::string_view::npos && text.find('#', hash + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(scheme);
}

void AppsAndLinks::openApp(const std::string& bundleID, ErrorCompletion done) {
    const MainLoopPtr& loop = platform_->runtime.mainLoop;
    // Moves `done` out, so it can be used once, and each use returns at once.
    auto answer = [&loop, &done](std::string error) {
        loop->post([done = std::move(done), error = std::move(error)] { done(error); });
    };
    if (!platform_->appCatalog) return answer("apps: not available");
    const auto app = platform_->appCatalog->applicationPath(bundleID);
    if (!app) return answer("apps: " + bundleID + " is not installed");
    platform_->appCatalog->openApplication(*app, [done = std::move(done)](std::optional<std::string> error) {
        done(error ? ErrorText("apps: " + *error) : std::nullopt);
    });
}

ErrorText AppsAndLinks::refusal(const std::string& link) {
    const auto scheme = linkScheme(link);
    if (!scheme) return std::string("links: not a link");
    // Compared in lower case, so "JavaScript:" is blocked too; linkScheme returns the scheme as
    // written.
    if (blockedSchemes().count(lowered(*scheme))) return std::string("links: not allowed");
    return std::nullopt;
}

ErrorText AppsAndLinks::openLink(const std::string& link) {
    // Checked here as well, so a caller that skipped refusal() can't hand over a blocked link.
    if (auto refused = refusal(link)) return refused;
    if (!platform_->appCatalog) return std::string("links: not available");
    if (!platform_->appCatalog->openURL(link)) return std::string("links: no app opens it");
    return std::nullopt;
}

std::vector<std::filesystem::path> AppsAndLinks::candidatePaths() const {
    if (!platform_->appCatalog) return {};
    return platform_->appCatalog->candidatePaths();
}

void AppsAndLinks::sortByName(std::vector<MacApp>& apps) {
    const NameLess less = userNameOrder();
    std::stable_sort(apps.begin(), apps.end(), [&less](const MacApp& a, const MacApp& b) { return less(a.name, b.name); });
}

std::vector<MacApp> AppsAndLinks::installedApps() const {
    std::vector<MacApp> apps;
    if (!platform_->appCatalog) return apps;
    std::unordered_set<std::string> taken;
    for (auto& app : platform_->appCatalog->installedApps()) {
        // An empty id is skipped before it gets into the set; of apps with the same id the first
        // in the catalog's order stays.
        if (app.id.empty() || !taken.insert(app.id).second) continue;
        // Cut before sorting, so the suffix plays no part in the order.
        if (app.name.ends_with(".app")) app.name.resize(app.name.size() - 4);
        apps.push_back({std::move(app.name), std::move(app.id)});
    }
    sortByName(apps);
    return apps;
}

}  // namespace brevanto::mac
