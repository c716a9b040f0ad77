// mobrec_app on a freshly laid board: the kernel tunings and the memory
// tuning in the trace and in the nodes, the banner, the first notices, the
// QLT580 hand-shake, the power commands 200, 201 and 202, and SIGTERM with
// its lines and crash log.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "board_system_test.h"
#include "partner.h"
#include "recorder_system_test.h"

using board::testing::BoardSystemTest;
using recordertest::Edition;
using recordertest::exit_code;
using recordertest::kEditions;
using recordertest::RecorderSystemTest;
using board::testing::Program;
using board::testing::Stream;

namespace {




std::string quoted(const std::string &escaped_line)
{
    return "\"" + escaped_line + "\"";
}

class StartupProgram : public RecorderSystemTest, public ::testing::WithParamInterface<Edition> {
protected:
    void SetUp() override
    {
        RecorderSystemTest::SetUp();
        if (IsSkipped())
            return;
    }

    // Starts the recorder and takes it to its control loop: the first
    // notice ({2000, 2000} in the QLT580 edition, answered with {200, 2000}),
    // then {2000, 2001}.
    Program &start_to_loop()
    {
        Program &p = board().start({GetParam().program});
        if (GetParam().qlt580()) {
            auto first = bus_.receive(MSG_TYPE_UI, 20000);
            EXPECT_TRUE(first && first->msg_id == MSG_UI_RUN_MOBREC) << "the hand-shake request comes first";
            EXPECT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_UI_RUN_MOBREC));
        }
        auto init = bus_.receive(MSG_TYPE_UI, 20000);
        EXPECT_TRUE(init && init->msg_id == MSG_UI_RECORDER_INITIALIZE) << "then the recorder is initialised";
        // The start-up goes on after the notice (the encoders, the managers
        // and their threads); its last step before the control loop is the
        // line to the multiplexer's message node.  The threads the encoder
        // start creates say their first line (the motion detector and the
        // frame queue's elapse time).
        EXPECT_TRUE(board().wait_for_trace(
            [](const board::sim::TraceLine &l) {
                return l.request == "system" && l.argument.find("/proc/mux_message") != std::string::npos;
            },
            20));
        EXPECT_TRUE(p.wait_for_line("thread_proc_detect_motion] >>>>>>>>>>> thread id : ", 10));
        EXPECT_TRUE(p.wait_for_line("ThreadProcCheckElapseTime] >>>>>>>>>>> thread id : ", 10));
        if (GetParam().qlt580()) {
            // the loop entry's record-ready request, answered by the record
            // manager (after the name of the continuous file it opens)
            std::optional<QV_MESSAGE> ready;
            while ((ready = bus_.receive(MSG_TYPE_UI, 20000)) && ready->msg_id == MSG_UI_REC_NOR) {
            }
            EXPECT_TRUE(ready && ready->msg_id == MSG_UI_REC_READY);
            auto mode = bus_.receive(MSG_TYPE_UI, 5000);
            EXPECT_TRUE(mode && is_ready_notice(mode->msg_id));
            // and the sound capture has taken the recording's start
            EXPECT_TRUE(p.wait_for_line(">>MSG_AUDIO_REC_START :", 10));
        }
        return p;
    }

    std::vector<std::string> commands()
    {
        std::vector<std::string> got;
        for (auto &l : board().trace())
            if (l.request == "system" && l.program == "mobrec_app")
                got.push_back(l.argument);
        return got;
    }

    std::string node(const std::string &path) { return board().root().read_file(path); }

    // The notices to the user interface that arrive within ms (each wait
    // ends at the first silence of ms).
    std::vector<int> ui_notices(int ms)
    {
        std::vector<int> ids;
        while (auto m = bus_.receive(MSG_TYPE_UI, ms))
            ids.push_back(m->msg_id);
        return ids;
    }

    // The notices of recording that the QLT580 loop entry's record-ready
    // request brings: {2000, 2058}, the mode confirmation (or 2004), and the
    // file manager's notices of the files it names and takes over.
    static bool is_ready_notice(int id)
    {
        return id == MSG_UI_REC_READY || id == MSG_UI_SWITCH_NOR_CFM || id == MSG_UI_SWITCH_PARK_CFM ||
               id == MSG_UI_ACC_NOTEQUAL || (id >= MSG_UI_REC_NOR && id <= MSG_UI_REC_CAPEND);
    }

};

}  // namespace

