#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QCoreApplication>

#include "PanelFixture.h"
#include "panel/Promotion.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;

class PromotionTest : public PanelFixture {
protected:
    MoreFromZentrovia& carousel() { return *view->promotion(); }
    std::optional<std::int64_t> stored() { return fixture.fakes.defaults->integer(DefaultsKey::zentroviaAppShown); }
    void hover(bool on) {
        if (on) {
            QEnterEvent enter(QPointF(40, 10), QPointF(40, 10), QPointF(40, 10));
            QCoreApplication::sendEvent(&carousel(), &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(&carousel(), &leave);
        }
        settle();
    }
};

TEST_F(PromotionTest, TheAppsAreTheFixedEightInOrder) {
    std::vector<std::string> names;
    for (const auto& app : ZentroviaApp::all()) names.push_back(app.name + "/" + app.image);
    EXPECT_THAT(names, ElementsAre("Vornet/AppIconVornet", "Quelo/AppIconQuelo", "Sardel/AppIconSardel",
                                   "Telvan/AppIconTelvan", "Norvo Magazine/AppIconNorvo", "Pavik/AppIconPavik",
                                   "Dromo/AppIconDromo", "Brevanto/AppIconBrevanto"));
    for (const auto& app : ZentroviaApp::all()) {
        EXPECT_FALSE(PanelImages::image(app.image).isNull()) << app.image;
        EXPECT_EQ(app.url.rfind("https://zentrovia.example/", 0), 0u) << app.url;
    }
    EXPECT_FALSE(PanelImages::image("ZentroviaWordmark").isNull());
}

TEST_F(PromotionTest, ArrowsAndDotsStepAroundTheListWithoutStoringIt) {
    makeView();
    const auto before = stored();
    click(carousel().dot(0));
    EXPECT_EQ(carousel().shown(), 0);
    EXPECT_TRUE(carousel().dot(0)->selected());
    hover(true);
    click(carousel().arrow(true));
    EXPECT_EQ(carousel().shown(), 7);  // the first app's previous is the last
    click(carousel().arrow(false));
    EXPECT_EQ(carousel().shown(), 0);  // and back round
    click(carousel().arrow(true));
    click(carousel().arrow(false));
    click(carousel().arrow(false));
    EXPECT_EQ(carousel().shown(), 1);
    EXPECT_EQ(stored(), before);
}

TEST_F(PromotionTest, TheArrowsStayTransparentUntilTheCarouselIsHovered) {
    makeView();
    for (bool back : {true, false}) {
        EXPECT_EQ(carousel().arrow(back)->opacity(), 0);
        EXPECT_TRUE(carousel().arrow(back)->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
    hover(true);
    advance(std::chrono::milliseconds(200));
    EXPECT_EQ(carousel().arrow(true)->opacity(), 1);
    EXPECT_FALSE(carousel().arrow(false)->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The arrows sit 14 outside the carousel, in the card's padding.
    EXPECT_EQ(carousel().arrow(true)->geometry().x(), 0);
    EXPECT_EQ(carousel().row()->geometry().x(), MoreFromZentrovia::kArrowOutset);
    hover(false);
    advance(std::chrono::milliseconds(200));
    EXPECT_EQ(carousel().arrow(false)->opacity(), 0);
}

TEST_F(PromotionTest, TheRowAndTheHeaderOpenTheirLinks) {
    makeView();
    click(carousel().dot(4));
    EXPECT_EQ(carousel().row()->accessibleName(), "Norvo Magazine – opens zentrovia.example");
    EXPECT_EQ(carousel().dot(4)->accessibleName(), "Norvo Magazine");
    click(carousel().row());
    click(carousel().header());
    EXPECT_THAT(openedLinks, ElementsAre(ZentroviaApp::all()[4].url, ZentroviaApp::homeURL()));
    EXPECT_TRUE(*model->wantsPanelClosed);
    EXPECT_EQ(carousel().header()->accessibleName(), "More from zentrovia");
}

}  // namespace
}  // namespace brevanto::testing
