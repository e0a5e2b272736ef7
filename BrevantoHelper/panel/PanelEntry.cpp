// The panel module's entry: the one symbol the helper looks up after loading it.
#include "core/app/PanelModule.h"
#include "panel/QtHelperApp.h"

extern "C" __attribute__((visibility("default"))) const brevanto::PanelEntry* brevantoPanelEntry() {
    static const brevanto::PanelEntry entry = [] {
        brevanto::PanelEntry made;
        made.openDisplay = &brevanto::openDisplay;
        made.runWithPanel = &brevanto::runWithPanel;
        return made;
    }();
    return &entry;
}