TEST_P(StartupProgram, TunesTheKernelAndReachesTheLoop)
{
    Program &p = start_to_loop();
    ASSERT_TRUE(p.wait_for_line("APP. VERSION       = 2.3.3/140313\n", 10)) << p.out();
    EXPECT_NE(p.out().find("**********  START Application  **********\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(p.out(), std::regex("        COMPILED           = [0-9:]{8} [A-Z][a-z]{2} [ 0-9]{2} "
                                                      "[0-9]{4}\n        ProcessID = " +
                                                      std::to_string(p.pid()) + "\n\\*{41}\n")))
        << p.out();
    EXPECT_NE(p.out().find(">>>>>1.[app] First, system call is used by this\n"), std::string::npos);
    // The speaker starts muted at volume 0: the configuration is still all zero.
    EXPECT_NE(p.out().find("] audio Output status : mute:ON, volume:0 <<<<<\n"), std::string::npos) << p.out();

    ASSERT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_POWER_ON));
    ASSERT_TRUE(p.wait_for_line("AppStart ############### MSG_POWER_ON ###############\n", 10)) << p.out();

    std::vector<std::string> cmds = commands();
    const std::vector<std::string> tunings = {
        quoted("/bin/echo  10000 > /proc/sys/vm/vfs_cache_pressure\\n"),
        quoted("/bin/echo noop > /sys/block/mmcblk0/queue/scheduler"),
        quoted("/bin/echo 1000  > /proc/sys/vm/dirty_expire_centisecs\\n"),
        quoted("/bin/echo  200  > /proc/sys/vm/dirty_writeback_centisecs\\n"),
        quoted("echo 0 > /proc/sys/kernel/hung_task_timeout_secs"),
    };
    ASSERT_GE(cmds.size(), tunings.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 5), tunings);

    const std::vector<std::string> memory = {
        quoted("echo 4096 > /proc/sys/vm/min_free_kbytes"),
        quoted("echo 500 > /proc/sys/vm/dirty_expire_centisecs"),
        quoted("echo 500 > /proc/sys/vm/dirty_writeback_centisecs"),
        quoted("echo 5 > /proc/sys/vm/dirty_background_ratio"),
        quoted("echo 1 > /proc/sys/vm/dirty_ratio"),
        quoted("echo 1 > /proc/sys/vm/vfs_cache_pressure"),
        quoted("echo 100 > /proc/sys/vm/overcommit_ratio"),
    };
    auto at = std::search(cmds.begin(), cmds.end(), memory.begin(), memory.end());
    ASSERT_NE(at, cmds.end()) << "the memory tuning, in order";
    // The drivers are loaded before the memory tuning, the multiplexer last.
    auto mux = std::find(cmds.begin(), cmds.end(), quoted("insmod /nand1/driver_files/qv_mux_drv.ko"));
    ASSERT_NE(mux, cmds.end());
    EXPECT_LT(mux, at);

    const std::pair<const char *, const char *> final_values[] = {
        {"/proc/sys/vm/vfs_cache_pressure", "1\n"},      {"/proc/sys/vm/dirty_expire_centisecs", "500\n"},
        {"/proc/sys/vm/dirty_writeback_centisecs", "500\n"}, {"/proc/sys/vm/min_free_kbytes", "4096\n"},
        {"/proc/sys/vm/dirty_background_ratio", "5\n"},  {"/proc/sys/vm/dirty_ratio", "1\n"},
        {"/proc/sys/vm/overcommit_ratio", "100\n"},      {"/proc/sys/kernel/hung_task_timeout_secs", "0\n"},
        {"/sys/block/mmcblk0/queue/scheduler", "noop\n"},
    };
    for (auto &[path, value] : final_values)
        EXPECT_EQ(node(path), value) << path;
}

