// The GUI layer's core: initialisation, dialogs, windows, time-outs,
// timers, events, touches and outside events, services, the trace.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "disko_fixture.h"

using namespace diskotest;
using board::testing::wait_until;

namespace {

const char *const kMain = R"(<?xml version="1.0"?>
<dialog name="main" x="0" y="0" width="800" height="480" background="share/images/bg.png">
  <button name="common_back" x="700" y="0" width="100" height="60" image="share/images/btn.png"/>
  <button name="common_home" x="0" y="0" width="100" height="60"/>
  <button name="idle" x="300" y="300" width="100" height="60" active="false"/>
  <label name="title" x="100" y="0" width="600" height="60" text="Quorvane"/>
  <image name="logo" x="350" y="200" width="100" height="80" image="share/images/btn.png"/>
</dialog>
)";

const char *const kChild = R"(<dialog name="popup_m2" x="150" y="90" width="500" height="300">
  <label name="popup-m-1" x="10" y="10" width="480" height="40"/>
  <button name="popup_yes" x="20" y="200" width="200" height="80"/>
  <button name="popup_no" x="280" y="200" width="200" height="80"/>
</dialog>
)";

std::string thread_name()
{
    char buf[32] = "";
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

class DiskoCoreTest : public DiskoTest {
protected:
    void SetUp() override
    {
        DiskoTest::SetUp();
        picture("bg.png", 8, 8, 10, 20, 30);
        picture("btn.png", 4, 4, 200, 0, 0);
        main_file_ = dialog("main.xml", kMain);
        child_file_ = dialog("popup_m2.xml", kChild);
    }
    std::string main_file_, child_file_;
};

// ---------------------------------------------------------------- initialisation

class DiskoInitTest : public DiskoTest {
protected:
    DiskoInitTest() { init_on_setup_ = false; }
};

TEST_F(DiskoInitTest, FrontPanelFlagsStartTheServicesAndInstallNoSignalHandler)
{
    struct sigaction before[65], after[65];
    bool known[65];
    for (int s = 1; s < 65; s++)
        known[s] = sigaction(s, nullptr, &before[s]) == 0;   // glibc keeps two for itself
    ASSERT_TRUE(init());
    for (int s = 1; s < 65; s++) {
        if (!known[s])
            continue;
        ASSERT_EQ(sigaction(s, nullptr, &after[s]), 0);
        EXPECT_EQ((void *)before[s].sa_handler, (void *)after[s].sa_handler) << "signal " << s;
    }
    ASSERT_NE(disko::windowManager(), nullptr);
    ASSERT_NE(disko::windowManager()->getThemeManager(), nullptr);
    ASSERT_NE(disko::translator(), nullptr);
    EXPECT_TRUE(disko::Event("KEVOINPUTEVENT.MICOM").raise());
    EXPECT_FALSE(init()) << "a second initialisation";
    struct stat st;
    ASSERT_EQ(stat(root_.host("/board/disko/panel.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DiskoInitTest, FailsWithoutWhatItNeeds)
{
    struct Case {
        const char *what;
        unsigned flags;
        const char *config;      // text of ./etc/test.xml; null: no such file
        const char *scenario;    // null: none
    } cases[] = {
        {"no configuration file", kPanelFlags, nullptr, nullptr},
        {"malformed configuration", kPanelFlags, "<diskorc><screen width=\"800\"></diskorc>", nullptr},
        {"another root element", kPanelFlags, "<mmsrc/>", nullptr},
        {"screen width not a number", kPanelFlags, "<diskorc><screen width=\"wide\"/></diskorc>", nullptr},
        {"external entity", kPanelFlags,
         "<!DOCTYPE diskorc [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><diskorc><input device=\"&x;\"/></diskorc>",
         nullptr},
        {"plug-in manager asked for", kPanelFlags | disko::INIT_PLUGINMANAGER, "<diskorc/>", nullptr},
        {"unknown flag", kPanelFlags | 0x1000, "<diskorc/>", nullptr},
        {"board switch", kPanelFlags, "<diskorc/>", "0 disko-fail init\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.config)
            root_.write_file("/etc/test.xml", c.config);
        else
            unlink(root_.host("/etc/test.xml").c_str());
        if (c.scenario) {
            root_.write_file("/scenario.scn", c.scenario);
            setenv("BOARD_SCENARIO", root_.host("/scenario.scn").c_str(), 1);
            board::sim::reload_environment();
        }
        EXPECT_FALSE(init(c.flags, "./etc/test.xml"));
        EXPECT_FALSE(disko::isInitialised());
        EXPECT_EQ(disko::windowManager(), nullptr);
        if (c.scenario) {
            unsetenv("BOARD_SCENARIO");
            board::sim::reload_environment();
        }
    }
    auto tr = disko_trace();
    ASSERT_FALSE(tr.empty());
    EXPECT_EQ(tr.back().request, "init");
    EXPECT_NE(tr.back().result.find("-1"), std::string::npos);
    // The same configuration without the switch is fine.
    EXPECT_TRUE(init(kPanelFlags, "./etc/test.xml"));
}

// ---------------------------------------------------------------- dialogs

TEST_F(DiskoCoreTest, LoadsDialogsAndLooksUpWindowsAndWidgets)
{
    disko::MMSDialogManager dm;
    EXPECT_EQ(dm.loadChildDialog(child_file_), nullptr) << "a child dialog needs a root window";
    disko::Window *main = dm.loadDialog(main_file_);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(dm.getRootWindow(), main);
    EXPECT_EQ(main->getName(), "main");
    EXPECT_FALSE(main->isShown());
    EXPECT_EQ(main->getBackground(), "share/images/bg.png");
    EXPECT_NE(main->find<disko::ButtonWidget>("common_back"), nullptr);
    EXPECT_NE(main->find<disko::LabelWidget>("title"), nullptr);
    EXPECT_EQ(main->find<disko::LabelWidget>("title")->getText(), "Quorvane");
    EXPECT_NE(main->find<disko::ImageWidget>("logo"), nullptr);
    EXPECT_EQ(main->find<disko::LabelWidget>("logo"), nullptr) << "wrong kind";
    EXPECT_EQ(main->findWidget("popup_yes"), nullptr) << "a widget of another window";
    EXPECT_EQ(main->findWidget("missing"), nullptr);
    EXPECT_TRUE(main->findWidget("common_home")->isActive());
    EXPECT_FALSE(main->findWidget("idle")->isActive());

    disko::Window *child = dm.loadChildDialog(child_file_);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->getParent(), main);
    EXPECT_EQ(main->getChildren(), std::vector<disko::Window *>{child});
    EXPECT_EQ(dm.findWindow("popup_m2"), child);
    EXPECT_EQ(dm.findWindow("nope"), nullptr);
    // A child lies in its parent: its widgets' places on the screen add both origins.
    ASSERT_TRUE(main->setAttribute("x", "10px"));
    EXPECT_EQ(child->findWidget("popup_yes")->getGeometry(), (disko::Rect{180, 290, 200, 80}));
    EXPECT_EQ(dm.getRootWindow(), main) << "a child does not become the root";
}

TEST_F(DiskoCoreTest, RefusesBrokenDialogFiles)
{
    struct Case {
        const char *what, *xml;
    } cases[] = {
        {"malformed XML", "<dialog name=\"a\"><button name=\"b\"></dialog>"},
        {"another root element", "<window name=\"a\"/>"},
        {"dialog without a name", "<dialog x=\"0\"/>"},
        {"unknown element", "<dialog name=\"a\"><slider name=\"s\"/></dialog>"},
        {"widget without a name", "<dialog name=\"a\"><label x=\"1\"/></dialog>"},
        {"two widgets of one name", "<dialog name=\"a\"><label name=\"l\"/><image name=\"l\"/></dialog>"},
        {"width not a number", "<dialog name=\"a\" width=\"wide\"/>"},
        {"negative width", "<dialog name=\"a\" width=\"-5px\"/>"},
        {"bad colour", "<dialog name=\"a\"><label name=\"l\" color=\"red\"/></dialog>"},
        {"bad boolean", "<dialog name=\"a\"><button name=\"b\" active=\"yes\"/></dialog>"},
        {"internal entity", "<!DOCTYPE dialog [<!ENTITY n \"x\">]><dialog name=\"&n;\"/>"},
        {"external entity", "<!DOCTYPE dialog [<!ENTITY n SYSTEM \"file:///etc/hostname\">]><dialog name=\"&n;\"/>"},
        {"empty file", ""},
    };
    disko::MMSDialogManager dm;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dm.loadDialog(dialog("broken.xml", c.xml)), nullptr);
        auto tr = disko_trace();
        ASSERT_FALSE(tr.empty());
        EXPECT_EQ(tr.back().request, "load");
        EXPECT_EQ(tr.back().result.substr(0, 2), "-1");
    }
    EXPECT_EQ(dm.loadDialog("share/script/none.xml"), nullptr);
    EXPECT_EQ(dm.getRootWindow(), nullptr);
}

TEST_F(DiskoInitTest, BoardSwitchFailsDialogLoads)
{
    {
        std::string main = dialog("main.xml", kMain), child = dialog("popup_m2.xml", kChild);
        picture("bg.png", 8, 8, 10, 20, 30);
        picture("btn.png", 4, 4, 200, 0, 0);
        // One file from the start, every file from 0.5 s on.
        use_scenario("0 disko-fail load file=" + child + "\n0.5 disko-fail load\n");
        ASSERT_TRUE(init());
        disko::MMSDialogManager dm;
        EXPECT_NE(dm.loadDialog(main), nullptr);
        EXPECT_EQ(dm.loadChildDialog(child), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_EQ(dm.loadDialog(main), nullptr);
    }
}

TEST_F(DiskoCoreTest, AttributesAsText)
{
    disko::MMSDialogManager dm;
    disko::Window *w = dm.loadDialog(main_file_);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->getAttribute("width"), "800");
    EXPECT_TRUE(w->setAttribute("width", "290px"));
    EXPECT_EQ(w->getAttribute("width"), "290px");
    EXPECT_EQ(w->getGeometry().w, 290);
    EXPECT_TRUE(w->setAttribute("height", "12"));
    EXPECT_EQ(w->getGeometry().h, 12);
    for (auto [name, value] : {std::pair<const char *, const char *>{"width", "abc"}, {"width", "-1px"},
                               {"width", "12pt"}, {"width", ""}, {"depth", "3px"}, {"x", "99999"}}) {
        SCOPED_TRACE(std::string(name) + "=" + value);
        EXPECT_FALSE(w->setAttribute(name, value));
    }
    EXPECT_EQ(w->getAttribute("width"), "290px");
    EXPECT_EQ(w->getAttribute("depth"), "");
    bool v = false;
    EXPECT_TRUE(w->getBoolAttribute("focusable", &v));
    EXPECT_TRUE(v);
    EXPECT_TRUE(w->setBoolAttribute("modal", true));
    EXPECT_TRUE(w->getBoolAttribute("modal", &v));
    EXPECT_TRUE(v);
    EXPECT_FALSE(w->setBoolAttribute("transparent", true));
    EXPECT_FALSE(w->setBackground("share/images/none.png"));
    EXPECT_EQ(w->getBackground(), "share/images/bg.png");
}

// ---------------------------------------------------------------- show, hide, time-outs

TEST_F(DiskoCoreTest, ShowAndHideAreSynchronousAndHideSignals)
{
    disko::MMSDialogManager dm;
    disko::Window *w = dm.loadDialog(main_file_);
    ASSERT_NE(w, nullptr);
    std::vector<std::thread::id> fired;
    w->onHide.connect([&] { fired.push_back(std::this_thread::get_id()); });
    EXPECT_TRUE(w->waitUntilHidden(0));
    EXPECT_TRUE(w->show());
    EXPECT_TRUE(w->isShown());
    EXPECT_TRUE(w->waitUntilShown(0));
    EXPECT_FALSE(w->show()) << "already shown";
    EXPECT_TRUE(w->hide());
    EXPECT_FALSE(w->isShown());
    EXPECT_FALSE(w->hide()) << "already hidden: no second signal";
    EXPECT_EQ(fired, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_FALSE(w->waitUntilShown(100));
}

TEST_F(DiskoCoreTest, TimeoutHidesTheWindowOnTheWindowManagersThread)
{
    disko::MMSDialogManager dm;
    disko::Window *w = dm.loadDialog(main_file_);
    ASSERT_NE(w, nullptr);
    std::mutex m;
    std::vector<std::string> fired;
    w->onHide.connect([&] {
        std::lock_guard<std::mutex> g(m);
        fired.push_back(thread_name());
    });
    w->setTimeout(0);
    w->setTimeout(1);
    int64_t t0 = disko::detail::mono_ms();
    ASSERT_TRUE(w->show());
    ASSERT_TRUE(w->waitUntilHidden(3000));
    int64_t took = disko::detail::mono_ms() - t0;
    EXPECT_GE(took, 990);
    EXPECT_LT(took, 2000);
    ASSERT_TRUE(wait_until([&] { std::lock_guard<std::mutex> g(m); return !fired.empty(); }, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(fired, std::vector<std::string>{"disko-wm"});
    // A time-out set to 0 while shown never hides it.
    w->show();
    w->setTimeout(0);
    EXPECT_FALSE(w->waitUntilHidden(1300));
}

TEST_F(DiskoCoreTest, ParentsHideSignalMayDestroyItsChild)
{
    for (bool by_timeout : {false, true}) {
        SCOPED_TRACE(by_timeout ? "time-out" : "hide()");
        disko::MMSDialogManager dm;
        disko::Window *root = dm.loadDialog(main_file_);
        disko::Window *child = dm.loadChildDialog(child_file_);
        ASSERT_NE(child, nullptr);
        std::atomic<int> child_hidden{0}, clicked{0};
        child->onHide.connect([&] { child_hidden++; });
        child->find<disko::ButtonWidget>("popup_yes")->onClick.connect([&](disko::Widget *) { clicked++; });
        std::atomic<bool> destroyed{false};
        root->onHide.connect([&] {
            EXPECT_TRUE(root->destroyChild(child));
            destroyed = true;
        });
        root->setTimeout(by_timeout ? 1 : 0);
        root->show();
        child->show();
        if (!by_timeout)
            root->hide();
        ASSERT_TRUE(wait_until([&] { return destroyed.load(); }, 3));
        EXPECT_TRUE(root->getChildren().empty());
        EXPECT_EQ(dm.findWindow("popup_m2"), nullptr);
        EXPECT_EQ(child_hidden, 0) << "a destroyed window fires no hide signal";
        EXPECT_FALSE(root->isShown());
    }
}

// ---------------------------------------------------------------- timers

TEST_F(DiskoCoreTest, TimerIsCreatedStoppedAndFiresPeriodicallyOnItsThread)
{
    disko::MMSTimer t;
    std::atomic<int> n{0};
    std::string name;
    t.timeOut.connect([&] {
        if (n++ == 0)
            name = thread_name();
    });
    EXPECT_FALSE(t.isRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(t.start(0));
    ASSERT_TRUE(t.start(100));
    EXPECT_TRUE(t.isRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(550));
    EXPECT_TRUE(t.stop());
    int fired = n;
    EXPECT_GE(fired, 3);   // 5 on an idle machine; a busy one may start the thread late
    EXPECT_LE(fired, 6);
    EXPECT_EQ(name, "disko-timer");
    EXPECT_FALSE(t.isRunning());
    EXPECT_FALSE(t.stop()) << "already stopped";
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(n, fired) << "no call after stop";
    // Started again with another period.
    ASSERT_TRUE(t.start(20));
    ASSERT_TRUE(wait_until([&] { return n >= fired + 5; }, 2));
}

TEST_F(DiskoCoreTest, TimerStopAndDestroyWaitForARunningCallback)
{
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "stop");
        auto *t = new disko::MMSTimer;
        std::atomic<bool> inside{false};
        std::atomic<int> calls{0};
        t->timeOut.connect([&] {
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            calls++;
            inside = false;
        });
        ASSERT_TRUE(t->start(10));
        ASSERT_TRUE(wait_until([&] { return inside.load(); }, 2, 1));
        if (destroy)
            delete t;
        else
            t->stop();
        EXPECT_FALSE(inside) << "returned while the callback ran";
        int c = calls;
        EXPECT_GE(c, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(calls, c);
        if (!destroy)
            delete t;
    }
}

TEST_F(DiskoCoreTest, TimerCallbackMayStopOrDestroyItsOwnTimer)
{
    disko::MMSTimer a;
    std::atomic<int> na{0};
    a.timeOut.connect([&] {
        na++;
        a.stop();
    });
    a.start(10);
    ASSERT_TRUE(wait_until([&] { return na == 1 && !a.isRunning(); }, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(na, 1);

    auto *b = new disko::MMSTimer;
    std::atomic<bool> gone{false};
    b->timeOut.connect([&] {
        delete b;
        gone = true;
    });
    b->start(10);
    ASSERT_TRUE(wait_until([&] { return gone.load(); }, 2));
}

// ---------------------------------------------------------------- events

TEST_F(DiskoCoreTest, EventSignupsGetTheirEventsInOrderOnOneThread)
{
    std::mutex m;
    std::vector<std::string> log;
    std::set<std::string> threads;
    disko::MMSEventSignup all("all"), shutdown("shutdown"), never("never");
    auto record = [&](const char *who) {
        return [&, who](const disko::Event &e) {
            std::lock_guard<std::mutex> g(m);
            std::string items;
            for (auto &[k, v] : e.data())
                items += " " + k + "=" + v;
            log.push_back(std::string(who) + ":" + e.getHeading() + items);
            threads.insert(thread_name());
        };
    };
    all.add("KEVOINPUTEVENT");
    all.getSignal().connect(record("all"));
    ASSERT_TRUE(all.executeSignup());
    shutdown.add("KEVOINPUTEVENT.SHUTDOWN");
    shutdown.getSignal().connect(record("shutdown"));
    ASSERT_TRUE(shutdown.executeSignup());
    never.add("KEVOINPUTEVENT");
    never.getSignal().connect(record("never"));   // not executed
    disko::MMSEventSignup empty;
    EXPECT_FALSE(empty.executeSignup()) << "no subscription";

    disko::Event micom("KEVOINPUTEVENT.MICOM");
    micom.setData("micom", "RX");
    disko::Event recorder("KEVOINPUTEVENT.RECORDER");
    recorder.setData("status", "1");
    recorder.setData("value", "7");
    for (const disko::Event &e : {micom, disko::Event("KEVOINPUTEVENT.SHUTDOWN"), disko::Event("KEVOINPUTEVENTX"),
                                  disko::Event("OTHER.SHUTDOWN"), recorder, disko::Event("KEVOINPUTEVENT")})
        ASSERT_TRUE(e.raise());
    ASSERT_TRUE(wait_until([&] { std::lock_guard<std::mutex> g(m); return log.size() >= 5; }, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(log, (std::vector<std::string>{"all:KEVOINPUTEVENT.MICOM micom=RX", "all:KEVOINPUTEVENT.SHUTDOWN",
                                             "shutdown:KEVOINPUTEVENT.SHUTDOWN",
                                             "all:KEVOINPUTEVENT.RECORDER status=1 value=7", "all:KEVOINPUTEVENT"}));
    EXPECT_EQ(threads, std::set<std::string>{"disko-events"});
    EXPECT_EQ(recorder.getData("status"), "1");
    EXPECT_EQ(recorder.getData("none"), "");
}

// ---------------------------------------------------------------- touches and outside events

std::string send_line(const std::string &socket_path, const std::string &line)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return "no connection";
    }
    std::string l = line + "\n";
    (void)!write(fd, l.data(), l.size());
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n > 0 ? std::string(buf, (size_t)n - 1) : "no answer";
}

TEST_F(DiskoCoreTest, TouchesGoToTheToplevelWindowAndItsButtons)
{
    disko::MMSDialogManager dm;
    disko::Window *main = dm.loadDialog(main_file_);
    disko::Window *child = dm.loadChildDialog(child_file_);
    ASSERT_NE(child, nullptr);
    std::mutex m;
    std::vector<std::string> clicks, inputs;
    for (disko::Window *w : {main, child})
        for (const char *b : {"common_back", "common_home", "idle", "popup_yes", "popup_no"})
            if (auto *bw = w->find<disko::ButtonWidget>(b))
                bw->onClick.connect([&, b](disko::Widget *) {
                    std::lock_guard<std::mutex> g(m);
                    clicks.push_back(b);
                });
    std::atomic<bool> swallow{false};
    main->onHandleInput.connect([&](disko::InputEvent *e) {
        std::lock_guard<std::mutex> g(m);
        inputs.push_back(std::to_string(e->type) + "@" + std::to_string(e->x) + "," + std::to_string(e->y));
        return swallow.load();
    });
    main->show();
    ASSERT_TRUE(disko::windowManager()->setToplevelWindow(main));
    std::string sock = root_.host("/board/disko/panel.sock");
    auto tap = [&](int x, int y) { EXPECT_EQ(send_line(sock, "touch tap " + std::to_string(x) + " " + std::to_string(y)), "ok"); };
    auto settle = [&](size_t inputs_expected) {
        ASSERT_TRUE(wait_until([&] { std::lock_guard<std::mutex> g(m); return inputs.size() >= inputs_expected; }, 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    tap(750, 30);     // common_back
    tap(350, 330);    // the inactive button
    tap(50, 30);      // common_home
    settle(6);
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(clicks, (std::vector<std::string>{"common_back", "common_home"}));
        EXPECT_EQ(inputs[0], "3@750,30");
        EXPECT_EQ(inputs[1], "4@750,30");
        clicks.clear();
    }
    // Pressed in one button, released in another: no click.
    EXPECT_EQ(send_line(sock, "touch press 750 30"), "ok");
    settle(7);
    EXPECT_TRUE(main->findWidget("common_back")->isPressed());
    EXPECT_EQ(send_line(sock, "touch release 50 30"), "ok");
    settle(8);
    EXPECT_FALSE(main->findWidget("common_back")->isPressed());
    // The child dialog lies above its parent's widgets.
    child->show();
    tap(150 + 20 + 5, 90 + 200 + 5);
    settle(10);
    // Swallowed by the window's input handler: no widget sees it.
    swallow = true;
    tap(750, 30);
    settle(12);
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(clicks, std::vector<std::string>{"popup_yes"});
    for (auto bad : {"touch tap 1", "touch swipe 1 2", "touch tap 1 99999", "poke"})
        EXPECT_EQ(send_line(sock, bad).substr(0, 5), "error") << bad;
}

TEST_F(DiskoCoreTest, OutsideEventsThroughThePartnerCommand)
{
    std::mutex m;
    std::vector<std::string> got;
    disko::MMSEventSignup s;
    s.add("KEVOINPUTEVENT");
    s.getSignal().connect([&](const disko::Event &e) {
        std::lock_guard<std::mutex> g(m);
        got.push_back(e.getHeading() + " " + e.getData("status") + " " + e.getData("value"));
    });
    ASSERT_TRUE(s.executeSignup());
    auto run = [&](const std::string &args) {
        std::string cmd = std::string("BOARD_ROOT=") + root_.dir() + " " + DISKO_INJECT_PATH + " " + args +
                          " >/dev/null 2>&1";
        int st = system(cmd.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    EXPECT_EQ(run("event RECORDER status=2 value=5"), 0);
    EXPECT_EQ(run("event SHUTDOWN"), 0);
    EXPECT_EQ(run("event MICOM"), 1) << "only RECORDER and SHUTDOWN come from outside";
    EXPECT_EQ(run("event RECORDER 'status=a b'"), 1);
    EXPECT_EQ(run("event RECORDER status=\\$x"), 1);
    ASSERT_TRUE(wait_until([&] { std::lock_guard<std::mutex> g(m); return got.size() >= 2; }, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(got, (std::vector<std::string>{"KEVOINPUTEVENT.RECORDER 2 5", "KEVOINPUTEVENT.SHUTDOWN  "}));
}

// ---------------------------------------------------------------- services

TEST_F(DiskoCoreTest, ThemesAndLanguages)
{
    disko::ThemeManager *tm = disko::windowManager()->getThemeManager();
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->getThemeName(), "default");
    EXPECT_TRUE(tm->setTheme("Korea"));
    EXPECT_FALSE(tm->setTheme("Atlantis")) << "unknown: logged, not thrown";
    EXPECT_EQ(tm->getThemeName(), "Korea");
    EXPECT_EQ(tm->getTheme()->getName(), "Korea");
    disko::Translator *tr = disko::translator();
    EXPECT_EQ(tr->getTargetLang(), 2);
    for (int l : {1, 3, 12, 2})
        EXPECT_TRUE(tr->setTargetLang(l));
    EXPECT_FALSE(tr->setTargetLang(16));
    EXPECT_EQ(tr->getTargetLang(), 2);
}

class Worker : public disko::MMSThread {
public:
    Worker() : MMSThread("MMSThread", 0, true) {}
    void threadMain() override
    {
        runs++;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
};

TEST_F(DiskoCoreTest, ThreadRunsOnceWhileRunning)
{
    Worker w;
    EXPECT_FALSE(w.isRunning());
    ASSERT_TRUE(w.start());
    EXPECT_TRUE(w.isRunning()) << "running as soon as the thread exists";
    EXPECT_FALSE(w.start()) << "a second start while it runs";
    ASSERT_TRUE(wait_until([&] { return w.runs == 1; }, 2));
    w.release = true;
    ASSERT_TRUE(wait_until([&] { return !w.isRunning(); }, 2));
    EXPECT_EQ(w.runs, 1);
    EXPECT_EQ(w.getIdentity(), "MMSThread");
    EXPECT_TRUE(w.isAutoDetached());
}

TEST_F(DiskoCoreTest, LauncherRunsCommandsThroughTheBoard)
{
    disko::ProcessLauncher pl;
    EXPECT_EQ(pl.start("   "), -1);
    int id = pl.start("/bin/not-a-board-command  --flag");
    ASSERT_GT(id, 0);
    EXPECT_EQ(pl.wait(id), 127 << 8) << "refused by the board, never run on the host";
    EXPECT_EQ(pl.wait(id), -1);
    bool traced = false;
    for (auto &t : root_.trace())
        traced = traced || (t.request == "exec" && t.argument == "/bin/not-a-board-command --flag");
    EXPECT_TRUE(traced);
}

TEST_F(DiskoCoreTest, TraceHasALinePerChange)
{
    disko::MMSDialogManager dm;
    disko::Window *w = dm.loadDialog(main_file_);
    ASSERT_NE(w, nullptr);
    w->show();
    w->setBackground("share/images/btn.png");
    w->find<disko::LabelWidget>("title")->setText("Hello");
    w->setAttribute("width", "290px");
    w->hide();
    disko::Event("KEVOINPUTEVENT.TIMEOUT").raise();
    {
        disko::MMSTimer t;
        t.start(100);
        t.stop();
    }
    std::vector<std::string> got;
    for (auto &t : disko_trace())
        got.push_back(t.request + " " + t.argument + " -> " + t.result);
    std::vector<std::string> want = {
        "load share/script/main.xml window=main -> 0",
        "show main -> 0",
        "picture main share/images/btn.png -> 0",
        "text main/title \"Hello\" -> 0",
        "attribute main width=290px -> 0",
        "hide main -> 0",
        "event KEVOINPUTEVENT.TIMEOUT -> 0",
        "timer start period=100ms -> 0",
        "timer stop - -> 0",
    };
    ASSERT_GE(got.size(), want.size() + 1);
    EXPECT_EQ(got.front().substr(0, 5), "init ");
    EXPECT_EQ(std::vector<std::string>(got.end() - (long)want.size(), got.end()), want);
}

}  // namespace
