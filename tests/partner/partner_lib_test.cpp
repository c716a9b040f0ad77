// The partner's library against a stand-in recorder (this test): what it
// sends for each command and start, what it answers, and that it keeps the
// notice type drained.  Each test has its own IPC namespace.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board_testing.h"
#include "partner.h"

using namespace partner;

namespace {

// Both directions must be unique: insert().second is false for a repeated value or a repeated
// name, so a duplicate in either column fails with the culprit printed.
TEST(PartnerNames, EveryIdentifierHasOneName)
{
    EXPECT_EQ(msg_ids().size(), 201u);
    EXPECT_EQ(msg_types().size(), 26u);
    std::set<int> values;
    std::set<std::string> names;
    for (const NamedValue &nv : msg_ids()) {
        EXPECT_TRUE(values.insert(nv.value).second) << nv.value;
        EXPECT_TRUE(names.insert(nv.name).second) << nv.name;
    }
    EXPECT_STREQ(msg_id_name(2005), "MSG_UI_REC_STOP");
    EXPECT_STREQ(msg_id_name(7016), "MSG_UI_DEBUG_MOTION");
    // An identifier without a name gives a null pointer, so callers have to test the result before
    // printing it.
    EXPECT_EQ(msg_id_name(2068), nullptr);
    EXPECT_STREQ(msg_type_name(2000), "MSG_TYPE_UI");
    EXPECT_EQ(parse_msg_id("MSG_UI_REC_STOP_CFM"), 2006);
    EXPECT_EQ(parse_msg_id("2006"), 2006);
    EXPECT_EQ(parse_msg_id("MSG_NOPE"), std::nullopt);
    // The whole text has to be a number; leading digits followed by something else are refused,
    // not cut to 20.
    EXPECT_EQ(parse_msg_id("20x"), std::nullopt);
}

TEST(PartnerCommands, EveryCommandOfTheRecorderHasAName)
{
    // The control loop's identifiers, the hand-shake's, and the card manager's.
    const int control[] = {200,  201,  202,  2003, 2005, 2007, 2008, 2009, 2010, 2013, 2014, 2015, 2016, 2017,
                           2018, 2019, 2020, 2023, 2024, 2025, 2026, 2027, 2028, 2031, 2032, 2033, 2035, 2036,
                           2038, 2040, 2041, 2042, 2043, 2044, 2045, 2048, 2049, 2050, 2051, 2054, 2067, 7002,
                           7003, 7004, 7005, 7006, 7007, 7008, 7009, 7010, 7011, 7015, 7016};
    const int handshake[] = {606, 607, 2000, 2002, 2003, 2013, 2014, 2015, 2016, 2017, 2018, 2019, 2020,
                             2021, 2022, 2023, 2025, 2030, 7002, 7003, 7004, 7005, 7006, 7007, 7009, 7010, 7011};
    const int card[] = {100, 101, 2022, 2056};
    // Matches on type and identifier together, so a command with the right number on the wrong
    // message type does not count.
    auto named = [](int type, int id) {
        for (const Command &c : commands())
            if (c.type == type && c.id == id)
                return true;
        return false;
    };
    for (int id : control)
        EXPECT_TRUE(named(200, id)) << id;
    for (int id : handshake)
        EXPECT_TRUE(named(200, id)) << id;
    for (int id : card)
        EXPECT_TRUE(named(100, id)) << id;
    std::set<std::string> names;
    for (const Command &c : commands()) {
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        EXPECT_NE(msg_id_name(c.id), nullptr) << c.name;
        // The two spaces before and the one after make this match a whole entry of the usage text;
        // a name that is only the beginning of a longer one would not pass.
        EXPECT_NE(usage().find(std::string("  ") + c.name + " "), std::string::npos) << c.name;
    }
}

TEST(PartnerCommands, LinesAreCheckedBeforeAnythingIsSent)
{
    struct Case {
        const char *line;
        bool ok;
    } cases[] = {
        {"send record-stop", true},
        {"send record-stop 1", false},        // takes no value
        {"set gsensor 3", true},
        {"set gsensor", false},
        {"set gsensor three", false},
        {"send 2014 3", true},
        {"send MSG_UI_PLAYER_QUIT", true},
        {"send MSG_UI_PLAYER_START /mnt/SD0/x.avi", true},
        {"send nonsense", false},
        {"play /mnt/SD0/Normal/F", true},
        {"play", false},
        {"play 'a b'", true},
        {"card insert", true},
        {"card ratio 2", true},
        {"card ratio", false},
        {"card shred", false},
        {"post 300 310", true},
        {"post 0 310", false},
        {"wait 1.5", true},
        {"wait -1", false},
        {"sleep x", false},
        {"wait for notice MSG_UI_REC_STOP_CFM 10", true},
        {"wait for notice 2006", true},
        {"wait for 2006", true},
        {"wait-for 2006 x", false},
        {"wait for notice NOPE", false},
        {"start --park --fps 30,15,30,15 --motion 2", true},
        {"start --fps 30,15,30", false},
        {"start --lane-band 200 100", false},
        {"start --parking-cameras 3", false},
        {"segments --no-overlay", true},
        {"overlay", true},
        {"overlay --create model=3 country=1 major=4 minor=159 voltage=13.7 mic=0 channel=0 gps=1", true},
        {"overlay speed=5", false},
        {"overlay model=x", false},
        {"overlay voltage=", false},
        {"overlay model", false},
        {"answer off", true},
        {"fly", false},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(check_command(split_line(c.line), &err), c.ok) << c.line << ": " << err;
    }
    const std::string long_name(64, 'n');
    std::string err;
    EXPECT_FALSE(check_command({"play", long_name}, &err));
    EXPECT_TRUE(check_command({"play", long_name.substr(1)}, &err)) << err;
    EXPECT_EQ(split_line("  send  drive-start 1 # comment"), (std::vector<std::string>{"send", "drive-start", "1"}));
    EXPECT_EQ(split_line("play \"/mnt/SD0/a b.avi\""), (std::vector<std::string>{"play", "/mnt/SD0/a b.avi"}));
}

// A stand-in recorder: the other side of the bus.
class StandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
        ASSERT_TRUE(bus_.open(1));
        // With no creation flag msgget only finds an existing queue, so the bus has to be opened
        // first.
        qid_ = msgget(SYSTEM_MSG_QUEUE_KEY, 0);
        ASSERT_GE(qid_, 0);
        out_ = tmpfile();
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp skipped or failed early, and then out_ is still null.
        if (out_)
            fclose(out_);
    }

    // The next message of `type` within timeout_s.
    std::optional<QV_MESSAGE> take(int type, double timeout_s = 5)
    {
        // The layout System V message calls expect: a long type, then the text. The size passed to
        // msgrcv counts the text only.
        struct {
            long mtype;
            char text[QV_MSG_TEXT_SIZE];
        } buf;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        // msgrcv has no timeout of its own, so this polls every 5 ms without blocking. The queue
        // is looked at once even if the timeout is zero. A message of another length is removed
        // from the queue and ignored.
        do {
            const ssize_t n = msgrcv(qid_, &buf, sizeof buf.text, type, IPC_NOWAIT);
            if (n == QV_MSG_TEXT_SIZE) {
                QV_MESSAGE m;
                m.msg_type = static_cast<int32_t>(buf.mtype);
                // The type is a long in the queue but 32 bits in QV_MESSAGE, so it is converted
                // separately. The copy then starts at msg_id and runs over the fields behind it,
                // which relies on them lying together in the order of the text.
                memcpy(&m.msg_id, buf.text, sizeof buf.text);
                return m;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < end);
        return std::nullopt;
    }

    // {id, value} pairs of everything queued on `type` within timeout_s.
    std::vector<std::pair<int, int>> take_all(int type, size_t count, double timeout_s = 5)
    {
        // The timeout applies to each message, not to the whole call. It returns early with what
        // it has once one wait runs out, so a short result shows up in the caller's comparison.
        std::vector<std::pair<int, int>> got;
        while (got.size() < count) {
            auto m = take(type, timeout_s);
            if (!m)
                break;
            got.emplace_back(m->msg_id, m->iValue);
        }
        return got;
    }

    // Sends a notice as the recorder would. A full queue is retried up to 1000 times at 2 ms, so a
    // partner that stops draining makes this return false after about two seconds instead of
    // hanging the test.
    bool notify(int id, int value = 0)
    {
        for (int i = 0; i < 1000; i++) {
            if (bus_.send(MSG_TYPE_UI, id, value))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));   // full: the partner drains it
        }
        return false;
    }

    std::string output()
    {
        // The stream is open for both writing and reading, and C requires a flush or a reposition
        // between the two. Reading to the end leaves the position there.
        fflush(out_);
        rewind(out_);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out_)) > 0)
            s.append(buf, n);
        return s;
    }

    Bus bus_;
    int qid_ = -1;
    // Sessions are given this stream but are locals of the test bodies, so they are gone before
    // TearDown closes it.
    FILE *out_ = nullptr;
};