TEST_P(StartupProgram, PowerOffClosesWithTheNoticeAndStatusZero)
{
    Program &p = start_to_loop();
    if (!GetParam().qlt580()) {
        // recording runs (the Varlo260 edition's start comes from the partner)
        ASSERT_TRUE(bus_.send(MSG_TYPE_RECORD, MSG_RECORD_READY));
        std::optional<QV_MESSAGE> ready;
        while ((ready = bus_.receive(MSG_TYPE_UI, 5000)) && ready->msg_id != MSG_UI_REC_READY) {
        }
        ASSERT_TRUE(ready);
    }
    ASSERT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
    ASSERT_EQ(exit_code(p.wait_exit(30)), 0) << p.out() << p.err();
    // The recording's notices (its files taken over) come before the close's.
    std::optional<QV_MESSAGE> closed;
    while ((closed = bus_.receive(MSG_TYPE_UI, 5000)) && is_ready_notice(closed->msg_id)) {
    }
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->msg_id, MSG_UI_CLOSED_MOBREC);
    EXPECT_EQ(closed->iValue, 0);
    const std::string out = p.out();
    size_t waiting = out.find("\033[1;32m[SYSTEM] Waiting for recording module closing\n\33[0m");
    size_t closing = out.find("\033[1;32m[SYSTEM] Recorder  closing\n\33[0m");
    ASSERT_NE(waiting, std::string::npos) << out;
    ASSERT_NE(closing, std::string::npos) << out;
    EXPECT_LT(waiting, closing);
    EXPECT_EQ(node("/sys/devices/platform/kevo-gpio/rcamenable"), "0\n");
    std::vector<std::string> cmds = commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), quoted("/bin/sync"));
    // The record close reaches the record manager, which the close waits
    // for, and the alert-sound player takes its close; the disk manager's
    // close is queued for it.
    EXPECT_NE(out.find(">>MSG_RECORD_CLOSE\n"), std::string::npos) << "recording was waited for";
    EXPECT_LT(out.find(">>MSG_RECORD_CLOSE\n"), closing);
    auto m = bus_.receive(MSG_TYPE_DISKMANAGER, 1000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msg_id, MSG_DISK_MAN_CLOSE);
    EXPECT_FALSE(bus_.receive(MSG_TYPE_AUDIO_SPEAKER, 100)) << "the alert player took its close";
}

TEST_P(StartupProgram, PowerOffWithoutReportSendsNoNotice)
{
    Program &p = start_to_loop();
    ASSERT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_POWER_NORPT_OFF));
    ASSERT_EQ(exit_code(p.wait_exit(30)), 0) << p.out() << p.err();
    for (int id : ui_notices(500))
        EXPECT_TRUE(GetParam().qlt580() && is_ready_notice(id)) << "no notice of the close: " << id;
    // The line before the wait (QLT580: 0x1, the continuous recording of its
    // record-ready request, unless the record manager was quicker with the
    // close) and after it (nothing records any more).
    const std::string line = "\033[1;32m[SYSTEM] Waiting for recording module closing : record:";
    size_t first = p.out().find(line);
    ASSERT_NE(first, std::string::npos) << p.out();
    const std::string before = p.out().substr(first + line.size(), 4);
    if (GetParam().qlt580()) {
        EXPECT_TRUE(before == "0x1\n" || before == "0\n\33[") << p.out();
    } else {
        EXPECT_EQ(before, "0\n\33[") << p.out();
    }
    size_t second = p.out().find(line, first + 1);
    ASSERT_NE(second, std::string::npos) << "the line before and after the wait";
    EXPECT_EQ(p.out().substr(second + line.size(), 2), "0\n");
    // The rear camera stays powered (the QLT580 power status echoes aside).
    for (auto &c : commands())
        EXPECT_EQ(c.find("/bin/echo 0 > /sys/devices/platform/kevo-gpio/rcamenable"), std::string::npos);
    EXPECT_EQ(node("/sys/devices/platform/kevo-gpio/rcamenable"), GetParam().qlt580() ? "0\n" : "1\n");
    EXPECT_FALSE(bus_.receive(MSG_TYPE_AUDIO_SPEAKER, 100)) << "no alert-sound close";
}

