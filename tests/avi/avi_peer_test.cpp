// Written files read by real players, as each edition's writers make them.
#include <gtest/gtest.h>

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

        std::string v = mediainfo(f, "Video;%Format%|%Width%|%FrameRate%|%FrameCount%|%Duration%\\n");
        std::string a = mediainfo(f, "Audio;%Format%|%SamplingRate%|%BitDepth%|%Channels%\\n");
        std::string g = mediainfo(f, "General;%VideoCount%|%AudioCount%|%Format%\\n");
        std::cout << v << a << g << std::endl;
    }
}
