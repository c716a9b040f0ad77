// The recorder under stress on the simulated board, both editions: a
// clean-up that later signals do not cut short.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "avi_chunks.h"
#include "avi_test_util.h"
#include "board_system_test.h"
#include "msg_queue.h"
#include "partner.h"
#include "recorder_system_test.h"
#include "sim.h"

namespace fs = std::filesystem;
using board::testing::exit_code;
using board::testing::Program;
using recordertest::Edition;
using recordertest::kEditions;
using recordertest::kGroups;
using recordertest::RecorderSystemTest;

namespace {

// The tests below, by edition alone or by edition and a row of a table.
class RobustBase : public RecorderSystemTest {
protected:
    virtual const Edition &edition() const = 0;
    // Starts the recorder with the partner's start and waits until the
    // record manager is ready.
    Program &start(const partner::StartOptions &o = {}) { return start_recorder(edition(), o); }


    // Waits until an open-name recording has at least `bytes`.
    bool wait_writing(size_t bytes)
    {
        return board::testing::wait_until([&] {
            for (const auto &f : recordings()) {
                std::error_code ec;
                if (open_name(f) && fs::file_size(host(f), ec) >= bytes)
                    return true;
            }
            return false;
        }, 30.0, 50);
    }

    // The power-off command: the recorder closes its file and exits 0; the
    // continuous file is closed whole (finished name, frames, decodable).
    void power_off_and_check(Program &p)
    {
        sleep(2);   // the file being written reaches a second: a shorter one is discarded at its close
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
        EXPECT_EQ(exit_code(p.wait_exit(30)), 0) << p.out();
        std::vector<std::string> closed;
        for (const auto &f : recordings()) {
            EXPECT_FALSE(open_name(f)) << f << " left open";
            if (f.find("/mnt/SD0/Normal/") == 0)
                closed.push_back(f);
        }
        ASSERT_FALSE(closed.empty());
        const avitest::Bytes b = avitest::read_host_file(host(closed.back()));
        ASSERT_GT(b.size(), 2048u);
        EXPECT_GT(avitest::le32(b, 48), 0u) << "frames in the header";
        EXPECT_EQ(avitest::decode_faults(host(closed.back())), "");
    }
};

class Robust : public RobustBase, public ::testing::WithParamInterface<Edition> {
protected:
    const Edition &edition() const override { return GetParam(); }
};

class RobustQlt580 : public RobustBase {
protected:
    const Edition &edition() const override { return kEditions[1]; }
};

struct RateRow {
    const char *name;
    int fps[4];   // front driving, front parking, rear driving, rear parking (2017 to 2020)
};
const RateRow kRateRows[] = {
    {"FrontZero", {0, 30, 30, 30}},
    {"All100", {100, 100, 100, 100}},
    {"All255", {255, 255, 255, 255}},
};

class RobustRates : public RobustBase, public ::testing::WithParamInterface<std::tuple<Edition, RateRow>> {
protected:
    const Edition &edition() const override { return std::get<0>(GetParam()); }
};

}  // namespace