TEST_P(StartupProgram, TermWritesTheBacktraceAndTheCrashLog)
{
    Program &p = start_to_loop();
    // the threads' first lines are out (they would come between the
    // handler's lines)
    ASSERT_TRUE(p.wait_for_output([](const std::string &o) {
        return o.find("t_record_manager] >>>") != std::string::npos &&
               o.find("t_recording_normal] >>>") != std::string::npos &&
               o.find("t_recording_event] >>>") != std::string::npos &&
               o.find("t_disk_manager] >>>") != std::string::npos &&
               o.find("gsensor_thread] >>>") != std::string::npos &&
               o.find("t_event_manager] >>>") != std::string::npos;
    }, 20)) << p.out();
    p.signal(SIGTERM);
    ASSERT_EQ(exit_code(p.wait_exit(30)), 0) << p.out() << p.err();
    const std::string out = p.out();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m,
                                  std::regex("\033\\[1;31m\n\n START : sig_handler =+\nsig_handler : SIGTERM\n"
                                             "(/mnt/SD0/log/rec_[0-9]{8}_[0-9]{6}\\.log)\n\texplicit backtrace:\n"
                                             "([0-9a-f]{8,} .* \\(sp=[0-9a-f]{8,}\\)\n)+"
                                             " END : sig_handler =+\n\n\33\\[0m")))
        << out;
    const std::string log = m[1];
    EXPECT_TRUE(board().root().exists(log)) << log;
    EXPECT_NE(node(log).find("\texplicit backtrace:\n"), std::string::npos);
    // Alpha blending goes off first (on the framebuffer that the encoder
    // start opened); then the encoders are closed: channel 0's captures, the
    // captures' termination, the encoder (the Varlo260 edition says so after
    // its SIGNAL line); then the closing line.  The record manager's lines
    // may come between the clean-up's own.
    bool alpha_off = false;
    for (auto &l : board().trace())
        alpha_off |= l.node == "/dev/fb0" && l.request.find("FB_ALPHA_ONOFF") != std::string::npos && l.argument == "0";
    EXPECT_TRUE(alpha_off);
    const std::regex signal_line("\033\\[1;31m\\[system_manager.cpp:[0-9]+\\] \\[SYSTEM\\] Recorder  SIGNAL\n");
    size_t at = (size_t)(m.position(0) + m.length(0));
    if (GetParam().qlt580()) {
        EXPECT_FALSE(std::regex_search(out, signal_line)) << out;
    } else {
        at = out.find("] [SYSTEM] Recorder  SIGNAL\n", at);
        ASSERT_NE(at, std::string::npos) << out;
    }
    for (const char *step : {"] EncoderVideoStop(ch:0)\n", "] ID:3 close capture fd(", "] >>>>> stop Encoder\n"}) {
        at = out.find(step, at);
        ASSERT_NE(at, std::string::npos) << step << "\n" << out;
    }
    size_t close_line = out.find("] close capture/encoder, and power off rear camera\n", at);
    EXPECT_EQ(close_line != std::string::npos, !GetParam().qlt580()) << out;
    EXPECT_NE(out.find("] [SYSTEM] Recorder  closing\n", at), std::string::npos) << out;
    for (int id : ui_notices(300))
        EXPECT_TRUE(GetParam().qlt580() && is_ready_notice(id)) << "no notice after a signal: " << id;
}

