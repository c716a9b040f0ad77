// The GUI layer's drawing into the simulated framebuffer: a dialog against
// its reference picture, stacking and alpha, only changed regions written,
// the pan offset, the framebuffer object with the board's additions, touch
// routing from the touch screen's scenario lines, the screenshot command.
#include <png.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "../../disko/src/core.h"
#include "../../disko/src/screen.h"
#include "disko_fixture.h"

// The board's additions, written as the front panel writes them.
disko::MMSFBDev *disko::MMSFB::getFBDev() { return fbdev_; }
int disko::MMSFBDev::issueBoardIoctl() { return board_ioctl(fd_, 9, nullptr); }

using namespace diskotest;
using board::testing::wait_until;

namespace {

struct Rgb {
    int r, g, b;
};

// What the panel shows, as the GUI stands (800 x 480 RGB rows).
class GuiPicture {
public:
    unsigned w = 800, h = 480;
    std::vector<uint8_t> rgb;
    Rgb at(int x, int y) const
    {
        const uint8_t *p = &rgb[((size_t)y * w + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

// RGB565 as the panel shows it.
Rgb q565(int r, int g, int b)
{
    int R = r >> 3, G = g >> 2, B = b >> 3;
    return {R << 3 | R >> 2, G << 2 | G >> 4, B << 3 | B >> 2};
}

bool near_by(Rgb a, Rgb b, int tol)
{
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}
bool near(Rgb a, Rgb b) { return near_by(a, b, 0); }

void PrintTo(const Rgb &c, std::ostream *os) { *os << "rgb(" << c.r << "," << c.g << "," << c.b << ")"; }

class DiskoScreenTest : public DiskoTest {
protected:
    // The page at a line offset of the framebuffer file, turned upright.
    GuiPicture page(unsigned yoffset = 0)
    {
        std::ifstream in(root_.host("/board/display/fb0.raw"), std::ios::binary);
        std::vector<uint8_t> raw(480 * 800 * 2);
        in.seekg((std::streamoff)yoffset * 480 * 2);
        in.read((char *)raw.data(), (std::streamsize)raw.size());
        GuiPicture g;
        g.rgb.resize(800 * 480 * 3);
        for (int py = 0; py < 800; py++)
            for (int px = 0; px < 480; px++) {
                unsigned v = raw[((size_t)py * 480 + px) * 2] | raw[((size_t)py * 480 + px) * 2 + 1] << 8;
                int r = v >> 11 & 31, gg = v >> 5 & 63, b = v & 31;
                // panel (px, py) shows GUI (py, 479 - px)
                uint8_t *o = &g.rgb[((size_t)(479 - px) * 800 + py) * 3];
                o[0] = (uint8_t)(r << 3 | r >> 2), o[1] = (uint8_t)(gg << 2 | gg >> 4), o[2] = (uint8_t)(b << 3 | b >> 2);
            }
        return g;
    }
    disko::detail::ScreenStats stats()
    {
        disko::detail::Lock l(disko::detail::core().lock);
        return disko::detail::screen_stats_locked();
    }
};

const char *const kDialog = R"(<dialog name="popup" x="0" y="0" width="800" height="480" color="#203040">
  <image name="popup-l-img" x="40" y="60" width="160" height="120" image="share/images/picture.png"/>
  <label name="popup-l-label1" x="220" y="60" width="540" height="60" text="Firmware upgrade" color="#FFFFFF" size="36"/>
  <label name="popup-l-label2" x="220" y="130" width="540" height="40" text="Do not switch off" color="#F0C040" size="24" align="left"/>
  <button name="popup_yes" x="120" y="320" width="240" height="100" image="share/images/yes.png" pressed-image="share/images/yes_pressed.png" text="YES" color="#FFFFFF" size="40"/>
  <button name="popup_no" x="440" y="320" width="240" height="100" image="share/images/no.png" text="NO" color="#FFFFFF" size="40"/>
</dialog>)";

class DiskoDrawingTest : public DiskoScreenTest {
protected:
    void SetUp() override
    {
        DiskoScreenTest::SetUp();
        picture("picture.png", 160, 120, 40, 200, 60);
        picture("yes.png", 240, 100, 200, 40, 40);
        picture("yes_pressed.png", 240, 100, 40, 40, 200);
        picture("no.png", 240, 100, 90, 90, 90);
        file_ = dialog("popup.xml", kDialog);
    }
    std::string file_;
};

bool read_png(const std::string &path, GuiPicture *out)
{
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return false;
    img.format = PNG_FORMAT_RGB;
    out->w = img.width;
    out->h = img.height;
    out->rgb.resize(PNG_IMAGE_SIZE(img));
    return png_image_finish_read(&img, nullptr, out->rgb.data(), 0, nullptr) != 0;
}

TEST_F(DiskoDrawingTest, DialogMatchesItsReferencePicture)
{
    disko::MMSDialogManager dm;
    disko::Window *w = dm.loadDialog(file_);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->show());
    w->findWidget("popup_yes")->setPressed(true);
    GuiPicture got = page();

    // What must be where, whatever the text looks like.
    EXPECT_PRED2(near, got.at(100, 100), q565(40, 200, 60)) << "the picture";
    EXPECT_PRED2(near, got.at(130, 330), q565(40, 40, 200)) << "the pressed button shows its pressed picture";
    EXPECT_PRED2(near, got.at(450, 330), q565(90, 90, 90)) << "the other button";
    EXPECT_PRED2(near, got.at(10, 10), q565(0x20, 0x30, 0x40)) << "the window's colour";
    int white = 0;
    for (int y = 60; y < 120; y++)
        for (int x = 220; x < 760; x++)
            white += near(got.at(x, y), q565(255, 255, 255));
    EXPECT_GT(white, 500) << "the label's text";

    // DISKO_WRITE_REFERENCE=FILE writes what was drawn (to make a new reference, looked at first).
    const char *ref = getenv("DISKO_WRITE_REFERENCE");
    if (ref) {
        std::string err;
        ASSERT_TRUE(kstandin::png::write_png(ref, got.rgb.data(), got.w, got.h, &err)) << err;
    }
    GuiPicture want;
    ASSERT_TRUE(read_png(std::string(DISKO_TEST_DATA) + "/dialog_reference.png", &want));
    ASSERT_EQ(want.w, 800u);
    ASSERT_EQ(want.h, 480u);
    // Within a small tolerance: a font's hinting may move an edge pixel.
    size_t off = 0;
    double sum = 0;
    for (size_t i = 0; i < got.rgb.size(); i++) {
        int d = std::abs(got.rgb[i] - want.rgb[i]);
        sum += d;
        off += d > 24;
    }
    EXPECT_LT(off, got.rgb.size() / 200) << "channels off by more than 24";
    EXPECT_LT(sum / (double)got.rgb.size(), 1.0) << "mean difference";
}

TEST_F(DiskoDrawingTest, OnlyWhatChangedIsWritten)
{
    disko::MMSDialogManager dm;
    disko::Window *w = dm.loadDialog(file_);
    ASSERT_NE(w, nullptr);
    auto before = stats();
    w->show();
    auto shown = stats();
    EXPECT_EQ(shown.pixels - before.pixels, 800u * 480u) << "the whole window";
    w->find<disko::LabelWidget>("popup-l-label2")->setText("Keep the power on");
    auto label = stats();
    EXPECT_EQ(label.pixels - shown.pixels, 540u * 40u) << "the label only";
    w->find<disko::LabelWidget>("popup-l-label2")->setText("Keep the power on");
    w->findWidget("popup_no")->setPressed(false);
    auto same = stats();
    EXPECT_EQ(same.pixels, label.pixels) << "nothing changed, nothing written";
    w->findWidget("popup_no")->setPressed(true);
    auto pressed = stats();
    EXPECT_EQ(pressed.pixels - same.pixels, 240u * 100u) << "the button only";
    // Changes made without refresh wait for the next refresh and go out together.
    w->find<disko::LabelWidget>("popup-l-label1")->setText("A", false);
    w->find<disko::LabelWidget>("popup-l-label2")->setText("B", false);
    EXPECT_EQ(stats().pixels, pressed.pixels);
    w->refresh();
    EXPECT_EQ(stats().pixels - pressed.pixels, 540u * (60u + 40u)) << "both labels, in one redraw";
    EXPECT_EQ(stats().redraws - pressed.redraws, 1u);
}

TEST_F(DiskoScreenTest, StackingAndAlpha)
{
    picture("white.png", 8, 8, 255, 255, 255);
    std::string base = dialog("base.xml", R"(<dialog name="base" x="0" y="0" width="800" height="480" color="#FFFFFF"/>)");
    std::string veil = dialog("veil.xml", R"(<dialog name="veil" x="100" y="100" width="200" height="100" color="#80FF0000"/>)");
    std::string top = dialog("top.xml", R"(<dialog name="top" x="150" y="150" width="300" height="200" color="#0000FF" always_on_top="true"/>)");
    std::string late = dialog("late.xml", R"(<dialog name="late" x="400" y="300" width="200" height="100" color="#00FF00"/>)");
    disko::MMSDialogManager a, b, c;
    disko::Window *wb = a.loadDialog(base);
    disko::Window *wv = a.loadChildDialog(veil);
    disko::Window *wt = b.loadDialog(top);
    disko::Window *wl = c.loadDialog(late);
    ASSERT_TRUE(wb && wv && wt && wl);
    wb->show();
    wv->show();
    wt->show();
    wl->show();   // shown later, but the top window stays above it
    GuiPicture g = page();
    EXPECT_PRED3(near_by, g.at(120, 120), q565(255, 127, 127), 8) << "half red over white";
    EXPECT_PRED2(near, g.at(200, 160), q565(0, 0, 255)) << "the top window over the child";
    EXPECT_PRED2(near, g.at(420, 320), q565(0, 0, 255)) << "the top window over a later one";
    EXPECT_PRED2(near, g.at(550, 380), q565(0, 255, 0)) << "the later window where nothing lies above";
    EXPECT_PRED2(near, g.at(700, 50), q565(255, 255, 255));
    wb->hide();
    g = page();
    EXPECT_PRED2(near, g.at(120, 120), q565(0, 0, 0)) << "a child is seen only with its parent";
    EXPECT_PRED2(near, g.at(200, 160), q565(0, 0, 255));
}

TEST_F(DiskoDrawingTest, DrawsIntoThePageAtThePanOffset)
{
    disko::MMSFB *fb = disko::getFramebuffer();
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->getWidth(), 800u);
    EXPECT_EQ(fb->getHeight(), 480u);
    EXPECT_EQ(fb->getRotation(), 90);
    disko::MMSFBDev *dev = fb->getFBDev();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->getWidth(), 480u);
    EXPECT_EQ(dev->getHeight(), 800u);
    EXPECT_EQ(dev->getPages(), 3u);

    disko::MMSDialogManager dm;
    disko::Window *w = dm.loadDialog(file_);
    ASSERT_NE(w, nullptr);
    w->show();
    GuiPicture page0 = page(0);
    EXPECT_PRED2(near, page0.at(100, 100), q565(40, 200, 60));
    // Someone pans the display to the second page: the next redraw writes it whole.
    ASSERT_TRUE(dev->panDisplay(800));
    EXPECT_EQ(dev->getPanOffset(), 800);
    EXPECT_PRED2(near, page(800).at(100, 100), q565(0, 0, 0)) << "not drawn yet";
    w->find<disko::ImageWidget>("popup-l-img")->setImage("share/images/yes.png");
    GuiPicture page1 = page(800);
    EXPECT_PRED2(near, page1.at(100, 100), q565(200, 40, 40)) << "the change";
    EXPECT_PRED2(near, page1.at(450, 330), q565(90, 90, 90)) << "and everything else";
    EXPECT_PRED2(near, page(0).at(100, 100), q565(40, 200, 60)) << "the first page is left alone";
    ASSERT_TRUE(dev->panDisplay(0));
    w->refresh();
    EXPECT_PRED2(near, page(0).at(100, 100), q565(200, 40, 40));
    // The board's request on the framebuffer's descriptor, as the front panel sends it.
    EXPECT_EQ(dev->issueBoardIoctl(), 0);
    EXPECT_NE(root_.read_file("/board/display/fb0.state").find("board_refresh 1"), std::string::npos);
}

class DiskoPanelTest : public DiskoDrawingTest {
protected:
    DiskoPanelTest() { init_on_setup_ = false; }
};

TEST_F(DiskoPanelTest, ThirtyTwoBitPanelAndAScreenThatDoesNotFit)
{
    root_.write_file("/board/display/panel.cfg", "width 480\nheight 800\nbpp 32\n");
    ASSERT_TRUE(init());
    disko::MMSDialogManager dm;
    disko::Window *w = dm.loadDialog(file_);
    ASSERT_NE(w, nullptr);
    w->show();
    std::string raw = root_.read_file("/board/display/fb0.raw");
    ASSERT_GE(raw.size(), 480u * 800u * 4u);
    // GUI (100, 100), the picture (40, 200, 60), lies at panel (379, 100): B, G, R, A.
    const unsigned char *p = (const unsigned char *)raw.data() + ((size_t)100 * 480 + 379) * 4;
    EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{60, 200, 40, 255}));
    disko::testing::shutdown();
    // A panel the GUI's turned screen does not fit: no initialisation.
    root_.write_file("/board/display/panel.cfg", "width 800\nheight 480\nbpp 16\n");
    EXPECT_FALSE(init());
}

class DiskoTouchScreenTest : public DiskoDrawingTest {
protected:
    DiskoTouchScreenTest() { init_on_setup_ = false; }
};

TEST_F(DiskoTouchScreenTest, ScenarioTouchesReachTheRightWidget)
{
    // The scenario's times count from the board's start (the reload below).
    use_scenario("0.4 touch tap 200 370\n"       // YES
                 "0.5 touch press 500 370\n"     // NO pressed ...
                 "0.6 touch release 700 100\n"   // ... released outside: no click
                 "0.7 touch tap 600 400\n"       // NO
                 "0.8 touch tap 300 200\n"       // the child above the YES button's window
                 "0.9 touch tap 30 30\n");       // nothing there
    ASSERT_TRUE(init());
    std::string child = dialog("child.xml", R"(<dialog name="child" x="250" y="150" width="200" height="100">
      <button name="child_ok" x="0" y="0" width="200" height="100"/></dialog>)");
    disko::MMSDialogManager dm;
    disko::Window *w = dm.loadDialog(file_);
    disko::Window *c = dm.loadChildDialog(child);
    ASSERT_TRUE(w && c);
    std::mutex m;
    std::vector<std::string> clicks;
    for (auto [win, name] : {std::pair<disko::Window *, const char *>{w, "popup_yes"}, {w, "popup_no"}, {c, "child_ok"}})
        win->find<disko::ButtonWidget>(name)->onClick.connect([&, name = std::string(name)](disko::Widget *) {
            std::lock_guard<std::mutex> g(m);
            clicks.push_back(name);
        });
    w->show();
    c->show();
    ASSERT_TRUE(disko::windowManager()->setToplevelWindow(w));
    ASSERT_TRUE(wait_until([&] { std::lock_guard<std::mutex> g(m); return clicks.size() >= 3; }, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(clicks, (std::vector<std::string>{"popup_yes", "popup_no", "child_ok"}));
    bool read_node = false;
    for (auto &t : root_.trace())
        read_node = read_node || (t.node == "/dev/input/event0" && t.request == "read");
    EXPECT_TRUE(read_node) << "the touches came through the touch screen's node";
}

TEST_F(DiskoDrawingTest, ScreenshotOfTheVisiblePage)
{
    disko::MMSDialogManager dm;
    disko::Window *w = dm.loadDialog(file_);
    ASSERT_NE(w, nullptr);
    w->show();
    for (auto [which, size] : {std::pair<const char *, const char *>{"fb", "480x800"}, {"gui", "800x480"}}) {
        std::string out = root_.dir() + "/" + which + ".png";
        std::string cmd = std::string(DISPLAY_PNG_PATH) + " " + root_.dir() + " " + which + " " + out + " >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        GuiPicture shot;
        ASSERT_TRUE(read_png(out, &shot));
        EXPECT_EQ(std::to_string(shot.w) + "x" + std::to_string(shot.h), size);
        if (std::string(which) == "gui") {
            GuiPicture g = page();
            EXPECT_EQ(shot.rgb, g.rgb) << "the page as the GUI stands";
        }
    }
}

}  // namespace
