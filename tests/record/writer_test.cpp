// The normal and the event AVI writers on real files: rotation at the GOP
// end after 59 seconds, the start rules, the clock-jump rules, the small-file
// discard, the cut of the continuous file at an event's first frame, the
// event file's length limit and continuation, the measured frame rate at
// close, audio, and a failed header rewrite.  Files are read back through
// their index; one recording is also counted by ffprobe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "avi_chunks.h"
#include "avi_test_util.h"
#include "board_testing.h"
#include "disk_kevo.h"
#include "mobrec_globals.h"
#include "msg_queue.h"
#include "record.h"
#include "record_fakes.h"
#include "record_links.h"
#include "system_config.h"
#include "write_avi1.h"

namespace fs = std::filesystem;
using recfake::Entry;
using recfake::events;

namespace {

// Frame times count from here in whole seconds plus milliseconds, so the expected numbers below
// follow from the frame number alone.
constexpr uint32_t T0 = 1700000400;   // 22:20:00 UTC, a whole minute

// ------------------------------------------------------------ reading back
using avichunks::Chunk;
using avichunks::count_tag;
using avichunks::read_chunks;

// The frame numbers (carried in v_sample) of one channel's data chunks.
std::vector<int> data_frames(const std::vector<Chunk> &chunks, int channel)
{
    // Keeps the order of the chunks, so a gap, a repeat or a swap shows in the numbers; a mere
    // count would miss a lost frame made up for by a repeated one.
    std::vector<int> v;
    for (const QV_FSH &h : avichunks::data_headers(chunks, channel))
        v.push_back((int)h.v_sample());
    return v;
}

// ------------------------------------------------------------ frames
struct Frames {
    const avitest::Clip *clip = nullptr;   // real H.264, else dummy payloads
    size_t dummy_size = 4096;
    int fps = 30;
    int gop = 30;

    // Frame n of a channel at its own time (ms after T0).
    Entry make(int ch, int n, int64_t ms) const
    {
        // The key flag follows from the frame number: with gop 30, frames 0, 30 and 1830 are
        // I-frames and 1829 is the last of its GOP. The expected cut points below rest on this.
        const bool key = n % gop == 0;
        std::vector<uint8_t> payload;
        if (clip) {
            // The clip repeats with each GOP, so a key frame takes unit 0 as long as gop equals
            // the clip's own GOP length.
            const auto &u = clip->units[(size_t)(n % gop) % clip->units.size()];
            payload.assign(u.begin(), u.end());
        } else {
            // A dummy payload starts with a start code and a type byte that differs between key
            // and other frames. dummy_size must therefore be at least 5, the size of that prefix.
            payload.assign(dummy_size, (uint8_t)n);
            const uint8_t start[] = {0, 0, 0, 1, (uint8_t)(key ? 0x67 : 0x41)};
            memcpy(payload.data(), start, sizeof start);
        }
        // Example at 30 fps: frame 45 has ms 1500, so the header gets second T0 + 1 and 500
        // milliseconds. ms must not be negative, as the remainder would be negative too.
        Entry e = recfake::video_entry(ch, (uint32_t)(T0 + ms / 1000), (int)(ms % 1000), key, fps, n % gop, payload);
        QV_FSH *h = qv_fsh_at(e.data());
        h->set_v_sample((uint32_t)n);
        return e;
    }
    // Computed from n each time and not summed up, so rounding does not build up: frames 1, 2 and
    // 3 come at 33, 66 and 100 ms.
    int64_t at(int n) const { return (int64_t)n * 1000 / fps; }
};

// The entries written, kept as the encoder's ring keeps them: the writer
// may come back to an entry it was handed earlier.
std::deque<Entry> g_ring;

int write_normal(const Entry &e)
{
    g_ring.push_back(e);
    QV_FSH h;
    memcpy(h.raw, g_ring.back().data(), QV_FSH_SIZE);
    return write_avi1_data(&h, g_ring.back().data());
}

int write_event(const Entry &e)
{
    QV_FSH h;
    memcpy(h.raw, e.data(), QV_FSH_SIZE);
    return write_avi1_event_data(&h, e.data());
}

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
        root_ = std::make_unique<board::testing::ScratchRoot>();
        // The card's directory must exist before the disk manager starts on it.
        fs::create_directories(root_->host("/mnt/SD0"));
        SystemMsgQueueOpen();
        LoadSystemConfig(0, nullptr);
        // The configured rate is 30 in both modes, so a file that declares 25 can only have got
        // that from measuring.
        for (int ch = 0; ch < 2; ch++) {
            CfgSetRecordFPS(ch, 30);
            CfgSetParkingFPS(ch, 30);
        }
        MAX_CAMERA_CHANNEL = 2;
        events().reset();
        ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 2), 1);
        rec_ = record_manager_create();
        ASSERT_NE(rec_, nullptr);
        // No manager maintains this word here. A test that plays an event has to set
        // RECORD_STATUS_EVENT itself, before it closes the continuous file.
        rec_->status.store(SYSTEM_MODE_NORMAL | RECORD_STATUS_ALWAYS);
        ASSERT_EQ(write_avi1_init(), 1);
        ASSERT_EQ(write_avi1_event_init(), 1);
    }

    void TearDown() override
    {
        if (!rec_)
            return;
        write_avi1_msg_close();
        write_avi1_event_msg_close();
        write_avi1_deinit();
        write_avi1_event_deinit();
        g_ring.clear();
        deinit_recoding();
        qn_disk_close();
        qn_disk_manage_deinit();
    }

    std::vector<std::string> files(const char *folder)
    {
        std::vector<std::string> v;
        std::error_code ec;
        // The error code form gives an empty list for a folder that does not exist, where the
        // other form would throw.
        for (const auto &e : fs::directory_iterator(root_->host(std::string("/mnt/SD0/") + folder), ec))
            v.push_back(e.path().string());
        // Directory order is arbitrary. The tests rely on the sorted names standing in recording
        // order, so names[0] is the oldest file.
        std::sort(v.begin(), v.end());
        return v;
    }

    // The board path of a host path under the root.
    std::string board_of(const std::string &host) { return host.substr(root_->dir().size()); }

    // The messages of type 600 on the bus (ids and sizes).
    std::vector<std::pair<int, int>> record_messages()
    {
        std::vector<std::pair<int, int>> v;
        QV_MESSAGE m;
        while (SystemMsgQueueRcv(&m, MSG_TYPE_RECORD, 1) > 0)
            v.emplace_back(m.msg_id, m.size);
        return v;
    }

    std::unique_ptr<board::testing::ScratchRoot> root_;
    QV_RECORD *rec_ = nullptr;
};

