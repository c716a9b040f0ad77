// mobrec_partner run as a program on a fresh board, with this test as the
// recorder: its help, a start in each edition, and a script that waits for
// the recorder's notice.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board_system_test.h"
#include "partner.h"

using board::testing::BoardSystemTest;
using board::testing::exit_code;
using board::testing::ProgramOptions;

namespace {

// Runs the partner program as a child process and plays the recorder's side of the message bus.
// The fixture opens the bus after the board is set up; each test then starts the program with its
// arguments, reads what it sent by message type, and sends back the notices a recorder would.
// Receiving takes messages off the queue, so the order of the reads matters: a later check that
// nothing arrives only holds once the earlier messages are drained. Exit status, output and shared
// memory sizes complete the checks.
const std::string kPartner = PROGRAM_mobrec_partner;

class PartnerProgram : public BoardSystemTest {
protected:
    void SetUp() override
    {
        BoardSystemTest::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the bus
        // would be opened for a skipped test.
        if (IsSkipped())
            return;
        ASSERT_TRUE(bus_.open(1));
    }

    // The next message of `type` the partner sent, within timeout_s.
    std::optional<QV_MESSAGE> take(int type, double timeout_s = 10)
    {
        // Seconds become whole milliseconds: 0.5 waits 500 ms.
        return bus_.receive(type, static_cast<int>(timeout_s * 1000));
    }

    // The timeout applies to each message, not to the whole list. The first silence ends the loop
    // with a shorter list, and messages beyond count stay queued for the next read.
    std::vector<std::pair<int, int>> take_all(int type, size_t count, double timeout_s = 10)
    {
        std::vector<std::pair<int, int>> got;
        while (got.size() < count) {
            auto m = take(type, timeout_s);
            if (!m)
                break;
            got.emplace_back(m->msg_id, m->iValue);
        }
        return got;
    }

