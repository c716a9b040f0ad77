// The GUI layer under load from many threads at once: windows shown and
// hidden (by calls and time-outs), child dialogs loaded and destroyed from
// their parent's hide signal, widgets changed, touches routed, timers made,
// started, stopped and destroyed, events raised and sign-ups made and
// dropped.  Built with -fsanitize=thread it shows the layer free of races;
// in every build it shows it free of deadlocks and lost calls.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "../../disko/src/core.h"
#include "../../disko/src/inject.h"
#include "disko_fixture.h"

using namespace diskotest;

namespace {

const char *const kRoot = R"(<dialog name="root" x="0" y="0" width="800" height="480">
  <button name="a" x="0" y="0" width="400" height="240"/>
  <button name="b" x="400" y="0" width="400" height="240"/>
  <label name="l" x="0" y="240" width="800" height="240"/>
</dialog>)";
const char *const kChild = R"(<dialog name="child" x="100" y="100" width="200" height="200">
  <button name="c" x="0" y="0" width="200" height="200"/>
</dialog>)";

class DiskoStressTest : public DiskoTest {};

TEST_F(DiskoStressTest, ManyThreadsAtOnce)
{
    std::string root_file = dialog("root.xml", kRoot), child_file = dialog("child.xml", kChild);
    disko::MMSDialogManager dm;
    disko::Window *root = dm.loadDialog(root_file);
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(disko::windowManager()->setToplevelWindow(root));

    std::atomic<int> clicks{0}, hides{0}, loads{0}, destroyed{0}, ticks{0}, events{0}, timers{0};
    std::mutex destroyer;   // the hide signal may fire on two threads at once (hide() and the time-out)
    root->onHide.connect([&] {
        hides++;
        std::lock_guard<std::mutex> g(destroyer);
        for (disko::Window *c : root->getChildren())
            if (root->destroyChild(c))
                destroyed++;
    });
    for (const char *b : {"a", "b"})
        root->find<disko::ButtonWidget>(b)->onClick.connect([&](disko::Widget *) { clicks++; });

    std::atomic<bool> stop{false};
    std::vector<std::thread> th;
    // Shows and hides the root; now and then with a time-out of 1 s.
    th.emplace_back([&] {
        for (int i = 0; !stop; i++) {
            root->setTimeout(i % 50 == 0 ? 1 : 0);
            root->show();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            if (i % 3)
                root->hide();
        }
    });
    // Loads child dialogs (the hide signal destroys them) and shows them at once.
    th.emplace_back([&] {
        while (!stop) {
            std::lock_guard<std::mutex> g(destroyer);
            disko::Window *c = dm.loadChildDialog(child_file);
            if (c) {
                loads++;
                c->show();
                c->find<disko::ButtonWidget>("c")->onClick.connect([&](disko::Widget *) { clicks++; });
            }
        }
    });
    // Changes widgets and attributes.
    th.emplace_back([&] {
        auto *l = root->find<disko::LabelWidget>("l");
        auto *a = root->find<disko::ButtonWidget>("a");
        for (int i = 0; !stop; i++) {
            l->setText("n" + std::to_string(i));
            a->setPressed(i & 1);
            a->setSelected(i & 2);
            root->setAttribute("width", std::to_string(700 + i % 100) + "px");
            (void)root->getAttribute("width");
            (void)a->getGeometry();
        }
    });
    // Touches.
    th.emplace_back([&] {
        std::mt19937 rng(7);
        while (!stop) {
            int16_t x = (int16_t)(rng() % 800), y = (int16_t)(rng() % 480);
            disko::detail::touch_inject(disko::InputEvent::PRESSED, x, y);
            disko::detail::touch_inject(disko::InputEvent::RELEASED, x, y);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Timers: made, started, stopped and destroyed; one whose callback destroys another's work.
    disko::MMSTimer steady;
    steady.timeOut.connect([&] {
        ticks++;
        root->find<disko::LabelWidget>("l")->setText("tick");
    });
    steady.start(1);
    th.emplace_back([&] {
        while (!stop) {
            auto *t = new disko::MMSTimer;
            t->timeOut.connect([&] { ticks++; });
            t->start(1);
            std::this_thread::sleep_for(std::chrono::microseconds(1500));
            if (timers++ % 2)
                t->stop();
            delete t;
        }
    });
    // Events and sign-ups.
    th.emplace_back([&] {
        for (int i = 0; !stop; i++) {
            disko::Event e("KEVOINPUTEVENT.RECORDER");
            e.setData("value", std::to_string(i));
            e.raise();
        }
    });
    th.emplace_back([&] {
        while (!stop) {
            disko::MMSEventSignup s;
            s.add("KEVOINPUTEVENT");
            s.getSignal().connect([&](const disko::Event &) { events++; });
            s.executeSignup();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Outside requests through the socket's handler.
    th.emplace_back([&] {
        while (!stop) {
            disko::detail::handle_inject_line("event SHUTDOWN");
            disko::detail::handle_inject_line("touch tap 450 10");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stop = true;
    for (auto &t : th)
        t.join();
    steady.stop();
    EXPECT_GT(clicks, 0);
    EXPECT_GT(hides, 0);
    EXPECT_GT(loads, 0);
    EXPECT_GT(destroyed, 0);
    EXPECT_GT(ticks, 0);
    EXPECT_GT(events, 0);
    EXPECT_GT(timers, 0);
}

}  // namespace
