/*
 * Drives a helper model against a simulated updater and checks how the update setting, the menu
 * notice and the log follow from it. Tests seed the stored defaults and the update feed first and
 * then start a model, because starting is when the legacy "checkUpdates" value is moved. Scheduled
 * checks come due as a test advances the fake loop, and user-initiated ones are followed by
 * draining it. Results are read from the model's fields, the defaults and the recorded log lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SettingsFixture.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class UpdaterTest : public ::testing::Test, protected SettingsFixture {
protected:
    // An absent key counts as on, so a false result proves that false is really stored, while a
    // true result can also mean that nothing is stored.
    bool frameworkChecks() const { return fakes.defaults->boolean(SimulatedUpdater::automaticChecksKey).value_or(true); }
};

// --- the legacy setting ---

TEST_F(UpdaterTest, AStoredFalseIsMovedIntoTheFrameworkOnceAndRemoved) {
    // Has to be stored before the model starts, since the move happens during the start.
    fakes.defaults->set("checkUpdates", false);
    auto model = startedModel();

    EXPECT_FALSE(*model->checkUpdates);
    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    EXPECT_FALSE(fakes.defaults->value("checkUpdates").has_value());
    EXPECT_TRUE(updater->started());

    // The next start finds nothing to move and keeps the framework's choice.
    model.reset();
    // Uses the same fakes again, so this model sees the defaults as the first one left them.
    auto next = startedModel();
    EXPECT_FALSE(*next->checkUpdates);
    EXPECT_FALSE(frameworkChecks());
}

TEST_F(UpdaterTest, AStoredTrueOverridesAnEarlierFrameworkChoice) {
    // The two stored values disagree on purpose: with false already under the framework's key, a
    // true outcome can come only from the legacy value.
    fakes.defaults->set(SimulatedUpdater::automaticChecksKey, false);
    fakes.defaults->set("checkUpdates", true);
    auto model = startedModel();
    EXPECT_TRUE(*model->checkUpdates);
    EXPECT_TRUE(frameworkChecks());
    EXPECT_FALSE(fakes.defaults->value("checkUpdates").has_value());
}

TEST_F(UpdaterTest, AStoredValueOfAnotherTypeStaysAndChangesNothing) {
    const std::vector<UserDefaults::Value> values = {std::string("false"), std::int64_t{0}, 0.0};
    for (const auto& value : values) {
        // A new fixture for each value hides the test's own, so what one value leaves behind
        // cannot decide the next case, and the check after the loop starts from defaults the loop
        // did not write.
        SettingsFixture f;
        f.fakes.defaults->setValue("checkUpdates", value);
        f.fakes.defaults->set(SimulatedUpdater::automaticChecksKey, false);
        auto model = f.startedModel();
        EXPECT_FALSE(*model->checkUpdates);  // the framework's own choice
        EXPECT_EQ(f.fakes.defaults->value("checkUpdates"), value);
    }
    // And with no choice of the framework's, checks are on.
    fakes.defaults->set("checkUpdates", "no");
    // With no framework choice stored, a "no" read as false would turn checks off here, so the
    // true below shows that the text was not converted.
    auto model = startedModel();
    EXPECT_TRUE(*model->checkUpdates);
    EXPECT_EQ(fakes.defaults->string("checkUpdates"), "no");
}

TEST_F(UpdaterTest, TheSettingsLineShowsTheFrameworksChoice) {
    fakes.defaults->set("checkUpdates", false);
    // Built and started by hand so that the line logged during the start is still in the recorder.
    auto model = std::make_shared<HelperModel>(environment());
    model->start();
    // The recorder compares whole events, so the "log: " prefix and the other settings in the line
    // have to match too.
    EXPECT_TRUE(fakes.recorder->has("log: [settings] new iPhones allowed, cover lookup on, update check off"));
}

// --- scheduled and user-initiated checks ---

TEST_F(UpdaterTest, AScheduledFindIsAnnouncedInTheMenuAndCheckingNowShowsTheUpdatersWindow) {
    feed.update = UpdateItem{"2.0"};
    auto model = startedModel();

    // One full interval brings exactly one scheduled check due.
    fakes.loop->advanceBy(checkInterval);
    EXPECT_THAT(logLines(), ElementsAre("[update] 2.0 available, shown in the menu"));
    EXPECT_EQ(*model->update, std::optional<std::string>("2.0"));
    EXPECT_FALSE(updater->showsWindow());

    // A later scheduled check does not interrupt the session under way.
    fakes.loop->advanceBy(checkInterval);
    EXPECT_EQ(logLines().size(), 1u);

    model->checkForUpdatesNow();
    // Checked before the loop runs: the request to close the panel is made inside the call and
    // does not wait for the check's result.
    EXPECT_TRUE(*model->wantsPanelClosed);
    fakes.loop->runUntilIdle();
    EXPECT_THAT(logLines(), ElementsAre("[update] 2.0 available, shown in the menu",
                                        "[update] 2.0 available, shown by the updater"));
    EXPECT_TRUE(updater->showsWindow());
    EXPECT_EQ(*model->update, std::optional<std::string>("2.0"));

    // The notice outlasts the updater's window and goes when the session ends.
    updater->endSession();
    EXPECT_FALSE(model->update->has_value());
}

TEST_F(UpdaterTest, NothingIsCheckedBeforeStartOrWhileAutomaticChecksAreOff) {
    feed.update = UpdateItem{"2.0"};
    fakes.defaults->set(SimulatedUpdater::automaticChecksKey, false);
    auto model = startedModel();
    // Three intervals give a schedule that should not exist several chances to show itself in the
    // log.
    fakes.loop->advanceBy(checkInterval * 3);
    EXPECT_THAT(logLines(), IsEmpty());

    // Switched on, the schedule begins.
    model->setCheckUpdates(true);
    fakes.loop->advanceBy(checkInterval);
    EXPECT_THAT(logLines(), ElementsAre("[settings] update check on", "[update] 2.0 available, shown in the menu"));
}

TEST_F(UpdaterTest, TurningTheCheckOffHidesTheNoticeAndStopsTheSchedule) {
    feed.update = UpdateItem{"2.0"};
    auto model = startedModel();
    fakes.loop->advanceBy(checkInterval);
    // Without a notice at this point, the check that it is hidden would pass for no reason.
    ASSERT_TRUE(model->update->has_value());

    model->setCheckUpdates(false);
    EXPECT_FALSE(model->update->has_value());
    EXPECT_FALSE(*model->checkUpdates);
    EXPECT_FALSE(frameworkChecks());

    // An open session keeps later scheduled checks quiet, so it is ended first; otherwise the
    // empty log below would not prove that the schedule stopped.
    updater->endSession();
    // Drops the line from the first find, leaving just what the next three intervals log.
    fakes.recorder->clear();
    fakes.loop->advanceBy(checkInterval * 3);
    EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(UpdaterTest, UpToDateNamesVersionAndBuildAndClearsTheNotice) {
    struct Case {
        std::shared_ptr<AppInfo> app;
        std::string line;
    };
    // The second app info has no build number, which the line shows as a dash.
    const std::vector<Case> cases = {{nullptr, "[update] up to date (1.4.2, build 42)"},
                                     {std::make_shared<BuildlessAppInfo>(), "[update] up to date (1.5, build -)"}};
    for (const auto& c : cases) {
        SettingsFixture f;
        f.appInfo = c.app;
        auto model = f.startedModel();
        // Set by hand, without a find, so that the check has a stale notice to clear.
        model->update.set(std::string("1.9"));

        model->checkForUpdatesNow();
        f.fakes.loop->runUntilIdle();

        EXPECT_THAT(f.logLines(), ElementsAre(c.line));
        EXPECT_FALSE(model->update->has_value());
    }
}

TEST_F(UpdaterTest, AnAbortedCheckIsOnlyLogged) {
    feed.error = "The network connection was lost.";
    auto model = startedModel();
    // An up-to-date answer would clear this notice; a check that ends in an error has learned
    // nothing and must leave it.
    model->update.set(std::string("2.0"));

    model->checkForUpdatesNow();
    fakes.loop->runUntilIdle();

    EXPECT_THAT(logLines(), ElementsAre("[update] check ended: The network connection was lost."));
    EXPECT_EQ(*model->update, std::optional<std::string>("2.0"));
}

TEST_F(UpdaterTest, TheHookAnswersTheFrameworksQuestionsAndLogsAnInstall) {
    auto model = startedModel();
    ASSERT_NE(model->updater(), nullptr);
    EXPECT_TRUE(model->updater()->supportsGentleScheduledUpdateReminders());
    // The hook is asked directly, with no check running, and answers false even though the second
    // argument is true.
    EXPECT_FALSE(model->updater()->shouldHandleShowingScheduledUpdate(UpdateItem{"3.0"}, true));

    model->updater()->willInstallUpdate(UpdateItem{"3.0"});
    EXPECT_THAT(logLines(), ElementsAre("[update] installing 3.0, the meter stops first"));
    EXPECT_FALSE(model->update->has_value());
}

TEST_F(UpdaterTest, AVersionTextWithControlCharactersCannotForgeALogLine) {
    // The line feed would start a second, made-up helper line if it reached the log unchanged.
    feed.update = UpdateItem{"2.0\n[helper] start"};
    auto model = startedModel();
    fakes.loop->advanceBy(checkInterval);
    // Stops the test here if there is no line, since the next check reads the first element.
    ASSERT_EQ(logLines().size(), 1u);
    EXPECT_EQ(logLines()[0].find('\n'), std::string::npos);
    // The cleaning applies to the log text; the model keeps the version exactly as the feed gave
    // it.
    EXPECT_EQ(*model->update, std::optional<std::string>("2.0\n[helper] start"));
}

TEST_F(UpdaterTest, AnnouncementsAfterTheModelIsGoneGoNowhere) {
    feed.update = UpdateItem{"2.0"};
    auto model = startedModel();
    // Taken before the model goes away, so that the announcements below reach a hook whose model
    // no longer exists.
    auto hook = model->updater();
    model.reset();
    hook->willHandleShowingUpdate(false, UpdateItem{"2.0"}, UpdateState{});
    hook->willFinishUpdateSession();
    // Only the log line; no model to tell.
    EXPECT_THAT(logLines(), ElementsAre("[update] 2.0 available, shown in the menu"));
}

TEST_F(UpdaterTest, TheDefaultUpdaterFindsNothingAndStoresNothingOfItsOwn) {
    auto env = environment();
    // With no factory, the model falls back to its default updater in place of the simulated one.
    env.makeUpdater = nullptr;
    auto model = std::make_shared<HelperModel>(std::move(env));
    model->start();
    fakes.loop->runUntilIdle();
    ASSERT_NE(model->updater(), nullptr);
    EXPECT_TRUE(*model->checkUpdates);
    // Checks count as on although no choice is stored: the default must not be written out as if
    // the user had chosen it.
    EXPECT_FALSE(fakes.defaults->value(SimulatedUpdater::automaticChecksKey).has_value());

    // This model was started by hand, so the lines from its start have to be removed before the
    // log is compared.
    fakes.recorder->clear();
    model->checkForUpdatesNow();
    fakes.loop->runUntilIdle();
    EXPECT_THAT(logLines(), ElementsAre("[update] up to date (1.4.2, build 42)"));
}

}  // namespace
}  // namespace brevanto::testing