// Front and rear at 30 fps, GOP 30, for `seconds`; the normal writer rotates
// at the first GOP end at least 60 s after a file's first frame.
TEST_F(WriterTest, ContinuousFilesRotateAtTheGopEndAfterAMinuteWithoutLosingAFrame)
{
    Frames f;
    f.dummy_size = 1500;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    EXPECT_EQ(write_avi1_msg_open(), 0) << "already open";
    // 3750 frames give two rotations and a rest of 90 frames, from 3660 to 3749, which is long
    // enough to be kept.
    const int total = 125 * 30;
    for (int n = 0; n < total; n++) {
        write_normal(f.make(0, n, f.at(n)));
        write_normal(f.make(1, n, f.at(n) + 5));
    }
    ASSERT_EQ(write_avi1_msg_close(), 1);
    std::vector<std::string> names = files("Normal");
    ASSERT_EQ(names.size(), 3u);
    std::vector<int> all_front;
    // Why 61 and not 60: the GOP end at frame 1799 lies 59.966 s after frame 0, so it does not
    // rotate; the next, frame 1829 at 60.966 s, does. The second file starts at 1830 and by the
    // same count the third at 3660.
    const int first_of[] = {0, 61 * 30, 122 * 30};
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_NE(names[i].find("-"), std::string::npos);
        EXPECT_EQ(names[i].substr(names[i].size() - 6), "_N.avi");
        std::vector<Chunk> c = read_chunks(names[i]);
        std::vector<int> front = data_frames(c, 0), rear = data_frames(c, 1);
        ASSERT_FALSE(front.empty());
        EXPECT_EQ(front.front(), first_of[i]) << "a file starts with the front I-frame";
        EXPECT_EQ(front.front() % 30, 0);
        EXPECT_EQ(rear.front() % 30, 0) << "the rear camera starts with its I-frame";
        // The last file ends where the input ends, so only the first two have a following start to
        // compare with.
        if (i < 2) {
            EXPECT_EQ(front.back(), first_of[i + 1] - 1) << "the file ends with the GOP's last frame";
        }
        EXPECT_EQ(count_tag(c, "00dc"), front.size());
        EXPECT_EQ(count_tag(c, "01dc"), rear.size());
        // The container code takes board paths, while the directory listing gives host paths,
        // hence the conversion.
        avi2_t *r = KEVO_AVI_open_input_file(board_of(names[i]).c_str(), 1, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(KEVO_AVI_video_frames(r), (long)front.size());
        EXPECT_EQ(r->ch2_video_frames, (int)rear.size());
        EXPECT_NEAR(KEVO_AVI_video_frame_rate(r), 30.0, 0.5);
        KEVO_AVI_close(r);
        all_front.insert(all_front.end(), front.begin(), front.end());
        for (size_t k = 1; k < rear.size(); k++)
            ASSERT_EQ(rear[k], rear[k - 1] + 1) << "no rear frame lost or repeated within a file";
        // the rear camera's frame of the GOP end that closed the previous
        // file comes after the rotation and waits for its next I-frame
        if (i > 0) {
            EXPECT_EQ(rear.front(), first_of[i]);
        }
    }
    // The front frames of all files joined must read 0, 1, 2 and so on, which checks the seams
    // between files that the checks per file cannot see.
    for (size_t k = 0; k < all_front.size(); k++)
        ASSERT_EQ(all_front[k], (int)k) << "no front frame lost or repeated";
    EXPECT_EQ((int)all_front.size(), total);
}

// ------------------------------------------------------------ the rear camera across a rotation
// The cameras' GOPs are not aligned: the rear camera's frame r comes with
// the front's frame r - k, so its I-frames fall k frames before the front's.
// A rotation happens after front frame 1829 (the first GOP end 60 s after
// frame 0); the old file then takes the rear frames up to the rear's next
// I-frame, which starts the rear camera in the new file.

bool finished(const std::string &path) { return fs::path(path).filename().string().find('T') == std::string::npos; }

// ffprobe's packet count of a stream ("v:0", "v:1").
long probe_packets(const std::string &path, const char *stream)
{
    // The csv format with p=0 prints the bare number, so the text can be converted directly. On
    // failure the result is -1, which matches no frame count and fails the caller's comparison
    // too.
    avitest::RunResult r = avitest::run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", stream,
                                         "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? std::stol(r.out) : -1;
}

constexpr int kRotatedAfter = 61 * 30 - 1;   // the front frame that rotates

struct OffsetCase {
    const char *name;
    int k;                  // the rear camera's frame number ahead of the front's
    bool rear_first;        // the rear's entry of an instant comes before the front's
    int second_rear;        // the second file's first rear frame
};