TEST_P(StartupProgram, WithoutTheLogFolderTheCrashLogGoesToStandardError)
{
    std::filesystem::remove_all(board().root().host("/mnt/SD0/log"));
    Program &p = start_to_loop();
    p.signal(SIGTERM);
    ASSERT_EQ(exit_code(p.wait_exit(30)), 0) << p.out() << p.err();
    EXPECT_TRUE(std::regex_search(p.err(), std::regex("\texplicit backtrace:\n([0-9a-f]{8,} .* \\(sp=[0-9a-f]{8,}\\)\n)+")))
        << p.err();
    EXPECT_NE(p.out().find("Can't open logfile [No such file or directory]/mnt/SD0/log/rec_"), std::string::npos)
        << p.out();
    EXPECT_NE(p.out().find(" END : sig_handler ="), std::string::npos);
}

TEST_P(StartupProgram, AMissingDeviceConfigurationEndsWithStatusOne)
{
    std::filesystem::remove(board().root().host("/etc/DEV_TRS7740_FHD4D1.cfg"));
    Program &p = board().start({GetParam().program});
    EXPECT_EQ(exit_code(p.wait_exit(30)), 1) << p.out() << p.err();
    EXPECT_NE(p.out().find("There is no Device Config file!"), std::string::npos) << p.out();
    EXPECT_FALSE(bus_.receive(MSG_TYPE_UI, 100)) << "no notice from a recorder that did not start";
}

