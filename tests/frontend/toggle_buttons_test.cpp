// The controllers' toggle buttons: registration, the hit test (with the two
// fixed areas of the corner buttons), the wrap of positions, touches, and
// the end of the program on a bad position or a missing companion.
#include <gtest/gtest.h>

#include <string>

#include "base_ctrl.h"
#include "disko_fixture.h"
#include "test_ctrl.h"

namespace {

const char *const kScreen = R"(<?xml version="1.0"?>
<dialog name="screen" x="0" y="0" width="800" height="480">
  <button name="common_back" x="700" y="300" width="100" height="60"/>
  <button name="common_home" x="600" y="300" width="100" height="60"/>
  <button name="mode" x="100" y="100" width="100" height="60"/>
  <label name="mode-value" x="100" y="160" width="100" height="30"/>
  <button name="look" x="300" y="100" width="100" height="60"/>
  <image name="look-value" x="300" y="160" width="100" height="30"/>
  <button name="idle" x="500" y="100" width="100" height="60" active="false"/>
  <button name="lonely" x="500" y="200" width="100" height="60"/>
</dialog>
)";

const ToggleItem kThree[6] = {{"Off", "share/images/a.png"}, {"", ""}, {"Low", "share/images/b.png"},
                              {"High", "share/images/c.png"}, {"", ""}, {"", ""}};

class ToggleTest : public diskotest::DiskoTest {
protected:
    void SetUp() override
    {
        DiskoTest::SetUp();
        for (const char *p : {"a.png", "b.png", "c.png"})
            picture(p, 8, 8, 200, 0, 0);
        window_ = manager_.loadDialog(dialog("screen.xml", kScreen));
        ASSERT_NE(window_, nullptr);
    }
    void registerAll()
    {
        ASSERT_TRUE(ctrl_.setButtonsConn(window_, "common_back", 1, kThree));
        ASSERT_TRUE(ctrl_.setButtonsConn(window_, "common_home", 1, kThree));
        ASSERT_TRUE(ctrl_.setButtonsConnWidthLabel(window_, "mode", 3, kThree));
        ASSERT_TRUE(ctrl_.setButtonsConnWidthImg(window_, "look", 3, kThree));
        ASSERT_TRUE(ctrl_.setButtonsConn(window_, "idle", 2, kThree));
    }
    disko::Widget *release(int x, int y)
    {
        disko::InputEvent ev;
        ev.type = disko::InputEvent::RELEASED;
        ev.x = (int16_t)x;
        ev.y = (int16_t)y;
        return ctrl_.handleTouch(ev);
    }
    std::string label() { return window_->find<disko::LabelWidget>("mode-value")->getText(); }
    std::string image() { return window_->find<disko::ImageWidget>("look-value")->getImage(); }

    disko::MMSDialogManager manager_;
    disko::Window *window_ = nullptr;
    TestCtrl ctrl_;
};

TEST_F(ToggleTest, RegistrationKeepsTheNonEmptyItems)
{
    registerAll();
    EXPECT_FALSE(ctrl_.setButtonsConn(window_, "absent", 3, kThree));
    EXPECT_FALSE(ctrl_.setButtonsConnWidthLabel(window_, "absent", 3, kThree));
    ASSERT_EQ(ctrl_.toggleButtons().size(), 5u);
    const ToggleButton *mode = *std::next(ctrl_.toggleButtons().begin(), 2);
    EXPECT_EQ(mode->labels, (std::vector<std::string>{"Off", "Low", "High"}));
    EXPECT_EQ(mode->images.size(), 3u);
    EXPECT_NE(mode->labelWidget, nullptr);
    EXPECT_EQ(mode->imageWidget, nullptr);
    EXPECT_EQ(mode->index, 0);
}

