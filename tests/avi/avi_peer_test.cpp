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
