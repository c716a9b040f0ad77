// The dispatcher of the panel's own events: each kind reaches exactly the
// controllers that asked for it, in the order of the controller list; the
// time-out broadcast skips the live screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_ctrl.h"
#include "board_testing.h"
#include "sim.h"

namespace {

std::vector<std::string> g_calls;

class CountingCtrl : public BaseCtrl {
public:
    CountingCtrl(const std::string &name, std::vector<int> kinds)
    {
        name_ = name;
        for (int k : kinds)
            kinds_[k - 1] = k;
    }
    void reservedA() override {}
    void reservedB() override {}
    void runMicomEvent() override { g_calls.push_back(name_ + ":micom"); }
    void reservedC() override {}
    void runRecorderEvent(const std::string &s, const std::string &v) override
    {
        g_calls.push_back(name_ + ":recorder " + s + "/" + v);
    }
    void runTimeOutEvent(int how) override { g_calls.push_back(name_ + ":timeout " + std::to_string(how)); }
    void runShutDownEvent() override { g_calls.push_back(name_ + ":shutdown"); }
    bool init() override { return true; }
    bool loadDialog() override { return true; }
    void timeOutAction(int) override {}
    bool queryA() override { return true; }
    bool queryB() override { return true; }
};

TEST(Dispatch, EachKindReachesTheControllersThatAskedForIt)
{
    board::testing::ScratchRoot root;
    board::sim::lay_root(root.dir());
    CountingCtrl a("A", {1, 3}), b("B", {5}), c("C", {1, 3, 4, 5}), none("N", {});
    CountingCtrl live("SetLiveCtrl", {4});
    g_controllers = {&a, &b, &c, &none, &live};
    struct Case {
        const char *heading;
        std::vector<std::string> calls;
    } cases[] = {
        {"KEVOINPUTEVENT.MICOM", {"A:micom", "C:micom"}},
        {"KEVOINPUTEVENT.RECORDER", {"A:recorder 7/on", "C:recorder 7/on"}},
        {"KEVOINPUTEVENT.SHUTDOWN", {"B:shutdown", "C:shutdown"}},
        {"KEVOINPUTEVENT.TIMEOUT", {}},   // no popup controller yet: ignored
        {"KEVOINPUTEVENT", {}},
        {"KEVOINPUTEVENT.MICOMX", {}},
        {"OTHER.SHUTDOWN", {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.heading);
        g_calls.clear();
        disko::Event e(k.heading);
        e.setData("status", "7");
        e.setData("value", "on");
        a.onInputEvent(e);
        EXPECT_EQ(g_calls, k.calls);
    }
    g_calls.clear();
    a.broadcastTimeOut();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"A:timeout 1", "B:timeout 1", "C:timeout 1", "N:timeout 1"}));
    g_controllers.clear();
}

}  // namespace