TEST_F(StandIn, VarloStartSendsTheSettingsThenTheModeAndMakesTheSegments)
{
    Session s(bus_, Edition::varlo260, out_);
    StartOptions o;
    std::string err;
    ASSERT_TRUE(parse_start_options(split_line("--fps 30,15,25,10 --motion 2 --parking-cameras 1 --gsensor 4"), 0,
                                    &o, &err))
        << err;
    ASSERT_TRUE(s.start(o));
    const std::vector<std::pair<int, int>> expected = {{2017, 30}, {2018, 15}, {2019, 25}, {2020, 10}, {2013, 2},
                                                       {2016, 0},  {2014, 4},  {2009, 1}};
    EXPECT_EQ(take_all(MSG_TYPE_SYSTEM, expected.size() + 1, 0.3), expected);

    struct shmid_ds ds;
    const int lane = shmget(kLaneKey, 0, 0), overlay = shmget(kOverlayKey, 0, 0);
    ASSERT_GE(lane, 0);
    ASSERT_GE(overlay, 0);
    ASSERT_EQ(shmctl(lane, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 372u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660);
    ASSERT_EQ(shmctl(overlay, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 40u);

    // The record's user-interface fields; `speed` is the recorder's.
    auto *rec = static_cast<unsigned char *>(shmat(overlay, nullptr, 0));
    int32_t w[10];
    memcpy(w, rec, sizeof w);
    double volts;
    memcpy(&volts, rec + 24, 8);
    EXPECT_EQ(w[0], 0);   // speed
    EXPECT_EQ(w[1], 1);   // insert: GPS present
    EXPECT_EQ(w[2], 2);
    EXPECT_EQ(w[3], 3);
    EXPECT_EQ(w[4], 3);
    EXPECT_EQ(w[5], 14);
    EXPECT_DOUBLE_EQ(volts, 12.0);
    EXPECT_EQ(w[8], 1);   // micOn
    EXPECT_EQ(w[9], 1);   // two cameras
    // A front panel that starts later clears it: the listener writes it again.
    memset(rec, 0, 40);
    const int32_t speed = 88;
    memcpy(rec, &speed, 4);
    EXPECT_TRUE(board::testing::wait_until(
        [&] {
            memcpy(w, rec, sizeof w);
            return w[1] == 1 && w[5] == 14;
        },
        10))
        << "the listener writes the record again";
    memcpy(w, rec, sizeof w);
    EXPECT_EQ(w[0], 88);
    EXPECT_EQ(w[1], 1);
    EXPECT_EQ(w[5], 14);
    shmdt(rec);
}

TEST_F(StandIn, QltOverlayRecordKeepsTheRecordersSignalStrength)
{
    // The record for this edition is 48 bytes, with its own offsets: signal at 8, minor at 28,
    // voltage at 32 and channel at 44, where the last four bytes end exactly at 48.
    ASSERT_TRUE(ensure_segment(kOverlayKey, 48, nullptr));
    auto *rec = static_cast<unsigned char *>(shmat(shmget(kOverlayKey, 0, 0), nullptr, 0));
    const double signal = 37.5;
    // Written before the partner's fields, so that the check below shows write_overlay_fields
    // leaves these eight bytes alone.
    memcpy(rec + 8, &signal, 8);
    OverlayFields f;
    f.minor = 123;
    f.voltage = 13.8;
    f.channel = 0;
    std::string why;
    ASSERT_TRUE(write_overlay_fields(Edition::qlt580, f, &why)) << why;
    double got_signal, volts;
    memcpy(&got_signal, rec + 8, 8);
    memcpy(&volts, rec + 32, 8);
    int32_t minor, channel;
    memcpy(&minor, rec + 28, 4);
    memcpy(&channel, rec + 44, 4);
    EXPECT_DOUBLE_EQ(got_signal, 37.5);
    EXPECT_DOUBLE_EQ(volts, 13.8);
    EXPECT_EQ(minor, 123);
    EXPECT_EQ(channel, 0);
    shmdt(rec);
    // A segment too small for the edition's record is reported, not used.
    EXPECT_TRUE(ensure_segment(kLaneKey, 100, &why));
    // The segment already exists with 100 bytes, so asking for 372 has to fail and give both the
    // refusal and a reason.
    EXPECT_FALSE(ensure_segment(kLaneKey, 372, &why));
    EXPECT_NE(why.find("fewer than the 372"), std::string::npos) << why;
}

TEST_F(StandIn, OverlayCommandMakesTheSegmentAsTheFrontPanelAndWritesTheFields)
{
    for (Edition e : {Edition::varlo260, Edition::qlt580}) {
        SCOPED_TRACE(edition_name(e));
        Session s(bus_, e, out_);
        std::string err;
        // A record left by an earlier run: --create clears it.
        ASSERT_TRUE(ensure_segment(kOverlayKey, overlay_msg_size(e), nullptr));
        const int id = shmget(kOverlayKey, 0, 0);
        auto *rec = static_cast<unsigned char *>(shmat(id, nullptr, 0));
        memset(rec, 0x7f, overlay_msg_size(e));
        ASSERT_EQ(run_command(s, split_line("overlay --create model=7 minor=42 voltage=11.5 mic=0"), &err), 0) << err;
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_segsz, overlay_msg_size(e));
        auto r = read_overlay_record(e, &err);
        ASSERT_TRUE(r) << err;
        EXPECT_EQ(r->speed, 0) << "cleared";
        EXPECT_EQ(r->signal, 0.0);
        EXPECT_EQ(r->fields.model, 7);
        EXPECT_EQ(r->fields.minor, 42);
        EXPECT_DOUBLE_EQ(r->fields.voltage, 11.5);
        EXPECT_EQ(r->fields.mic_on, 0);
        EXPECT_EQ(r->fields.channel, 1) << "the others keep the session's values";
        // The session keeps writing what the command set.
        EXPECT_EQ(s.overlay_fields().model, 7);
        shmdt(rec);
        shmctl(id, IPC_RMID, nullptr);
    }
    // Without a segment and without --create the command fails.
    Session s(bus_, Edition::varlo260, out_);
    std::string err;
    EXPECT_EQ(run_command(s, split_line("overlay model=1"), &err), 1);
    EXPECT_NE(err.find("overlay segment"), std::string::npos) << err;
}

// Here start() only prepares the session. The settings go out when the recorder's
// MSG_UI_RUN_MOBREC arrives, and the listener sends them.
TEST_F(StandIn, QltStartAnswersTheHandShakeAndTheConfirmations)
{
    Session s(bus_, Edition::qlt580, out_);
    StartOptions o;
    o.park = true;
    o.utc_offset = 9;
    ASSERT_TRUE(s.start(o));
    EXPECT_FALSE(take(MSG_TYPE_SYSTEM, 0.3)) << "nothing before the recorder asks";
    ASSERT_TRUE(notify(MSG_UI_RUN_MOBREC));
    // The chosen options show up as values: utc_offset 9 goes out with 2003. The frame rates and
    // the other values were not set by this test, so they are defaults, and a changed default has
    // to be changed here too. 2000 closes the sequence.
    const std::vector<std::pair<int, int>> expected = {{2002, 0},  {2003, 9},  {2013, 3},  {2014, 3}, {2015, 2},
                                                       {2016, 1},  {2017, 30}, {2018, 30}, {2019, 30}, {2020, 30},
                                                       {7003, 136}, {7004, 206}, {2000, 0}};
    EXPECT_EQ(take_all(MSG_TYPE_SYSTEM, expected.size()), expected);
    EXPECT_TRUE(s.wait_handshake(1000));

    ASSERT_TRUE(notify(MSG_UI_REC_READY));
    ASSERT_TRUE(notify(MSG_UI_SWITCH_PARK_CFM));
    // Messages of one type come out in the order sent. A reply to MSG_UI_REC_READY, or a surplus
    // hand-shake message, would therefore be read here ahead of 2041 and fail the comparison.
    EXPECT_EQ(take_all(MSG_TYPE_SYSTEM, 1), (std::vector<std::pair<int, int>>{{2041, 0}}));
    ASSERT_TRUE(notify(MSG_UI_ACC_NOTEQUAL));   // printed only
    EXPECT_FALSE(take(MSG_TYPE_SYSTEM, 0.3));
    // Stopped before the output is read, so that no line is printed while output() rewinds and
    // reads the same stream.
    s.stop();
    const std::string out = output();
    EXPECT_NE(out.find("notice 2058 MSG_UI_REC_READY value 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("notice 2004 MSG_UI_ACC_NOTEQUAL value 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sent 200.2041 MSG_UI_SWITCH_PARK_CFM value 0\n"), std::string::npos) << out;
}

TEST_F(StandIn, NoAnswersWhenSwitchedOff)
{
    Session s(bus_, Edition::varlo260, out_);
    s.set_answering(false);
    s.listen();
    ASSERT_TRUE(notify(MSG_UI_SWITCH_NOR_CFM));
    // Waiting for the notice proves that the session has received it. Without this, the silence
    // checked next could merely mean that it had not been read yet.
    ASSERT_TRUE(s.wait_for(MSG_UI_SWITCH_NOR_CFM, 2000));
    EXPECT_FALSE(take(MSG_TYPE_SYSTEM, 0.3));
}

TEST_F(StandIn, WaitForTakesEachNoticeOnceInAnyOrder)
{
    // The session has to keep notices that nobody is waiting for yet: all three are sent before
    // the first wait_for. Each successful wait uses up the oldest notice with that identifier, so
    // the two MSG_UI_REC_READY come back as 0 and then 7.
    Session s(bus_, Edition::varlo260, out_);
    s.set_answering(false);
    s.listen();
    ASSERT_TRUE(notify(MSG_UI_REC_READY));
    ASSERT_TRUE(notify(MSG_UI_REC_NOR, 0));
    ASSERT_TRUE(notify(MSG_UI_REC_READY, 7));
    // Waited for after it came, and out of order.
    EXPECT_TRUE(s.wait_for(MSG_UI_REC_NOR, 2000));
    auto first = s.wait_for(MSG_UI_REC_READY, 2000);
    auto second = s.wait_for(MSG_UI_REC_READY, 2000);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->iValue, 0);
    EXPECT_EQ(second->iValue, 7);
    const auto t0 = std::chrono::steady_clock::now();
    // Both are used up by now, so the wait has to last its full 200 ms and return nothing.
    EXPECT_FALSE(s.wait_for(MSG_UI_REC_READY, 200));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

TEST_F(StandIn, NoticesAreDrainedSoTheBusNeverFills)
{
    Session s(bus_, Edition::varlo260, out_);
    s.set_answering(false);
    s.listen();
    // Far more than the queue holds, so the sends can only all succeed while the listener keeps
    // emptying it.
    constexpr int kNotices = 2000;   // about ten queues full
    for (int i = 0; i < kNotices; i++)
        ASSERT_TRUE(notify(MSG_UI_PLAYER_GET_POS, i)) << i;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The last notices may still be queued when the sending loop ends. The deadline keeps a stuck
    // listener from hanging the test, and the exact count afterwards shows that none was lost or
    // counted twice.
    while (s.notices() < kNotices && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s.notices(), kNotices);
    // And the recorder's own commands are not taken by the partner.
    ASSERT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_UI_REC_STOP));
    // Leaves the listener time to take the command wrongly; it must still be in the queue for the
    // test to read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(take(MSG_TYPE_SYSTEM, 0.1));
}

TEST_F(StandIn, CommandsOfALine)
{
    // Neither start() nor listen() is called: sending a command does not depend on the listener.
    // Each line must give a message on its own type, so "card insert" is looked for on 100 and
    // "post 300 MSG_EVENT_MANUAL" on 300.
    Session s(bus_, Edition::varlo260, out_);
    struct Case {
        const char *line;
        int type, id, value;
    } cases[] = {
        {"send record-stop", 200, 2005, 0},     {"set gsensor 3", 200, 2014, 3},
        {"send 2049", 200, 2049, 0},            {"send MSG_UI_SET_TVOUT 1", 200, 2033, 1},
        {"send drive-start 1", 200, 2009, 1},   {"card insert", 100, 100, 0},
        {"card eject", 100, 101, 0},            {"card ratio 2", 100, 2022, 2},
        {"card keep", 100, 2056, 0},            {"post 300 MSG_EVENT_MANUAL", 300, 310, 0},
        {"set ldws-left-tire 100", 200, 7005, 100},
    };
    for (const Case &c : cases) {
        std::string err;
        ASSERT_EQ(run_command(s, split_line(c.line), &err), 0) << c.line << ": " << err;
        auto m = take(c.type, 1);
        ASSERT_TRUE(m) << c.line;
        EXPECT_EQ(m->msg_id, c.id) << c.line;
        EXPECT_EQ(m->iValue, c.value) << c.line;
        // Commands without a path must leave the file name empty.
        EXPECT_EQ(m->filename[0], 0) << c.line;
    }
    std::string err;
    ASSERT_EQ(run_command(s, split_line("play /mnt/SD0/Normal/20160823-100507_N.avi"), &err), 0) << err;
    auto m = take(200, 1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msg_id, 2044);
    EXPECT_STREQ(m->filename, "/mnt/SD0/Normal/20160823-100507_N.avi");
    // A line that fails its check returns 2, and the empty queue afterwards shows that nothing was
    // sent, not even a shortened name.
    EXPECT_EQ(run_command(s, {"play", std::string(64, 'x')}, &err), 2);
    EXPECT_FALSE(take(200, 0.1));
}

}  // namespace