class RotationOffsetTest : public WriterTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(RotationOffsetTest, EveryRearFrameIsInExactlyOneOfTheTwoFiles)
{
    const int k = GetParam().k;
    const avitest::Clip &clip = avitest::h264_clip(320, 240, 30, 30);
    Frames f;
    f.clip = &clip;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    const int total = 64 * 30;
    for (int n = 0; n < total; n++) {
        if (GetParam().rear_first)
            write_normal(f.make(1, n + k, f.at(n) + 5));
        write_normal(f.make(0, n, f.at(n)));
        if (!GetParam().rear_first)
            write_normal(f.make(1, n + k, f.at(n) + 5));
    }
    ASSERT_EQ(write_avi1_msg_close(), 1);
    std::vector<std::string> names = files("Normal");
    ASSERT_EQ(names.size(), 2u);
    std::vector<Chunk> ca = read_chunks(names[0]), cb = read_chunks(names[1]);
    std::vector<int> fa = data_frames(ca, 0), fb = data_frames(cb, 0);
    std::vector<int> ra = data_frames(ca, 1), rb = data_frames(cb, 1);
    ASSERT_FALSE(fa.empty());
    ASSERT_FALSE(fb.empty());
    ASSERT_FALSE(ra.empty());
    ASSERT_FALSE(rb.empty());
    // the front camera rotates as before
    EXPECT_EQ(fa.back(), kRotatedAfter);
    EXPECT_EQ(fb.front(), kRotatedAfter + 1);
    // each file's rear stream starts on an I-frame; the old one runs on to
    // the rear GOP that the rotation cut
    EXPECT_EQ(ra.front(), k == 0 ? 0 : 30);
    EXPECT_EQ(rb.front() % 30, 0);
    EXPECT_EQ(rb.front(), GetParam().second_rear)
        << "the rear's first I-frame less than a frame period before the new file's start, or after it";
    EXPECT_EQ(ra.back(), GetParam().second_rear - 1);
    std::vector<int> rear = ra;
    rear.insert(rear.end(), rb.begin(), rb.end());
    for (size_t i = 1; i < rear.size(); i++)
        ASSERT_EQ(rear[i], rear[i - 1] + 1) << "no rear frame lost or repeated, at " << i;
    EXPECT_EQ(rear.back(), total - 1 + k);
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_TRUE(finished(names[i]));
        const std::vector<Chunk> &c = i == 0 ? ca : cb;
        avi2_t *r = KEVO_AVI_open_input_file(board_of(names[i]).c_str(), 1, 0);
        ASSERT_NE(r, nullptr);
        const long hf = KEVO_AVI_video_frames(r), hr = r->ch2_video_frames;
        KEVO_AVI_close(r);
        EXPECT_EQ(hf, (long)count_tag(c, "00dc"));
        EXPECT_EQ(hr, (long)count_tag(c, "01dc"));
        EXPECT_EQ(probe_packets(names[i], "v:0"), hf);
        EXPECT_EQ(probe_packets(names[i], "v:1"), hr);
        EXPECT_EQ(avitest::decode_faults(names[i]), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Offsets, RotationOffsetTest,
                         ::testing::Values(OffsetCase{"k0", 0, false, 1830}, OffsetCase{"k0RearFirst", 0, true, 1830},
                                           OffsetCase{"k1", 1, false, 1830}, OffsetCase{"k1RearFirst", 1, true, 1860},
                                           OffsetCase{"k2", 2, false, 1860}, OffsetCase{"k15RearFirst", 15, true, 1860},
                                           OffsetCase{"k29", 29, false, 1860}),
                         [](const ::testing::TestParamInfo<OffsetCase> &i) { return std::string(i.param.name); });

// The rear camera stops at the rotation: the old file waits about 2 s of
// front video for a rear I-frame, then it is finished as it stands.
TEST_F(WriterTest, ARotatedFileWaitsAboutTwoSecondsForTheRearCamera)
{
    Frames f;
    f.dummy_size = 1500;
    const int k = 15;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    // An unfinished file carries a T in its name, so counting the names without one tells how many
    // files are complete, without closing the writer.
    auto finished_count = [&] {
        std::vector<std::string> v = files("Normal");
        return std::count_if(v.begin(), v.end(), finished);
    };
    int n = 0;
    // n is declared outside the three loops, because each goes on where the one before stopped.
    // The rear camera's last frame is 1829 + 15 = 1844, in the middle of a GOP, so the I-frame
    // that would end the drain never comes.
    for (; n <= kRotatedAfter; n++) {
        write_normal(f.make(0, n, f.at(n)));
        write_normal(f.make(1, n + k, f.at(n) + 5));
    }
    for (; n <= kRotatedAfter + 45; n++)   // 1.5 s
        write_normal(f.make(0, n, f.at(n)));
    EXPECT_EQ(finished_count(), 0) << "still waiting for the rear camera";
    // Up to 65 front frames after the rotation, about 2.17 s. The earlier check at 45 frames, 1.5
    // s, must still see the file open, so the two together pin the limit from both sides.
    for (; n <= kRotatedAfter + 65; n++)   // past 2 s
        write_normal(f.make(0, n, f.at(n)));
    EXPECT_EQ(finished_count(), 1) << "the wait is bounded";
    ASSERT_EQ(write_avi1_msg_close(), 1);
    std::vector<std::string> names = files("Normal");
    ASSERT_EQ(names.size(), 2u);
    std::vector<Chunk> ca = read_chunks(names[0]);
    std::vector<int> ra = data_frames(ca, 1);
    ASSERT_FALSE(ra.empty());
    EXPECT_EQ(ra.front(), 30);
    EXPECT_EQ(ra.back(), kRotatedAfter + k) << "every rear frame that came is in the old file";
    // Rear frames 30 to 1844 inclusive make 1815. The count together with first and last number
    // shows that none is missing.
    EXPECT_EQ(ra.size(), (size_t)(kRotatedAfter + k - 30 + 1));
    EXPECT_EQ(data_frames(ca, 0).back(), kRotatedAfter);
    EXPECT_EQ(data_frames(read_chunks(names[1]), 0).front(), kRotatedAfter + 1);
}

// An event during the drain: the record manager's close finishes the old
// file whole, and the cut applies to the new file (here too short to keep).
TEST_F(WriterTest, AnEventDuringTheRearDrainClosesTheOldFileWholeAndCutsTheNewOne)
{
    Frames f;
    f.dummy_size = 1500;
    const int k = 15;   // the rear's next I-frame comes half a GOP after the rotation
    events().kind = QV_EVENT_TYPE_GSENSOR;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    for (int n = 0; n <= kRotatedAfter + 15; n++) {
        write_normal(f.make(0, n, f.at(n)));
        write_normal(f.make(1, n + k, f.at(n) + 5));
    }
    EXPECT_EQ(files("Normal").size(), 2u);
    ASSERT_EQ(write_avi1_event_msg_open(), 1);
    rec_->status.store(SYSTEM_MODE_NORMAL | RECORD_STATUS_ALWAYS | RECORD_STATUS_EVENT);
    for (int n = kRotatedAfter + 6; n < kRotatedAfter + 100; n++) {
        write_event(f.make(0, n, f.at(n)));
        write_event(f.make(1, n + k, f.at(n) + 5));
    }
    ASSERT_EQ(write_avi1_msg_close(), 1);
    ASSERT_EQ(write_avi1_event_msg_close(), 1);
    std::vector<std::string> names = files("Normal");
    ASSERT_EQ(names.size(), 1u) << "the new file, cut before the event's first frame, is too short to keep";
    EXPECT_TRUE(finished(names[0]));
    std::vector<Chunk> c = read_chunks(names[0]);
    std::vector<int> front = data_frames(c, 0), rear = data_frames(c, 1);
    ASSERT_FALSE(front.empty());
    ASSERT_FALSE(rear.empty());
    EXPECT_EQ(front.front(), 0);
    EXPECT_EQ(front.back(), kRotatedAfter) << "the old file is not cut";
    EXPECT_EQ(rear.back(), kRotatedAfter + 15 + k) << "the old file holds every drained rear frame";
    avi2_t *r = KEVO_AVI_open_input_file(board_of(names[0]).c_str(), 1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(KEVO_AVI_video_frames(r), (long)front.size());
    EXPECT_EQ(r->ch2_video_frames, (int)rear.size());
    KEVO_AVI_close(r);
    EXPECT_EQ(files("Event").size(), 1u);
}

// One camera: the rotation closes the file at once, as before.
TEST_F(WriterTest, WithOneCameraTheRotationClosesTheFileAtOnce)
{
    Frames f;
    f.dummy_size = 1500;
    // Set after the writer's init in SetUp and before the open, and it still takes effect.
    MAX_CAMERA_CHANNEL = 1;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    // Frame 1830 must be included, as it is the one that starts the second file.
    for (int n = 0; n <= kRotatedAfter + 1; n++)
        write_normal(f.make(0, n, f.at(n)));
    std::vector<std::string> names = files("Normal");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(finished(names[0]));
    EXPECT_FALSE(finished(names[1]));
}

TEST_F(WriterTest, AFileStartsWithTheFrontIFrameAndAudioFollowsIt)
{
    Frames f;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    EXPECT_EQ(write_normal(recfake::audio_entry(T0, 0, 2048)), 0) << "audio before any channel started";
    EXPECT_EQ(write_normal(f.make(1, 0, 0)), 0) << "rear I-frame before the front camera";
    EXPECT_EQ(write_normal(f.make(0, 29, 0)), 0) << "front P-frame at the start";
    // The front starts at frame 30 with an I-frame and is accepted from there on. The rear gets
    // its refused P-frame at 31 and then real input from 60, which is its first I-frame.
    for (int n = 30; n < 90; n++) {
        EXPECT_EQ(write_normal(f.make(0, n, f.at(n))), 1);
        if (n == 31) {
            EXPECT_EQ(write_normal(f.make(1, 31, f.at(n))), 0) << "rear P-frame before its I-frame";
        }
        if (n >= 60)
            write_normal(f.make(1, n, f.at(n)));
        // Audio comes after the video frame of the same number, at 30, 40, 50, 60, 70 and 80. The
        // first one already follows the front I-frame, so all six are stored.
        if (n % 10 == 0)
            write_normal(recfake::audio_entry((uint32_t)(T0 + f.at(n) / 1000), (int)(f.at(n) % 1000), 2048));
    }
    ASSERT_EQ(write_avi1_msg_close(), 1);
    std::vector<std::string> names = files("Normal");
    ASSERT_EQ(names.size(), 1u);
    std::vector<Chunk> c = read_chunks(names[0]);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0].tag, "00dc");
    EXPECT_EQ(c[0].flags & AVI_KEY_FRAME, (uint32_t)AVI_KEY_FRAME);
    EXPECT_EQ(data_frames(c, 0).front(), 30);
    EXPECT_EQ(data_frames(c, 1).front(), 60);
    // Audio takes the stream number after the cameras: 02 with two cameras, 01 in the tests with
    // one.
    EXPECT_EQ(count_tag(c, "02wb"), 6u);
}

