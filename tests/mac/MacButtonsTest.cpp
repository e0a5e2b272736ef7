// Key presses and media keys on the simulated desktop, whose layouts are the real xkb ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "ScratchFolder.h"
#include "mac/MacButtons.h"
#include "platform/linux/MacKeyCodes.h"
#include "platform/linux/XkbKeyboardLayout.h"
#include "platform/sim/SimulatedAccessibility.h"
#include "platform/sim/SimulatedBlockingCalls.h"
#include "platform/sim/SimulatedKeys.h"
#include "platform/sim/SimulatedPlatform.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Presses keys through MacButtons, postMediaKey and MacExtras on a simulated desktop driven by a
// manual loop, then compares what the desktop's journal recorded: key codes, flags and virtual
// times. A test first sets up the shared world (trust, layout, whether events can be made), then
// presses, lets virtual time run and reads the journal. The journal grows across presses, so a
// test that checks several in turn clears it before each. The last two tests need no desktop and
// check the evdev code mapping and the reading of the system's layout file.
class KeysTest : public ::testing::Test {
protected:
    KeysTest() { SimulatedAccessibility(world).setTrusted(true); }

    // Puts the layout into the shared bundle before making the object, so the new MacButtons finds
    // it whenever it looks. The bundle keeps that layout until the next call replaces it.
    std::shared_ptr<mac::MacButtons> buttons(const std::string& layout = "us") {
        platform->keyboardLayout = std::make_shared<XkbKeyboardLayout>(XkbKeyboardLayout::Names{"evdev", "pc105", layout, ""});
        return mac::MacButtons::make(platform);
    }

    // Turns the callback's answer into a return value. The MacButtons is a temporary that this
    // function lets go of once press() returns, so the rest of the chord must not depend on the
    // caller holding it. A chord with modifiers ends 60 ms after its first event, which the ten
    // steps of 10 ms cover.
    ErrorText press(const KeyCombo& combo) {
        // Two levels of optional: the outer one is empty until the callback runs, the inner one is
        // empty on success. A press that never answers therefore comes back as "no answer" and
        // cannot pass for a success.
        std::optional<ErrorText> answer;
        buttons()->press(combo, [&](ErrorText e) { answer = std::move(e); });
        EXPECT_FALSE(answer) << "answered before press() returned";
        loop->runUntilIdle();
        for (int i = 0; i < 10 && !answer; ++i) loop->advanceBy(milliseconds(10));
        return answer.value_or(ErrorText("no answer"));
    }

    // The journal as "code down|up flags@ms" from the first event.
    std::vector<std::string> posted() const {
        std::vector<std::string> out;
        const auto journal = keys.journal();
        for (const auto& e : journal) {
            // "-" stands for an event whose flags were left unset. Flags that are set but zero
            // print as a plain "0", because %#llx puts no 0x before zero, hence "56 up 0@60" in
            // the chord tests.
            char flags[32] = "-";
            if (e.flags) std::snprintf(flags, sizeof flags, "%#llx", static_cast<unsigned long long>(*e.flags));
            // front() is reached only inside the loop, so an empty journal gives an empty list.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.at - journal.front().at).count();
            out.push_back(std::to_string(e.keyCode) + (e.down ? " down " : " up ") + flags + "@" + std::to_string(ms));
        }
        return out;
    }

    // Members are constructed in this order: world needs loop, and platform and keys need world.
    // Moving one above what it uses would read a member that does not exist yet.
    ManualLoopPtr loop = ManualLoop::create();
    SimulatedDesktopPtr world = SimulatedDesktop::create(Runtime::manual(loop));
    std::shared_ptr<PlatformBundle> platform = simulatedPlatform(world);
    SimulatedKeys keys{world};
};

