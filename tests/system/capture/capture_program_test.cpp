// mobrec_app on a freshly laid board, both editions: the order in which the
// encoder start opens the capture devices, the display devices and the
// multiplexer (with its mapping) and sets up the LCD and TV paths, as the
// board's trace shows it; and the exit with status 1 when one of those nodes
// cannot be opened (a driver file missing from the card of modules, or an
// open failure injected by the scenario).
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board_system_test.h"
#include "partner.h"
#include "recorder_system_test.h"

using board::sim::TraceLine;
using recordertest::Edition;
using recordertest::exit_code;
using recordertest::kEditions;
using recordertest::RecorderSystemTest;
using board::testing::Program;

namespace {




const char *const kNodes[] = {"/dev/video0", "/dev/video1",  "/dev/video2",    "/dev/video3",
                              "/dev/fb0",    "/dev/overlay", "/dev/composite", "/dev/qv_mux"};

bool is_device_node(const std::string &node)
{
    for (const char *n : kNodes)
        if (node == n)
            return true;
    return false;
}

// The recorder's calls on the capture, display and multiplexer nodes as
// "node request argument" ("node open" for an open, with " failed" when it
// failed; "node close"), without the side data that the G-sensor thread hands over
// meanwhile.
std::vector<std::string> device_calls(const std::vector<TraceLine> &trace)
{
    std::vector<std::string> got;
    for (auto &l : trace) {
        if (l.program != "mobrec_app" || !is_device_node(l.node))
            continue;
        if (l.request.find("VIDIOC_USER_SET_GSENSOR") != std::string::npos ||
            l.request.find("VIDIOC_USER_SET_GPS_DATA") != std::string::npos)
            continue;
        if (l.request == "open") {
            got.push_back(l.node + " open" + (l.result.rfind("-1", 0) == 0 ? " failed" : ""));
            continue;
        }
        if (l.request == "close") {
            got.push_back(l.node + " close");
            continue;
        }
        // "ioctl 0xc0cc5605 VIDIOC_S_FMT" -> "VIDIOC_S_FMT"
        std::string request = l.request;
        if (request.rfind("ioctl ", 0) == 0) {
            size_t name = request.find(' ', 6);
            request = name == std::string::npos ? request : request.substr(name + 1);
        }
        got.push_back(l.node + " " + request + (l.argument == "-" ? "" : " " + l.argument));
    }
    return got;
}

// The calls of the encoder start's capture initialisation: from the first
// framebuffer open back to the capture open before it, up to the first
// stream start (or the end of the trace).  The start-up's crop set-up before
// it opens and closes each capture device once.
std::vector<std::string> capture_init_calls(const std::vector<std::string> &calls)
{
    size_t first = calls.size();
    for (size_t i = 0; i < calls.size(); i++)
        if (calls[i].rfind("/dev/fb0 open", 0) == 0) {
            first = i;
            break;
        }
    if (first == calls.size() || first == 0)
        return {};
    std::vector<std::string> got;
    for (size_t i = first - 1; i < calls.size() && calls[i].find("VIDIOC_S_FMT") == std::string::npos; i++)
        got.push_back(calls[i]);
    return got;
}

// The opens that are not the start-up's crop set-up (open, crop, close).
std::vector<std::string> opens_besides_crops(const std::vector<std::string> &calls)
{
    std::vector<std::string> got;
    for (size_t i = 0; i < calls.size(); i++) {
        const std::string &c = calls[i];
        size_t at = c.find(" open");
        if (at == std::string::npos)
            continue;
        std::string node = c.substr(0, at);
        if (i + 1 < calls.size() && calls[i + 1].rfind(node + " VIDIOC_USER_SET_CROP", 0) == 0)
            continue;
        got.push_back(c);
    }
    return got;
}

class CaptureProgram : public RecorderSystemTest {
protected:
    void SetUp() override
    {
        RecorderSystemTest::SetUp();
        if (IsSkipped())
            return;
    }

    // Starts the recorder; the QLT580 edition waits for the front panel's
    // answer to its first notice before it loads the drivers.
    Program &start_recorder(const Edition &e)
    {
        Program &p = board().start({e.program});
        if (e.qlt580()) {
            auto first = bus_.receive(MSG_TYPE_UI, 20000);
            EXPECT_TRUE(first && first->msg_id == MSG_UI_RUN_MOBREC) << p.out();
            EXPECT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_UI_RUN_MOBREC));
        }
        return p;
    }

};

class CaptureOpenOrder : public CaptureProgram, public ::testing::WithParamInterface<Edition> {};

}  // namespace

