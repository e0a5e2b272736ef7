#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brevanto {

// The fonts shipped in the kit's resource bundle: "Outfit", "Geist" and "Geist Mono".
class BrevantoFonts {
public:
    // Where problems go: one line each, such as "Font file missing: GeistMono".
    using LogSink = std::function<void(const std::string& line)>;

    // The base names of the font files, in registration order.
    static constexpr std::array<const char*, 3> kFontNames{"Outfit", "Geist", "GeistMono"};

    // Registers the kit's fonts with the application, once per process; later calls do
    // nothing. Needs the application object. Problems go to the system log, never to the caller.
    static void registerFonts();
    // The registration itself, from the kit's bundle.
    static void registerFontFiles();

    // Registers each font file of `bundle` that exists and logs each one that is missing or
    // refused; returns the names that registered.
    static std::vector<std::string> registerFontsIn(const std::filesystem::path& bundle, const LogSink& log);

    // The system log at the error level, ident "com.zentrovia.brevanto", prefix "[Fonts] ".
    static LogSink systemLog();
};

// A once-only registration of the fonts of a bundle found on first use; registerFonts() is
// one of these over the kit's own bundle and the system log.
class FontRegistration {
public:
    FontRegistration(std::function<std::filesystem::path()> bundle, BrevantoFonts::LogSink log)
        : bundle_(std::move(bundle)), log_(std::move(log)) {}

    void registerOnce();

private:
    std::once_flag once_;
    std::function<std::filesystem::path()> bundle_;
    BrevantoFonts::LogSink log_;
};

}  // namespace brevanto