// A fresh file: the rear camera starts with its I-frame of the front's first
// instant, whichever of the two entries of that instant comes first, and
// with the rear frames that came between it and the front's I-frame.
struct RearStartCase {
    const char *name;
    int rear_ahead;         // rear entries (from its I-frame) that come before the front's first frame
    int64_t rear_skew_ms;   // the rear I-frame's time against the front's first frame
    int first_rear;         // the file's first rear frame
};

class RearStartTest : public WriterTest, public ::testing::WithParamInterface<RearStartCase> {};

TEST_P(RearStartTest, TheRearStartsWithTheIFrameOfTheFrontsFirstInstant)
{
    const RearStartCase &p = GetParam();
    const avitest::Clip &clip = avitest::h264_clip(320, 240, 30, 30);
    Frames f;
    f.clip = &clip;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    // front frames from 30 (an I-frame, 1 s) as the queue delivers them
    // after a rewind; rear frame n at the front's time of n, skewed, and
    // `rear_ahead` rear entries ahead of the front's
    const int64_t skew = p.rear_skew_ms;
    int r = 30;
    for (int n = 30; n < 120; n++) {
        for (; r < n + p.rear_ahead; r++)
            write_normal(f.make(1, r, f.at(r) + skew));
        write_normal(f.make(0, n, f.at(n)));
        for (; p.rear_ahead == 0 && r <= n; r++)
            write_normal(f.make(1, r, f.at(r) + skew));
    }
    ASSERT_EQ(write_avi1_msg_close(), 1);
    std::vector<std::string> names = files("Normal");
    ASSERT_EQ(names.size(), 1u);
    std::vector<Chunk> c = read_chunks(names[0]);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0].tag, "00dc") << "the front camera starts the file";
    const std::vector<int> front = data_frames(c, 0), rear = data_frames(c, 1);
    ASSERT_FALSE(rear.empty());
    EXPECT_EQ(front.front(), 30);
    EXPECT_EQ(rear.front(), p.first_rear);
    for (size_t i = 1; i < rear.size(); i++)
        ASSERT_EQ(rear[i], rear[i - 1] + 1) << "no rear frame lost after the first, at " << i;
    avi2_t *a = KEVO_AVI_open_input_file(board_of(names[0]).c_str(), 1, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ch2_video_frames, (int)rear.size());
    EXPECT_EQ(a->ch2_video_start == 0, p.first_rear == 30) << "the late start of the rear stream";
    KEVO_AVI_close(a);
    EXPECT_EQ(avitest::decode_faults(names[0]), "");
}

INSTANTIATE_TEST_SUITE_P(
    Orders, RearStartTest,
    ::testing::Values(RearStartCase{"FrontFirst", 0, 0, 30}, RearStartCase{"RearFirst", 1, 0, 30},
                      RearStartCase{"RearThreeAhead", 3, 0, 30}, RearStartCase{"RearALittleEarlier", 1, -20, 30},
                      RearStartCase{"RearAFramePeriodEarlier", 1, -34, 60},
                      RearStartCase{"RearTooFarAhead", 17, 0, 60}),
    [](const ::testing::TestParamInfo<RearStartCase> &i) { return std::string(i.param.name); });

struct JumpCase {
    const char *name;
    int64_t gap_ms;     // frame `at` comes gap_ms after the frame before it
    int at;             // 60: an I-frame; 70: a P-frame
    int cams;
    size_t files;
};

class ClockJumpTest : public WriterTest, public ::testing::WithParamInterface<JumpCase> {};

// The frames of one camera in the files, in order.
std::vector<int> all_frames(const std::vector<std::string> &names, int channel)
{
    std::vector<int> v;
    for (const auto &n : names) {
        std::vector<int> f = data_frames(read_chunks(n), channel);
        v.insert(v.end(), f.begin(), f.end());
    }
    return v;
}

