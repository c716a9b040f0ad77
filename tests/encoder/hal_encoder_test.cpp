// The hardware layer over the VPU encoder, against the simulated drivers,
// read back from the board trace.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_testing.h"
#include "hal_encoder.h"
#include "sim.h"

using board::testing::ScratchRoot;
namespace sim = board::sim;

namespace {

// Fixture for the tests of the hardware layer. Each test calls the layer, then reads the recorded
// requests back through requests() to see what reached a device, in which order and with which
// argument. The layer's descriptors live in state that outlasts a test, so TearDown has to put it
// back for the next one.
class HalEncoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::make_unique<ScratchRoot>();
        // The modules are only put in place here; load() inserts them, so a test can first run the
        // layer with no driver present.
        for (const char *m : {"vpu_manager.ko", "vpu_encoder.ko"})
            root_->write_file(std::string("/nand1/driver_files/") + m, "module");
    }
    void TearDown() override
    {
        // The descriptors are closed while the drivers and the scratch root still exist. The sleep
        // hook goes as well, because the queue reset test installs one that reads the trace
        // through a pointer to this root, which would dangle after the reset below.
        hal_encoder_close_devices();
        hal_encoder_set_sleep_fn(nullptr);
        sim::unload_all_drivers();
        root_.reset();
    }
    void load()
    {
        // board_system gives back a wait status, so the exit code is taken out of it before the
        // comparison with 0.
        ASSERT_EQ(WEXITSTATUS(board_system("insmod /nand1/driver_files/vpu_manager.ko")), 0);
        ASSERT_EQ(WEXITSTATUS(board_system("insmod /nand1/driver_files/vpu_encoder.ko")), 0);
    }
    // Trace lines of requests on a node ("ioctl ..." only).
    std::vector<sim::TraceLine> requests(const std::string &node = "") const
    {
        // Opens and other traffic are left out, so an index into the result counts requests alone.
        // An empty node name keeps the requests of every node, in trace order.
        std::vector<sim::TraceLine> out;
        for (auto &l : root_->trace())
            if (l.request.rfind("ioctl", 0) == 0 && (node.empty() || l.node == node))
                out.push_back(l);
        return out;
    }
    static ENC_TEMP_PARAM two_cameras()
    {
        ENC_TEMP_PARAM t;
        // Whatever set() leaves alone, such as isPal and subStream, stays 0: video mode 0 and
        // sub-streams off unless a test changes them.
        memset(&t, 0, sizeof t);
        // The last three arguments are the initial, minimum and maximum quantiser. The GOP length
        // is the frame rate, so set(0, 30, ...) asks for a key frame every 30 frames, one per
        // second.
        auto set = [&](int i, int fps, int kbps, int w, int h, int q0, int qmin, int qmax) {
            ENC_INFO &e = t.enc_info[i];
            e.frameRate = fps;
            e.gop_count = fps;
            e.bitRate = kbps;
            e.src = {0, 0, (uint16_t)w, (uint16_t)h};
            e.dest = e.src;
            e.init_quant = q0;
            e.min_quant = qmin;
            e.max_quant = qmax;
        };
        set(0, 30, 10240, 1920, 1080, 24, 24, 50);
        set(1, 15, 1024, 720, 480, 20, 20, 50);
        set(2, 30, 1024, 480, 320, 20, 20, 50);
        set(3, 15, 1024, 360, 240, 20, 20, 50);
        return t;
    }
    std::unique_ptr<ScratchRoot> root_;
};

}  // namespace