TEST_P(CaptureOpenOrder, DevicesOpenInOrderAndTheLcdAndTvPathsAreSetUp)
{
    Program &p = start_recorder(GetParam());
    // The first stream start follows the initialisation.
    ASSERT_TRUE(board().wait_for_trace(
        [](const TraceLine &l) {
            return l.program == "mobrec_app" && l.node == "/dev/video0" &&
                   l.request.find("VIDIOC_S_FMT") != std::string::npos;
        },
        30))
        << p.out();

    const std::vector<std::string> want = {
        // device 0 brings up the display devices and maps the multiplexer
        "/dev/video0 open",
        "/dev/fb0 open",
        "/dev/overlay open",
        "/dev/composite open",
        "/dev/qv_mux open",
        "/dev/qv_mux mmap length=8294400 offset=0",
        // then the front sub-stream, the rear camera and its sub-stream
        "/dev/video2 open",
        "/dev/video1 open",
        "/dev/video3 open",
        // the LCD (the panel's size from the framebuffer, the overlay window)
        "/dev/fb0 FBIOGET_FSCREENINFO",
        "/dev/fb0 FBIOGET_VSCREENINFO",
        "/dev/overlay OVERLAY_SET_CONFIGURE sx=0 sy=0 480x800 format=0 transform=0",
        // the TV encoder in the configured standard (NTSC here), left started
        "/dev/composite TCC_COMPOSITE_IOCTL_UPDATE layer=2 enable=1 frame=720x480 image=720x480 offset=0,0 "
        "crop=0,480,0,720 fmt=24",
        "/dev/composite TCC_COMPOSITE_IOCTL_START lcdc=1 mode=0 NTSC",
        "/dev/fb0 TCC_LCDC_SET_OUTPUT 2",
        // and the LCD video path off
        "/dev/fb0 TCC_LCD_OFF",
        "/dev/fb0 TCC_LCDC_VSYNC_OFF 0",
    };
    const std::vector<std::string> calls = device_calls(board().trace());
    EXPECT_EQ(capture_init_calls(calls), want);

    // The start-up's crop set-up came before, one device at a time.
    std::vector<std::string> before;
    for (auto &c : calls) {
        if (c == "/dev/fb0 open")
            break;
        before.push_back(c);
    }
    ASSERT_FALSE(before.empty());
    before.pop_back();   // the initialisation's own video0 open
    const std::vector<std::string> crops = {
        "/dev/video0 open", "/dev/video0 VIDIOC_USER_SET_CROP x=0 y=0 w=1920 h=1080", "/dev/video0 close",
        "/dev/video2 open", "/dev/video2 VIDIOC_USER_SET_CROP x=0 y=0 w=1920 h=1080", "/dev/video2 close",
        "/dev/video1 open", "/dev/video1 VIDIOC_USER_SET_CROP x=0 y=0 w=720 h=480",   "/dev/video1 close",
        "/dev/video3 open", "/dev/video3 VIDIOC_USER_SET_CROP x=0 y=0 w=720 h=480",   "/dev/video3 close",
    };
    EXPECT_EQ(before, crops);

    // The console lines, in the same order (the last is printed after the
    // device call the trace showed above).
    ASSERT_TRUE(p.wait_for_line("] LCD vsync off\n", 10)) << p.out();
    const std::string out = p.out();
    size_t at = 0;
    for (const char *line : {"] snapshot mmap ok, size:8294400\n", ">>>>> app(capture init) : idx:0, width:1920, height:1080\n",
                             ">>>>> app(capture init) : idx:2, width:640, height:360\n",
                             ">>>>> app(capture init) : idx:1, width:720, height:480\n",
                             ">>>>> app(capture init) : idx:3, width:360, height:240\n",
                             "] LCD resolution[w:480, h:800]\n", "] CVBS init mode : 0\n",
                             ">>>>>>>>>>>>>>>>>>>>>>>>> composite value : 0x0\n", "] LCD vsync off\n"}) {
        size_t next = out.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << "\n" << out;
        at = next + 1;
    }

    // The display's first switch to the LCD then ends the TV output and
    // switches the LCD on.
    ASSERT_TRUE(board().wait_for_trace(
        [](const TraceLine &l) {
            return l.program == "mobrec_app" && l.node == "/dev/fb0" &&
                   l.request.find("TCC_LCDC_VSYNC_ON") != std::string::npos;
        },
        30))
        << p.out();
    std::vector<std::string> display;
    bool streaming = false;
    for (auto &c : device_calls(board().trace())) {
        streaming = streaming || c.find("VIDIOC_S_FMT") != std::string::npos;
        if (streaming && c.rfind("/dev/video", 0) != 0 && c.rfind("/dev/qv_mux", 0) != 0)
            display.push_back(c);
        if (c.rfind("/dev/fb0 TCC_LCDC_VSYNC_ON", 0) == 0)
            break;
    }
    const std::vector<std::string> switches = {
        "/dev/composite TCC_COMPOSITE_IOCTL_END lcdc=0 mode=0 NTSC",
        "/dev/fb0 TCC_LCDC_SET_OUTPUT 0",
        "/dev/fb0 TCC_LCDC_VSYNC_OFF 0",
        "/dev/overlay OVERLAY_SET_DISABLE",
        "/dev/fb0 TCC_LCD_ON",
        "/dev/fb0 TCC_LCDC_VSYNC_ON 0",
    };
    EXPECT_EQ(display, switches);
}

