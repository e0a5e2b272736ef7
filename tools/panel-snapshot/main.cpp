// Renders the menu panel in a named state to a PNG for people to look at:
//   panel-snapshot --state NAME --out FILE.png [--closed]
//   panel-snapshot --list
// The model is made of the helper's stand-in controllers on a clock that stands still, with
// its state set directly; nothing is started and nothing reaches the network.
#include <QApplication>
#include <QImage>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BrevantoFonts.h"
#include "core/app/PanelModel.h"
#include "core/model/HelperModel.h"
#include "core/settings/UserDefaultsMemory.h"
#include "link/MemoryStore.h"
#include "panel/MenuView.h"
#include "platform/sim/SimulatedAccessibility.h"
#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedPlatform.h"
#include "runtime/ManualLoop.h"

// Registering application fonts leaves fontconfig's own patterns unfreed at exit (inside the
// library, for as long as the process lives); the leak checker is told to pass over them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace brevanto {
namespace {

// Gives fixed answers about the computer, so a picture does not change with the machine that
// renders it.
class SnapshotSystem final : public SystemInfo {
public:
    std::optional<std::string> localizedHostName() const override { return std::string("Studio"); }
    std::string operatingSystemVersion() const override { return "Debian GNU/Linux 12"; }
    bool loginItemEnabled() const override { return false; }
};

// 2024-05-01 09:30 UTC: every snapshot shows the same moment.
const WallTime kNow = std::chrono::system_clock::from_time_t(1714555800);

// The time passed is 107 seconds, or 1 minute 47, after the moment the loop's clock is set to. The
// matched flag is all that separates the "pairing" and "code-matched" states.
PairingRequest request(const std::string& name, bool matched) {
    return PairingRequest{"phone-1", name, PairingCode("012345"), kNow + std::chrono::seconds(107), matched};
}

// Phones made here differ only in id and name; the other fields are the same for each.
PairedDevice phone(const std::string& id, const std::string& name) { return PairedDevice{id, name, Bytes(32, 1), 0}; }

// One named picture. main runs set on the model first and, after the events have settled, view on
// the panel, because a fold is opened on the view and not through the model.
struct State {
    const char* name;
    const char* about;
    std::function<void(HelperModel&)> set;
    // Entries are filled in by position, so one that supplies view has to give a height as well.
    // That is why some entries repeat 1080.
    double screenHeight = 1080;
    // The default does nothing, so main can call view without testing whether it is set.
    std::function<void(MenuView&)> view = [](MenuView&) {};
};

// Used by both "tiles" and "everything". Only darkMode has both flags true, and the rest cover on
// and off.
void someSwitches(HelperModel& m) {
    m.switchStates.set({{MacSwitch::darkMode, true, true},
                        {MacSwitch::keepAwake, true, false},
                        {MacSwitch::hideDesktop, false, false},
                        {MacSwitch::screenSaver, false, false},
                        {MacSwitch::screenSaverEnabled, true, false},
                        {MacSwitch::displayOff, false, false}});
}

// Takes back the trust that main gives the desktop, so this has to run after the model is built.
// The two players get opposite answers, to show both in one picture.
void missingPermissions(HelperModel& m) {
    m.accessibilityTrusted.set(false);
    m.installedPlayers.set({Player::music, Player::spotify});
    m.playerAccess.set({{Player::music, PlayerAccess::allowed}, {Player::spotify, PlayerAccess::denied}});
}

// The list is built on the first call and lives until the program ends, so main can keep a pointer
// to an entry. Names should be unique, because the search in main keeps the last match.
const std::vector<State>& states() {
    static const std::vector<State> all{
        {"idle", "no phone connected, nothing pending", [](HelperModel&) {}},
        {"pairing", "a phone waits for approval", [](HelperModel& m) { m.pairing.set(request("Ada's iPhone", false)); }},
        {"code-matched", "the phone has proved the code",
         [](HelperModel& m) { m.pairing.set(request("Ada's iPhone", true)); }},
        {"connected", "two phones connected",
         [](HelperModel& m) {
             m.connected.set({{ClientID{1}, "Zoe's iPhone"}, {ClientID{2}, "Ada's iPhone"}});
         }},
        {"markup-name", "a phone whose name looks like markup",
         [](HelperModel& m) {
             // The tags and the ampersand show whether the panel prints a name as it stands or
             // interprets it as rich text.
             m.pairing.set(request("<b>x</b> & <i>y</i>", false));
             m.connected.set({{ClientID{1}, "<b>x</b>"}});
         }},
        {"small-screen", "a screen too short for the content: the panel scrolls",
         [](HelperModel& m) { m.pairing.set(request("Ada's iPhone", false)); }, 400},
        {"tiles", "switches on and off, dark mode needing permission", someSwitches},
        {"permissions", "device control missing, Music allowed, Spotify refused", missingPermissions},
        {"update", "an update waiting", [](HelperModel& m) { m.update.set("1.5"); }},
        {"devices-open", "two paired phones, their fold open",
         [](HelperModel& m) {
             m.devices.set({phone("p1", "Ada's iPhone"),
                            phone("p2", "A phone with a name far too long to fit on its single line")});
         },
         1080, [](MenuView& v) { v.setDevicesOpen(true, false); }},
        {"settings-open", "the settings open, new phones not allowed",
         [](HelperModel& m) {
             m.allowNewPhones.set(false);
             m.opensAtLogin.set(true);
         },
         1080, [](MenuView& v) { v.setSettingsOpen(true, false); }},
        {"everything", "every section at once",
         [](HelperModel& m) {
             m.pairing.set(request("Ada's iPhone", true));
             m.connected.set({{ClientID{1}, "Zoe's iPhone"}});
             // The two helpers set different fields of the model, so neither undoes the other
             // here.
             someSwitches(m);
             missingPermissions(m);
             m.update.set("1.5");
             m.devices.set({phone("p1", "Zoe's iPhone")});
         },
         1600,
         [](MenuView& v) {
             v.setDevicesOpen(true, false);
             v.setSettingsOpen(true, false);
         }},
    };
    return all;
}

// Returns 2 so that callers can write "return usage()", and so that a script can tell bad
// arguments from a failed write, which gives 1.
int usage() {
    std::fprintf(stderr, "usage: panel-snapshot --state NAME --out FILE.png [--closed] [--scale 1|2] | --list\n");
    return 2;
}

}  // namespace
}  // namespace brevanto

