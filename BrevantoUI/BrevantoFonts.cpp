/*
 * Loads the kit's font files into Qt and reports failures as log lines. registerFonts() goes
 * through a static FontRegistration, whose once flag lets registerFontsIn() run a single time;
 * registerFontFiles() calls it directly on each call. One bad font does not stop the others.
 */
#include "BrevantoFonts.h"

#include <syslog.h>

#include <QFontDatabase>
#include <QString>

#include "ResourceBundle.h"

namespace brevanto {

void BrevantoFonts::registerFonts() {
    // The lambda delays the bundle lookup until registerOnce() runs.
    static FontRegistration registration([] { return ResourceBundle::module(); }, systemLog());
    registration.registerOnce();
}

void BrevantoFonts::registerFontFiles() { registerFontsIn(ResourceBundle::module(), systemLog()); }

std::vector<std::string> BrevantoFonts::registerFontsIn(const std::filesystem::path& bundle, const LogSink& log) {
    std::vector<std::string> registered;
    for (const char* name : kFontNames) {
        const auto file = ResourceBundle::resource(bundle, name, "ttf", "Fonts");
        if (!file) {
            log(std::string("Font file missing: ") + name);
            continue;
        }
        // For this process only; the fonts stay until it ends. Qt gives no reason for a refusal.
        const int id = QFontDatabase::addApplicationFont(QString::fromStdString(file->string()));
        if (id < 0) {
            log(std::string("Font not registered ") + name + ": unknown");
            continue;
        }
        registered.emplace_back(name);
    }
    return registered;
}

BrevantoFonts::LogSink BrevantoFonts::systemLog() {
    return [](const std::string& line) {
        static std::once_flag opened;
        // openlog may keep the ident pointer, so it must outlive the call, as a literal does.
        std::call_once(opened, [] { openlog("com.zentrovia.brevanto", LOG_PID, LOG_USER); });
        // The fixed "%s" keeps percent signs in a line from being read as formats.
        syslog(LOG_ERR, "[Fonts] %s", line.c_str());
    };
}

void FontRegistration::registerOnce() {
    std::call_once(once_, [this] { BrevantoFonts::registerFontsIn(bundle_(), log_); });
}

}  // namespace brevanto
