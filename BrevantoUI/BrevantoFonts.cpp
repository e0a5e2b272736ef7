#include "BrevantoFonts.h"

#include <mutex>

namespace brevanto {

// The guard only: the font files and their registration come with the UI kit's bundle.
void BrevantoFonts::registerFonts() {
    static std::once_flag once;
    std::call_once(once, [] {});
}

}  // namespace brevanto