int main(int argc, char** argv) {
    using namespace brevanto;
    std::string stateName;
    std::string out;
    bool closed = false;
    qreal dpr = 2;
    for (int i = 1; i < argc; ++i) {
        // Acts as soon as it is reached, before Qt starts, so arguments after it are not checked.
        if (std::strcmp(argv[i], "--list") == 0) {
            for (const auto& state : states()) std::printf("%-14s %s\n", state.name, state.about);
            return 0;
        }
        if (std::strcmp(argv[i], "--closed") == 0) {
            closed = true;
        } else if (std::strcmp(argv[i], "--state") == 0 && i + 1 < argc) {
            // Stepping i here keeps the loop from reading the value as an option. An option given
            // last without its value fails the i + 1 < argc test and ends in usage(). If an option
            // is repeated, the later value wins.
            stateName = argv[++i];
        } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out = argv[++i];
        } else if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
            // Pixels per point: 1 as on most desktop screens, 2 as on a high-density one.
            const std::string scale = argv[++i];
            if (scale != "1" && scale != "2") return usage();
            dpr = scale == "1" ? 1 : 2;
        } else {
            return usage();
        }
    }
    const State* chosen = nullptr;
    for (const auto& state : states()) {
        if (stateName == state.name) chosen = &state;
    }
    // An unknown or absent state and an absent output path are both caught here, before any Qt or
    // model object is made.
    if (chosen == nullptr || out.empty()) return usage();

    // This has to come before QApplication, whose constructor reads the variable to choose the
    // platform plugin. A value set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    BrevantoFonts::registerFonts();

    auto loop = ManualLoop::create();
    // The clock is set before the model is built, so the model does not start from another time.
    loop->setWallTime(kNow);
    HelperEnvironment environment;
    environment.mainLoop = loop;
    environment.defaults = std::make_shared<UserDefaultsMemory>();
    environment.system = std::make_shared<SnapshotSystem>();
    // A desktop that trusts the helper: the permissions card shows only where a state asks.
    auto desktop = SimulatedDesktop::create(Runtime::manual(loop));
    SimulatedAccessibility(desktop).setTrusted(true);
    environment.platform = simulatedPlatform(desktop);
    environment.keychain = [] { return std::make_shared<MemoryStore>(); };
    environment.migrateLegacyDevices = [](const PairedDeviceStore&) {};
    // The environment is moved from here and must not be used afterwards.
    auto model = std::make_shared<HelperModel>(std::move(environment));

    MenuView::Options options;
    // The height is copied into the lambda, so the panel sees the state's screen and not the real
    // one.
    options.screenHeight = [height = chosen->screenHeight] { return std::optional<double>(height); };
    options.openLink = [](const std::string&) {};
    options.terminate = [] {};
    auto view = std::make_unique<MenuView>(PanelModel::create(model, loop), options);
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->show();
    // The state is set with the panel already shown, so it arrives as changes to a live view.
    // panelOpen follows, so the panel opens with the state in place.
    chosen->set(*model);
    if (!closed) model->panelOpen.set(true);
    // The manual loop and Qt's queue can each give the other work, so they are run in turn. The
    // fixed number of rounds also means this cannot go on for ever.
    for (int round = 0; round < 3; ++round) {
        loop->runUntilIdle();
        QApplication::processEvents();
    }
    // By now the model's values have had time to reach the panel, so a fold opens on the phones or
    // settings already set.
    chosen->view(*view);
    // Let the tiles' fills and any other animation come to rest.
    for (int round = 0; round < 3; ++round) {
        // The manual clock moves only when told to, so timed work needs these steps, three seconds
        // in all, with no real waiting.
        loop->advanceBy(std::chrono::seconds(1));
        loop->runUntilIdle();
        QApplication::processEvents();
    }
    // The size hint is read only after the folds and animations, since they can change the height.
    // The events processed next let the new size take effect before rendering.
    view->resize(view->sizeHint());
    QApplication::processEvents();

    // The size in points times the scale gives pixels: a panel of 300 by 500 becomes 600 by 1000
    // at scale 2 and stays 300 by 500 at scale 1.
    QImage image(view->size() * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    view->render(&image);
    // Qt picks the image format from the file name's suffix, so a path without a known one fails
    // here as well.
    if (!image.save(QString::fromStdString(out))) {
        std::fprintf(stderr, "panel-snapshot: cannot write %s\n", out.c_str());
        return 1;
    }
    std::printf("%s\n", out.c_str());
    // The view is destroyed while the application, loop and model still exist, and the last run of
    // the loop handles whatever its going has queued.
    view.reset();
    loop->runUntilIdle();
    return 0;
}