INSTANTIATE_TEST_SUITE_P(Editions, CaptureOpenOrder, ::testing::ValuesIn(kEditions),
                         [](const ::testing::TestParamInfo<Edition> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------------ a node that cannot be opened

namespace {

struct MissingNode {
    const char *name;
    const char *scenario;      // a scenario line, or ""
    const char *driver_file;   // a module file removed from the board, or ""
    // The recorder's opens besides the crop set-up's, up to the failing one.
    std::vector<std::string> opens;
    std::vector<std::string> lines;   // console lines, in order
};

const MissingNode kMissing[] = {
    {"video0",
     "0 fail /dev/video0 open skip=1 errno=ENODEV",   // the crop set-up's open still succeeds
     "",
     {"/dev/video0 open failed"},
     {"[open_device:", "] ERROR ::  CAMERA Driver Open : fd[-1]\n"}},
    {"fb0",
     "0 fail /dev/fb0 open errno=ENODEV",
     "",
     {"/dev/video0 open", "/dev/fb0 open failed"},
     {"[open_device:", "] ERROR ::  LCD Driver Open : fd[-1]\n"}},
    {"composite",
     "0 fail /dev/composite open errno=ENODEV",
     "",
     {"/dev/video0 open", "/dev/fb0 open", "/dev/overlay open", "/dev/composite open failed"},
     {"ERROR ::  COMPOSITE Driver Open : fd[-1]\nERROR : No such device\n"}},
    {"qv_mux",
     "",
     "qv_mux_drv.ko",   // the module does not load: no node
     {"/dev/video0 open", "/dev/fb0 open", "/dev/overlay open", "/dev/composite open", "/dev/qv_mux open failed"},
     {"ERROR ::  QV_MUX Driver Open : device path=/dev/qv_mux, fd[-1]\nERROR : No such file or directory\n"}},
    {"video3",
     "0 fail /dev/video3 open skip=1",
     "",
     {"/dev/video0 open", "/dev/fb0 open", "/dev/overlay open", "/dev/composite open", "/dev/qv_mux open",
      "/dev/video2 open", "/dev/video1 open", "/dev/video3 open failed"},
     {"] snapshot mmap ok, size:8294400\n", ">>>>> app(capture init) : idx:1, width:720, height:480\n",
      "[open_device:", "] ERROR ::  CAMERA Driver Open : fd[-1]\n"}},
    {"video1_driver_file",
     "",
     "qv_capture1_drv.ko",   // no node: already the start-up's crop set-up cannot open it
     {"/dev/video1 open failed"},
     {"[hal_capture_set_camera_frame:", "] ERROR ::  CAMERA Driver Open : ID:1, fd[-1]\n"}},
};

struct MissingCase {
    Edition edition;
    MissingNode node;
};

void PrintTo(const MissingCase &c, std::ostream *os) { *os << c.edition.name << "/" << c.node.name; }

std::vector<MissingCase> missing_cases()
{
    std::vector<MissingCase> v;
    for (auto &e : kEditions)
        for (auto &n : kMissing)
            v.push_back({e, n});
    return v;
}

class CaptureMissingNode : public CaptureProgram, public ::testing::WithParamInterface<MissingCase> {};

}  // namespace

TEST_P(CaptureMissingNode, TheRecorderEndsWithStatusOne)
{
    const MissingNode &m = GetParam().node;
    if (*m.scenario)
        board().set_scenario(std::string(m.scenario) + "\n");
    if (*m.driver_file) {
        ASSERT_TRUE(std::filesystem::remove(board().root().host(std::string("/nand1/driver_files/") + m.driver_file)));
    }
    Program &p = start_recorder(GetParam().edition);
    ASSERT_EQ(exit_code(p.wait_exit(30)), 1) << p.out() << p.err();

    // Nothing is opened after the node that failed.
    const std::vector<std::string> calls = device_calls(board().trace());
    EXPECT_EQ(opens_besides_crops(calls), m.opens);
    // Nothing is set up or started.
    for (auto &c : calls) {
        EXPECT_EQ(c.find("VIDIOC_S_FMT"), std::string::npos) << c;
        EXPECT_EQ(c.find("FBIOGET_FSCREENINFO"), std::string::npos) << c;
    }

    const std::string out = p.out();
    size_t at = 0;
    for (auto &line : m.lines) {
        size_t next = out.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << "\n" << out;
        at = next + line.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Nodes, CaptureMissingNode, ::testing::ValuesIn(missing_cases()),
                         [](const ::testing::TestParamInfo<MissingCase> &i) {
                             return std::string(i.param.edition.name) + "_" + i.param.node.name;
                         });
