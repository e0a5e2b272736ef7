/*
 * Builds a model and its panel over recording fakes and moves them only when a test says so. SetUp
 * makes the model and panel, `makeView` adds the view when a test wants one, and each action then
 * ends in `settle`, so that its effects are visible when it returns.
 */
#include "PanelFixture.h"

#include <QCoreApplication>
#include <QTest>

#include "QtTestApp.h"

namespace brevanto::testing {

void PanelFixture::SetUp() {
    qtTestApp();
    auto environment = fixture.environment();
    // The fakes' server records the pairing decisions.
    environment.makeServer = fixture.fakes.environment().makeServer;
    model = std::make_shared<HelperModel>(std::move(environment));
    if (startModel) model->start();
    panel = PanelModel::create(model, fixture.fakes.loop);
    fixture.fakes.loop->runUntilIdle();
    // Starting the model records events of its own; they are dropped so that a test sees just what
    // it caused.
    fixture.fakes.recorder->clear();
}

void PanelFixture::TearDown() {
    view.reset();
    panel.reset();
    fixture.fakes.loop->runUntilIdle();
}

void PanelFixture::makeView() {
    MenuView::Options options;
    options.screenHeight = [this] { return screenHeight; };
    options.openLink = [this](const std::string& url) { openedLinks.push_back(url); };
    if (!motionFromPlatform) options.reduceMotion = [this] { return reduceMotion; };
    options.terminate = [this] { ++quits; };
    view = std::make_unique<MenuView>(panel, options);
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->show();
    settle();
}

void PanelFixture::settle() {
    // Loop jobs can post Qt events and the other way round, so both are run in turn until a round
    // runs no loop job. The cap of ten rounds keeps work that renews itself from hanging the test.
    for (int round = 0; round < 10; ++round) {
        std::size_t ran = fixture.fakes.loop->runUntilIdle();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        ran += fixture.fakes.loop->runUntilIdle();
        if (ran == 0) break;
    }
}

void PanelFixture::advance(Duration by) {
    fixture.fakes.loop->advanceBy(by);
    settle();
}

void PanelFixture::setPanelOpen(bool open) {
    model->panelOpen.set(open);
    settle();
}

QRect PanelFixture::inContent(const QWidget* widget) const {
    return QRect(widget->mapTo(view->content(), QPoint(0, 0)), widget->size());
}

void PanelFixture::click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    settle();
}

PairedDevice pairedPhone(const std::string& id, const std::string& name, double pairedAt) {
    return PairedDevice{id, name, Bytes(32, 7), pairedAt};
}

}  // namespace brevanto::testing
