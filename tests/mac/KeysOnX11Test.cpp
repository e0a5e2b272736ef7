// A phone's key presses reach a window on a real X display (a private Xvfb) through XTest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "ModelFakes.h"
#include "ModelReplies.h"
#include "core/app/ControllerWiring.h"
#include "platform/Accessibility.h"
#include "platform/linux/LinuxPlatform.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;

// A window of the test's own, focused, that notes what it is typed.
class TypedWindow {
public:
    // Returns with display still null when there is no server; SetUp checks for that before
    // anything uses the window.
    TypedWindow() {
        display = XOpenDisplay(nullptr);
        if (!display) return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 100, 0, 0, 0);
        // Selected before the window is mapped, or the MapNotify awaited below might never be
        // delivered and the loop would not end.
        XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
        XMapWindow(display, window);
        XEvent event;
        do {
            XWindowEvent(display, window, StructureNotifyMask, &event);
        } while (event.type != MapNotify);
        // Only a viewable window can take the focus; asking earlier is an X error, hence the wait
        // for MapNotify.
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        // Waits until the server has handled the focus change, so the first key sent afterwards
        // finds this window.
        XSync(display, False);
    }
    ~TypedWindow() {
        if (display) XCloseDisplay(display);
    }

    // Media keys give no text, so the keysym is kept beside it.
    struct Typed {
        std::string text;
        KeySym keysym = NoSymbol;
    };

    // The key presses that arrive within `wait` of real time after the last one.
    std::vector<Typed> presses(std::chrono::milliseconds wait = std::chrono::milliseconds(500)) {
        std::vector<Typed> typed;
        while (true) {
            // Xlib may already have read events from the connection into its own queue, where poll
            // cannot see them. The queue is therefore asked first, and poll only when it is empty.
            if (XPending(display) == 0) {
                pollfd fd{ConnectionNumber(display), POLLIN, 0};
                // Zero means the time ran out and a negative value an error; either ends the
                // collection.
                if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) break;
                // Data on the connection need not be an event. Going round again starts a new full
                // wait.
                if (XPending(display) == 0) continue;
            }
            XEvent event;
            XNextEvent(display, &event);
            // Other events, such as those for the window's structure, are consumed without
            // counting as typed.
            if (event.type != KeyPress) continue;
            char buffer[16] = {};
            KeySym keysym = NoSymbol;
            const int length = XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
            // The length comes from XLookupString, which does not terminate the buffer.
            typed.push_back({std::string(buffer, static_cast<std::size_t>(length > 0 ? length : 0)), keysym});
        }
        return typed;
    }

    Display* display = nullptr;
    Window window = 0;
};

// Sends requests through a model whose key and media controllers act on the real display, with
// fakes for the rest.
class KeysOnX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(window.display) << "no X display: run under with-xvfb.sh";
        platform = linuxPlatform(Runtime::manual(fakes.loop));
        // Without this, a refused permission would make each key test fail for a reason that is
        // hard to see.
        ASSERT_TRUE(platform->accessibility->isProcessTrusted()) << platform->description();
        HelperEnvironment environment = fakes.environment();
        environment.platform = platform;
        const ControllerFactory wired = wireControllers(platform, fakes.defaults);
        // Both are wired to the same platform; they are set before the model is built from the
        // environment.
        environment.controllers.macButtons = wired.macButtons;
        environment.controllers.macExtras = wired.macExtras;
        model = std::make_shared<HelperModel>(environment);
        model->start();
        fakes.loop->runUntilIdle();
    }
    void TearDown() override {
        // The platform and the window are members and outlive the model, so work still on the loop
        // can reach them.
        model.reset();
        fakes.loop->runUntilIdle();
    }

    Message send(const Message& request) { return sendAndWait(*model, *fakes.loop, request, milliseconds(10), 20); }

    // Drops presses that carry no text. Pressing Shift is itself a key press, so typing "A" gives
    // two events but only one text.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& typed : window.presses()) {
            if (!typed.text.empty()) out.push_back(typed.text);
        }
        return out;
    }

    TypedWindow window;
    Fakes fakes;
    std::shared_ptr<PlatformBundle> platform;
    std::shared_ptr<HelperModel> model;
};

