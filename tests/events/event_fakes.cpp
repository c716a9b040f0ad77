/*
 * Answers the calls that the event manager and the G-sensor code make through two tables of
 * function pointers, using one shared World that a test fills beforehand and inspects afterwards.
 * install() has to run first, because it resets that World and the configuration before it hands
 * over the tables. uninstall() destroys the manager before it takes the tables away. The record,
 * bus and sleep calls share one mutex, since a test may run the manager on its own thread.
 */
#include "event_fakes.h"

#include <cstring>
#include <cstdio>
#include <mutex>
#include <thread>

#include "system_config.h"

namespace fakes {
namespace {

World *g_world = new World;
std::mutex g_mu;

int f_is_recording() { return world().recording; }
int f_ready() { return world().ready; }
int f_mode() { return world().mode; }
int f_pause() { return world().pause; }
int f_start()
{
    std::lock_guard<std::mutex> g(g_mu);
    world().record.push_back("601");
    return 1;
}
int f_stop(int flag)
{
    std::lock_guard<std::mutex> g(g_mu);
    world().record.push_back("602:" + std::to_string(flag));
    return 1;
}
int f_change(int mode)
{
    char b[32];
    // The # flag adds the 0x prefix to a nonzero mode, which is the form the tests compare, such
    // as 603:0x20000000.
    snprintf(b, sizeof b, "603:%#x", (unsigned)mode);
    std::lock_guard<std::mutex> g(g_mu);
    world().record.push_back(b);
    return 1;
}
int f_send(const QV_MESSAGE *m)
{
    std::lock_guard<std::mutex> g(g_mu);
    if (world().bus_refuses)
        return -1;
    world().sent.push_back(*m);
    return 0;
}
int f_receive(QV_MESSAGE *m)
{
    std::lock_guard<std::mutex> g(g_mu);
    if (world().inbox.empty())
        return -1;
    *m = world().inbox.front();
    world().inbox.pop_front();
    return 76;
}
time_t f_now() { return world().now; }
time_t f_mono() { return world().mono; }
uint32_t f_ms() { return world().ms; }
int f_sleep(unsigned ms)
{
    if (ms == 25) {     // the manager's idle poll: a thread under test
        // Really sleeps, so a polling thread gives up the processor, and leaves this wait out of
        // the sleeps list.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    std::lock_guard<std::mutex> g(g_mu);
    world().sleeps.push_back(ms);
    return 0;
}
int f_read(bma250acc *out)
{
    World &w = world();
    if (w.samples_x.empty())
        return -1;
    // The two queues are popped together even when the read fails, which keeps flags and samples
    // aligned. Samples 5, 6 with the single flag true give a failure that uses up 5, then a good
    // read of 6, because a missing flag means success.
    const bool fail = !w.sample_fails.empty() && w.sample_fails.front();
    const int x = w.samples_x.front();
    w.samples_x.pop_front();
    if (!w.sample_fails.empty())
        w.sample_fails.pop_front();
    if (fail)
        return -1;
    out->x = (int16_t)x;
    out->y = 1024;
    out->z = 1536;
    out->dummy = 0;
    return 0;
}
int f_transmit(float x, float y, float z)
{
    world().transmitted.push_back({x, y, z});
    return 0;
}

}  // namespace

World &world() { return *g_world; }

void install()
{
    *g_world = World();
    MakeDefaultConfig(GetConfigRunTime(), 0, 1);
    CFG_WRITE_INT(debugEvent, 0);
    QV_EVENT_PEERS p = {f_is_recording, f_ready, f_mode, f_pause, f_start, f_stop, f_change, f_send, f_receive,
                        f_now,          f_mono,  f_ms,   f_sleep};
    event_set_peers(&p);
    QV_GSENSOR_IO io = {f_read, f_transmit};
    gsensor_set_io(&io);
    gsensor_reset_for_test();
}

void uninstall()
{
    event_manager_destroy_for_test();
    event_set_peers(nullptr);
    gsensor_set_io(nullptr);
}

std::vector<int> sent_ids()
{
    std::vector<int> ids;
    for (const QV_MESSAGE &m : world().sent)
        ids.push_back(m.msg_id);
    return ids;
}

}  // namespace fakes