// SIGTERM, and then SIGTERM again every millisecond (as an impatient
// supervisor sends it) while the recorder cleans up: the clean-up runs to its end, the
// continuous file is closed with its index and its finished name, and the
// recorder exits with status 0.
TEST_P(Robust, RepeatedTermsDuringTheCleanUpDoNotCutTheFile)
{
    Program &p = start();
    ASSERT_TRUE(wait_writing(300000)) << p.out();
    p.signal(SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int sent = 1;
    while (p.running() && std::chrono::steady_clock::now() < until) {
        usleep(1000);
        p.signal(SIGTERM);
        sent++;
    }
    EXPECT_EQ(exit_code(p.wait_exit(10)), 0) << sent << " SIGTERMs\n" << p.out() << p.err();
    printf("%d SIGTERMs\n", sent);
    std::vector<std::string> closed;
    for (const auto &f : recordings()) {
        EXPECT_FALSE(open_name(f)) << f << " left open";
        if (f.find("/mnt/SD0/Normal/") == 0)
            closed.push_back(f);
    }
    ASSERT_EQ(closed.size(), 1u) << ::testing::PrintToString(recordings());
    const avitest::Bytes b = avitest::read_host_file(host(closed[0]));
    ASSERT_GT(b.size(), 2048u);
    EXPECT_GT(avitest::le32(b, 48), 0u) << "frames in the header";
    EXPECT_EQ(avitest::decode_faults(host(closed[0])), "");
}

// The bus queue filled up with messages of a type no thread of the
// recorder reads (the alert sounds' 1900): an impact is not lost to it, the
// recorder makes room and its event file is written.
TEST_P(Robust, AnImpactIsNotLostToAFullQueue)
{
    board().set_scenario("14 impact g=2.5 axis=y dur=0.4 hz=6\n16 impact g=2.5 axis=y dur=0.4 hz=6\n");
    Program &p = start();
    ASSERT_LT(board::sim::now_s(), 12.0) << "ready before the impact";
    int queued = 0;
    while (queued < 100000 && bus_.send(MSG_TYPE_AUDIO_SPEAKER, 1901))
        queued++;
    ASSERT_GT(queued, 10);
    EXPECT_FALSE(bus_.send(MSG_TYPE_AUDIO_SPEAKER, 1901)) << "the queue is full";
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_EVT, 40000)) << p.out();
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_EVTEND, 60000)) << p.out();
    bool event_file = false;
    for (const auto &f : recordings())
        event_file |= f.find("/mnt/SD0/Event/") == 0;
    EXPECT_TRUE(event_file) << ::testing::PrintToString(recordings());
    power_off_and_check(p);
}

// A power-off at or soon after an event file's end (a manual recording
// ended by its length: the record manager then waits for the event's end
// time, which no frame passes once the encoders close) closes every file
// with its index under its finished name and exits 0.
struct PowerOffRow {
    const char *name;
    int after_ms;   // after the event file's end notice
};
const PowerOffRow kPowerOffRows[] = {{"AtTheEnd", 0}, {"OneSecondLater", 1000}, {"TwoSecondsLater", 2000}};

class RobustPowerOff : public RobustBase, public ::testing::WithParamInterface<std::tuple<Edition, PowerOffRow>> {
protected:
    const Edition &edition() const override { return std::get<0>(GetParam()); }
};

TEST_P(RobustPowerOff, APowerOffSoonAfterAnEventFileEndsClosesEveryFile)
{
    const PowerOffRow &row = std::get<1>(GetParam());
    Program &p = start();
    ASSERT_TRUE(wait_writing(100000)) << p.out();
    sleep(6);   // past the pre-record's time since recording started
    ASSERT_TRUE(session_->send(MSG_TYPE_EVENT, MSG_EVENT_MANUAL));
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_EVT, 15000)) << p.out();
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_EVTEND, 60000)) << p.out();
    usleep((useconds_t)row.after_ms * 1000);
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
    EXPECT_EQ(exit_code(p.wait_exit(30)), 0) << p.out();
    bool manual = false;
    for (const auto &f : recordings()) {
        EXPECT_FALSE(open_name(f)) << f << " left open\n" << p.out();
        manual |= f.find("/mnt/SD0/Camcorder/") == 0;
        EXPECT_EQ(avitest::decode_faults(host(f)), "") << f;
        const avitest::Bytes b = avitest::read_host_file(host(f));
        ASSERT_GT(b.size(), 2048u) << f;
        EXPECT_GT(avitest::le32(b, 48), 0u) << f << ": frames in the header";
    }
    EXPECT_TRUE(manual) << ::testing::PrintToString(recordings());
}

INSTANTIATE_TEST_SUITE_P(EditionsAndDelays, RobustPowerOff,
                         ::testing::Combine(::testing::ValuesIn(kEditions), ::testing::ValuesIn(kPowerOffRows)),
                         [](const auto &i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
                         });

