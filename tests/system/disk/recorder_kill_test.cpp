// mobrec_app recording for real on the simulated board (the partner's start,
// the encoder and both cameras running) and killed with SIGKILL at a random
// moment of its recording, over and over on one card: at each next start the
// QLT580 edition repairs the cut continuous file (its finished name, an
// index, ffprobe counting what its header says) and every file closed in an
// earlier round is still there as it was; the Varlo260 edition leaves the cut
// file as the recorder left it.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "avi_chunks.h"
#include "avi_test_util.h"
#include "board_system_test.h"
#include "partner.h"
#include "recorder_system_test.h"

namespace fs = std::filesystem;
using board::testing::Program;

using recordertest::Edition;
using recordertest::kEditions;
using recordertest::kGroups;
using recordertest::RecorderSystemTest;

namespace {

const Edition &kVarlo260 = kEditions[0];
const Edition &kQlt580 = kEditions[1];

// A file cut by the kill: its board path and its bytes as the recorder left them.
struct Cut {
    std::string path;
    avitest::Bytes bytes;
};

class RecorderKill : public RecorderSystemTest {
protected:
    Program &start(const Edition &ed) { return start_recorder(ed); }


    // Waits until the recorder writes an open-name file of at least `bytes`
    // (not one of `old`).
    bool wait_writing(size_t bytes, const std::vector<Cut> &old = {})
    {
        return board::testing::wait_until([&] {
            for (const auto &f : recordings()) {
                std::error_code ec;
                const bool known = std::any_of(old.begin(), old.end(), [&](const Cut &c) { return c.path == f; });
                if (open_name(f) && !known && fs::file_size(host(f), ec) >= bytes)
                    return true;
            }
            return false;
        }, 30.0, 50);
    }

    // Kills the recorder and returns the files it left with open names.
    std::vector<Cut> kill(Program &p)
    {
        p.signal(SIGKILL);
        EXPECT_TRUE(p.wait_exit(20).has_value());
        std::vector<Cut> cuts;
        for (const auto &f : recordings())
            if (open_name(f))
                cuts.push_back({f, avitest::read_host_file(host(f))});
        return cuts;
    }

    // A repaired recording reads cleanly: a front stream in its header, an
    // index listing as many front frames (and the rear camera's as the
    // recorder's reader counts them), ffprobe counting as many packets of
    // each camera without an error.
    void expect_readable(const std::string &board_path)
    {
        SCOPED_TRACE(board_path);
        const avitest::Bytes b = avitest::read_host_file(host(board_path));
        ASSERT_GE(b.size(), 2048u);
        const long header_frames = (long)avitest::le32(b, 48);
        EXPECT_GT(header_frames, 0);
        const auto chunks = avichunks::read_chunks(host(board_path));
        ASSERT_FALSE(chunks.empty()) << "an index";
        EXPECT_EQ((long)avichunks::count_tag(chunks, "00dc"), header_frames);
        long rear = -1;
        if (avi2_t *a = KEVO_AVI_open_input_file(board_path.c_str(), 1, 0)) {
            EXPECT_EQ(KEVO_AVI_video_frames(a), header_frames);
            rear = a->ch2_video_frames;
            KEVO_AVI_close(a);
        } else {
            ADD_FAILURE() << "the recorder's reader refuses it: " << KEVO_AVI_strerror();
        }
        EXPECT_EQ(rear, (long)avichunks::count_tag(chunks, "01dc"));
        // (a file killed within about a second of its start may end before
        // the rear camera's first I-frame)
        if (header_frames >= 60) {
            EXPECT_GT(rear, 0) << "both cameras recorded";
        }
        avitest::RunResult probe =
            avitest::run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", host(board_path)});
        ASSERT_EQ(probe.status, 0) << probe.err;
        EXPECT_EQ(probe.err, "");
        std::vector<long> counts;
        std::istringstream lines(probe.out);
        for (std::string l; std::getline(lines, l);)
            counts.push_back(l == "N/A" ? 0 : std::stol(l));   // a stream without a packet
        ASSERT_FALSE(counts.empty());
        EXPECT_EQ(counts[0], header_frames);
        if (rear > 0) {
            ASSERT_EQ(counts.size(), 2u);
            EXPECT_EQ(counts[1], rear);
        }
    }

