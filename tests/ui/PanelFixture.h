// The panel over a started model made of recording fakes (switches, login item, workspace,
// server), on a manual loop: the test sets the model's state directly, steps virtual time and
// clicks through QTest.
#pragma once

#include <gtest/gtest.h>

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SettingsFixture.h"
#include "core/app/PanelModel.h"
#include "panel/MenuView.h"

namespace brevanto::testing {

class PanelFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the view over the model (already made in SetUp) and shows it offscreen.
    void makeView();
    // Runs the loop's due jobs and Qt's events until both are quiet.
    void settle();
    // Moves virtual time on, then settles.
    void advance(Duration by);
    // Opens or closes the panel the way the status item does.
    void setPanelOpen(bool open);

    // The rectangle of `widget` in the content's coordinates.
    QRect inContent(const QWidget* widget) const;
    template <class T>
    T* find(const QString& name = QString()) const {
        return view->findChild<T*>(name);
    }
    void click(QWidget* widget);

    std::vector<std::string>& events() { return fixture.events(); }
    bool recorded(const std::string& event) const { return fixture.fakes.recorder->has(event); }

    SettingsFixture fixture;
    // Unset: the model never starts, so it has no server.
    bool startModel = true;
    std::shared_ptr<HelperModel> model;
    // The model as the panel sees it; here on the model's own loop.
    std::shared_ptr<PanelModel> panel;
    std::unique_ptr<MenuView> view;
    std::optional<double> screenHeight = 1000.0;
    bool reduceMotion = false;
    // Set: the view takes reduce motion from the platform, as the running helper does.
    bool motionFromPlatform = false;
    std::vector<std::string> openedLinks;
    int quits = 0;
};

// One of the fakes' paired phones.
PairedDevice pairedPhone(const std::string& id, const std::string& name, double pairedAt);

}  // namespace brevanto::testing