// A frame-rate change (2017, 2019) and a restart: recording goes on at the
// new rate, and the continuous file being written declares, in the header it
// rewrites at every front I-frame (which is all a cut file keeps), the rate
// its frames come at.  Also when the restart says the capture settings did
// not change (2007 with 0): the encoder is set up again all the same (else
// it went on at the old rate, which the frame queue no longer passes: no
// frame was recorded, and the file declared the new rate).
struct RateChangeRow {
    const char *name;
    int restart_value;   // 2007's value: 1 = capture settings changed
};
const RateChangeRow kRateChangeRows[] = {{"RestartWithChangedSettings", 1}, {"RestartWithoutChangedSettings", 0}};

class RobustRateChange : public RobustBase,
                         public ::testing::WithParamInterface<std::tuple<Edition, RateChangeRow>> {
protected:
    const Edition &edition() const override { return std::get<0>(GetParam()); }
};

TEST_P(RobustRateChange, AFileDeclaresTheRateItsFramesComeAt)
{
    const RateChangeRow &row = std::get<1>(GetParam());
    Program &p = start();
    ASSERT_TRUE(wait_writing(200000)) << p.out();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_SET_FCAM_DFRAME, 15));
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_SET_RCAM_DFRAME, 15));
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_REC_STOP));
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_STOP_CFM, 20000)) << p.out();
    const std::vector<std::string> old = recordings();
    while (session_->wait_for(MSG_UI_REC_NOR, 0)) {
    }
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_REC_RESTART, row.restart_value));
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_NOR, 30000)) << p.out();
    // the new file's header as the writer last rewrote it, with frames
    std::string file;
    uint32_t us_per_frame = 0;
    ASSERT_TRUE(board::testing::wait_until([&] {
        for (const auto &f : recordings()) {
            if (!open_name(f) || f.find("/mnt/SD0/Normal/") != 0 ||
                std::find(old.begin(), old.end(), f) != old.end())
                continue;
            const avitest::Bytes b = avitest::read_host_file(host(f));
            if (b.size() > 2048 && avitest::le32(b, 48) >= 60) {
                file = f;
                us_per_frame = avitest::le32(b, 32);
                return true;
            }
        }
        return false;
    }, 30.0, 100)) << [&] {
        // what the files hold: their sizes and the header's frames and period
        std::string s;
        for (const auto &f : recordings()) {
            const avitest::Bytes b = avitest::read_host_file(host(f));
            const bool hdr = b.size() > 64;
            s += f + ": " + std::to_string(b.size()) + " bytes, " + std::to_string(hdr ? avitest::le32(b, 48) : 0) +
                 " frames, " + std::to_string(hdr ? avitest::le32(b, 32) : 0) + " us a frame\n";
        }
        return s;
    }() << p.out();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
    EXPECT_EQ(exit_code(p.wait_exit(30)), 0) << p.out();
    // the rate the frames came at: their headers' own, and as measured
    std::string closed = file;
    closed[closed.rfind('T')] = '-';
    const std::vector<avichunks::Chunk> chunks = avichunks::read_chunks(host(closed));
    const std::vector<QV_FSH> front = avichunks::data_headers(chunks, 0);
    ASSERT_GT(front.size(), 60u) << closed;
    const int frames_fps = (int)front.back().fps();
    const double measured = (double)(front.size() - 1) * 1000.0 /
                            (double)(avichunks::stamp(front.back()) - avichunks::stamp(front.front()));
    printf("frames at %d fps (measured %.2f), the open file declared %u us a frame\n", frames_fps, measured,
           us_per_frame);
    EXPECT_NEAR(measured, frames_fps, 2.0);
    ASSERT_GT(us_per_frame, 0u);
    EXPECT_NEAR(1e6 / (double)us_per_frame, (double)frames_fps, 1.0) << "declared while written";
}

INSTANTIATE_TEST_SUITE_P(EditionsAndRestarts, RobustRateChange,
                         ::testing::Combine(::testing::ValuesIn(kEditions), ::testing::ValuesIn(kRateChangeRows)),
                         [](const auto &i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
                         });