    partner::Bus bus_;
};

TEST_F(PartnerProgram, HelpDocumentsEveryCommand)
{
    auto &p = board().start({kPartner, "--help"});
    ASSERT_EQ(exit_code(p.wait_exit(20)), 0);
    const std::string help = p.out();
    // The two spaces before and the one after keep a name from matching as part of a longer one.
    for (const partner::Command &c : partner::commands())
        EXPECT_NE(help.find(std::string("  ") + c.name + " "), std::string::npos) << c.name;
    for (const char *verb : {"send ", "set ", "play ", "card ", "post ", "start ", "segments ", "lane ", "listen ",
                             "script ", "names ", "wait for notice", "wait-for", "answer on|off", "--edition"})
        EXPECT_NE(help.find(verb), std::string::npos) << verb;

    auto &bad = board().start({kPartner, "send", "no-such-command"});
    EXPECT_EQ(exit_code(bad.wait_exit(20)), 2);
    EXPECT_NE(bad.err().find("unknown command or setting: no-such-command"), std::string::npos) << bad.err();
}

TEST_F(PartnerProgram, VarloStartPreparesTheRecorderAndAnswersItsConfirmation)
{
    auto &p = board().start({kPartner, "--edition", "varlo260", "start", "--fps", "30,15,30,15"});
    // Message id and value in sending order; the four --fps numbers come first, as the values of
    // 2017 to 2020.
    const std::vector<std::pair<int, int>> expected = {{2017, 30}, {2018, 15}, {2019, 30}, {2020, 15},
                                                       {2013, 3},  {2016, 1},  {2009, 1}};
    EXPECT_EQ(take_all(MSG_TYPE_SYSTEM, expected.size()), expected);
    struct shmid_ds ds;
    // Size 0 without IPC_CREAT only finds an existing segment; if the partner made none, shmget
    // gives -1 and the shmctl fails.
    ASSERT_EQ(shmctl(shmget(partner::kOverlayKey, 0, 0), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 40u);
    ASSERT_EQ(shmctl(shmget(partner::kLaneKey, 0, 0), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 372u);

    // The recorder becomes ready in driving mode; the partner confirms.
    ASSERT_TRUE(bus_.send(MSG_TYPE_UI, MSG_UI_REC_READY));
    ASSERT_TRUE(bus_.send(MSG_TYPE_UI, MSG_UI_SWITCH_NOR_CFM));
    // The seven start messages are already taken, so the next one must be the answer to the
    // confirmation.
    EXPECT_EQ(take_all(MSG_TYPE_SYSTEM, 1), (std::vector<std::pair<int, int>>{{2042, 0}}));
    EXPECT_TRUE(p.wait_for_line("notice 2058 MSG_UI_REC_READY value 0", 10)) << p.out();
    EXPECT_TRUE(p.running());
    // Started without --exit, the partner keeps running until it is stopped, and must still end
    // with 0.
    EXPECT_EQ(exit_code(p.stop(10)), 0);
}

TEST_F(PartnerProgram, QltStartAnswersTheHandShake)
{
    auto &p = board().start({kPartner, "--edition", "qlt580", "start", "--exit", "--for", "30"});
    ASSERT_TRUE(p.wait_for_line("answered when the recorder asks", 20)) << p.out() << p.err();
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(shmget(partner::kOverlayKey, 0, 0), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 48u);
    ASSERT_TRUE(bus_.send(MSG_TYPE_UI, MSG_UI_RUN_MOBREC));
    // Only the count and the two ends of the sequence are checked, not the ten messages between.
    const auto got = take_all(MSG_TYPE_SYSTEM, 12);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got.front(), (std::pair<int, int>{2002, 1}));
    EXPECT_EQ(got.back(), (std::pair<int, int>{2000, 0}));
    EXPECT_EQ(exit_code(p.wait_exit(20)), 0) << p.err();
}

TEST_F(PartnerProgram, ScriptWaitsForTheRecordersNotice)
{
    ProgramOptions opt;
    opt.stdin_pipe = true;
    auto &p = board().start({kPartner, "script", "-"}, opt);
    ASSERT_TRUE(p.write_stdin("# stop, then play what was recorded\n"
                              "send record-stop\n"
                              "wait for notice MSG_UI_REC_STOP_CFM 20\n"
                              "play /mnt/SD0/Normal/20160823-100507_N.avi\n"
                              "wait 0.2\n"
                              "card ratio 2\n"));
    p.close_stdin();
    auto stop = take(MSG_TYPE_SYSTEM);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->msg_id, MSG_UI_REC_STOP);
    // Half a second is well inside the script's 20 second wait, so a play message here would mean
    // the wait was passed over.
    EXPECT_FALSE(take(MSG_TYPE_SYSTEM, 0.5)) << "the script must wait for the reply";
    ASSERT_TRUE(bus_.send(MSG_TYPE_UI, MSG_UI_REC_STOP_CFM));
    auto play = take(MSG_TYPE_SYSTEM);
    ASSERT_TRUE(play);
    EXPECT_EQ(play->msg_id, MSG_UI_PLAYER_START);
    EXPECT_STREQ(play->filename, "/mnt/SD0/Normal/20160823-100507_N.avi");
    // The ratio travels under the disk manager's type, so a read of the system type would miss it.
    auto ratio = take(MSG_TYPE_DISKMANAGER);
    ASSERT_TRUE(ratio);
    EXPECT_EQ(ratio->msg_id, MSG_UI_SET_MEMORYRATIO);
    EXPECT_EQ(ratio->iValue, 2);
    EXPECT_EQ(exit_code(p.wait_exit(20)), 0) << p.err();
    EXPECT_NE(p.out().find("notice 2006 MSG_UI_REC_STOP_CFM value 0"), std::string::npos) << p.out();
}

TEST_F(PartnerProgram, ScriptFailsWithoutSendingOnABadLineOrAMissingNotice)
{
    ProgramOptions opt;
    opt.stdin_pipe = true;
    auto &bad = board().start({kPartner, "script", "-"}, opt);
    bad.write_stdin("send record-stop\nsend nothing-like-it\n");
    bad.close_stdin();
    EXPECT_EQ(exit_code(bad.wait_exit(20)), 2);
    EXPECT_NE(bad.err().find("script line 2"), std::string::npos) << bad.err();
    EXPECT_FALSE(take(MSG_TYPE_SYSTEM, 0.3));

    auto &missing = board().start({kPartner, "script", "-"}, opt);
    // The notice is given by number but reported by name. Its absence ends the script with 1, not
    // the 2 of a bad line, and power-off is never sent.
    missing.write_stdin("wait for notice 2012 0.5\nsend power-off\n");
    missing.close_stdin();
    EXPECT_EQ(exit_code(missing.wait_exit(20)), 1);
    EXPECT_NE(missing.err().find("no notice MSG_UI_CLOSED_MOBREC"), std::string::npos) << missing.err();
    EXPECT_FALSE(take(MSG_TYPE_SYSTEM, 0.3));
}

}  // namespace