// A jump of the capture time ends the file at the front camera's next
// I-frame, which starts the next; the frames from the jump to it stay in
// the old file, so no frame of either camera is lost, and both files
// declare the rate they were captured at.
TEST_P(ClockJumpTest, AJumpOfTheCaptureTimeStartsANewFileAtTheNextIFrame)
{
    const JumpCase &j = GetParam();
    Frames f;   // (payloads large enough for files the file manager keeps)
    MAX_CAMERA_CHANNEL = (uint8_t)j.cams;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    // the rear camera's GOP is 10 frames off the front's; its frames come
    // 5 ms after the front's
    const int64_t shift = f.at(j.at - 1) + j.gap_ms - f.at(j.at);
    for (int n = 0; n < 150; n++) {
        const int64_t t = 2 * 3600000 + f.at(n) + (n >= j.at ? shift : 0);   // (after T0 whatever the jump)
        write_normal(f.make(0, n, t));
        if (j.cams == 2)
            write_normal(f.make(1, n + 10, t + 5));
    }
    write_avi1_msg_close();
    std::vector<std::string> names = files("Normal");
    ASSERT_EQ(names.size(), j.files);
    // in the order they were written (the names follow the board's clock)
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return data_frames(read_chunks(a), 0).front() < data_frames(read_chunks(b), 0).front();
    });
    std::vector<int> front = all_frames(names, 0);
    ASSERT_EQ(front.size(), 150u) << "no front frame lost";
    for (int n = 0; n < 150; n++)
        ASSERT_EQ(front[n], n);
    if (j.files == 2) {
        const int split = (j.at + 29) / 30 * 30;   // the front I-frame at or after the jump
        std::vector<int> second = data_frames(read_chunks(names[1]), 0);
        EXPECT_EQ(second.front(), split) << "the next file starts at the front I-frame";
    }
    if (j.cams == 2) {
        std::vector<int> rear = all_frames(names, 1);
        ASSERT_FALSE(rear.empty());
        EXPECT_EQ(rear.front(), 30) << "the first file's rear starts with its I-frame";
        for (size_t k = 1; k < rear.size(); k++)
            ASSERT_EQ(rear[k], rear[k - 1] + 1) << "no rear frame lost or repeated";
        EXPECT_GE(rear.back(), 150);
    }
    for (const auto &n : names) {
        SCOPED_TRACE(n);
        if (j.files == 1)
            break;   // (frames missing for the gap: a lower rate)
        avi2_t *r = KEVO_AVI_open_input_file(board_of(n).c_str(), 1, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_NEAR(KEVO_AVI_video_frame_rate(r), 30.0, 0.5) << "the rate it was captured at";
        if (j.cams == 2) {
            EXPECT_NEAR(r->ch2_fps, 30.0, 0.5);
        }
        KEVO_AVI_close(r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, ClockJumpTest,
    ::testing::Values(JumpCase{"forward_2500ms", 2500, 60, 1, 2}, JumpCase{"forward_1500ms", 1500, 60, 1, 1},
                      JumpCase{"backward_1500ms", -1500, 60, 1, 2}, JumpCase{"forward_2500ms_midgop", 2500, 70, 1, 2},
                      JumpCase{"backward_hour_midgop", -3600000, 70, 1, 2},
                      JumpCase{"backward_hour_midgop_two_cameras", -3600000, 70, 2, 2},
                      JumpCase{"forward_hour_at_iframe_two_cameras", 3600000, 60, 2, 2}),
    [](const ::testing::TestParamInfo<JumpCase> &i) { return std::string(i.param.name); });

TEST_F(WriterTest, ShortFilesAreDiscardedAtClose)
{
    Frames f;
    f.dummy_size = 8192;   // big enough to pass the file manager's own size limit
    MAX_CAMERA_CHANNEL = 1;
    // 25 frames at 30 fps: less than a second
    ASSERT_EQ(write_avi1_msg_open(), 1);
    for (int n = 0; n < 25; n++)
        write_normal(f.make(0, n, f.at(n)));
    write_avi1_msg_close();
    EXPECT_TRUE(files("Normal").empty());

    // 2.5 s: kept, unless an event is being recorded
    for (bool event : {false, true}) {
        rec_->status.store(SYSTEM_MODE_NORMAL | RECORD_STATUS_ALWAYS | (event ? RECORD_STATUS_EVENT : 0));
        ASSERT_EQ(write_avi1_msg_open(), 1);
        // The last of 75 frames comes at 2466 ms. The passes start at 10 s and 20 s, so their
        // times do not overlap.
        for (int n = 0; n < 75; n++)
            write_normal(f.make(0, n, 10000 * (event ? 2 : 1) + f.at(n)));
        write_avi1_msg_close();
        EXPECT_EQ(files("Normal").size(), 1u) << (event ? "discarded during an event" : "kept");
    }
}

// The cameras' entries of one instant in either order, and a rear camera
// lagging by frames: the cut keeps every rear frame before the event file's
// first instant, whichever came first.  The parameter is the rear's lag in
// frames (-1: each rear entry before its front one).
class EventCutTest : public WriterTest, public ::testing::WithParamInterface<int> {};

TEST_P(EventCutTest, AnEventCutsTheContinuousFileBeforeTheEventFilesFirstFrame)
{
    const int lag = GetParam();
    Frames f;
    f.dummy_size = 2000;
    events().kind = QV_EVENT_TYPE_GSENSOR;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    auto rear = [&](int n) { write_normal(f.make(1, n, f.at(n) + 5)); };
    for (int n = 0; n < 300; n++) {
        if (lag < 0)
            rear(n);
        write_normal(f.make(0, n, f.at(n)));
        if (lag >= 0 && n - lag >= 0)
            rear(n - lag);
    }
    for (int n = 300 - std::max(lag, 0); n < 300; n++)
        rear(n);
    // The event file takes over from frame 150 (its pre-record), the
    // continuous file is closed afterwards.
    ASSERT_EQ(write_avi1_event_msg_open(), 1);
    rec_->status.store(SYSTEM_MODE_NORMAL | RECORD_STATUS_ALWAYS | RECORD_STATUS_EVENT);
    for (int n = 150; n < 400; n++) {
        write_event(f.make(0, n, f.at(n)));
        write_event(f.make(1, n, f.at(n) + 5));
    }
    ASSERT_EQ(write_avi1_msg_close(), 1);
    ASSERT_EQ(write_avi1_event_msg_close(), 1);

    std::vector<std::string> normal = files("Normal"), event = files("Event");
    ASSERT_EQ(normal.size(), 1u);
    ASSERT_EQ(event.size(), 1u);
    EXPECT_EQ(event[0].substr(event[0].size() - 6), "_E.avi");
    std::vector<Chunk> cn = read_chunks(normal[0]), ce = read_chunks(event[0]);
    std::vector<int> nf = data_frames(cn, 0), ef = data_frames(ce, 0);
    EXPECT_EQ(nf.front(), 0);
    EXPECT_EQ(ef.front(), 150);
    EXPECT_EQ(count_tag(cn, "00dc"), nf.size());
    avi2_t *r = KEVO_AVI_open_input_file(board_of(normal[0]).c_str(), 1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_NEAR(KEVO_AVI_video_frame_rate(r), 30.0, 0.3);
    if (lag <= 0) {
        EXPECT_EQ(nf.back(), 149) << "cut at the last frame before the event's first";
        EXPECT_EQ(KEVO_AVI_video_frames(r), 150);
    } else {
        // the cut keeps the front frames written before the lagging rear's
        // last one of the instants before the event
        EXPECT_EQ(nf.back(), 149 + lag);
        EXPECT_EQ(KEVO_AVI_video_frames(r), 150 + lag);
    }
    KEVO_AVI_close(r);
    std::vector<int> nr = data_frames(cn, 1);
    std::set<int> kept(nr.begin(), nr.end());
    for (int n = 0; n < 150; n++)
        EXPECT_TRUE(kept.count(n)) << "rear frame " << n << " lost at the cut";
    EXPECT_EQ(data_frames(ce, 1).front(), 150);
}

INSTANTIATE_TEST_SUITE_P(Orders, EventCutTest, ::testing::Values(-1, 0, 2, 4),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param < 0 ? std::string("RearFirst")
                                                : i.param == 0 ? std::string("FrontFirst")
                                                               : "RearLate" + std::to_string(i.param);
                         });

TEST_F(WriterTest, AnEventReachingBackBeforeTheContinuousFileDiscardsIt)
{
    Frames f;
    f.dummy_size = 8192;
    MAX_CAMERA_CHANNEL = 1;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    // The file starts at frame 150, 5 s after T0, but the event starts at frame 60, 2 s after T0.
    // Each continuous frame is then later than the event's first, and the cut leaves nothing. At 5
    // s it would be long enough to keep without the event.
    for (int n = 150; n < 300; n++)
        write_normal(f.make(0, n, f.at(n)));
    ASSERT_EQ(write_avi1_event_msg_open(), 1);
    rec_->status.store(SYSTEM_MODE_NORMAL | RECORD_STATUS_ALWAYS | RECORD_STATUS_EVENT);
    for (int n = 60; n < 120; n++)
        write_event(f.make(0, n, f.at(n)));
    write_avi1_msg_close();
    write_avi1_event_msg_close();
    EXPECT_TRUE(files("Normal").empty());
    EXPECT_EQ(files("Motion").size(), 1u) << "without an event kind the file is a motion file";
}

// kind selects folder and name ending, and also which source is started again when the file ends
// by its length. The two restart counts are expected values for this one file.
struct LimitCase {
    const char *name;
    int kind;
    const char *folder;
    const char *suffix;
    int gsensor_restarts, motion_restarts;
};

class EventLimitTest : public WriterTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(EventLimitTest, AnEventFileEndsAfter35Point5SecondsOfFrontVideo)
{
    const LimitCase &c = GetParam();
    Frames f;
    f.dummy_size = 1024;
    MAX_CAMERA_CHANNEL = 1;
    events().kind = c.kind;
    // Empties the queue, so that the exact comparison below sees nothing but what this recording
    // sends.
    record_messages();
    ASSERT_EQ(write_avi1_event_msg_open(), 1);
    int ended_at = -1;
    // Bounded at 1200 frames, 40 s, so a writer that never ends its file makes ended_at stay -1
    // instead of looping on.
    for (int n = 0; n < 40 * 30 && ended_at < 0; n++) {
        write_event(f.make(0, n, f.at(n)));
        if (!write_avi1_event_check_ready())
            ended_at = n;
    }
    // frames 0..1066 hold 35.533 s; the next one ends the file
    EXPECT_EQ(ended_at, 1067) << "the writer closes its file itself";
    // The writer closes its own file but leaves the state of the event to the manager, which
    // learns of it through this one message.
    EXPECT_EQ(record_messages(), (std::vector<std::pair<int, int>>{{MSG_RECORD_EVENT_STOP, 0}}));
    EXPECT_EQ(events().gsensor_restarts.load(), c.gsensor_restarts);
    EXPECT_EQ(events().motion_restarts.load(), c.motion_restarts);
    std::vector<std::string> names = files(c.folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].substr(names[0].size() - 6), c.suffix);
    std::vector<int> frames = data_frames(read_chunks(names[0]), 0);
    // Frames 0 to 1066 are 1067 frames, so frame 1067, which ended the file, is not in it.
    EXPECT_EQ(frames.size(), 1067u);
    EXPECT_EQ(write_avi1_event_msg_close(), 0) << "nothing left to close";
}

// Kind 5 is 1 and 4 together and behaves like 1, so the sensor wins over the manual part. Kind 0
// shares the motion folder and name but restarts nothing.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EventLimitTest,
    ::testing::Values(LimitCase{"gsensor", 1, "Event", "_E.avi", 1, 0}, LimitCase{"motion", 2, "Motion", "_M.avi", 0, 1},
                      LimitCase{"manual", 4, "Camcorder", "_C.avi", 0, 0},
                      LimitCase{"gsensor_and_manual", 5, "Event", "_E.avi", 1, 0},
                      LimitCase{"none", 0, "Motion", "_M.avi", 0, 0}),
    [](const ::testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

TEST_F(WriterTest, TheFrameRateIsMeasuredAtClose)
{
    Frames f;
    f.fps = 25;    // frames come at 25 per second; 30 is configured
    f.gop = 25;
    MAX_CAMERA_CHANNEL = 1;
    events().kind = QV_EVENT_TYPE_MANUAL;
    // The event bit stays unset in the status, so the continuous file is neither cut nor discarded
    // although both files start at frame 0.
    ASSERT_EQ(write_avi1_msg_open(), 1);
    ASSERT_EQ(write_avi1_event_msg_open(), 1);
    // 250 frames spaced 40 ms apart, about 10 s, give a rate of 25 whichever writer receives them.
    for (int n = 0; n < 250; n++) {
        write_normal(f.make(0, n, f.at(n)));
        write_event(f.make(0, n, f.at(n)));
    }
    write_avi1_msg_close();
    write_avi1_event_msg_close();
    for (const char *folder : {"Normal", "Camcorder"}) {
        std::vector<std::string> names = files(folder);
        ASSERT_EQ(names.size(), 1u) << folder;
        avi2_t *r = KEVO_AVI_open_input_file(board_of(names[0]).c_str(), 1, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_NEAR(KEVO_AVI_video_frame_rate(r), 25.0, 0.3) << folder;
        EXPECT_LT(KEVO_AVI_video_frame_rate(r), 27.0) << "not the configured 30";
        KEVO_AVI_close(r);
    }
}

TEST_F(WriterTest, EventAudioWaitsForTheFrontIFrame)
{
    Frames f;
    MAX_CAMERA_CHANNEL = 1;
    events().kind = QV_EVENT_TYPE_GSENSOR;
    ASSERT_EQ(write_avi1_event_msg_open(), 1);
    EXPECT_EQ(write_event(recfake::audio_entry(T0, 0, 2048)), 0);
    // Audio follows the frames 0, 6, 12 and so on up to 54, which makes the 10 chunks expected.
    // The one sent before the loop was refused and is not among them.
    for (int n = 0; n < 60; n++) {
        write_event(f.make(0, n, f.at(n)));
        if (n % 6 == 0)
            write_event(recfake::audio_entry((uint32_t)(T0 + f.at(n) / 1000), (int)(f.at(n) % 1000), 2048));
    }
    write_avi1_event_msg_close();
    std::vector<std::string> names = files("Event");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(count_tag(read_chunks(names[0]), "01wb"), 10u);
}

TEST_F(WriterTest, AFailedHeaderRewriteLeavesNoHandleAndRecordingGoesOnInANewFile)
{
    Frames f;
    f.dummy_size = 8192;
    MAX_CAMERA_CHANNEL = 1;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    for (int n = 0; n < 45; n++)
        write_normal(f.make(0, n, f.at(n)));
    // the card refuses every further write of this file
    avi2_t *avi = write_avi->ch[0].avi2_info;
    ASSERT_NE(avi, nullptr);
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ASSERT_GE(dup2(full, fileno(avi->fpes)), 0);
    close(full);
    const std::string lost = write_avi->ch[0].fp_path;
    for (int n = 45; n < 150; n++)
        write_normal(f.make(0, n, f.at(n)));
    ASSERT_EQ(write_avi1_msg_close(), 1);
    std::vector<std::string> names = files("Normal");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string &s) {
        return s == root_->host(lost);
    })) << "the broken file keeps its open name";
    std::string good = names[0] == root_->host(lost) ? names[1] : names[0];
    std::vector<int> frames = data_frames(read_chunks(good), 0);
    ASSERT_FALSE(frames.empty());
    // (the card full: the frame write fails and ends the file there)
    EXPECT_EQ(frames.front(), 60) << "the new file starts at the front I-frame after the failed write";
    EXPECT_EQ(frames.back(), 149);
}

