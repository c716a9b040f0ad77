// The microphone capture of the whole recorder: the QLT580 edition starts
// the capture thread right after the speaker, takes the type-500 messages
// from the bus and sets the microphone gain; while the encoder is not
// running no audio request reaches the encoder device.  The Varlo260
// edition starts no capture and leaves type 500 unread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "board_system_test.h"
#include "partner.h"

using board::testing::BoardSystemTest;
using board::testing::Program;

namespace {

class AudioProgram : public BoardSystemTest {
protected:
    void SetUp() override
    {
        BoardSystemTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(bus_.open(1));
    }

    // The microphone gain in the card's shared mixer file (-1: not there).
    long gain()
    {
        std::string mixer = board().root().read_file("/sim/sound/mixer");
        const std::string key = "ADC PCM Capture Volume=";
        size_t at = mixer.find(key);
        return at == std::string::npos ? -1 : atol(mixer.c_str() + at + key.size());
    }

    int audio_requests()
    {
        int n = 0;
        for (auto &l : board().trace())
            n += l.request.find("VPU_ENC_AUDIO_PUSH") != std::string::npos;
        return n;
    }

    partner::Bus bus_;
};

}  // namespace

TEST_F(AudioProgram, Qlt580CapturesAndFollowsTheMessages)
{
    Program &p = board().start({PROGRAM_mobrec_app_qlt580});
    // The settings are not loaded yet at that point: volume step 0, microphone off.
    ASSERT_TRUE(p.wait_for_line("] audio Input status : mute:ON, volume:0 <<<<<\n", 20)) << p.out();
    ASSERT_TRUE(p.wait_for_line("] 16bit, 22.05kh, 1ch\n", 10)) << p.out();
    ASSERT_TRUE(p.wait_for_line("[encoder_audio.cpp:t_audio_rec_loop] >>>>>>>>>>> thread id : ", 10)) << p.out();
    // The capture starts before the hand-shake and before the drivers are loaded.
    EXPECT_LT(p.out().find("audio Input status"), p.out().find("Running SystemWaitingCfgComplete("));
    EXPECT_EQ(0, gain());
    // Messages are sent once the start-up has dropped what earlier runs left.
    ASSERT_TRUE(p.wait_for_line("## MAX_CAMERA_CHANNEL : ", 10)) << p.out();

    ASSERT_TRUE(bus_.send(MSG_TYPE_AUDIO_REC, MSG_AUDIO_REC_START));
    ASSERT_TRUE(p.wait_for_line(">>MSG_AUDIO_REC_START :1\n", 10)) << p.out();
    EXPECT_TRUE(board::testing::wait_until([&] { return gain() == 127; }, 5));
    ASSERT_TRUE(bus_.send(MSG_TYPE_AUDIO_REC, MSG_AUDIO_REC_STOP));
    ASSERT_TRUE(p.wait_for_line(">>MSG_AUDIO_REC_STOP:0\n", 10)) << p.out();
    EXPECT_TRUE(board::testing::wait_until([&] { return gain() == 0; }, 5));

    // The encoder is not running: the capture reads on, nothing is handed over.
    EXPECT_EQ(0, audio_requests());
    EXPECT_EQ(std::string::npos, p.out().find("audio push timeout!")) << p.out();
    EXPECT_TRUE(p.running());
}

TEST_F(AudioProgram, Varlo260StartsNoCapture)
{
    Program &p = board().start({PROGRAM_mobrec_app_varlo260});
    ASSERT_TRUE(p.wait_for_line("] audio Output status : mute:", 20)) << p.out();
    ASSERT_TRUE(p.wait_for_line("## MAX_CAMERA_CHANNEL : ", 10)) << p.out();
    ASSERT_TRUE(bus_.send(MSG_TYPE_AUDIO_REC, MSG_AUDIO_REC_START));
    // Nobody takes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(p.running());
    auto m = bus_.receive(MSG_TYPE_AUDIO_REC, 100);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(MSG_AUDIO_REC_START, m->msg_id);
    EXPECT_EQ(std::string::npos, p.out().find("audio Input status")) << p.out();
    EXPECT_EQ(std::string::npos, p.out().find("t_audio_rec_loop")) << p.out();
    EXPECT_EQ(0, audio_requests());
}
