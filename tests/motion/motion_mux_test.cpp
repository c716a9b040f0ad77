// The motion detector thread against the display multiplexer module on the
// simulated board: camera frames go into the module's capture hooks, the
// thread takes the 160 x 120 images after their ready flags and raises one
// trigger when a block moves in the rear picture; with one camera the rear
// flag is never read.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "board.h"
#include "event_motion_kevo.h"
#include "mobrec_globals.h"
#include "mux_fixture.h"
#include "sim.h"
#include "soc.h"
#include "v4l2.h"

namespace {

// Runs the detector thread against the multiplexer driver while a feeder thread pushes synthetic
// frames for one or both cameras. SetUp installs peers that report a parked vehicle and collect
// sent messages in g_sent, then publishes the device descriptor and the mapped image area through
// the globals the detector reads. Each test sets the camera count, starts the feeder and then the
// detector, waits for the settle count to reach zero, and switches motion on through atomic flags.
// TearDown goes the other way: both threads end before the area is unmapped.
constexpr unsigned kFrontW = 640, kFrontH = 360, kRearW = 720, kRearH = 480;

// Guards g_sent, which the detector thread appends to while the test thread polls its size.
std::mutex g_mu;
std::vector<int> g_sent;
int f_parked() { return SYSTEM_MODE_PARKING; }
// Serves as both the activity and the event status peer: no file is open, and no event kind is
// reported. With kind 0 an event expires after five seconds, so a check 500 ms after a trigger
// still finds it running.
int f_zero() { return 0; }
int f_send(const QV_MESSAGE *m)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_sent.push_back(m->msg_id);
    return 0;
}
size_t sent_count()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_sent.size();
}