TEST_F(HalEncoder, InitialisationSetsTheClockTheStandardAndTheChannelBlock)
{
    load();
    ENC_TEMP_PARAM t = two_cameras();
    t.enc_info[0].isPal = 2;   // not 0 or 1: sent as NTSC
    testing::internal::CaptureStdout();
    int fd = hal_encoder_init(2, &t);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GT(fd, 0);
    EXPECT_EQ(fd, hal_encoder_state()->enc_fd);

    auto r = requests();
    // One clock request to the manager, then the video mode and the channel block to the encoder.
    // The indices below fix that order.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].node, "/dev/vpu_mgr");
    EXPECT_EQ(r[0].request, "ioctl 10 VPU_SET_CLK");
    EXPECT_EQ(r[0].argument, "{2, 1920, 1080, 98304, 30, 0}");
    EXPECT_EQ(r[1].request, "ioctl 41 VPU_ENC_VIDEO_MODE");
    EXPECT_EQ(r[1].argument, "0");
    EXPECT_EQ(r[2].request, "ioctl 10 VPU_ENC_SET_PARAM");
    EXPECT_EQ(r[2].result, "0");
    const std::string &blk = r[2].argument;
    // In the printed block q is initial/minimum/maximum quantiser, key is gop_count and the sizes
    // are source>destination, so the values trace straight back to set(0, ...) in two_cameras().
    // The count is 5 although only four records are filled.
    EXPECT_NE(blk.find("cnt=5 [ch=0 en=1 type=0 q=24/24/50 fps=30 kbps=10240 key=30 1920x1080>1920x1080]"),
              std::string::npos)
        << blk;
    EXPECT_NE(blk.find("[ch=1 en=1 type=0 q=20/20/50 fps=15 kbps=1024 key=15 720x480>720x480]"), std::string::npos);
    // Sub-streams off: their records are filled but not enabled.
    EXPECT_NE(blk.find("[ch=2 en=0 type=0 q=20/20/50 fps=30 kbps=1024 key=30 480x320>480x320]"), std::string::npos);
    EXPECT_NE(blk.find("[ch=3 en=0 type=0 q=20/20/50 fps=15 kbps=1024 key=15 360x240>360x240]"), std::string::npos);
    // The fifth record stays zero throughout, so even its channel number reads 0 and not 4.
    EXPECT_NE(blk.find("[ch=0 en=0 type=0 q=0/0/0 fps=0 kbps=0 key=0 0x0>0x0]"), std::string::npos);   // record 4

    EXPECT_NE(out.find("set video mode : 0\n"), std::string::npos);
    EXPECT_NE(out.find("HAL:: hal_encoder.c => OK\n"), std::string::npos);
    EXPECT_NE(out.find("\033[1;32m>>>>> app[hal_encoder.c:"), std::string::npos);
    EXPECT_NE(out.find("enc[0]: res:1920x1080, fps:30, bitrate:10240, gop:30, substream:0, init_quant:24, "
                       "min_quant:24, max_quant:50 <<<<<\n\33[0m"),
              std::string::npos);
    EXPECT_EQ(out.find("enc[2]"), std::string::npos);

    // A second initialisation opens nothing again.
    t.enc_info[0].isPal = 1;
    // The same descriptor comes back and the total grows from three requests to five. The first
    // new one is the video mode, not the clock, which went out when the devices were opened.
    ASSERT_EQ(hal_encoder_init(2, &t), fd);
    r = requests();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[3].request, "ioctl 41 VPU_ENC_VIDEO_MODE");
    EXPECT_EQ(r[3].argument, "1");
}

TEST_F(HalEncoder, OneCameraReadsItsSubStreamFromTheRecordAfterTheCameras)
{
    load();
    ENC_TEMP_PARAM rec = two_cameras();
    // Switches on the sub-stream of camera 0. With one camera its settings must move from record 2
    // to record 1, where two_cameras() holds the second camera; with two cameras the records are
    // already in place and are copied unchanged.
    rec.enc_info[0].subStream = 1;
    ENC_TEMP_PARAM t;
    hal_encoder_param_for_init(1, &rec, &t);
    EXPECT_EQ(t.enc_info[1].src.w, 480);   // the recorder's record 2
    ENC_TEMP_PARAM same;
    hal_encoder_param_for_init(2, &rec, &same);
    EXPECT_EQ(memcmp(&same, &rec, sizeof rec), 0);

    testing::internal::CaptureStdout();
    ASSERT_GT(hal_encoder_init(1, &t), 0);
    std::string out = testing::internal::GetCapturedStdout();
    const HAL_ENC_CH *b = hal_encoder_state()->enc;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->enc_param[0].enabled, 1);
    EXPECT_EQ(b->enc_param[1].enabled, 1);
    EXPECT_EQ(b->enc_param[1].channel, 1);
    // 480x320 with a key interval of 30 comes from the recorder's record 2. Had the second
    // camera's record been left here, these would read 720x480 and 15.
    EXPECT_EQ(b->enc_param[1].enc.srcWidth, 480);
    EXPECT_EQ(b->enc_param[1].enc.srcHeight, 320);
    EXPECT_EQ(b->enc_param[1].enc.keyInterval, 30);
    EXPECT_EQ(b->enc_param[2].enabled, 0);
    EXPECT_NE(out.find("enc[1]: res:480x320"), std::string::npos);
}

