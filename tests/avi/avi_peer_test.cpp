// Written files read by real players, as each edition's writers make them.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "avi_test_util.h"
#include "board_testing.h"

using namespace avitest;

namespace {

std::string mediainfo(const std::string &file, const std::string &inform)
{
    RunResult r = run({"mediainfo", "--Inform=" + inform, file});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

}  // namespace

TEST(AviPeer, WrittenFilesReadCleanly)
{
    board::testing::ScratchRoot root;
    root.write_file("/mnt/SD0/Normal/.keep", "");
    const Clip &front = h264_clip(1280, 720, 90, 30);
    const Clip &rear = h264_clip(720, 480, 90, 30);
    for (int cameras = 1; cameras <= 2; cameras++) {
        SCOPED_TRACE(cameras);
        RecordingSpec s;
        s.cameras = cameras;
        s.front = &front;
        s.rear = &rear;
        s.frames = 90;
#if MOBREC_EDITION_QLT580
        s.audio_rate = 22050;  // the QLT580 edition captures sound
        s.audio_bits = 16;
        s.audio_blocks = true;
#else
        s.audio_rate = 0;      // the Varlo260 edition declares audio without a format
        s.audio_bits = 0;
        s.audio_blocks = false;
#endif
        std::string path = "/mnt/SD0/Normal/peer" + std::to_string(cameras) + ".avi";
        avi2_t *AVI = write_recording(path, s, nullptr);
        ASSERT_NE(AVI, nullptr);
        ASSERT_EQ(KEVO_AVI_close(AVI), 0);
        std::string f = root.host(path);

        RunResult r = run({"ffmpeg", "-nostdin", "-v", "error", "-i", f, "-map", "0:v", "-map", "0:a?",
                           "-f", "null", "-"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");

        // mediainfo: the streams, durations and frame rates as written
        const double fps = 1e6 / 33388;  // 30 fps at 1280 pixels
        std::istringstream v(mediainfo(f, "Video;%Format%|%Width%|%FrameCount%|%Duration%|%FrameRate%\\n"));
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(v, line))
            if (!line.empty())
                lines.push_back(line);
        ASSERT_EQ(lines.size(), (size_t)cameras);
        for (int c = 0; c < cameras; c++) {
            char fmt[16] = {};
            int width = 0, count = 0, duration = 0;
            double rate = 0;
            ASSERT_EQ(sscanf(lines[(size_t)c].c_str(), "%15[^|]|%d|%d|%d|%lf", fmt, &width, &count, &duration, &rate), 5)
                << lines[(size_t)c];
            EXPECT_STREQ(fmt, "AVC");
            EXPECT_EQ(width, c == 0 ? 1280 : 720);
            EXPECT_EQ(count, 90);
            EXPECT_EQ(duration, 3005);  // 90 x 33.388 ms
            EXPECT_NEAR(rate, fps, 0.05);
        }
        EXPECT_EQ(mediainfo(f, "General;%VideoCount%|%AudioCount%"), std::to_string(cameras) + "|1\n");
        EXPECT_EQ(mediainfo(f, "Audio;%Format%|%SamplingRate%|%BitDepth%|%Channels%"), "PCM|22050|16|1\n");
#if MOBREC_EDITION_QLT580
        int audio_ms = 0;
        ASSERT_EQ(sscanf(mediainfo(f, "Audio;%Duration%").c_str(), "%d", &audio_ms), 1);
        EXPECT_NEAR(audio_ms, 3018, 2);  // 65 blocks of 2048 bytes at 44100 bytes/s
#endif
    }
}

// The recordings' decode check tells ffmpeg's own complaints from damage:
// a declared stream without a frame and the null output's re-timing onto a
// grid rate are let through only as what they are; a damaged frame is not.
TEST(AviPeer, TheDecodeCheckLetsThroughOnlyFfmpegsOwnComplaints)
{
    board::testing::ScratchRoot root;
    root.write_file("/mnt/SD0/Normal/.keep", "");
    const Clip &front = h264_clip(320, 240, 900, 30);
    const Clip &rear = h264_clip(320, 240, 900, 30);
    auto recording = [&](const std::string &name, int frames, int rear_delay, double fps) {
        RecordingSpec s;
        s.width = s.ch2_width = 320;
        s.height = s.ch2_height = 240;
        s.front = &front;
        s.rear = &rear;
        s.frames = frames;
        s.rear_delay = rear_delay;
        s.fps = s.ch2_fps = fps;
        s.audio_rate = s.audio_bits = 0;
        s.audio_blocks = false;
        const std::string path = "/mnt/SD0/Normal/" + name;
        avi2_t *AVI = write_recording(path, s, nullptr);
        EXPECT_NE(AVI, nullptr);
        if (AVI) {
            EXPECT_EQ(KEVO_AVI_close(AVI), 0);
        }
        return root.host(path);
    };
    auto plain = [](const std::string &f) {
        return run({"ffmpeg", "-nostdin", "-v", "error", "-i", f, "-map", "0:v", "-map", "0:a?", "-f", "null", "-"});
    };

    const std::string steady = recording("steady.avi", 90, 0, 30);
    EXPECT_EQ(plain(steady).err, "");
    EXPECT_EQ(decode_faults(steady), "");

    // The rear camera declared, its first I-frame never reached.
    const std::string front_only = recording("front_only.avi", 60, 60, 30);
    RunResult r = plain(front_only);
    EXPECT_NE(r.status, 0) << "ffmpeg fails on a declared stream without a frame";
    EXPECT_EQ(decode_faults(front_only), "") << r.err;

    // A rate just above the grid rate ffmpeg picks: two frames meet on one
    // tick of the null output.
    const std::string above = recording("above.avi", 900, 0, 29.936);
    r = plain(above);
    EXPECT_NE(r.err.find("non monotonically increasing dts"), std::string::npos) << r.err;
    EXPECT_EQ(decode_faults(above), "") << r.err;

    // A damaged frame is a fault.
    Bytes b = read_host_file(steady);
    for (size_t i = b.size() / 3; i < b.size() / 3 + 4000; i++)
        b[i] = (unsigned char)(i * 7);
    const std::string damaged = root.host("/mnt/SD0/Normal/damaged.avi");
    write_host_file(damaged, b);
    EXPECT_NE(decode_faults(damaged), "");

    // The drive's check (tools/drive.py) applies the same rule, and counts
    // a stream without a packet (ffprobe's "N/A") as 0.
    const std::string script =
        "import importlib.util, sys\n"
        "spec = importlib.util.spec_from_file_location('drive', sys.argv[1])\n"
        "drive = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(drive)\n"
        "for f in sys.argv[2:]:\n"
        "    dur, streams = drive.probe(f)\n"
        "    video = [drive._count(s.get('nb_read_packets', 0)) for s in streams if s.get('codec_type') == 'video']\n"
        "    print(int(drive.clean(f)), '+'.join(map(str, video)))\n";
    r = run({"python3", "-c", script, DRIVE_PY, steady, front_only, above, damaged});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 90+90\n1 60+0\n1 900+900\n0 90+90\n") << r.err;
}