// The shutdown's last close: both writers' files are closed whole under
// their finished names, and neither writer opens or writes again.
TEST_F(WriterTest, TheFinalCloseClosesBothFilesAndNothingOpensAfterIt)
{
    Frames f;
    MAX_CAMERA_CHANNEL = 1;
    events().kind = QV_EVENT_TYPE_MANUAL;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    ASSERT_EQ(write_avi1_event_msg_open(), 1);
    for (int n = 0; n < 60; n++) {
        write_normal(f.make(0, n, f.at(n)));
        write_event(f.make(0, n, f.at(n)));
    }
    EXPECT_EQ(write_avi1_final_close(1000), 1);
    EXPECT_EQ(write_avi1_event_final_close(1000), 1);
    EXPECT_EQ(write_avi1_final_close(1000), 0) << "nothing left to close";
    EXPECT_EQ(write_avi1_msg_open(), 0);
    EXPECT_EQ(write_avi1_event_msg_open(), 0);
    EXPECT_EQ(write_normal(f.make(0, 60, f.at(60))), 0);
    EXPECT_EQ(write_event(f.make(0, 60, f.at(60))), 0);
    for (const char *folder : {"Normal", "Camcorder"}) {
        std::vector<std::string> names = files(folder);
        ASSERT_EQ(names.size(), 1u) << folder;
        EXPECT_EQ(fs::path(names[0]).filename().string().find('T'), std::string::npos) << names[0];
        EXPECT_EQ(data_frames(read_chunks(names[0]), 0).size(), 60u) << "closed with its index";
    }
}