// A full card: the continuous group's run of the card (300 MiB) is nearly
// taken by a file that is no recording, which the quota pass cannot delete
// (the old recordings it can are deleted at once).  When the writes fail for
// lack of room the continuous file ends, that is reported ({2000, 2057},
// once a spell without a file), and once room is made the recording goes on
// in a new file within about a quota pass and a GOP.
TEST_P(Robust, AFullCardIsReportedOnceAndRecordingGoesOnOnceThereIsRoom)
{
    board().set_scenario("0 card mb=600 nor=50\n");
    const std::string normal = host("/mnt/SD0/Normal");
    fs::create_directories(normal);
    const std::string old1 = normal + "/20200101-00h00m00s_N.avi", old2 = normal + "/20200101-00h01m00s_N.avi";
    for (const auto &f : {old1, old2}) {
        { std::ofstream(f, std::ios::binary) << "RIFF"; }
        fs::resize_file(f, 1 << 20);
    }
    const std::string junk = normal + "/foreign.bin";
    { std::ofstream(junk, std::ios::binary) << "x"; }
    const uint64_t run = 300ull << 20;
    fs::resize_file(junk, run - (4ull << 20) - (2ull << 20));   // (sparse) 4 MiB left once the old ones go
    Program &p = start();
    EXPECT_TRUE(board::testing::wait_until([&] { return !fs::exists(old1) && !fs::exists(old2); }, 20.0, 100))
        << "the quota pass deletes the old recordings\n" << p.out();
    ASSERT_TRUE(session_->wait_for(MSG_UI_DISK_READONLY, 90000)) << p.out();
    EXPECT_TRUE(p.wait_for_line("the card is full: ", 5)) << p.out();
    // (a file the full card ended whole is a recording the quota pass may
    // delete next, and recording goes on in its room until that is taken)
    sleep(2);
    while (session_->wait_for(MSG_UI_DISK_READONLY, 0)) {
    }
    std::map<std::string, uintmax_t> at_room;
    for (const auto &f : recordings()) {
        std::error_code ec;
        at_room[f] = fs::file_size(host(f), ec);
    }
    fs::resize_file(junk, run / 2);   // room again
    // a file grows by 300 kB within about a quota pass and a GOP and a second
    ASSERT_TRUE(board::testing::wait_until([&] {
        for (const auto &f : recordings()) {
            std::error_code ec;
            if (open_name(f) && fs::file_size(host(f), ec) >= at_room[f] + 300000)
                return true;
        }
        return false;
    }, 10.0, 100)) << p.out();
    sleep(2);
    EXPECT_FALSE(session_->wait_for(MSG_UI_DISK_READONLY, 0)) << "no report once there is room";
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
    EXPECT_EQ(exit_code(p.wait_exit(30)), 0) << p.out();
    // the file written since closed whole; the one the full card ended is
    // whole or left under its open name for the repair
    int closed = 0;
    for (const auto &f : recordings()) {
        if (f.find("/mnt/SD0/Normal/") != 0 || f.find(".avi") == std::string::npos)
            continue;
        if (!open_name(f)) {
            closed++;
            EXPECT_EQ(avitest::decode_faults(host(f)), "") << f;
        }
    }
    EXPECT_GE(closed, 1) << ::testing::PrintToString(recordings());
}

// The card pulled without the partner's eject message: the next continuous
// file cannot be made; that is reported ({2000, 2057}, no 2059) and tried
// again, and a card put back (empty) is used: its folder is made again and
// recording goes on in it with 2059.
TEST_P(Robust, ACardPulledWithoutEjectIsReportedAndACardPutBackIsUsed)
{
    Program &p = start();
    ASSERT_TRUE(wait_writing(200000)) << p.out();
    fs::rename(host("/mnt/SD0"), host("/mnt/SD0-pulled"));
    while (session_->wait_for(MSG_UI_REC_NOR, 0)) {
    }
    // a stop and a restart: a new file is due
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_REC_STOP));
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_STOP_CFM, 20000)) << p.out();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_REC_RESTART, 0));
    ASSERT_TRUE(session_->wait_for(MSG_UI_DISK_READONLY, 30000)) << p.out();
    EXPECT_TRUE(p.wait_for_line("no continuous file (open failed): tried again after the next quota pass", 5))
        << p.out();
    sleep(2);
    EXPECT_FALSE(session_->wait_for(MSG_UI_REC_NOR, 0)) << "no 2059 without a file";
    fs::create_directories(host("/mnt/SD0"));   // an empty card
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_NOR, 20000)) << p.out();
    ASSERT_TRUE(wait_writing(200000)) << "recording goes on on the new card\n" << p.out();
    EXPECT_FALSE(session_->wait_for(MSG_UI_DISK_READONLY, 0)) << "reported once";
    power_off_and_check(p);
}

