// mobrec_app on a card with recordings whose writer was killed: at the next
// start the QLT580 edition repairs them (ffprobe counts what the header
// says) and keeps every closed file; the Varlo260 edition leaves them.  The
// disk manager thread takes the hand-shake's storage ratio and its own
// messages on the bus.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>

#include "avi_test_util.h"
#include "board_system_test.h"
#include "partner.h"
#include "recorder_system_test.h"

using recordertest::Edition;
using recordertest::exit_code;
using recordertest::kEditions;
using recordertest::RecorderSystemTest;
using board::testing::Program;
using namespace avitest;
namespace fs = std::filesystem;

namespace {


long ffprobe_video_packets(const std::string &host)
{
    RunResult r = run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                       "stream=nb_read_packets", "-of", "csv=p=0", host});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.empty() ? -1 : std::stol(r.out);
}

// The shares are consecutive little-endian 32-bit values from byte 71: share 1 is at 75, and share
// 4 ends at byte 90, so the file needs at least 91 bytes.
int32_t config_share(const Bytes &b, int i) { return (int32_t)le32(b, 71 + 4 * (size_t)i); }

class DiskProgram : public RecorderSystemTest, public ::testing::WithParamInterface<Edition> {
protected:
    void SetUp() override
    {
        RecorderSystemTest::SetUp();
        if (IsSkipped())
            return;
        spec_.cameras = 1;
        spec_.width = 1920;
        spec_.height = 1080;
        spec_.front = &h264_clip(320, 240, 60, 30);
    }

    std::string host(const std::string &p) { return board().root().host(p); }

    void make_folders()
    {
        for (const char *g : {"Normal", "Event"})
            fs::create_directories(host(std::string("/mnt/SD0/") + g));
    }

    // A recording whose writer is killed after `delay_us`.
    void cut_recording(const std::string &board_path, int delay_us)
    {
        RecordingSpec s = spec_;
        // Far more frames than can be written within the delay, so the kill lands in mid-write;
        // the copy leaves `spec_` short for the closed file.
        s.frames = 1000000;
        // Pending stdio output is written before the fork, otherwise the child would hold a copy
        // and could print it a second time.
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            write_recording(board_path, s, nullptr);
            // Leaves the child without returning into the test or running the parent's exit
            // handlers.
            _exit(0);
        }
        usleep((useconds_t)delay_us);
        kill(pid, SIGKILL);
        int st;
        // Once the child is reaped nothing can write to the file any more, so its bytes are final
        // for the caller.
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
    }

    // Starts the recorder and takes it to its control loop; in the QLT580
    // edition the hand-shake gives the storage ratio `ratio`.
    Program &start(int ratio)
    {
        while (bus_.receive(MSG_TYPE_UI, 0))   // notices of an earlier run
            ;
        Program &p = board().start({GetParam().program});
        if (GetParam().qlt580()) {
            auto first = bus_.receive(MSG_TYPE_UI, 30000);
            EXPECT_TRUE(first && first->msg_id == MSG_UI_RUN_MOBREC);
            EXPECT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_UI_SET_MEMORYRATIO, ratio));
            EXPECT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_UI_RUN_MOBREC));
        }
        for (;;) {
            auto m = bus_.receive(MSG_TYPE_UI, 30000);
            EXPECT_TRUE(m.has_value()) << p.out();
            if (!m || m->msg_id == MSG_UI_RECORDER_INITIALIZE)
                break;
        }
        return p;
    }

    RecordingSpec spec_;
};

}  // namespace

TEST_P(DiskProgram, CutRecordingsAreRepairedAtTheNextStart)
{
    const std::string closed = "/mnt/SD0/Normal/20160823-08h00m00s_N.avi";
    make_folders();
    {
        avi2_t *AVI = write_recording(closed, spec_, nullptr);
        ASSERT_NE(AVI, nullptr);
        ASSERT_EQ(KEVO_AVI_close(AVI), 0);
    }
    std::map<std::string, Bytes> kept = {{closed, read_host_file(host(closed))}};
    const unsigned seed = board::testing::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay(20000, 60000);

    const int ratios[] = {3, 0, 2};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        char name[64];
        snprintf(name, sizeof name, "/mnt/SD0/Event/20160823T09h%02dm00s_E.avi", round);
        const std::string open = name;
        std::string done = open;
        done[done.rfind('T')] = '-';
        cut_recording(open, delay(rng));
        ASSERT_TRUE(fs::exists(host(open)));
        const Bytes cut = read_host_file(host(open));
        ASSERT_GE(cut.size(), 102400u) << "the writer was killed too early";

        Program &p = start(ratios[round]);
        ASSERT_TRUE(p.wait_for_line("t_disk_manager] >>>>>>>>>>> thread id : ", 20)) << p.out();
        if (GetParam().qlt580()) {
            EXPECT_NE(p.out().find("Recovery OK : " + done + "\n"), std::string::npos) << p.out();
            ASSERT_FALSE(fs::exists(host(open)));
            ASSERT_TRUE(fs::exists(host(done)));
            Bytes b = read_host_file(host(done));
            EXPECT_EQ(ffprobe_video_packets(host(done)), (long)le32(b, 48));
            EXPECT_GT(le32(b, 48), 0u);
            kept[done] = b;
            // The hand-shake's storage ratio is in the configuration file.
            Bytes cfg = read_host_file(host("/mnt/SD0/Configs/config.dat"));
            ASSERT_EQ(cfg.size(), 3318u);
            const int32_t want[3][5] = {{38, 10, 47, 1, 4}, {57, 28, 10, 1, 4}, {75, 10, 10, 1, 4}};
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(config_share(cfg, i), want[round][i]);
        } else {
            // Nothing repairs: the file stays as the writer left it.
            EXPECT_EQ(p.out().find("AVI RECOVERY INFO"), std::string::npos);
            EXPECT_EQ(read_host_file(host(open)), cut);
        }
        // The disk manager's own storage-ratio message.
        fs::remove(host("/mnt/SD0/Configs/config.dat"));
        ASSERT_TRUE(bus_.send(MSG_TYPE_DISKMANAGER, MSG_UI_SET_MEMORYRATIO, 1));
        ASSERT_TRUE(p.wait_for_line(">> MSG_UI_SET_MEMORYRATIO\n", 10)) << p.out();
        ASSERT_TRUE(board::testing::wait_until([&] { return fs::exists(host("/mnt/SD0/Configs/config.dat")); }, 10));
        Bytes cfg = read_host_file(host("/mnt/SD0/Configs/config.dat"));
        ASSERT_GE(cfg.size(), 91u);
        EXPECT_EQ(config_share(cfg, 0), 28);
        EXPECT_EQ(config_share(cfg, 1), 57);
        // The recorder dies as a power loss would take it.
        p.signal(SIGKILL);
        ASSERT_TRUE(p.wait_exit(20).has_value());
        for (auto &[path, bytes] : kept)
            EXPECT_EQ(read_host_file(host(path)), bytes) << path << " changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Editions, DiskProgram, ::testing::ValuesIn(kEditions),
                         [](const auto &info) { return std::string(info.param.name); });
