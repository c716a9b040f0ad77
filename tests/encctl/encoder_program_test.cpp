// The encoder start of mobrec_app on a freshly laid board, read back from
// the board's trace: the channel parameters the QLT580 start sends, the
// captures it starts, and the multiplexer's rotation for the panel.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board_system_test.h"
#include "partner.h"
#include "qv_message.h"
#include "recorder_system_test.h"

using board::testing::BoardSystemTest;
using board::testing::Program;

using recordertest::Edition;
using recordertest::kEditions;

namespace {

// A request counts when it was made by mobrec_app on the given node, starts with "ioctl" and ends
// with the name. The length test comes before the subtraction, which would wrap around for a
// request shorter than the name. An empty name matches any ioctl on the node, which the test
// without an encoder uses.
bool is_request(const board::sim::TraceLine &l, const std::string &node, const std::string &name)
{
    return l.program == "mobrec_app" && l.node == node && l.request.rfind("ioctl", 0) == 0 &&
           l.request.size() >= name.size() && l.request.compare(l.request.size() - name.size(), name.size(), name) == 0;
}

class EncoderProgram : public BoardSystemTest, public ::testing::WithParamInterface<Edition> {
protected:
    void SetUp() override
    {
        BoardSystemTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be checked again
        // here before the bus is opened.
        if (IsSkipped())
            return;
        ASSERT_TRUE(bus_.open(1));
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, when no session was made and the
        // pointer is null.
        if (session_)
            session_->stop();
        BoardSystemTest::TearDown();
    }
    // Starts the recorder with the partner's start settings (frame rates:
    // front drive, front park, rear drive, rear park) and waits until the
    // display multiplexer has been switched on at the end of the encoder start.
    Program &start(const partner::StartOptions &o)
    {
        Program &p = board().start({GetParam().program});
        session_ = std::make_unique<partner::Session>(bus_, GetParam().edition, stderr);
        // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failure
        // the test therefore carries on with the returned program.
        EXPECT_TRUE(session_->start(o));
        EXPECT_TRUE(board().wait_for_trace(
            [](const board::sim::TraceLine &l) {
                // The argument is compared too, so that a request switching the display off does
                // not end the wait. The tests that expect a request to be absent rely on this
                // wait: checked earlier, they would pass before the program had got that far.
                return is_request(l, "/dev/qv_mux", "IOCTL_SET_MUX_DISP_ONOFF") && l.argument == "1";
            },
            40))
            << p.out();
        return p;
    }
    // Returns copies in trace order, as the trace stands at the moment of the call, so the size
    // counts the requests and index 0 is the earliest.
    std::vector<board::sim::TraceLine> requests(const std::string &node, const std::string &name)
    {
        std::vector<board::sim::TraceLine> out;
        for (auto &l : board().trace())
            if (is_request(l, node, name))
                out.push_back(l);
        return out;
    }
    // Must run before start(), so that the program finds the changed file. The search begins at
    // the [REAR_CAMERA] heading, which leaves a sensorType above it alone. It expects the present
    // value to be 0, and a failed ASSERT leaves this helper but not the calling test.
    void write_rear_sensor_type(int type)
    {
        std::string cfg = board().root().read_file("/etc/DEV_TRS7740_FHD4D1.cfg");
        size_t rear = cfg.find("[REAR_CAMERA]");
        ASSERT_NE(rear, std::string::npos);
        size_t at = cfg.find("sensorType = 0", rear);
        ASSERT_NE(at, std::string::npos);
        // 14 is the length of "sensorType = 0", so the old digit goes too: type 5 gives
        // "sensorType = 5".
        cfg.replace(at, 14, "sensorType = " + std::to_string(type));
        board().root().write_file("/etc/DEV_TRS7740_FHD4D1.cfg", cfg);
    }

    // Declared before the session, which is built on it: members are destroyed in reverse order,
    // so the session goes first.
    partner::Bus bus_;
    std::unique_ptr<partner::Session> session_;
};

}  // namespace

// The QLT580 edition takes the partner's frame rates before the start (the
// Varlo260 edition sets its capture up again when they arrive).
class EncoderProgramQlt580 : public EncoderProgram {};

TEST_P(EncoderProgramQlt580, StartSendsTheChannelParametersOfTheSettings)
{
    partner::StartOptions o;
    o.fps[0] = 30;   // front, driving
    o.fps[2] = 15;   // rear, driving
    Program &p = start(o);
    auto params = requests("/dev/vpu_enc", "VPU_ENC_SET_PARAM");
    // One request carries both channels, so both searches below read the same argument.
    ASSERT_EQ(params.size(), 1u) << p.out();
    const std::string &a = params[0].argument;
    EXPECT_NE(a.find("[ch=0 en=1 type=0 q=24/24/50 fps=30 kbps=12288 key=30 1920x1080>1920x1080]"),
              std::string::npos)
        << a;
    // 4096 is the full D1 rate at quality 2. A rear rate of 15 halves it to 2048 when Complete is
    // 1, so this also shows that no halving took place.
    EXPECT_NE(a.find("[ch=1 en=1 type=0 q=20/20/50 fps=15 kbps=4096 key=15 720x480>720x480]"), std::string::npos)
        << a;
    // Then the start, the audio packet size and, after the captures, the rest.
    EXPECT_EQ(requests("/dev/vpu_enc", "VPU_ENC_START").size(), 1u);
    auto audio = requests("/dev/vpu_enc", "VPU_ENC_AUDIO_SIZE");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].argument, "4096");
    // start() returns at the multiplexer's switch-on, and this line may be printed later, hence a
    // wait and not a search in the output so far.
    EXPECT_TRUE(p.wait_for_line(">>>>>> DATA QUEUE INIT <<<<<<", 10)) << p.out();
}