TEST_F(KeysOnX11Test, KeyPressOfATypesAAndWithShiftTypesCapitalA) {
    const Message plain = send(msg::keyPress{KeyCombo{"a"}});
    EXPECT_TRUE(plain.get<msg::done>()) << plain.name();
    EXPECT_THAT(texts(), ElementsAre("a"));

    // The third flag is shift.
    const Message shifted = send(msg::keyPress{KeyCombo{"a", false, false, true, false}});
    EXPECT_TRUE(shifted.get<msg::done>()) << shifted.name();
    EXPECT_THAT(texts(), ElementsAre("A"));

    // A character that needs shift on the layout gets it by itself.
    EXPECT_TRUE(send(msg::keyPress{KeyCombo{"!"}}).get<msg::done>());
    EXPECT_THAT(texts(), ElementsAre("!"));
}

TEST_F(KeysOnX11Test, ModifiersAreReleasedAfterAChord) {
    // The first flag is control. What this chord types is drained by the next call, so only the
    // later "b" is compared.
    EXPECT_TRUE(send(msg::keyPress{KeyCombo{"x", true, false, false, false}}).get<msg::done>());
    (void)window.presses();
    // Were control still held, this would arrive as a control character.
    EXPECT_TRUE(send(msg::keyPress{KeyCombo{"b"}}).get<msg::done>());
    EXPECT_THAT(texts(), ElementsAre("b"));
}

TEST_F(KeysOnX11Test, MediaNextArrivesAsTheAudioNextKey) {
    const Message reply = send(msg::mediaKey{MediaKey::next});
    EXPECT_TRUE(reply.get<msg::done>()) << reply.name();
    const auto typed = window.presses();
    // Exactly one press: the media key comes without any modifier.
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].keysym, static_cast<KeySym>(XF86XK_AudioNext));
}

// The layout the server types with, switched while the helper runs.
int runTool(std::vector<std::string> argv) {
    // These pointers lead into argv's own strings, which is why argv is taken by value and lives
    // until the call returns. The array must end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code if the tool ended by itself; -1 if it was killed by a signal, as when it could
    // not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(KeysOnX11Test, AfterTheServerSwitchesToGermanKeysTypeThatLayoutsCharacters) {
    EXPECT_TRUE(send(msg::keyPress{KeyCombo{"z"}}).get<msg::done>());
    EXPECT_THAT(texts(), ElementsAre("z"));

    // Named after the window's own connection, so the tool changes the same server the keys go to.
    ASSERT_EQ(runTool({"setxkbmap", "-display", DisplayString(window.display), "de"}), 0);
    // On the German layout z and y trade places, and ö has a key of its own.
    for (const char* letter : {"z", "y"}) {
        // With the US key codes still in use, asking for "z" would press the key that now types
        // "y", and the text would show it.
        const Message reply = send(msg::keyPress{KeyCombo{letter}});
        EXPECT_TRUE(reply.get<msg::done>()) << letter << " " << reply.name();
        EXPECT_THAT(texts(), ElementsAre(letter));
    }
    EXPECT_TRUE(send(msg::keyPress{KeyCombo{"ö"}}).get<msg::done>());
    const auto typed = window.presses();
    // Compared by keysym because XLookupString gives Latin-1: one byte for ö, where the string in
    // this source has two in UTF-8.
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].keysym, static_cast<KeySym>(XK_odiaeresis));

    // Puts back the layout for the tests that share this server, and shows that a second switch is
    // followed as well.
    ASSERT_EQ(runTool({"setxkbmap", "-display", DisplayString(window.display), "us"}), 0);
    EXPECT_TRUE(send(msg::keyPress{KeyCombo{"z"}}).get<msg::done>());
    EXPECT_THAT(texts(), ElementsAre("z"));
}

TEST_F(KeysOnX11Test, AKeyNoLayoutTypesFailsWithoutTyping) {
    const Message reply = send(msg::keyPress{KeyCombo{"Return"}});
    // "Return" is taken as text to type, not as the name of a key, and no layout has a key for it.
    ASSERT_TRUE(reply.get<msg::failure>()) << reply.name();
    EXPECT_EQ(reply.get<msg::failure>()->value, "keys: no key types Return");
    // Nothing is expected, so the full wait is spent; a shorter one keeps the test quick.
    EXPECT_TRUE(window.presses(std::chrono::milliseconds(200)).empty());
}

}  // namespace
}  // namespace brevanto::testing
