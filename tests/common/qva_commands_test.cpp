// The common library's command runner, process finder, tray control,
// folder reset and reboot, on the simulated board.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "board.h"
#include "board_system_test.h"
#include "board_testing.h"
#include "qva_misc.h"
#include "sim.h"

using board::testing::BoardSystemTest;
namespace sim = board::sim;

namespace {

struct LaidRoot {
    board::testing::ScratchRoot r;
    LaidRoot() { sim::lay_root(r.dir()); }
};

void lay_program(const board::testing::ScratchRoot &r, const std::string &path, mode_t mode)
{
    r.write_file(path, "board command\n");
    ASSERT_EQ(chmod(r.host(path).c_str(), mode), 0);
}

int popen_lines(const board::testing::ScratchRoot &r)
{
    int n = 0;
    for (auto &l : r.trace())
        n += l.request == "popen";
    return n;
}

bool rebooted(const board::testing::ScratchRoot &r) { return r.exists(sim::reboot_record_path()); }

}  // namespace

// The program is looked up in /bin, /sbin, /usr/bin, /usr/sbin of the
// board, in that order, and must be readable and executable by its owner;
// the output goes to "/etc/command.out" only when it is to be kept.
TEST(QvaRunCommand, LooksTheProgramUpChecksItsModeAndKeepsItsOutput)
{
    LaidRoot b;
    auto &r = b.r;
    lay_program(r, "/usr/sbin/only_in_usr_sbin", 0700);
    lay_program(r, "/bin/unreadable", 0300);
    lay_program(r, "/bin/not_executable", 0644);
    sim::register_command("only_in_usr_sbin", [](const sim::CommandCall &) {
        printf("%s\n", std::string(300, 'x').c_str());   // longer than a line buffer
        return 0;
    });
    struct Case {
        const char *command;
        int keep;
        int result;
        const char *printed;   // a line the runner prints
        const char *kept;      // "/etc/command.out" afterwards (nullptr: absent)
    } cases[] = {
        {"echo hello board", 1, 0, "/bin/echo: ret_code=0\ncheck mode : 755\n", "hello board\n"},
        {"  hwclock -r", 0, 0, "/sbin/hwclock: ret_code=0\n", nullptr},
        {"amixer -c 0 cget numid=1", 0, 0, "/usr/bin/amixer: ret_code=0\n", nullptr},
        {"only_in_usr_sbin", 1, 0, "/usr/sbin/only_in_usr_sbin: ret_code=0\ncheck mode : 700\n", nullptr},
        {"no_such_program -x", 1, -1, "no_such_program : not found!\n", nullptr},
        {"", 1, -1, " : not found!\n", nullptr},
        {"unreadable", 1, -1, "/bin/unreadable : permition denied!(300)\n", nullptr},
        {"not_executable", 1, -1, "/bin/not_executable : permition denied!(644)\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        std::remove(r.host(QVA_COMMAND_OUTPUT_FILE).c_str());
        const int pipes = popen_lines(r);
        testing::internal::CaptureStdout();
        const int result = qva_run_command(c.command, c.keep);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out.rfind("qva_misc\n", 0), 0u) << out;
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        EXPECT_EQ(popen_lines(r) - pipes, c.result == 0 ? 1 : 0) << "a refused program never runs";
        if (c.kept) {
            EXPECT_EQ(r.read_file(QVA_COMMAND_OUTPUT_FILE), c.kept);
        } else if (!c.keep || c.result != 0) {
            EXPECT_FALSE(r.exists(QVA_COMMAND_OUTPUT_FILE));
        }
    }
    ASSERT_EQ(qva_run_command("only_in_usr_sbin", 1), 0);
    EXPECT_EQ(r.read_file(QVA_COMMAND_OUTPUT_FILE), std::string(300, 'x') + "\n");
    EXPECT_EQ(qva_run_command(nullptr, 0), -1);
}

// A command still running after 20 s of the board's clock is ended; what
// it wrote before stays kept and the result is -1.
class QvaRunCommandDeadline : public BoardSystemTest {};

