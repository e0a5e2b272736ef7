// The permissions, update, paired phones and settings sections over a model of fakes: what
// each shows for the model's state, and what its buttons and switches ask of the model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PanelFixture.h"
#include "controls/BrevantoToggle.h"
#include "controls/PillButton.h"
#include "link/PairedDeviceStore.h"
#include "menu/FoldRow.h"
#include "panel/PermissionsSection.h"
#include "panel/SettingsCards.h"

namespace brevanto::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// --- permissions ---

class PermissionsTest : public PanelFixture {
protected:
    // A plain copy of what one row shows. Its equality lets a whole list be compared at once, so
    // the order, the names and the ticks are all checked together.
    struct Row {
        std::string name;
        bool granted;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows() {
        std::vector<Row> out;
        for (PermissionRow* row : view->permissions()->rows()) out.push_back({row->name().toStdString(), row->granted()});
        return out;
    }
};

TEST_F(PermissionsTest, DeviceControlFirstThenEachInstalledPlayerBehindADivider) {
    makeView();
    struct Case {
        const char* what;
        bool trusted;
        std::vector<Player> installed;
        // An installed player without an entry counts as not granted: in the last case Spotify has
        // none and its row is unticked, while Music has one and is ticked.
        std::map<Player, PlayerAccess> access;
        std::vector<Row> rows;  // empty: the section is absent
    };
    const std::vector<Case> cases{
        {"not trusted, no player", false, {}, {}, {{"Device control", false}}},
        {"trusted, Music not asked",
         true,
         {Player::music},
         {{Player::music, PlayerAccess::notAsked}},
         {{"Device control", true}, {"Music", false}}},
        {"Spotify refused", true, {Player::spotify}, {{Player::spotify, PlayerAccess::denied}},
         {{"Device control", true}, {"Spotify", false}}},
        {"everything allowed",
         true,
         {Player::music, Player::spotify},
         {{Player::music, PlayerAccess::allowed}, {Player::spotify, PlayerAccess::allowed}},
         {}},
        {"installed with nothing recorded, in the model's order",
         true,
         {Player::spotify, Player::music},
         {{Player::music, PlayerAccess::allowed}},
         {{"Device control", true}, {"Spotify", false}, {"Music", true}}},
    };
    // All cases run on one view, so each also tests the change from the state before it. The
    // section disappears in the fourth case and has to come back in the fifth.
    for (const auto& c : cases) {
        // The three values are set before a single settle, so the checks see the finished
        // combination and not a mix with the previous case.
        model->accessibilityTrusted.set(c.trusted);
        model->installedPlayers.set(c.installed);
        model->playerAccess.set(c.access);
        settle();
        const bool shown = view->visibleSections().contains("permissions");
        // Only when everything is granted does the section go, and the Device control row goes
        // with it.
        EXPECT_EQ(shown, !c.rows.empty()) << c.what;
        if (!shown) continue;
        EXPECT_TRUE(rows() == c.rows) << c.what;
        // Dividers stand between rows and not around them: three rows have two, a single row has
        // none.
        EXPECT_EQ(view->permissions()->dividers(), static_cast<int>(c.rows.size()) - 1) << c.what;
        for (PermissionRow* row : view->permissions()->rows()) {
            EXPECT_EQ(row->height(), PermissionRow::kHeight) << c.what;
            // A button where it is missing, nothing to click where it is granted.
            EXPECT_EQ(row->allowButton() == nullptr, row->granted()) << c.what;
            // Device control says that calls turn the desktop's accessibility on; players say nothing.
            EXPECT_EQ(row->note(),
                      row->name() == "Device control" ? PermissionsSection::deviceControlNote() : QString())
                << c.what;
        }
    }
}

TEST_F(PermissionsTest, AllowNextToAPlayerAsksTheModelForThatPlayerAndRefreshesAfterwards) {
    // The fakes are filled before the view is made, since the assertion below expects the first
    // display to show their answers already.
    fixture.fakes.trust(true);
    fixture.fakes.scripts->installed = {Player::music, Player::spotify};
    fixture.fakes.scripts->answers = {{Player::music, PlayerAccess::allowed}, {Player::spotify, PlayerAccess::denied}};
    makeView();
    // The section lists the granted entries too as long as one is missing. The assertion also
    // guards the index 2 used for the click.
    ASSERT_TRUE(rows() == (std::vector<Row>{{"Device control", true}, {"Music", true}, {"Spotify", false}}));

    // Drops the calls made while setting up, because ElementsAre below accepts no extra entries.
    events().clear();
    // Row 2 is the only one with a button; the granted rows return null for theirs. The first
    // recorded call is the question about Spotify, and the two after it are the refresh going
    // through both installed players.
    click(view->permissions()->rows()[2]->allowButton());
    // Spotify was refused: the model asks once, sends the user to the settings instead of the
    // engine, and reads the permissions again.
    EXPECT_THAT(events(), ElementsAre("scripts.access spotify", "scripts.access music", "scripts.access spotify"));

    // The user allows it in the prompt: the next refresh shows the tick and the section goes.
    fixture.fakes.scripts->answers[Player::spotify] = PlayerAccess::allowed;
    // The changed answer of the fake has no effect until the model reads the permissions again.
    model->refreshPermissions();
    settle();
    EXPECT_FALSE(view->visibleSections().contains("permissions"));
}

// --- update card ---

TEST_F(PanelFixture, TheUpdateCardShowsTheVersionAndInstallChecksNow) {
    makeView();
    EXPECT_FALSE(view->visibleSections().contains("update"));
    // The card hangs on this value: it is absent beforehand and appears once a version is set.
    model->update.set("1.5");
    settle();
    ASSERT_TRUE(view->visibleSections().contains("update"));
    EXPECT_EQ(view->updateCard()->version()->text(), "Version 1.5");
    EXPECT_EQ(view->updateCard()->installButton()->text(), "Install");
    // kHeight covers only the content; the card adds its padding above and below.
    EXPECT_EQ(view->updateCard()->height(), UpdateCard::kHeight + 2 * Card::kVerticalPadding);

    click(view->updateCard()->installButton());
    EXPECT_TRUE(*model->wantsPanelClosed);
    ASSERT_NE(fixture.updater, nullptr);

    // Automatic checks switched off clear the version, and the card goes.
    model->setCheckUpdates(false);
    settle();
    EXPECT_FALSE(view->visibleSections().contains("update"));
}

// --- paired phones ---

class DevicesCardTest : public PanelFixture {
protected:
    // Saves the phones first and then fills the model from the store, so both hold the same list.
    // The tests rely on that when they remove a phone and look in both places. Phones from an
    // earlier call stay in the store and are loaded again.
    void pair(const std::vector<PairedDevice>& phones) {
        // The phones live in the fake secrets, not in this object. That is why a test can build a
        // new store over the same secrets and see what was really saved.
        PairedDeviceStore store(fixture.fakes.secrets);
        for (const auto& phone : phones) store.save(phone);
        model->devices.set(store.load());
        settle();
    }
    // Reads the full names, not the shortened text a narrow row may draw.
    std::vector<std::string> shownNames() {
        std::vector<std::string> names;
        for (DeviceRow* row : view->devicesCard()->rows()) names.push_back(row->name()->text().toStdString());
        return names;
    }
};

TEST_F(DevicesCardTest, TheFoldCountsThePhonesAndOpensOntoOneRowEach) {
    makeView();
    EXPECT_FALSE(view->visibleSections().contains("devices"));
    pair({pairedPhone("p1", "Ada's iPhone", 1), pairedPhone("p2", "Bo's iPhone", 2)});
    DevicesCard& card = *view->devicesCard();
    ASSERT_TRUE(view->visibleSections().contains("devices"));
    EXPECT_EQ(card.foldRow()->value(), QString("2"));
    EXPECT_TRUE(card.body()->isHidden());

    click(card.foldRow());
    // Lets the opening run to its end, so the rows have their final positions before childAt looks
    // between them.
    advance(seconds(1));
    EXPECT_TRUE(view->devicesOpen());
    EXPECT_THAT(shownNames(), ElementsAre("Ada's iPhone", "Bo's iPhone"));
    // Each row has a divider right above it.
    for (DeviceRow* row : card.rows()) {
        EXPECT_EQ(row->height(), DeviceRow::kHeight);
        // Looks at the point one pixel above the row's top edge and one pixel in from its left.
        // With no widget there childAt returns null, the cast stays null and the check fails.
        QWidget* above = card.body()->inner()->childAt(row->x() + 1, row->y() - 1);
        EXPECT_NE(dynamic_cast<Divider*>(above), nullptr) << row->id();
    }

    // Remove asks no question: the phone goes and the count follows.
    events().clear();
    click(card.rows()[0]->removeButton());
    // Uses Contains because removing a phone may record other calls too; only the disconnect of p1
    // matters here.
    EXPECT_THAT(events(), Contains("server.disconnect p1"));
    EXPECT_EQ(card.foldRow()->value(), QString("1"));
    EXPECT_THAT(shownNames(), ElementsAre("Bo's iPhone"));
    // A new store over the same secrets shows that the phone was deleted there and not just taken
    // out of the model.
    EXPECT_EQ(PairedDeviceStore(fixture.fakes.secrets).load().size(), 1u);

    // The rows are fetched again after the first removal, so index 0 now means Bo's iPhone. With
    // the last phone gone the whole section goes, not just its rows.
    click(card.rows()[0]->removeButton());
    EXPECT_FALSE(view->visibleSections().contains("devices"));
    EXPECT_TRUE(PairedDeviceStore(fixture.fakes.secrets).load().empty());
}

TEST_F(DevicesCardTest, ALongNameStaysOnOneLineAndNamesArePlainText) {
    makeView();
    // 120 wide letters cannot fit on one line of the panel, so the label has to shorten the name.
    const std::string longName(120, 'W');
    pair({pairedPhone("p1", longName, 1), pairedPhone("p2", "<b>x</b>", 2)});
    view->setDevicesOpen(true, false);
    settle();
    // Guards the fixed indexes 0 and 1 used below.
    ASSERT_EQ(view->devicesCard()->rows().size(), 2u);
    LineLabel* name = view->devicesCard()->rows()[0]->name();
    EXPECT_EQ(name->text().toStdString(), longName);
    // Only the drawn text is cut and ends in the ellipsis character U+2026; text() above still
    // returns the whole name.
    EXPECT_TRUE(name->shownText().endsWith(QChar(0x2026)));
    // A wrapped name would make the label or the row taller than one line.
    EXPECT_EQ(name->height(), name->sizeHint().height());
    EXPECT_EQ(view->devicesCard()->rows()[0]->height(), DeviceRow::kHeight);
    // The button keeps its room.
    PillButton* remove = view->devicesCard()->rows()[0]->removeButton();
    EXPECT_GE(remove->width(), remove->sizeHint().width());
    // A Qt label in its default mode would take this for rich text and draw a bold x. A phone's
    // name must appear exactly as it was given.
    EXPECT_EQ(view->devicesCard()->rows()[1]->name()->shownText(), "<b>x</b>");
}

// --- settings ---

class SettingsCardTest : public PanelFixture {
protected:
    SettingsCard& card() { return *view->settingsCard(); }
    // Opens the settings without a click on the fold, so one settle is enough and no time has to
    // pass. The view has to exist already.
    void openSettings() {
        view->setSettingsOpen(true, false);
        settle();
    }
};

TEST(SettingsVersionTest, TheBuildNumberOrADash) {
    EXPECT_EQ(SettingsCard::versionText("1.3", 42), "Version 1.3 (42)");
    EXPECT_EQ(SettingsCard::versionText("1.3", std::nullopt), "Version 1.3 (-)");
    // Filled in one pass.
    EXPECT_EQ(SettingsCard::versionText("%@", 0), "Version %@ (0)");
}

TEST_F(SettingsCardTest, TheVersionLineAndItsButtons) {
    makeView();
    openSettings();
    EXPECT_EQ(card().versionText()->text(), "Version 1.4.2 (42)");
    click(card().checkNowButton());
    EXPECT_TRUE(*model->wantsPanelClosed);

    // The first click left the flag true, so without this reset the last check would pass even if
    // the log row did not close the panel.
    model->wantsPanelClosed.set(false);
    events().clear();
    click(card().logRow());
    // Exactly one call is expected: opening the folder in the fixture's scratch directory.
    EXPECT_THAT(events(), ElementsAre("workspace.open " + (fixture.scratch / "Brevanto").string()));
    EXPECT_TRUE(*model->wantsPanelClosed);
}

class BuildlessSettingsCardTest : public SettingsCardTest {
protected:
    // Done in the constructor because GoogleTest runs it before SetUp, so the replacement is in
    // place before the fixture sets anything up.
    BuildlessSettingsCardTest() { fixture.appInfo = std::make_shared<BuildlessAppInfo>(); }
};

TEST_F(BuildlessSettingsCardTest, AMissingBuildNumberShowsADash) {
    makeView();
    openSettings();
    EXPECT_EQ(card().versionText()->text(), "Version 1.5 (-)");
}

TEST_F(SettingsCardTest, SwitchesShowWhatTheModelHoldsAfterItsSetter) {
    makeView();
    openSettings();
    struct Case {
        const char* what;
        // Both are functions so that the loop can read the widget and the value afresh before and
        // after the click.
        std::function<BrevantoToggle*()> toggle;
        std::function<bool()> modelValue;
    };
    const std::vector<Case> cases{
        {"open at login", [&] { return card().openAtLogin(); }, [&] { return *model->opensAtLogin; }},
        {"allow new iPhones", [&] { return card().allowNewPhones(); }, [&] { return *model->allowNewPhones; }},
        {"covers", [&] { return card().coverLookup(); }, [&] { return *model->coverLookup; }},
        {"updates", [&] { return card().checkUpdates(); }, [&] { return *model->checkUpdates; }},
    };
    for (const auto& c : cases) {
        // The starting value is read and not assumed, so the test holds for switches that start on
        // as well as off.
        const bool before = c.modelValue();
        EXPECT_EQ(c.toggle()->isOn(), before) << c.what;
        click(c.toggle());
        EXPECT_EQ(c.modelValue(), !before) << c.what;
        // The switch and the model are checked separately: a switch that only flipped itself would
        // pass this line but fail the one before.
        EXPECT_EQ(c.toggle()->isOn(), !before) << c.what;
        EXPECT_EQ(c.toggle()->height(), 40) << c.what;
        EXPECT_EQ(c.toggle()->switchRect().size(), QSizeF(38, 22)) << c.what;
        EXPECT_TRUE(c.toggle()->toggleStyle().onLava) << c.what;
    }
}

TEST_F(SettingsCardTest, ASwitchTheModelRefusesStaysAsTheModelSays) {
    // Makes the fake login item turn down the request, so the model cannot take over the new
    // value.
    fixture.loginItem->refusal = std::string("the session refused it");
    makeView();
    openSettings();
    // The click has to mean switching on, as only then is register called.
    ASSERT_FALSE(card().openAtLogin()->isOn());
    events().clear();
    click(card().openAtLogin());
    // The request did reach the login item, so the switch stays off because of the refusal and not
    // because the click was lost.
    EXPECT_THAT(events(), Contains("loginItem.register"));
    EXPECT_FALSE(*model->opensAtLogin);
    EXPECT_FALSE(card().openAtLogin()->isOn());

    // Changed elsewhere, the switch follows.
    model->opensAtLogin.set(true);
    // The value was set directly, past the login item and its refusal. The switch follows the
    // model's value and not its own last click.
    settle();
    EXPECT_TRUE(card().openAtLogin()->isOn());
}

TEST_F(SettingsCardTest, TheNoteStandsUnderAllowNewIPhonesWhileItIsOff) {
    makeView();
    openSettings();
    EXPECT_TRUE(card().note()->isHidden());

    click(card().allowNewPhones());
    // Everything below depends on the switch being off now, so the test stops if the click did not
    // get through.
    ASSERT_FALSE(*model->allowNewPhones);
    EXPECT_FALSE(card().note()->isHidden());
    const QRect toggle = card().allowNewPhones()->geometry();
    const QRect note = card().note()->geometry();
    // The note starts right where the switch ends, with no gap between them.
    EXPECT_EQ(note.y(), toggle.y() + toggle.height());
    // Then its padding of 10, then the divider before the next switch.
    EXPECT_EQ(card().coverLookup()->geometry().y(), note.y() + note.height() + 1);
    // More than the padding alone, so the note really has a line of text in it.
    EXPECT_GT(note.height(), 10);

    model->setAllowNewPhones(true);
    settle();
    EXPECT_TRUE(card().note()->isHidden());
    // The hidden note takes up no room, and only the divider's one pixel is left between the
    // switches. The rectangle copied earlier still holds because the note lies below this switch
    // and does not move it.
    EXPECT_EQ(card().coverLookup()->geometry().y(), toggle.y() + toggle.height() + 1);
}

TEST_F(SettingsCardTest, TheFoldOpensWithTheSpringAndIsClosedOnEveryOpening) {
    makeView();
    setPanelOpen(true);
    EXPECT_FALSE(view->settingsOpen());
    EXPECT_TRUE(card().body()->isHidden());
    // The height with the fold closed, kept for the comparisons after opening and after reopening.
    const double closed = view->contentHeight();

    click(card().foldRow());
    // The open state changes with the click itself, while the rows are still moving.
    EXPECT_TRUE(view->settingsOpen());
    EXPECT_TRUE(card().body()->animating());
    // Long enough for the spring to have started and too short for it to finish, so the fraction
    // lies strictly between 0 and 1.
    advance(milliseconds(50));
    EXPECT_GT(card().body()->fraction(), 0);
    EXPECT_LT(card().body()->fraction(), 1);
    advance(seconds(1));
    EXPECT_FALSE(card().body()->animating());
    EXPECT_EQ(card().body()->fraction(), 1);
    EXPECT_DOUBLE_EQ(card().foldRow()->chevronAngle(), 90);
    // The panel grows with the rows.
    EXPECT_GT(view->contentHeight(), closed + 200);

    setPanelOpen(false);
    // Closing the panel leaves the fold open; it is reset when the panel opens again.
    EXPECT_TRUE(view->settingsOpen());
    setPanelOpen(true);
    EXPECT_FALSE(view->settingsOpen());
    // The reset does not animate: the panel comes up with the fold already closed and at exactly
    // its earlier height, not shrinking in front of the user.
    EXPECT_FALSE(card().body()->animating());
    EXPECT_TRUE(card().body()->isHidden());
    EXPECT_EQ(view->contentHeight(), closed);
}

}  // namespace
}  // namespace brevanto::testing