TEST_F(HalEncoder, ClockModes)
{
    load();
    ENC_TEMP_PARAM t = two_cameras();
    ASSERT_GT(hal_encoder_init(2, &t), 0);
    // Initialisation has already sent a clock request, so the three sent below start at index
    // `before`.
    size_t before = requests("/dev/vpu_mgr").size();
    testing::internal::CaptureStdout();
    // Mode 7 is not a known mode, yet it is sent, with a size of 0x0. The return value is 0 even
    // when the device is closed, as a later test shows, so only the trace proves that a request
    // went out.
    for (int mode : {0, 1, 7})
        EXPECT_EQ(hal_encoder_set_vpu_clock(mode), 0);
    std::string out = testing::internal::GetCapturedStdout();
    auto r = requests("/dev/vpu_mgr");
    ASSERT_EQ(r.size(), before + 3);
    EXPECT_EQ(r[before].argument, "{2, 1920, 1080, 98304, 30, 0}");
    EXPECT_EQ(r[before + 1].argument, "{2, 1280, 1024, 98304, 30, 0}");
    EXPECT_EQ(r[before + 2].argument, "{2, 0, 0, 98304, 30, 0}");
    EXPECT_NE(out.find("set clock [1280x1024]\n"), std::string::npos);
    EXPECT_NE(out.find("set clock [0x0]\n"), std::string::npos);
}

TEST_F(HalEncoder, QueueResetSendsItsRequestAfterTheDelay)
{
    load();
    ENC_TEMP_PARAM t = two_cameras();
    ASSERT_GT(hal_encoder_init(2, &t), 0);
    // The hook is a plain function pointer, so the lambda cannot capture and works through
    // statics. They outlive the test, hence the clear() and the new root pointer on each run.
    static std::vector<std::pair<unsigned, size_t>> sleeps;   // (ms, requests so far)
    static ScratchRoot *root;
    sleeps.clear();
    root = root_.get();
    // Notes the requested pause instead of sleeping, together with the number of requests sent up
    // to that moment. That count is what proves the order of pause and reset.
    hal_encoder_set_sleep_fn([](unsigned ms) {
        size_t n = 0;
        for (auto &l : root->trace())
            n += l.request.rfind("ioctl", 0) == 0;
        sleeps.push_back({ms, n});
    });
    size_t before = requests().size();
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_data_queue_reset(), 1);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0].first, 200u);
    EXPECT_EQ(sleeps[0].second, before);   // nothing sent before the pause
    auto r = requests();
    ASSERT_EQ(r.size(), before + 1);
    EXPECT_EQ(r.back().request, "ioctl 33 VPU_ENC_RESET");
    EXPECT_EQ(r.back().result, "0");
    EXPECT_NE(out.find(">>>>> reset Encoder\n"), std::string::npos);
}