// Hostile traffic on the bus (random identifiers and values on the
// recorder's own types, texts of the wrong length, names without an end):
// the recorder goes on, records, and still ends with status 0 on the
// power-off command.
// The identifiers that end or stop the recorder on purpose are left out,
// and so are the control loop's sequences of seconds each (restarts, mode
// switches), whose pile would only delay the power-off behind them.
TEST_P(Robust, HostileBusTrafficNeitherCrashesNorStopsTheRecorder)
{
    Program &p = start();
    ASSERT_TRUE(wait_writing(100000)) << p.out();
    const int q = msgget(SYSTEM_MSG_QUEUE_KEY, 0);
    ASSERT_GE(q, 0);
    std::mt19937 rng(20270102);
    // (type 500 only where a thread reads it: the QLT580 edition's sound capture)
    const bool qlt = GetParam().edition == partner::Edition::qlt580;
    const int types[] = {MSG_TYPE_DISKMANAGER, MSG_TYPE_SYSTEM, MSG_TYPE_EVENT, MSG_TYPE_RECORD,
                         MSG_TYPE_AUDIO_SPEAKER, qlt ? MSG_TYPE_AUDIO_REC : MSG_TYPE_EVENT};
    auto ends_or_stops = [](int type, int id) {
        return (type == MSG_TYPE_SYSTEM && ((id >= 200 && id <= 207) || id == MSG_UI_REC_STOP ||
                                            (id >= MSG_UI_REC_RESTART && id <= MSG_UI_BOOT_PARK_RESTART) ||
                                            (id >= MSG_UI_SWITCH_RECMODE && id <= MSG_UI_SWITCH_RECMODE_PRESTART) ||
                                            (id >= MSG_UI_PLAYER_READY && id <= MSG_UI_PLAYER_CAPTURE_CFM))) ||
               (type == MSG_TYPE_DISKMANAGER && (id == MSG_SDCARD_EJECT || id == MSG_DISK_FORMAT ||
                                                 id == MSG_DISK_MAN_CLOSE)) ||
               (type == MSG_TYPE_RECORD && id == MSG_RECORD_CLOSE) ||
               (type == MSG_TYPE_AUDIO_REC && id == MSG_AUDIO_REC_CLOSE);
    };
    int sent = 0;
    for (int i = 0; i < 400; i++) {
        const int type = types[rng() % (sizeof types / sizeof types[0])];
        int id;
        if (type == MSG_TYPE_SYSTEM)
            id = (int)(rng() % 2) ? 2000 + (int)(rng() % 70) : 7000 + (int)(rng() % 20);
        else
            id = type + (int)(rng() % 12);
        if (rng() % 10 == 0)
            id = (int)rng();
        if (ends_or_stops(type, id))
            continue;
        struct {
            long mtype;
            unsigned char text[256];
        } m;
        m.mtype = type;
        for (auto &b : m.text)
            b = (unsigned char)rng();
        memcpy(m.text, &id, 4);
        const size_t lengths[] = {QV_MSG_TEXT_SIZE, QV_MSG_TEXT_SIZE, QV_MSG_TEXT_SIZE, 0, 4, 40, 200};
        const size_t len = lengths[rng() % (sizeof lengths / sizeof lengths[0])];
        sent += msgsnd(q, &m, len, IPC_NOWAIT) == 0;
        usleep(5000);
    }
    EXPECT_GT(sent, 200);
    sleep(5);
    ASSERT_TRUE(p.running()) << p.out();
    // still recording: some file is being written
    std::map<std::string, uintmax_t> before;
    for (const auto &f : recordings()) {
        std::error_code ec;
        before[f] = fs::file_size(host(f), ec);
    }
    EXPECT_TRUE(board::testing::wait_until([&] {
        for (const auto &f : recordings()) {
            std::error_code ec;
            if (open_name(f) && fs::file_size(host(f), ec) > before[f])
                return true;
        }
        return false;
    }, 30.0, 100)) << p.out();
    // messages still queued before the power-off may outlast the close's
    // bounded wait: the files are closed all the same
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
    EXPECT_EQ(exit_code(p.wait_exit(60)), 0) << p.out();
    for (const auto &f : recordings())
        EXPECT_FALSE(open_name(f)) << f << " left open\n" << p.out();
}