// A continuous file that cannot be made (a full card, or no card) is
// reported once ({2000, 2057}) and tried again at a later front I-frame;
// 2059 comes only for a file that is open.  A file whose close cannot write
// its index (the card full) keeps its open name for the repair.
TEST_F(WriterTest, AFailedOpenIsRetriedAndNoticedOnlyOnceOpen)
{
    Frames f;
    MAX_CAMERA_CHANNEL = 1;
    auto ui = [] {
        std::vector<int> v;
        QV_MESSAGE m;
        while (SystemMsgQueueRcv(&m, MSG_TYPE_UI, 1) > 0)
            v.push_back(m.msg_id);
        return v;
    };
    ui();
    // the card's folder is a file: nothing can be made there
    fs::remove_all(root_->host("/mnt/SD0/Normal"));
    root_->write_file("/mnt/SD0/Normal", "not a folder");
    ASSERT_EQ(write_avi1_msg_open(), 1);
    for (int n = 0; n < 45; n++)
        write_normal(f.make(0, n, f.at(n)));
    EXPECT_EQ(write_avi->ch[0].avi2_info, nullptr);
    EXPECT_EQ(ui(), std::vector<int>{MSG_UI_DISK_READONLY}) << "reported once, no 2059";
    EXPECT_EQ(write_avi1_msg_open(), 0) << "the writer stays open and tries again by itself";
    // room again: the next front I-frame opens a file
    fs::remove(root_->host("/mnt/SD0/Normal"));
    for (int n = 45; n < 60; n++)
        write_normal(f.make(0, n, f.at(n)));
    EXPECT_EQ(write_avi->ch[0].avi2_info, nullptr);
    write_normal(f.make(0, 60, f.at(60)));   // the I-frame after the room came back
    ASSERT_NE(write_avi->ch[0].avi2_info, nullptr);
    for (int n = 61; n < 100; n++)
        write_normal(f.make(0, n, f.at(n)));
    EXPECT_EQ(ui(), std::vector<int>{MSG_UI_REC_NOR});
    std::vector<std::string> names = files("Normal");
    ASSERT_EQ(names.size(), 1u);

    // the card fills up before the close: the index cannot be written
    avi2_t *avi = write_avi->ch[0].avi2_info;
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ASSERT_GE(dup2(full, fileno(avi->fpes)), 0);
    close(full);
    ASSERT_EQ(write_avi1_msg_close(), 1);
    EXPECT_EQ(files("Normal"), names) << "left under its open name, not renamed as finished";
}

// An event file whose close cannot write its index (the card full) keeps
// its open name for the repair, as a continuous file does.
TEST_F(WriterTest, AnEventFileThatCannotBeClosedWholeKeepsItsOpenName)
{
    Frames f;
    MAX_CAMERA_CHANNEL = 1;
    events().kind = QV_EVENT_TYPE_GSENSOR;
    ASSERT_EQ(write_avi1_event_msg_open(), 1);
    for (int n = 0; n < 60; n++)
        write_event(f.make(0, n, f.at(n)));
    std::vector<std::string> names = files("Event");
    ASSERT_EQ(names.size(), 1u);
    avi2_t *avi = write_avi_event->ch[0].avi2_info;
    ASSERT_NE(avi, nullptr);
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ASSERT_GE(dup2(full, fileno(avi->fpes)), 0);
    close(full);
    ASSERT_EQ(write_avi1_event_msg_close(), 1);
    EXPECT_EQ(files("Event"), names) << "left under its open name, not renamed as finished";
    EXPECT_NE(fs::path(names[0]).filename().string().find('T'), std::string::npos);
}

// The event writer too: an event file that cannot be made is tried again
// at a later front I-frame, and the event goes on in it.
TEST_F(WriterTest, AFailedEventOpenIsRetriedAtALaterIFrame)
{
    Frames f;
    MAX_CAMERA_CHANNEL = 1;
    events().kind = QV_EVENT_TYPE_GSENSOR;
    fs::remove_all(root_->host("/mnt/SD0/Event"));
    root_->write_file("/mnt/SD0/Event", "not a folder");
    ASSERT_EQ(write_avi1_event_msg_open(), 1);
    for (int n = 0; n < 45; n++)
        EXPECT_EQ(write_event(f.make(0, n, f.at(n))), 0) << n;
    fs::remove(root_->host("/mnt/SD0/Event"));
    for (int n = 45; n < 90; n++)
        write_event(f.make(0, n, f.at(n)));
    write_avi1_event_msg_close();
    std::vector<std::string> names = files("Event");
    ASSERT_EQ(names.size(), 1u);
    std::vector<int> frames = data_frames(read_chunks(names[0]), 0);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), 60) << "from the I-frame after the room came back";
    EXPECT_EQ(frames.back(), 89);
}

TEST_F(WriterTest, ARecordingOfRealH264IsReadByFfprobe)
{
    const avitest::Clip &clip = avitest::h264_clip(320, 240, 30, 30);
    Frames f;
    f.clip = &clip;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    for (int n = 0; n < 150; n++) {
        write_normal(f.make(0, n, f.at(n)));
        write_normal(f.make(1, n, f.at(n) + 5));
    }
    write_avi1_msg_close();
    std::vector<std::string> names = files("Normal");
    ASSERT_EQ(names.size(), 1u);
    for (const char *stream : {"v:0", "v:1"}) {
        avitest::RunResult r = avitest::run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", stream,
                                             "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0",
                                             names[0]});
        // Stops the test before the conversion, because stoi throws on empty text.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(std::stoi(r.out), 150) << stream;
    }
}