TEST_F(HalEncoder, AudioHandOverWhileTheLockIsHeldFailsAtOnceAndTheNextSucceeds)
{
    load();
    ENC_TEMP_PARAM t = two_cameras();
    ASSERT_GT(hal_encoder_init(2, &t), 0);
    // Sets the packet size the driver will take from the bare pointer handed over below; the
    // vector is made to match it.
    ASSERT_EQ(hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(4096), 0);
    std::vector<uint8_t> packet(4096, 7);

    std::atomic<bool> held{false}, release{false};
    // The lock is taken and released in a second thread, since a mutex must be unlocked by the
    // thread that locked it. `held` keeps the test from going on before the lock is really taken.
    std::thread holder([&] {
        pthread_mutex_lock(&g_mutex_enc_ioctl);
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_mutex_unlock(&g_mutex_enc_ioctl);
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    size_t before = requests().size();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hal_encoder_audio_transmit_to_device_driver(packet.data()), -1);
    auto took = std::chrono::steady_clock::now() - t0;
    // The holder lets go only after `release` is set below, so a hand-over that waited for the
    // lock would hang here for good. The time limit also rules out a long retry.
    EXPECT_LT(took, std::chrono::milliseconds(50));
    EXPECT_EQ(requests().size(), before);   // nothing sent
    release = true;
    holder.join();

    // Several in a row, because a hand-over that kept the lock would make the following one return
    // -1.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(hal_encoder_audio_transmit_to_device_driver(packet.data()), 0) << i;
    auto r = requests();
    ASSERT_EQ(r.size(), before + 3);
    EXPECT_EQ(r.back().request, "ioctl 40 VPU_ENC_AUDIO_PUSH");
    EXPECT_EQ(r.back().argument, "packet of 4096 bytes");
    // The lock is released on every path.
    ASSERT_EQ(pthread_mutex_trylock(&g_mutex_enc_ioctl), 0);
    // Undoes the trylock above. The mutex is global, and left locked it would make later
    // hand-overs fail.
    pthread_mutex_unlock(&g_mutex_enc_ioctl);
}

TEST_F(HalEncoder, ClosedDevicesAreNeverAskedAndAFailedOpenIsRetried)
{
    ENC_TEMP_PARAM t = two_cameras();
    EXPECT_EQ(hal_encoder_state()->enc_fd, -1);
    EXPECT_EQ(hal_encoder_state()->vpu_mgr_fd, -1);
    testing::internal::CaptureStdout();
    // With the devices closed, calls that answer 1 on success answer 0, and the audio hand-over
    // answers -1. The packet size and clock calls give 0 either way, so for them the empty trace
    // below is the real check.
    EXPECT_EQ(hal_encoder_set_video_mode(1), 0);
    EXPECT_EQ(hal_encoder_change_info(nullptr), 0);
    EXPECT_EQ(hal_encoder_audio_transmit_to_device_driver("x"), -1);
    EXPECT_EQ(hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(4096), 0);
    EXPECT_EQ(hal_encoder_set_vpu_clock(0), 0);
    EXPECT_EQ(hal_data_queue_reset(), 0);
    EXPECT_EQ(hal_encoder_init(2, nullptr), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("open yet\n"), std::string::npos);
    EXPECT_NE(out.find("Not open vpu fd\n"), std::string::npos);
    EXPECT_TRUE(requests().empty());
    // requests() sees only ioctl lines, so the whole trace is searched here, whatever the kind of
    // call.
    for (auto &l : root_->trace())
        EXPECT_EQ(l.node.rfind("fd ", 0), std::string::npos) << l.node << " " << l.request;

    // Drivers not loaded: the open fails and nothing stays half open ...
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The manager node is the one reported on stderr, and initialisation returns 0 instead of a
    // descriptor. The state must go back to -1, or the next call would take the device for open.
    EXPECT_EQ(hal_encoder_init(2, &t), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Open [/dev/vpu_mgr] failed:"), std::string::npos);
    EXPECT_EQ(hal_encoder_state()->vpu_mgr_fd, -1);
    // ... and the next initialisation opens them.
    load();
    testing::internal::CaptureStdout();
    EXPECT_GT(hal_encoder_init(2, &t), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_GE(hal_encoder_state()->vpu_mgr_fd, 0);
    EXPECT_GE(hal_encoder_state()->enc_fd, 0);
    EXPECT_EQ(hal_encoder_set_start(), 1);
    EXPECT_EQ(hal_encoder_set_stop(), 1);
    // TearDown closes again afterwards, so this call has to accept devices that are already
    // closed.
    hal_encoder_close_devices();
    EXPECT_EQ(hal_encoder_state()->enc_fd, -1);
}

TEST_F(HalEncoder, QueueMappingRateChangeAndDebug)
{
    load();
    ENC_TEMP_PARAM t = two_cameras();
    int fd = hal_encoder_init(2, &t);
    ASSERT_GT(fd, 0);
    void *q = hal_data_queue_mmap(0x2D00000, fd);
    ASSERT_NE(q, nullptr);
    uint32_t lap;
    // The frame area takes the first 0x2C00000 bytes of the mapping and the control words follow.
    // Offset 0x14 is 20 bytes in, the sixth word, which holds the table lap and is 1 in a fresh
    // queue.
    memcpy(&lap, static_cast<uint8_t *>(q) + 0x2C00014, 4);
    EXPECT_EQ(lap, 1u);
    EXPECT_EQ(hal_data_queue_unmmap(q, 0x2D00000), 0);

    encoder_change_param p;
    memset(&p, 0, sizeof p);
    // Only channel 0 is marked for change; the memset leaves the other channels disabled.
    p.enable[0] = 1;
    p.fps[0] = p.gop[0] = 15;
    p.bitrate[0] = 5120;
    p.max_quant[0] = 50;
    p.min_quant[0] = 24;
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_encoder_change_info(&p), 1);
    EXPECT_EQ(hal_encoder_onoff_debug_message(1), 1);
    EXPECT_EQ(hal_encoder_onoff_debug_message(0), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("encoder debug message : ON .....\n"), std::string::npos);
    EXPECT_NE(out.find("encoder debug message : OFF .....\n"), std::string::npos);
    auto r = requests("/dev/vpu_enc");
    ASSERT_GE(r.size(), 3u);
    // Counted from the end, as initialisation has put its own requests on this node first. The
    // last three are the change, debug on and debug off; in the change, q is minimum/maximum
    // quantiser.
    EXPECT_EQ(r[r.size() - 3].request, "ioctl 38 VPU_ENC_CHANGE_INFO");
    EXPECT_NE(r[r.size() - 3].argument.find("[en=1 fps=15 gop=15 kbps=5120 q=24/50]"), std::string::npos);
    EXPECT_EQ(r[r.size() - 2].argument, "1");
    EXPECT_EQ(r[r.size() - 1].argument, "0");
}