// The second value of a KeyLookup says whether the key needs shift: "1" and "!" are both key 18,
// only the latter with shift. Letters ignore case, so "A" gives the same lookup as "a", while key
// names are case-sensitive. Codes stand for positions, which is why the German z is 16, the key
// that types y on a US board.
TEST_F(KeysTest, KeyLookupTable) {
    struct Case {
        const char* layout;
        const char* key;
        std::optional<mac::KeyLookup> expected;
    };
    const Case cases[] = {
        {"us", "return", mac::KeyLookup{36, false}},
        {"us", "Return", std::nullopt},
        {"us", "missionControl", mac::KeyLookup{160, false}},
        {"us", "f12", mac::KeyLookup{111, false}},
        {"us", "a", mac::KeyLookup{0, false}},
        {"us", "A", mac::KeyLookup{0, false}},
        {"us", "!", mac::KeyLookup{18, true}},
        {"us", "?", mac::KeyLookup{44, true}},
        {"us", ":", mac::KeyLookup{41, true}},
        {"us", "1", mac::KeyLookup{18, false}},  // the main row's, not the keypad's 83
        {"us", "*", mac::KeyLookup{67, false}},  // the keypad types it unshifted, before 8's shift
        {"us", " ", mac::KeyLookup{49, false}},
        {"us", "\u00e9", std::nullopt},
        {"us", "ab", std::nullopt},
        {"de", "z", mac::KeyLookup{16, false}},
        {"de", "y", mac::KeyLookup{6, false}},
        {"de", "\u00f6", mac::KeyLookup{41, false}},
        {"de", "\u00d6", mac::KeyLookup{41, false}},
        {"fr", "a", mac::KeyLookup{12, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(buttons(c.layout)->keyCode(c.key), c.expected) << c.layout << " " << c.key;
    }
}

// Key names do not go through the layout, so tab keeps its code 48 when the layout is unusable,
// while a character has nothing to be looked up in.
TEST_F(KeysTest, ALayoutThatDoesNotCompileFindsOnlyNamedKeys) {
    auto broken = buttons("no-such-layout");
    EXPECT_FALSE(platform->keyboardLayout->usable());
    EXPECT_EQ(broken->keyCode("a"), std::nullopt);
    EXPECT_EQ(broken->keyCode("tab"), (mac::KeyLookup{48, false}));
}

// Without modifiers the key goes down at once; the 20 ms lead of a chord exists only when a
// modifier has to go down first.
TEST_F(KeysTest, APlainKeyIsTwoEventsFortyMillisecondsApartWithTheirOwnFlags) {
    EXPECT_EQ(press({"a"}), std::nullopt);
    EXPECT_THAT(posted(), ElementsAre("0 down -@0", "0 up -@40"));
}

// Arrow keys carry two bits, 0x800000 and 0x200000, together 0xa00000; f5 and forwardDelete carry
// only the first. The other two keys leave their flags unset.
TEST_F(KeysTest, NamedKeysCarryTheirFlags) {
    struct Case {
        const char* key;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"left", {"123 down 0xa00000@0", "123 up 0xa00000@40"}},
        {"up", {"126 down 0xa00000@0", "126 up 0xa00000@40"}},
        {"f5", {"96 down 0x800000@0", "96 up 0x800000@40"}},
        {"forwardDelete", {"117 down 0x800000@0", "117 up 0x800000@40"}},
        {"missionControl", {"160 down -@0", "160 up -@40"}},
        {"return", {"36 down -@0", "36 up -@40"}},
    };
    for (const auto& c : cases) {
        keys.clearJournal();
        EXPECT_EQ(press({c.key}), std::nullopt) << c.key;
        EXPECT_EQ(posted(), c.events) << c.key;
    }
}

// A modifier's event carries the flags as they stand after it: 0x20000 for the first, then 0x20000
// | 0x100000 = 0x120000. On release, 55 up has already lost 0x100000 and the last event carries 0.
// The key follows the modifiers by 20 ms, stays down for 40 ms, and the modifiers go up right
// after it at 60 ms.
TEST_F(KeysTest, ChordsPressModifiersInOrderAndReleaseThemInReverse) {
    EXPECT_EQ(press({"4", false, false, true, true}), std::nullopt);
    EXPECT_THAT(posted(), ElementsAre("56 down 0x20000@0", "55 down 0x120000@0", "21 down 0x120000@20",
                                      "21 up 0x120000@60", "55 up 0x20000@60", "56 up 0@60"));

    keys.clearJournal();
    // The combination asks for no modifier; shift comes from the lookup, which says that "!" is
    // key 18 with shift.
    EXPECT_EQ(press({"!"}), std::nullopt);
    EXPECT_THAT(posted(), ElementsAre("56 down 0x20000@0", "18 down 0x20000@20", "18 up 0x20000@60", "56 up 0@60"));

    keys.clearJournal();
    // The arrow's own bits join those of the modifiers: 0xc0000 | 0xa00000 = 0xac0000, on the
    // key's events only.
    EXPECT_EQ(press({"right", true, true, false, false}), std::nullopt);
    EXPECT_THAT(posted(), ElementsAre("59 down 0x40000@0", "58 down 0xc0000@0", "124 down 0xac0000@20",
                                      "124 up 0xac0000@60", "58 up 0x40000@60", "59 up 0@60"));
}

TEST_F(KeysTest, TwoPressesPostFromTheKeysQueueEachWithItsOwnGaps) {
    SimulatedBlockingCalls calls(world);
    // Recording has to start before the presses, or the check that nothing was called inside
    // press() would prove nothing.
    calls.record(true);
    auto pressing = buttons();
    std::vector<std::string> answers;
    pressing->press({"a", false, false, true, false}, [&](ErrorText e) { answers.push_back("a " + e.value_or("ok")); });
    // This press has no modifier, so its key goes down at 0 ms and up at 40 ms, inside the 60 ms
    // of the first chord. Its events keep their flags unset even though the other chord holds
    // shift.
    pressing->press({"b"}, [&](ErrorText e) { answers.push_back("b " + e.value_or("ok")); });
    EXPECT_THAT(calls.calls(), IsEmpty()) << "the display server is never waited for inside press()";

    loop->runUntilIdle();
    loop->advanceBy(milliseconds(100));
    // Each press keeps its own gaps: the second starts while the first waits, and each is
    // answered when its chord ends.
    EXPECT_THAT(answers, ElementsAre("b ok", "a ok"));
    EXPECT_THAT(posted(), ElementsAre("56 down 0x20000@0", "11 down -@0", "0 down 0x20000@20", "11 up -@40",
                                      "0 up 0x20000@60", "56 up 0@60"));
    // One call per event: four for the chord with shift and two for the plain key.
    const auto made = calls.calls();
    ASSERT_EQ(made.size(), 6u);
    for (const auto& call : made) EXPECT_EQ(call, (BlockingCall{"keys.post", "brevanto.keys"}));
}

// A failed press must not post even its modifiers, since a modifier that went down without the
// rest of its chord would stay held. That is why two of the presses here have modifiers.
TEST_F(KeysTest, FailuresPostNothing) {
    EXPECT_EQ(press({"Return"}), "keys: no key types Return");
    keys.setCanMakeEvents(false);
    EXPECT_EQ(press({"a", false, false, true, false}), "keys: no key event");
    // Events can be made again, so the next failures can come only from the missing trust.
    keys.setCanMakeEvents(true);
    SimulatedAccessibility(world).setTrusted(false);
    EXPECT_EQ(press({"a", true, false, false, true}), "keys: device control (Accessibility) not allowed");
    EXPECT_EQ(mac::postMediaKey(*platform, MediaKey::next), "Accessibility not allowed");
    EXPECT_THAT(keys.journal(), IsEmpty());
}

// A bundle without a key service gives the same texts as one whose events cannot be made. The
// press() helper also checks that this failure, like the others, arrives after press() has
// returned.
TEST_F(KeysTest, ADesktopWithoutKeyEventsFailsWithTheTextsForAnEventThatCannotBeMade) {
    platform->keys = nullptr;
    EXPECT_EQ(press({"a", false, false, true, false}), "keys: no key event");
    EXPECT_EQ(mac::postMediaKey(*platform, MediaKey::playPause), "cannot create event");
}

// data1 holds the key number above its low 16 bits and the state below: 0x110A00 is key 17 (0x11)
// with 0xA00 for the press, and 0x110B00 is its release. modifierFlags repeats the state.
TEST_F(KeysTest, MediaKeysArePressAndReleaseOfTheAuxiliaryButtons) {
    const struct {
        MediaKey key;
        std::int64_t down;
        std::int64_t up;
    } cases[] = {{MediaKey::playPause, 0x100A00, 0x100B00}, {MediaKey::next, 0x110A00, 0x110B00},
                 {MediaKey::previous, 0x120A00, 0x120B00}};
    for (const auto& c : cases) {
        keys.clearJournal();
        EXPECT_EQ(mac::postMediaKey(*platform, c.key), std::nullopt);
        const auto journal = keys.journal();
        ASSERT_EQ(journal.size(), 2u);
        EXPECT_EQ(journal[0].kind, PostedKey::Kind::systemDefined);
        EXPECT_EQ(journal[0].subtype, 8);
        EXPECT_EQ(journal[0].modifierFlags, 0xA00u);
        EXPECT_EQ(journal[0].data1, c.down);
        EXPECT_EQ(journal[0].data2, -1);
        EXPECT_EQ(journal[1].subtype, 8);
        EXPECT_EQ(journal[1].modifierFlags, 0xB00u);
        EXPECT_EQ(journal[1].data1, c.up);
        EXPECT_EQ(journal[0].at, journal[1].at) << "no wait between press and release";
    }
    keys.setCanMakeEvents(false);
    EXPECT_EQ(mac::postMediaKey(*platform, MediaKey::next), "cannot create event");
}

// MacExtras posts from a queue of its own, not the one MacButtons uses, and hands the result to
// the callback once the loop runs.
TEST_F(KeysTest, APhonesMediaKeysGoOutFromTheirQueueInOrderAndAnswerOnTheMainLoop) {
    SimulatedBlockingCalls calls(world);
    calls.record(true);
    mac::MacExtras extras(platform);
    std::vector<std::string> answers;
    extras.pressMediaKey(MediaKey::next, [&](ErrorText e) { answers.push_back("next " + e.value_or("ok")); });
    extras.pressMediaKey(MediaKey::previous, [&](ErrorText e) { answers.push_back("previous " + e.value_or("ok")); });
    EXPECT_THAT(calls.calls(), IsEmpty());
    loop->runUntilIdle();
    EXPECT_THAT(answers, ElementsAre("next ok", "previous ok"));
    const auto journal = keys.journal();
    ASSERT_EQ(journal.size(), 4u);
    // Entries 0 and 1 are the press and release of the first key, 2 and 3 those of the second, so
    // the pairs do not interleave.
    EXPECT_EQ(journal[0].data1, 0x110A00);
    EXPECT_EQ(journal[2].data1, 0x120A00);
    for (const auto& call : calls.calls()) EXPECT_EQ(call, (BlockingCall{"keys.post", "brevanto.mediakeys"}));

    answers.clear();
    keys.setCanMakeEvents(false);
    extras.pressMediaKey(MediaKey::next, [&](ErrorText e) { answers.push_back("next " + e.value_or("ok")); });
    loop->runUntilIdle();
    EXPECT_THAT(answers, ElementsAre("next cannot create event"));
}

// Codes 18 and 83 both type a 1, on the main row and on the keypad, and must stay apart as 2 and
// 79. Codes with no counterpart give no value; 160 still maps although 127 and 128 do not, so a
// plain upper limit would not do.
TEST(MacKeyCodesTest, PositionsMapToEvdevCodes) {
    struct Case {
        std::uint16_t mac;
        std::optional<std::uint16_t> evdev;
    };
    const Case cases[] = {{0, 30},   {36, 28},  {18, 2},   {83, 79},  {82, 82},  {71, 69},  {56, 42},
                          {55, 125}, {59, 29},  {58, 56},  {123, 105}, {122, 59}, {111, 88}, {52, std::nullopt},
                          {127, std::nullopt}, {128, std::nullopt}, {160, 120}};
    for (const auto& c : cases) EXPECT_EQ(evdevCode(c.mac), c.evdev) << c.mac;
    EXPECT_EQ(evdevMediaCode(17), 163);
    EXPECT_EQ(evdevMediaCode(19), std::nullopt);
}

// Quotes around a value are dropped and a bare value is accepted. An empty or absent layout gives
// "us", an absent variant stays empty, and the model is "pc105" even where the text does not name
// it.
TEST(XkbLayoutTest, TheSystemLayoutComesFromTheConsoleSetupElseUS) {
    const test::ScratchFolder scratch;
    const auto& dir = scratch.path();
    struct Case {
        const char* text;
        const char* layout;
        const char* variant;
    };
    const Case cases[] = {
        {"XKBMODEL=\"pc105\"\nXKBLAYOUT=\"de\"\nXKBVARIANT=\"nodeadkeys\"\n", "de", "nodeadkeys"},
        {"XKBLAYOUT=fr\n", "fr", ""},
        {"XKBLAYOUT=\"\"\n", "us", ""},
        {"", "us", ""},
    };
    for (const auto& c : cases) {
        // The same path is written again for each case, so systemNames() has to read the file on
        // each call.
        test::writeFile(dir / "keyboard", c.text);
        const auto names = XkbKeyboardLayout::systemNames(dir / "keyboard");
        EXPECT_EQ(names.layout, c.layout) << c.text;
        EXPECT_EQ(names.variant, c.variant) << c.text;
        EXPECT_EQ(names.rules, "evdev");
        EXPECT_EQ(names.model, "pc105");
    }
    EXPECT_EQ(XkbKeyboardLayout::systemNames(dir / "missing").layout, "us");
}

}  // namespace
}  // namespace brevanto::testing