INSTANTIATE_TEST_SUITE_P(Editions, StartupProgram, ::testing::ValuesIn(kEditions),
                         [](const ::testing::TestParamInfo<Edition> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------------ QLT580 hand-shake

class Qlt580Handshake : public BoardSystemTest {};

TEST_F(Qlt580Handshake, NothingLoadsUntilTheHandshakeEnds)
{
    partner::Bus bus;
    ASSERT_TRUE(bus.open(1));
    Program &p = board().start({PROGRAM_mobrec_app_qlt580});
    auto first = bus.receive(MSG_TYPE_UI, 20000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->msg_id, MSG_UI_RUN_MOBREC);
    EXPECT_TRUE(p.wait_for_line("Running SystemWaitingCfgComplete(", 10)) << p.out();
    // Settings before the end are applied in order; the recorder waits.
    ASSERT_TRUE(bus.send(MSG_TYPE_SYSTEM, MSG_PARKING_RECODE_SET, 1));
    ASSERT_TRUE(bus.send(MSG_TYPE_SYSTEM, MSG_UI_SET_MAX_CHANNEL, 1));
    usleep(1500 * 1000);
    for (auto &l : board().trace())
        EXPECT_NE(l.request, "insmod") << l.node;
    EXPECT_FALSE(bus.receive(MSG_TYPE_UI, 10)) << "no notice during the hand-shake";
    ASSERT_TRUE(p.running());

    ASSERT_TRUE(bus.send(MSG_TYPE_SYSTEM, MSG_UI_RUN_MOBREC));
    auto init = bus.receive(MSG_TYPE_UI, 20000);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->msg_id, MSG_UI_RECORDER_INITIALIZE);
    bool loaded = false;
    for (auto &l : board().trace())
        loaded = loaded || (l.request == "insmod" && l.node == "/nand1/driver_files/qv_mux_drv.ko");
    EXPECT_TRUE(loaded);
    // The control loop's entry asks the record manager to start; it answers
    // (after the name of the continuous file it opens).
    std::optional<QV_MESSAGE> ready;
    while ((ready = bus.receive(MSG_TYPE_UI, 5000)) && ready->msg_id == MSG_UI_REC_NOR) {
    }
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->msg_id, MSG_UI_REC_READY);
    ASSERT_TRUE(bus.send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
    EXPECT_EQ(exit_code(p.wait_exit(30)), 0);
}

// ------------------------------------------------------------------ hand-shake settings as they arrive

namespace {

// A field of config.dat (QLT580 layout): its offset, its width and the
// value it must hold, little-endian.
struct CfgField {
    size_t offset;
    size_t width;
    int32_t value;
    const char *what;
};

// One message of the hand-shake, and the fields config.dat must hold once
// the storage ratio's write that it causes (if any) has reached the card.
struct HandshakeStep {
    int id;
    int value;
    std::vector<CfgField> then;
};

enum class HandshakeEnd {
    run,            // {200, 2000}: the recorder starts; config.dat stays as last written
    run_then_ratio, // and the disk manager's own {100, 2022} writes the record as it then stands
    stop,           // SIGTERM before the drivers load: exit 0 with config.dat as written
};

struct HandshakeRow {
    const char *name;
    std::vector<HandshakeStep> steps;
    HandshakeEnd end;
    int later_ratio;                 // run_then_ratio: the preset sent to the disk manager
    std::vector<CfgField> finally;   // run_then_ratio: the fields of that write
};

void PrintTo(const HandshakeRow &r, std::ostream *os)
{
    *os << r.name;
}

// Offsets in the QLT580 record: the presets' percentages at 71 (normal),
// 75 (parking) and 79 (event); camera c's record at 251 + 328 c with its
// motion level at +16, its driving rate at +316 and its parking rate at
// +322; the lane band's top line at 3270.
const HandshakeRow kHandshakeRows[] = {
    {"CountOneThenMotionLevel",
     {{MSG_UI_SET_MAX_CHANNEL, 1, {}},
      {MSG_MOTION_SENSITIVITY, 4, {}},
      {MSG_UI_SET_MEMORYRATIO, 0,
       {{267, 1, 4, "camera 0 motion level: set"},
        {595, 1, 1, "camera 1 motion level: the default (one camera at the 2013)"},
        {71, 4, 57, "normal share of preset 0"}}}},
     HandshakeEnd::run_then_ratio,
     1,
     {{267, 1, 4, "camera 0 motion level"},
      {595, 1, 1, "camera 1 motion level: still the default with two cameras"},
      {71, 4, 28, "normal share of preset 1"},
      {75, 4, 57, "parking share of preset 1"}}},
    {"RatioThenTopLine",
     {{MSG_UI_SET_MEMORYRATIO, 2,
       {{71, 4, 75, "normal share of preset 2"},
        {75, 4, 10, "parking share of preset 2"},
        {3270, 4, 0, "top line: the hand-shake's reset"},
        {567, 1, 30, "camera 0 driving rate before the drivers"},
        {573, 1, 30, "camera 0 parking rate: the hand-shake's reset"}}},
      {MSG_LDWS_SET_TOPHLINE, 120, {}}},
     HandshakeEnd::run,
     -1,
     {}},
    {"TwoRatios",
     {{MSG_UI_SET_MEMORYRATIO, 1,
       {{71, 4, 28, "normal share of preset 1"}, {79, 4, 10, "event share of preset 1"}, {3270, 4, 0, "top line"}}},
      {MSG_LDWS_SET_TOPHLINE, 120, {}},
      {MSG_UI_SET_MEMORYRATIO, 3,
       {{71, 4, 38, "normal share of preset 3"},
        {79, 4, 47, "event share of preset 3"},
        {3270, 4, 120, "top line of the message between"}}}},
     HandshakeEnd::run,
     -1,
     {}},
    {"RatioThenStop",
     {{MSG_UI_SET_MEMORYRATIO, 2, {{71, 4, 75, "normal share of preset 2"}, {75, 4, 10, "parking share of preset 2"}}},
      {MSG_LDWS_SET_TOPHLINE, 120, {}}},
     HandshakeEnd::stop,
     -1,
     {}},
};

std::string field_bytes(const std::string &dat, const CfgField &f)
{
    return dat.size() >= f.offset + f.width ? dat.substr(f.offset, f.width) : std::string();
}

std::string wanted_bytes(const CfgField &f)
{
    std::string want(f.width, '\0');
    for (size_t i = 0; i < f.width; i++)
        want[i] = (char)(((uint32_t)f.value >> (8 * i)) & 0xFF);
    return want;
}

bool holds(const std::string &dat, const std::vector<CfgField> &fields)
{
    if (dat.size() != 3318u)
        return false;
    for (const CfgField &f : fields)
        if (field_bytes(dat, f) != wanted_bytes(f))
            return false;
    return true;
}

class Qlt580HandshakeConfig : public BoardSystemTest, public ::testing::WithParamInterface<HandshakeRow> {
protected:
    static constexpr const char *kDat = "/mnt/SD0/Configs/config.dat";

    std::string dat() { return board().root().exists(kDat) ? board().root().read_file(kDat) : std::string(); }

    int writes()
    {
        int n = 0;
        for (auto &l : board().trace())
            n += l.program == "mobrec_app" && l.request == "open" &&
                 l.node == "/mnt/SD0/Configs/.config.dat.tmp";
        return n;
    }

    // Waits (bounded) for the n-th write of the record and for the fields.
    std::string wait_written(int n, const std::vector<CfgField> &fields)
    {
        std::string d;
        board::testing::wait_until([&] { return writes() >= n && holds(d = dat(), fields); }, 10);
        EXPECT_EQ(writes(), n);
        for (const CfgField &f : fields)
            EXPECT_EQ(::testing::PrintToString(field_bytes(d, f)), ::testing::PrintToString(wanted_bytes(f)))
                << f.what << " at " << f.offset;
        return d;
    }
};

}  // namespace

TEST_P(Qlt580HandshakeConfig, EachRatioWritesTheRecordAsItStands)
{
    const HandshakeRow &row = GetParam();
    std::filesystem::remove(board().root().host(kDat));
    partner::Bus bus;
    ASSERT_TRUE(bus.open(1));
    Program &p = board().start({PROGRAM_mobrec_app_qlt580});
    auto first = bus.receive(MSG_TYPE_UI, 20000);
    ASSERT_TRUE(first && first->msg_id == MSG_UI_RUN_MOBREC);
    int n = 0;
    std::string last;
    for (const HandshakeStep &s : row.steps) {
        ASSERT_TRUE(bus.send(MSG_TYPE_SYSTEM, s.id, s.value));
        if (s.id == MSG_UI_SET_MEMORYRATIO)
            last = wait_written(++n, s.then);
    }
    if (row.end == HandshakeEnd::stop) {
        usleep(300 * 1000);   // the messages after the last write are taken
        p.signal(SIGTERM);
        EXPECT_EQ(exit_code(p.wait_exit(30)), 0) << p.out() << p.err();
        for (auto &l : board().trace())
            EXPECT_NE(l.request, "insmod") << l.node;
    } else {
        ASSERT_TRUE(bus.send(MSG_TYPE_SYSTEM, MSG_UI_RUN_MOBREC));
        std::optional<QV_MESSAGE> m;
        while ((m = bus.receive(MSG_TYPE_UI, 20000)) && m->msg_id != MSG_UI_REC_READY) {
        }
        ASSERT_TRUE(m) << p.out();
    }
    // Nothing after the hand-shake wrote the record again: the drivers'
    // frame rates and the messages after the last ratio are not in it.
    EXPECT_EQ(writes(), n);
    EXPECT_TRUE(dat() == last) << "config.dat changed after the hand-shake's last write";
    if (row.end == HandshakeEnd::run_then_ratio) {
        ASSERT_TRUE(bus.send(MSG_TYPE_DISKMANAGER, MSG_UI_SET_MEMORYRATIO, row.later_ratio));
        wait_written(n + 1, row.finally);
    }
    if (p.running()) {
        ASSERT_TRUE(bus.send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
        EXPECT_EQ(exit_code(p.wait_exit(30)), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, Qlt580HandshakeConfig, ::testing::ValuesIn(kHandshakeRows),
                         [](const ::testing::TestParamInfo<HandshakeRow> &i) { return std::string(i.param.name); });