    // At this start the recovery has repaired the cut file `c` (a small one
    // is removed); the repaired file joins `kept`.  Returns 1 when repaired.
    int expect_repaired(Program &p, const Cut &c, bool decode, std::map<std::string, avitest::Bytes> *kept)
    {
        SCOPED_TRACE(c.path);
        std::string done = c.path;
        done[done.rfind('T')] = '-';
        EXPECT_FALSE(fs::exists(host(c.path))) << c.bytes.size() << " bytes\n" << p.out();
        if (c.bytes.size() < 102400) {
            EXPECT_FALSE(fs::exists(host(done))) << "a small file is removed";
            return 0;
        }
        // a file whose whole blocks keep no front frame is removed as small
        if (!fs::exists(host(done)) && p.out().find("[FILE  Removed] " + c.path + "(") != std::string::npos) {
            EXPECT_LT(c.bytes.size(), 65536u * 2 + 65536u) << "only a file of a block or two keeps no frame";
            return 0;
        }
        EXPECT_NE(p.out().find("Recovery OK : " + done + "\n"), std::string::npos) << p.out();
        if (!fs::exists(host(done))) {
            ADD_FAILURE() << "not repaired: " << c.bytes.size() << " bytes";
            return 0;
        }
        expect_readable(done);
        // The chunks are the ones the kill left, up to the last whole one in
        // the file's whole 64 KiB blocks; the index follows them.
        const avitest::Bytes b = avitest::read_host_file(host(done));
        const size_t idx1 = 2044 + avitest::le32(b, 2040);
        const size_t blocks = c.bytes.size() / 65536 * 65536;
        EXPECT_LE(idx1, blocks);
        if (idx1 > blocks || b.size() < idx1)
            return 0;
        if (idx1 + 8 <= blocks) {
            EXPECT_GT(idx1 + 8 + avitest::le32(c.bytes, idx1 + 4), blocks) << "no whole chunk dropped";
        }
        EXPECT_TRUE(std::equal(b.begin() + 2048, b.begin() + (long)idx1, c.bytes.begin() + 2048))
            << "the chunks are kept as they were";
        (*kept)[done] = b;
        if (decode) {
            // Decoded in full: every frame the index keeps is whole.
            EXPECT_EQ(avitest::decode_faults(host(done)), "");
        }
        return 1;
    }

    // The partner reports the card removed ({100, 101}): the disk manager
    // stops the encoders, so the file being written stops growing.
    void expect_eject_stops_recording(Program &p, const std::vector<Cut> &old = {})
    {
        auto stops = [&] {
            int n = 0;
            for (const auto &l : board().trace())
                n += l.program == "mobrec_app" && l.node == "/dev/vpu_enc" &&
                     l.request.find("VPU_ENC_STOP") != std::string::npos;
            return n;
        };
        ASSERT_TRUE(wait_writing(1, old)) << p.out();
        const int before = stops();
        ASSERT_TRUE(session_->send(MSG_TYPE_DISKMANAGER, MSG_SDCARD_EJECT));
        ASSERT_TRUE(p.wait_for_line(">>MSG_SDCARD_EJECT!! SYSTEM RESTART! RIGHT NOW!!!!\n", 10)) << p.out();
        // (a start still running is waited for, at most 20 s)
        ASSERT_TRUE(board::testing::wait_until([&] { return stops() > before; }, 30)) << p.out();
        sleep(1);   // frames already in the queue reach the file
        auto sizes = [&] {
            std::map<std::string, uintmax_t> m;
            for (const auto &f : recordings()) {
                std::error_code ec;
                m[f] = fs::file_size(host(f), ec);
            }
            return m;
        };
        const auto then = sizes();
        sleep(2);
        EXPECT_EQ(sizes(), then) << "no frame reaches the writers";
        EXPECT_TRUE(p.running()) << "the thread goes on";
    }

};

}  // namespace