TEST_F(ToggleTest, HitTestAndCornerAreas)
{
    registerAll();
    struct Case {
        int x, y;
        const char *hit;   // null: none
    } cases[] = {
        {420, 10, "common_back"}, {416, 0, "common_back"}, {479, 54, "common_back"},
        {480, 10, nullptr},       {420, 55, nullptr},      {415, 10, nullptr},
        {750, 320, nullptr},      // the back button's own geometry does not count
        {0, 0, "common_home"},    {63, 54, "common_home"}, {64, 10, nullptr},
        {150, 120, "mode"},       {199, 159, "mode"},      {200, 120, nullptr},
        {550, 120, nullptr},      // inactive
        {790, 470, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        disko::Widget *w = release(c.x, c.y);
        if (c.hit) {
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(w->getName(), c.hit);
        } else {
            EXPECT_EQ(w, nullptr);
        }
        EXPECT_EQ(ctrl_.lastReleased(), w);
        for (const ToggleButton *b : ctrl_.toggleButtons()) {
            EXPECT_FALSE(b->widget->isSelected()) << b->widget->getName();
            EXPECT_FALSE(b->widget->isPressed()) << b->widget->getName();
        }
    }
}

TEST_F(ToggleTest, PressMarksTheButtonsUnderThePoint)
{
    registerAll();
    disko::InputEvent ev;
    ev.type = disko::InputEvent::PRESSED;
    ev.x = 150;
    ev.y = 120;
    EXPECT_EQ(ctrl_.handleTouch(ev), nullptr);
    EXPECT_EQ(ctrl_.buttons_getPress(150, 120), 5);
    for (const ToggleButton *b : ctrl_.toggleButtons())
        EXPECT_EQ(b->widget->isPressed(), b->widget->getName() == "mode") << b->widget->getName();
    ev.type = 7;   // neither pressed nor released
    EXPECT_EQ(ctrl_.handleTouch(ev), nullptr);
}

TEST_F(ToggleTest, ReleasesCycleThePositionsAndWrap)
{
    registerAll();
    const char *labels[] = {"Low", "High", "Off", "Low"};
    const char *images[] = {"share/images/b.png", "share/images/c.png", "share/images/a.png", "share/images/b.png"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(release(150, 120), nullptr);
        ASSERT_NE(release(350, 120), nullptr);
        EXPECT_EQ(ctrl_.getButtonsConnItemPos("mode"), (i + 1) % 3);
        EXPECT_EQ(label(), labels[i]);
        EXPECT_EQ(ctrl_.getButtonsConnItemPos("look"), (i + 1) % 3);
        EXPECT_NE(image().find(images[i]), std::string::npos) << image();
    }
    // A one-position button stays at 0.
    release(420, 10);
    EXPECT_EQ(ctrl_.getButtonsConnItemPos("common_back"), 0);
    EXPECT_EQ(ctrl_.getButtonsConnItemPos("absent"), 0);
}

TEST_F(ToggleTest, SetPositionShowsItsItemsAndInitSelects)
{
    registerAll();
    ctrl_.setButtonsConnItemPos("mode", 2);
    EXPECT_EQ(label(), "High");
    ctrl_.setButtonsConnItemPos("look", 1);
    EXPECT_NE(image().find("b.png"), std::string::npos);
    ctrl_.buttons_init(3);
    int place = 0;
    for (const ToggleButton *b : ctrl_.toggleButtons()) {
        EXPECT_EQ(b->widget->isSelected(), place == 3) << b->widget->getName();
        EXPECT_FALSE(b->widget->hasFocus());
        ++place;
    }
    ctrl_.setButtonsDisConn("mode");
    EXPECT_EQ(ctrl_.toggleButtons().size(), 4u);
    EXPECT_EQ(release(150, 120), nullptr);
}

using ToggleDeathTest = ToggleTest;

TEST_F(ToggleDeathTest, BadPositionEndsTheProgramAsAFailure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    registerAll();
    for (int position : {3, 4, -1}) {
        SCOPED_TRACE(position);
        EXPECT_EXIT(ctrl_.setButtonsConnItemPos("mode", position), testing::ExitedWithCode(1), "DIE");
    }
    ctrl_.setButtonsConnItemPos("absent", 9);   // no such button: nothing to check
}

TEST_F(ToggleDeathTest, MissingCompanionEndsTheProgramAsAFailure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ctrl_.setButtonsConnWidthLabel(window_, "lonely", 2, kThree), testing::ExitedWithCode(1),
                "Not Exist Button's Label \\[lonely lonely-label\\]");
    // A picture is no label.
    EXPECT_EXIT(ctrl_.setButtonsConnWidthLabel(window_, "look", 2, kThree), testing::ExitedWithCode(1), "look-label");
}

}  // namespace