// A steady capture at 30 fps (front 1920 wide, so the container declares
// the measured rate less 0.1): the rate at close counts the intervals
// between the frames, not the frames.  Counting the frames declared 29.94
// here (30.04 less 0.1), just above the standard rate ffmpeg guesses for the
// stream (359/12 = 29.917); re-timed onto that coarser grid, two frames met
// on one tick ("non monotonically increasing dts") after about 700 frames.
TEST_F(WriterTest, ASteadyCaptureDeclaresItsRateAndFfmpegDecodesItCleanly)
{
    const avitest::Clip &clip = avitest::h264_clip(320, 240, 30, 30);
    Frames f;
    f.clip = &clip;
    events().kind = QV_EVENT_TYPE_MANUAL;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    ASSERT_EQ(write_avi1_event_msg_open(), 1);
    // 800 frames go beyond the roughly 700 after which the tick collision appeared; a shorter
    // recording would not show it.
    for (int n = 0; n < 800; n++) {
        for (int ch = 0; ch < 2; ch++) {
            write_normal(f.make(ch, n, f.at(n) + 5 * ch));
            write_event(f.make(ch, n, f.at(n) + 5 * ch));
        }
    }
    write_avi1_msg_close();
    write_avi1_event_msg_close();
    for (const char *folder : {"Normal", "Camcorder"}) {
        std::vector<std::string> names = files(folder);
        ASSERT_EQ(names.size(), 1u) << folder;
        SCOPED_TRACE(names[0]);
        avi2_t *r = KEVO_AVI_open_input_file(board_of(names[0]).c_str(), 1, 0);
        ASSERT_NE(r, nullptr);
        // The expected rate goes through the container's own period function with the file's
        // width, so the same deduction and rounding apply on both sides.
        const double declared = 1e6 / KEVO_AVI_frame_period(30.0, r->width);
        // The tolerance is tight on purpose. Counting 800 frames over 799 intervals would give 30
        // * 800 / 799 = 30.04, an error near 0.04 and well above 0.005.
        EXPECT_NEAR(r->fps, declared, 0.005);
        EXPECT_NEAR(r->ch2_fps, declared, 0.005);
        KEVO_AVI_close(r);
        avitest::RunResult d =
            avitest::run({"ffmpeg", "-v", "error", "-i", names[0], "-map", "0:v", "-map", "0:a?", "-f", "null", "-"});
        EXPECT_EQ(d.status, 0);
        // ffmpeg can report timestamp trouble and still exit with 0, so the output has to be empty
        // as well.
        EXPECT_EQ(d.err + d.out, "");
    }
}

// ------------------------------------------------------------ file layout
// Fixed frame sequences through both writers, and the bytes of every file
// they leave, by size and FNV-1a digest: a change of either writer that moves
// a single byte of a recording shows here.  The digests were taken from the
// writers as they stood when these sequences were first recorded; a change
// that means to alter the layout updates them and says why.

uint64_t fnv1a(const avitest::Bytes &b)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t c : b) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

struct LayoutCase {
    const char *name;
    void (*write)(QV_RECORD *rec);
    // "Folder size digest" per file, folders and names in order
    std::vector<std::string> files;
};

// Audio every sixth front frame.
void write_audio_after(int n, const Frames &f, int (*w)(const Entry &))
{
    if (n % 6 == 0)
        w(recfake::audio_entry((uint32_t)(T0 + f.at(n) / 1000), (int)(f.at(n) % 1000) + 2, 2048));
}

// Two cameras whose GOPs are 15 frames apart, audio, over a rotation with
// the rear camera draining into the old file.
void layout_rotation(QV_RECORD *)
{
    Frames f;
    f.dummy_size = 300;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    for (int n = 0; n < 67 * 30; n++) {
        write_normal(f.make(0, n, f.at(n)));
        write_audio_after(n, f, write_normal);
        write_normal(f.make(1, n + 15, f.at(n) + 5));
    }
    ASSERT_EQ(write_avi1_msg_close(), 1);
}

// A G-sensor event taking over from its pre-record: the continuous file cut
// before the event file's first frame, the event file with both cameras.
void layout_event_cut(QV_RECORD *rec)
{
    Frames f;
    f.dummy_size = 700;
    events().kind = QV_EVENT_TYPE_GSENSOR;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    for (int n = 0; n < 300; n++) {
        write_normal(f.make(0, n, f.at(n)));
        write_audio_after(n, f, write_normal);
        write_normal(f.make(1, n + 3, f.at(n) + 5));
    }
    ASSERT_EQ(write_avi1_event_msg_open(), 1);
    rec->status.store(SYSTEM_MODE_NORMAL | RECORD_STATUS_ALWAYS | RECORD_STATUS_EVENT);
    for (int n = 150; n < 420; n++) {
        write_event(f.make(0, n, f.at(n)));
        write_audio_after(n, f, write_event);
        write_event(f.make(1, n + 3, f.at(n) + 5));
    }
    ASSERT_EQ(write_avi1_msg_close(), 1);
    ASSERT_EQ(write_avi1_event_msg_close(), 1);
}

// One camera, a motion event that reaches its length limit and goes on in
// a second file.
void layout_motion_one_camera(QV_RECORD *rec)
{
    Frames f;
    f.dummy_size = 900;
    MAX_CAMERA_CHANNEL = 1;
    events().kind = QV_EVENT_TYPE_MOTION;
    rec->status.store(SYSTEM_MODE_PARKING | RECORD_STATUS_EVENT);
    ASSERT_EQ(write_avi1_event_msg_open(), 1);
    for (int n = 0; n < 40 * 30; n++) {
        if (write_avi1_event_check_ready() == 0) {
            ASSERT_EQ(write_avi1_event_msg_open(), 1);
        }
        write_event(f.make(0, n, f.at(n)));
        write_audio_after(n, f, write_event);
    }
    write_avi1_event_msg_close();
}

class WriterLayoutTest : public WriterTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WriterLayoutTest, TheFilesAreByteForByteAsRecorded)
{
    GetParam().write(rec_);
    if (HasFatalFailure())
        return;
    std::vector<std::string> got;
    for (const char *folder : {"Normal", "Event", "Parking", "Motion", "Camcorder"}) {
        for (const std::string &path : files(folder)) {
            const avitest::Bytes b = avitest::read_host_file(path);
            char line[96];
            snprintf(line, sizeof line, "%s %zu %016llx", folder, b.size(), (unsigned long long)fnv1a(b));
            got.push_back(line);
        }
    }
    EXPECT_EQ(got, GetParam().files);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, WriterLayoutTest,
    ::testing::Values(LayoutCase{"rotation", layout_rotation,
                                 {"Normal 2171216 42c1bf5171cc7004", "Normal 209116 572a71a11433fd00"}},
                      // the cut keeps the rear frame of its last front frame's
                      // instant that came after that frame (820 bytes: the
                      // frame, its header and their index entries)
                      LayoutCase{"event_cut", layout_event_cut,
                                 {"Normal 277716 fd3f6f14430aedcd", "Event 515956 690757ea638e173e"}},
                      LayoutCase{"motion_one_camera", layout_motion_one_camera,
                                 {"Motion 1459212 3e1bd87d11ec5b03", "Motion 165896 4542820552b9b09d"}}),
    [](const ::testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.name); });

}  // namespace
