// The popups on the GUI layer with the board's dialog files: each fills its
// widgets and shows itself; yes, no and close answered by touches; a missing
// button or dialog; the loading animation's pictures; onHide against
// running timers; and the disk format asked on a popup.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base_ctrl.h"
#include "board.h"
#include "disko_fixture.h"
#include "popup_ctrl.h"
#include "sd_storage.h"
#include "test_ctrl.h"
#include "touch.h"

namespace {

class PopupTest : public diskotest::DiskoTest {
protected:
    void SetUp() override
    {
        DiskoTest::SetUp();
        popup_ = new PopupCtrl(&manager_, nullptr);
        ASSERT_NE(popup_->rootWindow(), nullptr);
        g_popupCtrl = popup_;
        // The touch screen is opened by the layer's input thread.
        for (int i = 0; i < 200 && !board::sim::touch::inject(4, -100, -100); i++)
            board_usleep(10 * 1000);
    }
    void TearDown() override
    {
        if (popup_->isShown())
            popup_->showWindow(false);
        g_popupCtrl = nullptr;
        DiskoTest::TearDown();
        delete popup_;
    }
    // Taps the centre of a widget of the current child dialog.
    bool tap(const std::string &name)
    {
        disko::Window *c = popup_->childDialog();
        disko::Widget *w = c ? c->findWidget(name) : nullptr;
        if (!w)
            return false;
        disko::Rect r = w->getGeometry();
        board::sim::touch::inject(3, r.x + r.w / 2, r.y + r.h / 2);
        return board::sim::touch::inject(4, r.x + r.w / 2, r.y + r.h / 2);
    }
    // Polls as a caller does, at most 5 s: whether the answer came.
    bool answered()
    {
        for (int i = 0; i < 50; i++)
            if (!popup_->isWaiting())
                return true;
        return false;
    }
    // Whether the layer has loaded that dialog file.
    bool loaded(const std::string &file)
    {
        for (auto &t : disko_trace())
            if (t.request == "load" && t.argument.find(file) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> pictures(const std::string &widget)
    {
        std::vector<std::string> out;
        for (auto &t : disko_trace())
            if (t.request == "picture" && t.argument.rfind(widget + " ", 0) == 0)
                out.push_back(t.argument.substr(widget.size() + 1));
        return out;
    }

    disko::MMSDialogManager manager_;
    PopupCtrl *popup_ = nullptr;
};

struct Filled {
    const char *name;
    std::function<bool(PopupCtrl *)> show;
    const char *dialog;
    std::vector<std::pair<const char *, const char *>> labels;
    const char *pictureWidget;
    unsigned timeout;
    bool buttons;
};

TEST_F(PopupTest, EachPopupFillsItsWidgetsAndShowsItself)
{
    picture("pic.png", 32, 32, 200, 120, 0);
    const Filled cases[] = {
        {"L3", [](PopupCtrl *p) { return p->show_L3_Window(7, "one", "two", "three", "share/images/pic.png"); },
         "popup_l3", {{"popup-l-label1", "one"}, {"popup-l-label2", "two"}, {"popup-l-label3", "three"}},
         "popup-l-img", 7, true},
        {"L2", [](PopupCtrl *p) { return p->show_L2_Window(6, "one", "two", "share/images/pic.png"); }, "popup_l",
         {{"popup-l-label1", "one"}, {"popup-l-label2", "two"}}, "popup-l-img", 6, true},
        {"M2", [](PopupCtrl *p) { return p->show_M2_Window(60, "SET_FORMAT_START_STR1", "SET_FORMAT_START_STR2"); },
         "popup_m2", {{"popup-m-1", "SET_FORMAT_START_STR1"}, {"popup-m-2", "SET_FORMAT_START_STR2"}}, nullptr, 60,
         true},
        {"M", [](PopupCtrl *p) { return p->show_M_Window(5, "text"); }, "popup_m", {{"popup-l-x-1", "text"}},
         nullptr, 5, true},
        {"save", [](PopupCtrl *p) { return p->popup_save_check(3, "saved"); }, "popup_save_set",
         {{"popup-l-x-1", "saved"}}, nullptr, 3, true},
        {"full l2", [](PopupCtrl *p) { return p->show_full_l2_Window(4, "one", "two", "share/images/pic.png"); },
         "popup_full_l2", {{"popup-full-l2-label1", "one"}, {"popup-full-l2-label2", "two"}}, "popup-full-l2-img", 4,
         false},
        {"full l", [](PopupCtrl *p) { return p->show_full_l_Window(4, "one", "share/images/pic.png"); },
         "popup_full_l", {{"popup-full-l1-label", "one"}}, "popup-full-l1-img", 4, false},
        {"rear", [](PopupCtrl *p) { return p->show_rear_cam_Window(2, "REARCAM_OUT", "share/images/pic.png"); },
         "popup_rcam", {{"popup-rcam-label", "REARCAM_OUT"}}, "popup-rcam-img", 2, false},
        {"loading", [](PopupCtrl *p) { return p->showloadingWindow(120); }, "popup_new_loading", {}, nullptr, 120,
         false},
    };
    for (const Filled &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.show(popup_));
        disko::Window *child = popup_->childDialog();
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->getName(), c.dialog);
        EXPECT_TRUE(popup_->isShown());
        EXPECT_TRUE(child->isShown());
        EXPECT_EQ(popup_->rootWindow()->getTimeout(), c.timeout);
        for (auto &[widget, text] : c.labels) {
            auto *l = child->find<disko::LabelWidget>(widget);
            ASSERT_NE(l, nullptr) << widget;
            EXPECT_EQ(l->getText(), text) << widget;
        }
        if (c.pictureWidget) {
            auto *img = child->find<disko::ImageWidget>(c.pictureWidget);
            ASSERT_NE(img, nullptr);
            EXPECT_EQ(img->getImage(), "share/images/pic.png");
        }
        EXPECT_EQ(popup_->progressWindow() != nullptr, std::string(c.dialog) == "popup_full_l2");
        EXPECT_TRUE(popup_->isWaiting()) << "a loaded popup waits until answered or hidden";
        popup_->showWindow(false);
        EXPECT_FALSE(popup_->isShown());
        EXPECT_EQ(popup_->childDialog(), nullptr) << "onHide destroyed the child";
        EXPECT_EQ(popup_->progressWindow(), nullptr);
        EXPECT_FALSE(popup_->isWaiting());
    }
}

TEST_F(PopupTest, YesNoAndCloseAreAnsweredByTouch)
{
    struct {
        const char *button;
        bool yes;
    } cases[] = {{"popup_yes", true}, {"popup_no", false}, {"popup-l-x", false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.button);
        ASSERT_TRUE(popup_->show_M2_Window(60, "a", "b"));
        ASSERT_TRUE(tap(c.button));
        ASSERT_TRUE(answered());
        EXPECT_EQ(popup_->isYes(), c.yes);
        EXPECT_FALSE(popup_->childDialog()->isShown()) << "the answer hides the child dialog";
        EXPECT_TRUE(popup_->isShown()) << "the root stays until the caller hides it";
        popup_->showWindow(false);
    }
    // The save popup has the close button only.
    ASSERT_TRUE(popup_->popup_save_check(60, "saved"));
    ASSERT_TRUE(tap("popup-l-x"));
    ASSERT_TRUE(answered());
    EXPECT_FALSE(popup_->isYes());
}

TEST_F(PopupTest, AMissingButtonAnswersFalseAndReleasesTheWaiter)
{
    dialog("popup_m2.xml", R"(<?xml version="1.0"?>
<dialog name="popup_m2" x="60" y="40" width="680" height="400">
  <label name="popup-m-1" x="40" y="80" width="600" height="50"/>
  <button name="popup_yes" x="170" y="300" width="200" height="70"/>
  <button name="popup-l-x" x="636" y="80" width="64" height="64"/>
</dialog>
)");
    EXPECT_FALSE(popup_->show_M2_Window(60, "a", "b"));
    EXPECT_FALSE(popup_->isShown());
    EXPECT_EQ(popup_->childDialog(), nullptr);
    EXPECT_FALSE(popup_->isWaiting()) << "a caller polling for the answer is not kept waiting";
    EXPECT_TRUE(popup_->rootWindow()->getChildren().empty());
}

TEST_F(PopupTest, AMissingDialogThrows)
{
    ASSERT_EQ(remove(root_.host("/share/script/popup_m.xml").c_str()), 0);
    try {
        popup_->show_M_Window(5, "x");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Catch show_M_Window:", 0), 0u) << e.what();
    }
    EXPECT_FALSE(popup_->isShown());
}

TEST_F(PopupTest, TheLoadingAnimationShowsSixPicturesAndHoldsTheLastForTwoSteps)
{
    const char *want[8] = {"share/images/loading/loading-black-1.png", "share/images/loading/loading-black-2.png",
                           "share/images/loading/loading-black-3.png", "share/images/loading/loading-black-4.png",
                           "share/images/loading/loading-black-5.png", "share/images/loading/loading-black-6.png",
                           "", ""};
    for (int step = 0; step < 8; step++)
        EXPECT_EQ(PopupCtrl::loadingPicture(step), want[step]) << step;

    PopupCtrl::setLoadingStep(0);
    ASSERT_TRUE(popup_->showloadingWindow(0));
    // Two rounds of the animation (16 steps of 100 ms) and a bit.
    std::vector<std::string> seen;
    for (int i = 0; i < 100 && (seen = pictures("popup_new_loading/loading")).size() < 14; i++)
        board_usleep(50 * 1000);
    ASSERT_GE(seen.size(), 14u);
    for (size_t i = 0; i < 14; i++)
        EXPECT_EQ(seen[i], want[i % 6]) << i;
    // Hidden but not destroyed: the steps change nothing.
    popup_->childDialog()->hide();
    board_usleep(150 * 1000);
    int step = PopupCtrl::loadingStep();
    size_t shown = pictures("popup_new_loading/loading").size();
    popup_->updateTimeOut();
    board_usleep(300 * 1000);
    EXPECT_EQ(PopupCtrl::loadingStep(), step);
    EXPECT_EQ(pictures("popup_new_loading/loading").size(), shown);
    popup_->showWindow(false);
}

// Popups hidden while their timers run, by the caller and by their own
// time-out on the window manager's thread: the timers are stopped before
// the windows go, so no step meets a destroyed window (ASan would see it).
TEST_F(PopupTest, HidingWhileTheTimersRun)
{
    std::mt19937 rng(board::testing::test_seed());
    for (int round = 0; round < 40; round++) {
        if (round % 2)
            ASSERT_TRUE(popup_->showloadingWindow(0));
        else
            ASSERT_TRUE(popup_->popup_firmware_upgrade(1, 1));
        board_usleep(1000 * (rng() % 250));
        popup_->showWindow(false);
        ASSERT_EQ(popup_->childDialog(), nullptr);
        ASSERT_EQ(popup_->progressWindow(), nullptr);
    }
    // The time-out's own hide (1 s, on the window manager's thread).
    ASSERT_TRUE(popup_->show_full_l2_Window(1, "a", "b", "share/images/none.png"));
    // The root is hidden first; onHide then clears the rest on that thread.
    for (int i = 0; i < 250 && (popup_->isShown() || popup_->childDialog()); i++)
        board_usleep(20 * 1000);
    EXPECT_FALSE(popup_->isShown());
    EXPECT_EQ(popup_->childDialog(), nullptr);
    EXPECT_FALSE(popup_->isWaiting());
}

// The format asked on the popup: "no" leaves the card alone; "yes" shows
// the loading popup, unmounts the card and lays a new file system.
TEST_F(PopupTest, TheDiskFormatAsksFirst)
{
    root_.write_file("/mnt/SD0/Normal/a.avi", "recording");
    TestCtrl ctrl;
    for (bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "yes" : "no");
        ASSERT_EQ(truncate(root_.trace_file().c_str(), 0), 0);
        std::atomic<int> result{-1};
        std::thread format([&] { result = ctrl.runDiskFormat() ? 1 : 0; });
        for (int i = 0; i < 200 && !loaded("popup_m2.xml"); i++)
            board_usleep(10 * 1000);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(tap(yes ? "popup_yes" : "popup_no"));
        format.join();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, yes ? 1 : 0);
        if (yes) {
            EXPECT_TRUE(loaded("popup_new_loading.xml"));
            EXPECT_NE(out.find("128 sectors per cluster"), std::string::npos) << out;
            EXPECT_FALSE(isSdMounted());
            EXPECT_FALSE(popup_->isShown());
        } else {
            EXPECT_TRUE(isSdMounted());
            EXPECT_EQ(root_.read_file("/mnt/SD0/Normal/a.avi"), "recording");
        }
    }
}

