// Stand-ins for the panel module, one behaviour per build (PANEL_FIXTURE), for the loader's
// tests: none of them needs Qt or a display.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/app/PanelModule.h"

#define FIXTURE_OPENS 1
#define FIXTURE_REFUSES 2
#define FIXTURE_ENDS_SILENTLY 3
#define FIXTURE_NO_ENTRY 4
#define FIXTURE_OLD_ABI 5
#define FIXTURE_UNRESOLVED 6
#define FIXTURE_HOSTILE_TEXT 7

#if PANEL_FIXTURE == FIXTURE_UNRESOLVED
extern "C" void brevantoNoSuchFunction();
#endif

namespace {

[[maybe_unused]] void openDisplay(int, char**) {
#if PANEL_FIXTURE == FIXTURE_REFUSES
    // As Qt does: a blank line, its complaint, more detail, then abort.
    std::fputs("\n   \nqt.qpa.xcb: could not connect to display :97\nThis application failed to start\n", stderr);
    std::abort();
#elif PANEL_FIXTURE == FIXTURE_ENDS_SILENTLY
    ::_exit(3);
#elif PANEL_FIXTURE == FIXTURE_UNRESOLVED
    brevantoNoSuchFunction();
#elif PANEL_FIXTURE == FIXTURE_HOSTILE_TEXT
    std::fputs("display \x1b[31mred\x1b[0m\x07 gone\n", stderr);
    std::exit(1);
#endif
}

[[maybe_unused]] void runWithPanel(int&, char**) { std::abort(); }

}  // namespace

#if PANEL_FIXTURE != FIXTURE_NO_ENTRY
extern "C" __attribute__((visibility("default"))) const brevanto::PanelEntry* brevantoPanelEntry() {
    static const brevanto::PanelEntry entry = [] {
        brevanto::PanelEntry made;
#if PANEL_FIXTURE == FIXTURE_OLD_ABI
        made.abi = brevanto::PanelEntry::kAbi + 1;
#endif
        made.openDisplay = &openDisplay;
        made.runWithPanel = &runWithPanel;
        return made;
    }();
    return &entry;
}
#endif