TEST_F(QvaRunCommandDeadline, AHungCommandIsEndedAtTwentyBoardSeconds)
{
    board().set_rate(20);
    auto &r = board().root();
    lay_program(r, "/usr/bin/qva_test_hang", 0755);
    sim::register_command("qva_test_hang", [](const sim::CommandCall &) {
        printf("started\n");
        fflush(stdout);
        board_sleep(3600);
        return 0;
    });
    struct timespec t0, t1;
    board_clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(qva_run_command("qva_test_hang", 1), -1);
    board_clock_gettime(CLOCK_MONOTONIC, &t1);
    const double board_s = (double)(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    EXPECT_GE(board_s, 19.9);
    EXPECT_LT(board_s, 40.0);
    EXPECT_EQ(r.read_file(QVA_COMMAND_OUTPUT_FILE), "started\n");
    bool killed = false;
    for (auto &l : board().trace())
        killed |= l.request == "pkill" && l.argument == "9 KILL" && l.result == "0";
    EXPECT_TRUE(killed);
}

// The finder reads "ps" (the board's process list) itself: the name never
// reaches a command line, and the host's processes are never listed.
TEST(QvaFindProcess, TheLastListedLineWithTheNameGivesItsProcessId)
{
    LaidRoot b;
    auto &r = b.r;
    sim::record_process(r.dir(), 210, {"/nand1/vidlink"});
    sim::record_process(r.dir(), 340, {"/nand1/frontend", "--vidlink-peer"});
    sim::record_process(r.dir(), 400, {"grep", "vidlink"});
    sim::record_process(r.dir(), 501, {"/nand1/mobrec_app"});
    struct Case {
        const char *name;
        int pid;
    } cases[] = {
        {"vidlink", 340}, {"mobrec_app", 501}, {"/nand1/vidlink", 210}, {"init", 0}, {"systemd", 0},
        {"\"; reboot; echo \"", 0}, {"", 0}, {nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(qva_find_process(c.name), c.pid);
    }
    EXPECT_FALSE(rebooted(r));
    for (auto &l : r.trace())
        if (l.request == "popen") {
            EXPECT_EQ(l.argument, "\"ps\"");
        }
    sim::forget_process(r.dir(), 501);
    EXPECT_EQ(qva_find_process("mobrec_app"), 0);
}

namespace {

// A removable-media drive: records the tray requests it was given.
std::vector<unsigned long> g_tray_requests;
std::atomic<bool> g_tray_fails{false};

class TrayDevice : public sim::Device {
public:
    int ioctl(unsigned long request, void *) override
    {
        if (g_tray_fails)
            return -EIO;
        g_tray_requests.push_back(request);
        return 0;
    }
};

}  // namespace

TEST(QvaCdromTray, EjectsOrClosesAndReportsADeviceThatFails)
{
    board::testing::ScratchRoot r;
    sim::add_node("/dev/sr0", [](int flags, int *) -> std::unique_ptr<sim::Device> {
        EXPECT_EQ(flags & (O_ACCMODE | O_NONBLOCK), O_RDONLY | O_NONBLOCK);
        return std::make_unique<TrayDevice>();
    });
    g_tray_requests.clear();
    EXPECT_EQ(qva_cdrom_tray("/dev/sr0", 1), 1);
    EXPECT_EQ(qva_cdrom_tray("/dev/sr0", 0), 1);
    EXPECT_EQ(g_tray_requests, (std::vector<unsigned long>{CDROMEJECT, CDROMCLOSETRAY}));
    g_tray_fails = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(qva_cdrom_tray("/dev/sr0", 1), 0);
    EXPECT_EQ(qva_cdrom_tray("/dev/sr1", 1), -1);
    EXPECT_EQ(qva_cdrom_tray(nullptr, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error: can not control cdrom ! (device=\"/dev/sr0\")\n"
              "error: can not open cdrom ! (device=\"/dev/sr1\")\n"
              "error: can not open cdrom ! (device=\"(NULL)\")\n");
    g_tray_fails = false;
    sim::remove_node("/dev/sr0");
}

// The folder goes (with the media's stream files when asked) and comes back
// empty; a name that is not a plain path never reaches the command line.
TEST(QvaResetFolder, RemovesAndRemakesTheFolderUnderTheBoardOnly)
{
    LaidRoot b;
    auto &r = b.r;
    r.write_file("/mnt/SD0/Normal/20270101-10h00m00s_N.avi", "x");
    r.write_file("/mnt/SD0/Normal/sub/deep.avi", "x");
    r.write_file("/mnt/sd/a.qvf", "x");
    r.write_file("/mnt/sd/keep.txt", "x");
    testing::internal::CaptureStdout();
    EXPECT_EQ(qva_reset_folder("/mnt/SD0/Normal", 0), 1);
    EXPECT_TRUE(r.exists("/mnt/sd/a.qvf"));
    EXPECT_EQ(qva_reset_folder("/mnt/SD0/Normal", 1), 1);
    struct stat st;
    ASSERT_EQ(stat(r.host("/mnt/SD0/Normal").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(r.exists("/mnt/SD0/Normal/sub"));
    EXPECT_FALSE(r.exists("/mnt/sd/a.qvf"));
    EXPECT_TRUE(r.exists("/mnt/sd/keep.txt"));
    EXPECT_EQ(qva_reset_folder("/mnt/SD0/no_parent/child", 0), 0);

    r.write_file("/mnt/SD0/Event/e.avi", "x");
    for (const char *bad : {"/mnt/SD0/Event; reboot", "/mnt/SD0/Event /", "/", "//", "/mnt/SD0/..", "../..",
                            "/mnt/SD0/*", "'/mnt/SD0/Event'", "", "/mnt/SD0/Event\nreboot"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(qva_reset_folder(bad, 1), 0);
    }
    EXPECT_EQ(qva_reset_folder(nullptr, 0), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.exists("/mnt/SD0/Event/e.avi"));
    EXPECT_TRUE(r.exists("/mnt/sd/keep.txt"));
    EXPECT_FALSE(rebooted(r));
}

// The reboot is the board's: a record its runners watch, never the host's.
TEST(QvaReboot, RebootsTheSimulatedBoard)
{
    board::testing::ScratchRoot r;
    EXPECT_FALSE(rebooted(r));
    EXPECT_EQ(qva_reboot(), 0);
    ASSERT_TRUE(rebooted(r));
    EXPECT_NE(r.read_file(sim::reboot_record_path()).find("\tcommand\n"), std::string::npos)
        << r.read_file(sim::reboot_record_path());
}