class MotionOnTheMux : public MuxTest {
protected:
    void SetUp() override
    {
        MuxTest::SetUp();
        motion_reset_for_test();
        {
            std::lock_guard<std::mutex> l(g_mu);
            g_sent.clear();
        }
        QV_MOTION_PEERS p{};
        p.system_mode = f_parked;
        p.activity = f_zero;
        p.event_status = f_zero;
        p.send = f_send;
        motion_set_peers(&p);
        lcd_live(MUX_DISP_MODE_FULL, 2, 1);
        // MAP_SHARED makes the images the module writes visible here. If the mapping fails, the
        // assertion leaves SetUp before the globals are set.
        area = static_cast<uint8_t *>(board_mmap(nullptr, QV_MUX_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ASSERT_NE(area, MAP_FAILED);
        g_mux_fd = fd;
        psnapshot_buf = area;
    }
    void TearDown() override
    {
        // The feeder uses the fixture's members and must be joined first; destroying a std::thread
        // that is still joinable would end the program. The detector is joined next, because it
        // reads the area that is unmapped below.
        stop_feed();
        motion_reset_for_test();   // joins the thread
        g_mux_fd = -1;
        psnapshot_buf = nullptr;
        if (area && area != MAP_FAILED)
            board_munmap(area, QV_MUX_AREA_SIZE);
        MuxTest::TearDown();
    }

    // A grey picture with a bright block at column x (when x >= 0).
    mux_frame_unit_t frame(int ch, unsigned w, unsigned h, uint32_t at, int x)
    {
        mux_frame_unit_t f = solid(ch, w, h, at, 80);
        if (x >= 0) {
            // Only the w * h brightness bytes are touched. For the 720 x 480 picture the block is
            // 120 wide and covers rows 160 to 255, which becomes about 26 x 24 pixels at 160 x
            // 120.
            uint8_t *p = phys(at, w * h);
            for (unsigned y = h / 3; y < h / 3 + h / 5; y++)
                memset(p + y * w + x, 220, w / 6);
        }
        return f;
    }
    // Camera frames every 10 ms; a block moves across the rear (or front)
    // picture while `moving` is set.
    void start_feed()
    {
        // Set before the thread starts, or its loop could see false and end at once.
        feeding = true;
        feeder = std::thread([this] {
            for (int i = 0; feeding; i++) {
                // Eight buffers are used in turn, each w * h * 3 / 2 bytes, so a buffer is
                // rewritten only after seven others have been filled.
                int slot = i % 8;
                // The block steps 23 pixels a frame and wraps at 400: frame 17 puts it at 391,
                // frame 18 at 14. Even at 399 it ends at column 519 of 720, inside its row.
                int x = moving ? (int)((i * 23) % 400) : -1;
                push(frame(1, kRearW, kRearH, soc_region("camera1")->base + slot * kRearW * kRearH * 3 / 2,
                           moving_front ? -1 : x));
                // Frame channel 2 is the front camera and channel 1 the rear, whereas
                // motion_detecting() takes 0 for front and 1 for rear.
                push(frame(2, kFrontW, kFrontH, soc_region("camera2")->base + slot * kFrontW * kFrontH * 3 / 2,
                           moving_front ? x : -1));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void stop_feed()
    {
        // May be called when no feeder was started, as when a test fails early; the joinable check
        // covers that.
        feeding = false;
        if (feeder.joinable())
            feeder.join();
    }
    // The thread started on a settled state: a few settle cycles only.
    void start_detector(int settle)
    {
        ASSERT_NE(event_init_motion(), nullptr);
        // Overwrites the settle count between creating the state and starting the thread, so the
        // thread never runs with the longer default.
        event_motion.load()->waiting = settle;
        set_motion_sensitivity_value(5);
        init_motion();
    }
    int traced(unsigned long req)
    {
        int n = 0;
        std::string want = "ioctl " + std::to_string(req);
        // The prefix must be followed by a space or the end of the text, so that a request number
        // 12 does not also count lines for 123.
        for (auto &l : root.trace())
            if (l.request.rfind(want, 0) == 0 && (l.request.size() == want.size() || l.request[want.size()] == ' '))
                n++;
        return n;
    }

    uint8_t *area = nullptr;
    std::thread feeder;
    // Atomic because the test thread sets them while the feeder reads them.
    std::atomic<bool> feeding{false}, moving{false}, moving_front{false};
};

TEST_F(MotionOnTheMux, ABlockMovingInTheRearPictureRaisesOneTrigger)
{
    MAX_CAMERA_CHANNEL = 2;
    start_feed();
    start_detector(20);
    ASSERT_TRUE(wait_until([] { return event_motion.load()->waiting == 0; }, 60)) << "images keep coming";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(sent_count(), 0u) << "a still scene raises nothing";
    moving = true;
    ASSERT_TRUE(wait_until([] { return sent_count() > 0; }, 60));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(sent_count(), 1u) << "one trigger; the event runs";
    EXPECT_EQ(motion_detecting(1), 1);
    EXPECT_EQ(motion_detecting(0), 0);
    EXPECT_GT(traced(IOCTL_GET_MUX_MOTION_REAR), 0);
    // both images keep being taken after the event (which holds them while
    // it runs): the held images released, then cycle after cycle clears the
    // flags; a slow machine makes the cycles slower, not fewer
    const int rear0 = traced(IOCTL_CLR_MUX_MOTION_REAR), front0 = traced(IOCTL_CLR_MUX_MOTION_FRONT);
    EXPECT_TRUE(wait_until([&] {
        return traced(IOCTL_CLR_MUX_MOTION_REAR) >= rear0 + 3 && traced(IOCTL_CLR_MUX_MOTION_FRONT) >= front0 + 3;
    }, 60, 200)) << rear0 << " " << front0 << " -> " << traced(IOCTL_CLR_MUX_MOTION_REAR) << " "
                 << traced(IOCTL_CLR_MUX_MOTION_FRONT);
    // the rear image in the area is the camera's picture scaled down
    const uint8_t *rear = motion_result_image(1);
    int set = 0;
    for (int i = 0; i < 160 * 120; i++)
        set += rear[i] != 0;
    EXPECT_GT(set, 100) << "the block shows in the difference image";
}

TEST_F(MotionOnTheMux, WithOneCameraTheRearFlagIsNeverRead)
{
    MAX_CAMERA_CHANNEL = 1;
    start_feed();
    start_detector(10);
    ASSERT_TRUE(wait_until([] { return event_motion.load()->waiting == 0; }, 60));
    moving = true;   // rear motion: not evaluated
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(sent_count(), 0u);
    moving_front = true;
    ASSERT_TRUE(wait_until([] { return sent_count() > 0; }, 60)) << "front motion triggers";
    EXPECT_EQ(motion_detecting(0), 1);
    EXPECT_EQ(traced(IOCTL_GET_MUX_MOTION_REAR) + traced(IOCTL_CLR_MUX_MOTION_REAR), 0);
    EXPECT_GT(traced(IOCTL_GET_MUX_MOTION_FRONT), 0);
}

TEST_F(MotionOnTheMux, ASilentRearCameraDoesNotStopTheFrontsDetection)
{
    MAX_CAMERA_CHANNEL = 2;
    // front frames only
    feeding = true;
    feeder = std::thread([this] {
        for (int i = 0; feeding; i++) {
            int x = moving_front ? (int)((i * 23) % 400) : -1;
            push(frame(2, kFrontW, kFrontH, soc_region("camera2")->base + (i % 8) * kFrontW * kFrontH * 3 / 2, x));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    testing::internal::CaptureStdout();
    start_detector(10);
    ASSERT_TRUE(wait_until([] { return event_motion.load()->waiting == 0; }, 60));
    moving_front = true;
    bool triggered = wait_until([] { return sent_count() > 0; }, 60);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(triggered);
    EXPECT_NE(out.find("no image from the rear camera"), std::string::npos) << out;
}

}  // namespace
