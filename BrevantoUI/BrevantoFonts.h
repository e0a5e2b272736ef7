#pragma once

namespace brevanto {

// The fonts shipped with the UI kit.
class BrevantoFonts {
public:
    // Registers the kit's fonts with the application, once per process; later calls do
    // nothing. Needs the application object. Problems never reach the caller.
    static void registerFonts();
};

}  // namespace brevanto