TEST_P(EncoderProgram, WithRearSensorTypeFiveCaptureThreeIsNeverStarted)
{
    write_rear_sensor_type(5);
    Program &p = start(partner::StartOptions{});
    for (const char *dev : {"/dev/video0", "/dev/video1", "/dev/video2"})
        EXPECT_EQ(requests(dev, "VIDIOC_STREAMON").size(), 1u) << dev << "\n" << p.out();
    EXPECT_TRUE(requests("/dev/video3", "VIDIOC_STREAMON").empty()) << p.out();
}

TEST_P(EncoderProgram, ThePortraitPanelTurnsTheMultiplexer)
{
    Program &p = start(partner::StartOptions{});
    auto rotate = requests("/dev/qv_mux", "IOCTL_SET_MUX_ROTATE");
    ASSERT_EQ(rotate.size(), 1u) << p.out();
    EXPECT_EQ(rotate[0].argument, "1") << "90 degrees";
    EXPECT_NE(p.out().find(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : \t\t\t\t\trotation : "
                           "480x800, rotation=90\n"),
              std::string::npos)
        << p.out();
    EXPECT_NE(p.out().find(" >>>>> app:lcd : 640x360\n"), std::string::npos) << p.out();
    // Every capture of the standard board streams.
    EXPECT_EQ(requests("/dev/video3", "VIDIOC_STREAMON").size(), 1u);
}

TEST_P(EncoderProgram, ALandscapePanelIsNotTurned)
{
    board().root().write_file("/board/display/panel.cfg", "width 800\nheight 480\nbpp 16\n");
    Program &p = start(partner::StartOptions{});
    // An empty list means something here because start() has already seen the display switched on.
    EXPECT_TRUE(requests("/dev/qv_mux", "IOCTL_SET_MUX_ROTATE").empty()) << p.out();
    EXPECT_NE(p.out().find(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : rotate 0\n"),
              std::string::npos)
        << p.out();
}

TEST_P(EncoderProgram, ThePowerOffStopsTheCapturesAndTheEncoder)
{
    Program &p = start(partner::StartOptions{});
    // Marks the end of the trace before the power off, so that the stop requests collected below
    // are those that follow the message.
    size_t from = board().trace().size();
    ASSERT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
    // The trace is read after the program has ended, so no stop request can still be on its way.
    auto st = p.wait_exit(30);
    ASSERT_TRUE(st && WIFEXITED(*st)) << p.out();
    EXPECT_EQ(WEXITSTATUS(*st), 0);
    // Channel 0's captures by the channel stop, the rest by the capture
    // termination, then the encoder.
    std::vector<std::string> got;
    auto lines = board().trace();
    for (size_t i = from; i < lines.size(); i++) {
        const auto &l = lines[i];
        // Passing the line's own node makes the node test true for any device, so the order across
        // all captures is kept in one list.
        if (is_request(l, l.node, "VIDIOC_STREAMOFF") || is_request(l, "/dev/vpu_enc", "VPU_ENC_STOP"))
            got.push_back(l.node + " " + l.request.substr(l.request.rfind(' ') + 1));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"/dev/video0 VIDIOC_STREAMOFF", "/dev/video2 VIDIOC_STREAMOFF",
                                             "/dev/video1 VIDIOC_STREAMOFF", "/dev/video3 VIDIOC_STREAMOFF",
                                             "/dev/vpu_enc VPU_ENC_STOP"}))
        << p.out();
    const std::string out = p.out();
    size_t stop = out.find("] EncoderVideoStop(ch:0)\n");
    EXPECT_NE(stop, std::string::npos) << out;
    EXPECT_EQ(out.find("] EncoderVideoStop(ch:1)\n"), std::string::npos) << "the first stop clears the mark";
    // Searching from the position of the channel stop checks the order as well as the presence.
    EXPECT_NE(out.find("] close capture/encoder, and power off rear camera\n", stop), std::string::npos) << out;
}

TEST_P(EncoderProgram, WithoutAnEncoderThereIsNoFrameQueueAndTheProgramEnds)
{
    // The driver file has to be gone before the program starts. start() is not used here, as it
    // would report a failure if the display were not switched on.
    std::remove((board().dir() + "/nand1/driver_files/vpu_encoder.ko").c_str());
    Program &p = board().start({GetParam().program});
    session_ = std::make_unique<partner::Session>(bus_, GetParam().edition, stderr);
    EXPECT_TRUE(session_->start(partner::StartOptions{}));
    auto st = p.wait_exit(40);
    ASSERT_TRUE(st && WIFEXITED(*st)) << p.out();
    EXPECT_EQ(WEXITSTATUS(*st), 1) << "a failed start is not a success";
    EXPECT_NE(p.out().find("ERROR: Init data queue.\n"), std::string::npos) << p.out();
    EXPECT_TRUE(requests("/dev/vpu_enc", "").empty());
}

INSTANTIATE_TEST_SUITE_P(Editions, EncoderProgram, ::testing::ValuesIn(kEditions),
                         [](const auto &info) { return std::string(info.param.name); });
// Picks the QLT580 edition by its position, so reordering kEditions would run these tests on
// another edition.
INSTANTIATE_TEST_SUITE_P(Editions, EncoderProgramQlt580, ::testing::Values(kEditions[1]),
                         [](const auto &info) { return std::string(info.param.name); });