TEST_F(RecorderKill, Qlt580RepairsTheRecordingCutByEachKillAndLosesNoClosedFile)
{
    const unsigned seed = board::testing::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> record_ms(1000, 8000);

    // KILL_ROUNDS sets the count (bench/robust_bench.sh runs 100).
    const char *rounds_env = getenv("KILL_ROUNDS");
    const int kRounds = rounds_env && atoi(rounds_env) > 0 ? atoi(rounds_env) : 20;
    std::map<std::string, avitest::Bytes> kept;   // closed files so far
    std::vector<Cut> cuts;                        // left by the last kill
    int repaired = 0, cut_files = 0, small = 0, changed = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round <= kRounds; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        Program &p = start(kQlt580);
        // The cut files of the kill before: repaired under their finished names.
        for (const Cut &c : cuts) {
            const int r = expect_repaired(p, c, round == kRounds, &kept);
            repaired += r;
            small += r == 0 && !fs::exists(host(c.path));
        }
        // Every file closed in an earlier round is as it was.
        for (const auto &[path, bytes] : kept) {
            const bool same = fs::exists(host(path)) && avitest::read_host_file(host(path)) == bytes;
            EXPECT_TRUE(same) << path << " changed or lost";
            changed += !same;
        }
        if (round == kRounds) {
            expect_eject_stops_recording(p);
            p.signal(SIGKILL);
            p.wait_exit(20);
            break;
        }
        // A random moment of the recording: 1 to 8 s into its file.
        ASSERT_TRUE(wait_writing(1)) << p.out();
        usleep((useconds_t)record_ms(rng) * 1000);
        cuts = kill(p);
        cut_files += (int)cuts.size();
        for (const Cut &c : cuts)
            printf("cut %s of %zu bytes\n", c.path.c_str(), c.bytes.size());
        ASSERT_EQ(cuts.size(), 1u) << "the continuous file is cut";
        EXPECT_NE(cuts[0].path.find("/mnt/SD0/Normal/"), std::string::npos) << cuts[0].path;
    }
    EXPECT_GE(repaired, kRounds - 2) << "recordings of a few seconds are large enough to repair";
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%d rounds in %.1f s\n", kRounds, took);
    printf("kill rounds: %d, cut files: %d, repaired: %d, removed as small: %d, closed files kept: %zu, changed or "
           "lost: %d\n",
           kRounds, cut_files, repaired, small, kept.size(), changed);
}

TEST_F(RecorderKill, Varlo260LeavesTheCutRecordingAsItIs)
{
    Program &p = start(kVarlo260);
    ASSERT_TRUE(wait_writing(200000)) << p.out();
    sleep(2);
    const std::vector<Cut> cuts = kill(p);
    ASSERT_EQ(cuts.size(), 1u);

    Program &q = start(kVarlo260);
    ASSERT_TRUE(q.wait_for_line("t_disk_manager] >>>>>>>>>>> thread id : ", 20)) << q.out();
    sleep(2);   // the file manager's first passes
    EXPECT_EQ(q.out().find("AVI RECOVERY INFO"), std::string::npos) << q.out();
    EXPECT_EQ(avitest::read_host_file(host(cuts[0].path)), cuts[0].bytes) << cuts[0].path;
    expect_eject_stops_recording(q, cuts);
    q.signal(SIGKILL);
    q.wait_exit(20);
}

// Killed during an event: the continuous file cut before the event, handed
// over closed, stays as it was; the event file and whatever else the kill
// left open are repaired at the next start.
TEST_F(RecorderKill, Qlt580KilledDuringAnEventKeepsTheHandedOverFileAndRepairsTheRest)
{
    const unsigned seed = board::testing::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    Program &p = start(kQlt580);
    sleep(12);   // past the pre-record's time since the mode started
    ASSERT_TRUE(session_->send(MSG_TYPE_RECORD, MSG_RECORD_EVENT_START));
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_MOT, 10000)) << p.out();
    usleep((useconds_t)std::uniform_int_distribution<int>(0, 3000)(rng) * 1000);
    const std::vector<Cut> cuts = kill(p);
    std::map<std::string, avitest::Bytes> kept;
    for (const auto &f : recordings())
        if (!open_name(f))
            kept[f] = avitest::read_host_file(host(f));
    for (const Cut &c : cuts)
        printf("cut %s of %zu bytes\n", c.path.c_str(), c.bytes.size());
    // The continuous file cut before the event: handed over closed, or (a
    // kill before its close) left open.
    auto in_normal = [](const std::string &f) { return f.find("/mnt/SD0/Normal/") != std::string::npos; };
    ASSERT_EQ(std::count_if(kept.begin(), kept.end(), [&](const auto &k) { return in_normal(k.first); }) +
                  std::count_if(cuts.begin(), cuts.end(), [&](const Cut &c) { return in_normal(c.path); }),
              1);
    ASSERT_TRUE(std::any_of(cuts.begin(), cuts.end(),
                            [](const Cut &c) { return c.path.find("/mnt/SD0/Motion/") != std::string::npos; }))
        << "the event file is cut";
    const auto handed_over = kept;

    Program &q = start(kQlt580);
    for (const auto &[path, bytes] : handed_over) {
        expect_readable(path);
        EXPECT_EQ(avitest::read_host_file(host(path)), bytes) << path << " changed";
    }
    for (const Cut &c : cuts)
        expect_repaired(q, c, c.path.find("/mnt/SD0/Motion/") != std::string::npos, &kept);
    q.signal(SIGKILL);
    q.wait_exit(20);
}