// Record messages queued before the power-off (event starts and stops, each
// with its waits) do not keep the record manager from closing every file
// within the shutdown's bounded wait.
TEST_P(Robust, RecordMessagesQueuedBeforeThePowerOffDoNotLeaveAFileOpen)
{
    Program &p = start();
    ASSERT_TRUE(wait_writing(300000)) << p.out();
    for (int i = 0; i < 40; i++) {
        ASSERT_TRUE(bus_.send(MSG_TYPE_RECORD, MSG_RECORD_EVENT_START));
        ASSERT_TRUE(bus_.send(MSG_TYPE_RECORD, MSG_RECORD_EVENT_STOP, 0, 0));
    }
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
    EXPECT_EQ(exit_code(p.wait_exit(60)), 0) << p.out();
    for (const auto &f : recordings()) {
        EXPECT_FALSE(open_name(f)) << f << " left open\n" << p.out();
        EXPECT_EQ(avitest::decode_faults(host(f)), "") << f;
    }
}

// Frame rates the encoder and the writers cannot use are refused (at the
// bus in the Varlo260 edition, in the hand-shake in the QLT580 one): the
// recorder records at the rates it holds.
TEST_P(RobustRates, UnusableFrameRatesAreRefusedAndTheRecorderRecords)
{
    const RateRow &row = std::get<1>(GetParam());
    partner::StartOptions o;
    std::copy(row.fps, row.fps + 4, o.fps);
    Program &p = start(o);
    EXPECT_TRUE(p.wait_for_line(" refused: 1 to 30, ", 10)) << p.out();
    ASSERT_TRUE(wait_writing(200000)) << "no file written\n" << p.out();
    power_off_and_check(p);
}

INSTANTIATE_TEST_SUITE_P(Editions, RobustRates, ::testing::Combine(::testing::ValuesIn(kEditions), ::testing::ValuesIn(kRateRows)),
                         [](const auto &i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
                         });

// An ACC other than 0 and 1 in the hand-shake is refused: the reset value
// (driving) stays, and the recorder opens its continuous file.
TEST_F(RobustQlt580, HandshakeAccOtherThanZeroOrOneIsRefused)
{
    for (int acc : {2, -1}) {
        SCOPED_TRACE(acc);
        Program &p = board().start({edition().program});
        auto first = bus_.receive(MSG_TYPE_UI, 20000);
        ASSERT_TRUE(first && first->msg_id == MSG_UI_RUN_MOBREC);
        ASSERT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_UI_SET_ACC, acc));
        ASSERT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_UI_RUN_MOBREC));
        EXPECT_TRUE(p.wait_for_line("] ACC " + std::to_string(acc) + " refused: 0 or 1, 1 kept\n", 10)) << p.out();
        ASSERT_TRUE(wait_writing(200000)) << "no file opened\n" << p.out();
        ASSERT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
        EXPECT_EQ(exit_code(p.wait_exit(30)), 0) << p.out();
        while (bus_.receive(MSG_TYPE_UI, 0)) {
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Editions, Robust, ::testing::ValuesIn(kEditions),
                         [](const auto &i) { return std::string(i.param.name); });