// Each popup as the panel shows it, read back from the framebuffer (the
// panel is turned: GUI (x, y) is panel (479 - y, x)).  With
// POPUP_PICTURES=DIR set, the pictures are written there as PNG files.
TEST_F(PopupTest, ThePopupsAsDrawn)
{
    auto page = [&] {
        std::ifstream in(root_.host("/board/display/fb0.raw"), std::ios::binary);
        std::vector<uint8_t> raw(480 * 800 * 2), rgb(800 * 480 * 3);
        in.read((char *)raw.data(), (std::streamsize)raw.size());
        for (int py = 0; py < 800; py++)
            for (int px = 0; px < 480; px++) {
                unsigned v = raw[((size_t)py * 480 + px) * 2] | raw[((size_t)py * 480 + px) * 2 + 1] << 8;
                int r = v >> 11 & 31, g = v >> 5 & 63, b = v & 31;
                uint8_t *o = &rgb[((size_t)(479 - px) * 800 + py) * 3];
                o[0] = (uint8_t)(r << 3 | r >> 2), o[1] = (uint8_t)(g << 2 | g >> 4), o[2] = (uint8_t)(b << 3 | b >> 2);
            }
        return rgb;
    };
    auto at = [](const std::vector<uint8_t> &rgb, int x, int y) {
        const uint8_t *p = &rgb[((size_t)y * 800 + x) * 3];
        return (unsigned)p[0] << 16 | (unsigned)p[1] << 8 | p[2];
    };
    const char *dir = getenv("POPUP_PICTURES");
    const std::string pic = "share/images/loading/loading-black-3.png";
    const std::vector<std::pair<const char *, std::function<bool()>>> popups = {
        {"l3", [&] { return popup_->show_L3_Window(0, "REARCAM", "INSERTED", "CHECK THE VIEW", pic); }},
        {"l2", [&] { return popup_->show_L2_Window(0, "SAVE", "THE SETTINGS", pic); }},
        {"m2", [&] { return popup_->show_M2_Window(0, "SET_FORMAT_START_STR1", "SET_FORMAT_START_STR2"); }},
        {"m", [&] { return popup_->show_M_Window(0, "RESET THE SETTINGS"); }},
        {"save_set", [&] { return popup_->popup_save_check(0, "SAVED"); }},
        {"full_l2", [&] { return popup_->show_full_l2_Window(0, "UPDATING", "PLEASE WAIT", pic); }},
        {"full_l", [&] { return popup_->show_full_l_Window(0, "CARD FULL", pic); }},
        {"rcam", [&] { return popup_->show_rear_cam_Window(0, "REARCAM_INSERT", pic); }},
        {"loading", [&] { return popup_->showloadingWindow(0); }},
    };
    // The main screen behind, as on the panel.
    disko::MMSDialogManager main;
    disko::Window *screen = main.loadDialog("share/script/main.xml");
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(screen->show());
    std::vector<uint8_t> empty = page();
    for (auto &[name, show] : popups) {
        SCOPED_TRACE(name);
        PopupCtrl::setLoadingStep(0);
        ASSERT_TRUE(show());
        board_usleep(250 * 1000);   // the loading popup's first steps
        std::vector<uint8_t> rgb = page();
        std::string n = name;
        // The dialog's body where it lies, the root's shade beside it.
        if (n == "loading")
            EXPECT_NE(at(rgb, 400, 240), at(empty, 400, 240));
        else
            EXPECT_NE(at(rgb, 70, 50), at(empty, 70, 50));
        EXPECT_NE(at(rgb, 10, 10), at(empty, 10, 10)) << "the root window shades the screen";
        if (dir) {
            std::string err;
            EXPECT_TRUE(kstandin::png::write_png(std::string(dir) + "/popup_" + n + ".png", rgb.data(), 800, 480, &err))
                << err;
        }
        popup_->showWindow(false);
    }
}

}  // namespace
