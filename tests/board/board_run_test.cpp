// The board CLI ("board init", "board run") and the whole-program fixture:
// programs run on a laid root, in a private IPC namespace, with the board's
// environment, and nothing they start outlives the run.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "board_system_test.h"
#include "sim.h"

using board::testing::BoardSystemTest;
using board::testing::board_cli;
using board::testing::exit_code;
namespace fs = std::filesystem;

namespace {

// The helper program that the tests start. Its first argument picks what it does: env, send, recv,
// exit, linger or system.
const std::string probe = PROGRAM_board_probe;

// A queue key no other test uses by accident (each test has its namespace
// anyway; this also keeps the host's namespace check meaningful).
int fresh_key()
{
    std::random_device rd;
    // The remainder is 0 to 0xfffffe, so the key lies between 0x5000000 and 0x5fffffe. It is
    // positive and never 0, which as IPC_PRIVATE would make a new queue at each call.
    return 0x5000000 + (int)(rd() % 0xffffff);
}

// Signal 0 delivers nothing and only asks whether the process exists. ESRCH is required because
// EPERM would mean a live process of another user. A zombie still counts as present.
bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

class BoardCli : public BoardSystemTest {};
class BoardFixture : public BoardSystemTest {};

}  // namespace

TEST_F(BoardCli, InitLaysTheCardTheDriverFilesAndTheKernelNodes)
{
    std::string dir = board().dir() + "/tmp/laid";
    auto &init = board().start({board_cli(), "init", dir});
    ASSERT_EQ(exit_code(init.wait_exit(30)), 0) << init.err();

    EXPECT_TRUE(fs::is_directory(dir + "/mnt/SD0/Configs"));
    EXPECT_TRUE(fs::is_directory(dir + "/mnt/SD0/log"));
    const std::vector<std::string> modules = {
        "qv_sensor_front_PO2210N_drv.ko", "qv_sensor_rear_HM0435_drv.ko", "qv_capture0_drv.ko",
        "qv_capture1_drv.ko", "qv_capture2_drv.ko", "qv_capture3_drv.ko", "vpu_manager.ko",
        "vpu_encoder.ko", "vpu_decoder.ko", "qv_mux_drv.ko"};
    // Vectors compare element by element, so the order of the module list is checked too. A module
    // added or moved in the simulator must be changed here as well.
    EXPECT_EQ(board::sim::core_module_files(), modules);
    for (auto &m : modules)
        EXPECT_TRUE(fs::is_regular_file(dir + "/nand1/driver_files/" + m)) << m;

    // Reads a whole file below the laid root. A missing file gives an empty string, which fails
    // the checks below instead of stopping the test.
    auto read = [&](const std::string &p) {
        std::ifstream in(dir + p);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_NE(read("/proc/mounts").find(" /mnt/SD0 vfat rw"), std::string::npos);
    // The spaces on both sides match a whole field, so a mount point that merely begins with
    // /nand1 would not do.
    EXPECT_NE(read("/proc/mounts").find(" /nand1 "), std::string::npos);
    EXPECT_NE(read("/proc/partitions").find(" mmcblk0p1\n"), std::string::npos);
    EXPECT_EQ(read("/proc/sys/kernel/hung_task_timeout_secs"), "120\n");
    EXPECT_EQ(read("/proc/sys/vm/vfs_cache_pressure"), "100\n");
    EXPECT_EQ(read("/sys/block/mmcblk0/queue/scheduler"), "noop deadline [cfq]\n");
    EXPECT_EQ(read("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0044/check"), "1\n");
    for (auto *node : {"/sys/devices/platform/kevo-gpio/rcamenable", "/sys/devices/platform/kevo-gpio/gpsenable",
                       "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0077/disable",
                       "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0044/disable"})
        EXPECT_TRUE(fs::is_regular_file(dir + node)) << node;
}

TEST_F(BoardCli, RunGivesTheProgramTheBoardEnvironmentAndPassesItsStatusOn)
{
    board().root().write_file("/tmp/scn", "0 speed kmh=40\n");
    std::string scn = board().root().host("/tmp/scn");
    // Everything after "--" is the program and its arguments; what stands before it belongs to the
    // runner.
    auto &run = board().start({board_cli(), "run", board().dir(), "--scenario", scn, "--", probe, "env"});
    ASSERT_EQ(exit_code(run.wait_exit(30)), 0) << run.err();
    std::string out = run.out();
    EXPECT_NE(out.find("BOARD_ROOT=" + board().dir() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cwd=" + board().dir() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("BOARD_SCENARIO=" + scn + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("BOARD_TRACE=" + board().dir() + "/trace.log\n"), std::string::npos) << out;
    EXPECT_NE(out.find("card=" + board().dir() + "/mnt/SD0\n"), std::string::npos) << out;
    // The start time differs from run to run, so the test asks only that it is set.
    EXPECT_EQ(out.find("BOARD_T0=(unset)"), std::string::npos) << out;

    std::string elsewhere = board().root().host("/tmp/other.log");
    // This run names a trace file but no scenario. The trace must go to the given path, and the
    // scenario of the run before must not show up.
    auto &traced = board().start({board_cli(), "run", board().dir(), "--trace", elsewhere, "--", probe, "env"});
    ASSERT_EQ(exit_code(traced.wait_exit(30)), 0) << traced.err();
    EXPECT_NE(traced.out().find("BOARD_TRACE=" + elsewhere + "\n"), std::string::npos) << traced.out();
    EXPECT_NE(traced.out().find("BOARD_SCENARIO=(unset)\n"), std::string::npos) << traced.out();

    auto &code = board().start({board_cli(), "run", board().dir(), "--", probe, "exit", "7"});
    EXPECT_EQ(exit_code(code.wait_exit(30)), 7);
}

// "ps" on the board lists the run's own programs, from the board's process
// list, which the run keeps: none of the host's processes, and no program
// after it has ended.
TEST_F(BoardCli, PsListsTheRunsOwnProgramsOnly)
{
    auto &run = board().start({board_cli(), "run", board().dir(), "--until", "any", "--", probe, "popen", "ps", "1",
                               ":::", probe, "exit", "0", "20"});
    ASSERT_EQ(exit_code(run.wait_exit(60)), 0) << run.err();
    std::string out = run.out();
    EXPECT_EQ(out.rfind("  PID USER       VSZ STAT COMMAND\n", 0), 0u) << out;
    EXPECT_NE(out.find(" root          0 S    " + probe + " popen ps 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" root          0 S    " + probe + " exit 0 20\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("systemd"), std::string::npos) << out;
    EXPECT_EQ(out.find("init"), std::string::npos) << out;
    EXPECT_NE(out.find("status 0\n"), std::string::npos) << out;
    // The run is over: only the fixture's own program, the CLI, is left listed.
    auto &after = board().start({board_cli(), "run", board().dir(), "--", probe, "popen", "ps"});
    ASSERT_EQ(exit_code(after.wait_exit(60)), 0) << after.err();
    EXPECT_EQ(after.out().find(" exit 0 20"), std::string::npos) << after.out();
}

TEST_F(BoardCli, ProgramsOfOneRunShareAPrivateIpcNamespace)
{
    int key = fresh_key();
    std::string k = std::to_string(key);
    // ":::" separates two programs of one run, and "--until any" ends the run when one of them
    // exits. Both get the same key, so the text arrives only if they share a namespace.
    auto &run = board().start({board_cli(), "run", board().dir(), "--until", "any", "--grace", "5", "--",
                               probe, "send", k, "hello", ":::", probe, "recv", k});
    ASSERT_EQ(exit_code(run.wait_exit(40)), 0) << run.out() << run.err();
    EXPECT_NE(run.out().find("got hello"), std::string::npos) << run.out();
    // The queue lived in the run's namespace only.
    EXPECT_LT(msgget(key, 0), 0);

    // Two runs at once each create the same key exclusively.
    auto &a = board().start({board_cli(), "run", board().dir(), "--", probe, "send", k, "a"});
    auto &b = board().start({board_cli(), "run", board().dir(), "--", probe, "send", k, "b"});
    // Both lines are awaited before either run is stopped. Otherwise one queue could be gone
    // before the other is made, and a shared namespace would go unnoticed.
    EXPECT_TRUE(a.wait_for_line("sent a", 20)) << a.out() << a.err();
    EXPECT_TRUE(b.wait_for_line("sent b", 20)) << b.out() << b.err();
    a.signal(SIGTERM);
    b.signal(SIGTERM);
    auto sa = a.wait_exit(30), sb = b.wait_exit(30);
    // 128 + 15 = 143, the shell's convention for death by SIGTERM. The runner itself exits
    // normally with that number; had the signal killed it, exit_code would give -1.
    EXPECT_EQ(exit_code(sa), 128 + SIGTERM);
    EXPECT_EQ(exit_code(sb), 128 + SIGTERM);
}

TEST_F(BoardCli, EveryProcessOfTheRunIsStoppedAtItsEnd)
{
    // The program that exits with 3 ends the run while the other still lingers with a child of its
    // own, so the runner has to stop processes it did not start directly.
    auto &run = board().start({board_cli(), "run", board().dir(), "--until", "any", "--grace", "2", "--",
                               probe, "linger", ":::", probe, "exit", "3", "2"});
    ASSERT_TRUE(run.wait_for_line("grandchild ", 20)) << run.err();
    auto st = run.wait_exit(30);
    EXPECT_EQ(exit_code(st), 3);
    std::string out = run.out();
    // "grandchild " is 11 characters long, so the number starts right behind it and atoi stops at
    // the line's end. The wait above has made sure that the word is there.
    pid_t grandchild = (pid_t)atoi(out.substr(out.find("grandchild ") + 11).c_str());
    // atoi gives 0 when there is no number, and kill with pid 0 would address the test's own
    // process group.
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_gone(grandchild));

    // A run that does not end by itself ends at its time-out, bounded.
    auto t0 = std::chrono::steady_clock::now();
    auto &slow = board().start({board_cli(), "run", board().dir(), "--timeout", "1", "--grace", "2", "--",
                                probe, "linger"});
    // 124 is the runner's code for a time-out. One second of run and two of grace make about 3 s;
    // the limit of 15 s leaves room for a busy machine.
    EXPECT_EQ(exit_code(slow.wait_exit(30)), 124);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

// A program that is stopped gets SIGTERM once and its grace to clean up: a
// second request would cut its clean-up short.  Its own children too.
TEST_F(BoardCli, AStoppedProgramGetsOneTermAndItsGrace)
{
    auto &run = board().start({board_cli(), "run", board().dir(), "--timeout", "1", "--grace", "5", "--", probe,
                               "terms", "1.5"});
    ASSERT_TRUE(run.wait_for_line("ready\n", 20)) << run.err();
    EXPECT_EQ(exit_code(run.wait_exit(30)), 124);
    EXPECT_NE(run.out().find("terms 1\n"), std::string::npos) << run.out();

    // and the fixture's own stop
    auto &p = board().start({probe, "terms", "0.5"});
    ASSERT_TRUE(p.wait_for_line("ready\n", 20));
    EXPECT_EQ(p.stop(5), 0);
    EXPECT_NE(p.out().find("terms 1\n"), std::string::npos) << p.out();
}

TEST_F(BoardCli, RefusesARootThatDoesNotExistAndABadScenario)
{
    auto &none = board().start({board_cli(), "run", board().dir() + "/no/such/root", "--", probe, "env"});
    // 125 stands for a failure of the runner itself, apart from the codes a program or a time-out
    // gives.
    EXPECT_EQ(exit_code(none.wait_exit(30)), 125);
    // The second event is at 2 s, after one at 5 s, so the scenario is out of order.
    board().root().write_file("/tmp/bad", "5 speed\n2 park\n");
    auto &bad = board().start({board_cli(), "run", board().dir(), "--scenario", board().root().host("/tmp/bad"),
                               "--", probe, "env"});
    EXPECT_EQ(exit_code(bad.wait_exit(30)), 125);
    EXPECT_NE(bad.err().find("time goes backwards"), std::string::npos) << bad.err();
    // The probe prints BOARD_ROOT when it runs with "env", so its absence shows that the program
    // was not started.
    EXPECT_EQ(bad.out().find("BOARD_ROOT"), std::string::npos);
}

TEST_F(BoardFixture, ProgramsShareTheTestsNamespaceRootAndTrace)
{
    int key = fresh_key();
    auto &sender = board().start({probe, "send", std::to_string(key), "to-the-test"});
    ASSERT_TRUE(sender.wait_for_line("sent to-the-test", 20)) << sender.err();
    // Unlike under "board run", the queue is visible here, because the fixture starts programs in
    // the test's own namespace.
    int q = msgget(key, 0);
    ASSERT_GE(q, 0);
    struct {
        long type;
        char text[128];
    } m{};
    // The size given to msgrcv counts the text without the leading long. The probe's messages are
    // taken by their type, 200.
    ASSERT_GT(msgrcv(q, &m, sizeof m.text, 200, IPC_NOWAIT), 0);
    EXPECT_STREQ(m.text, "to-the-test");

    auto &sys = board().start({probe, "system", "echo 7 > /proc/sys/vm/dirty_ratio"});
    EXPECT_EQ(exit_code(sys.wait_exit(20)), 0);
    EXPECT_EQ(board().root().read_file("/proc/sys/vm/dirty_ratio"), "7\n");
    EXPECT_TRUE(board().wait_for_trace(
        [](const board::sim::TraceLine &l) {
            // The trace holds the argument in quotes and the result as text, hence the escaped
            // quotes and "0".
            return l.program == "board_probe" && l.request == "system" &&
                   l.argument == "\"echo 7 > /proc/sys/vm/dirty_ratio\"" && l.result == "0";
        },
        10));

    auto &lingers = board().start({probe, "linger"});
    ASSERT_TRUE(lingers.wait_for_line("grandchild ", 20));
    std::string out = lingers.out();
    pid_t grandchild = (pid_t)atoi(out.substr(out.find("grandchild ") + 11).c_str());
    int st = lingers.stop(5);
    // stop() gives the raw wait status: the probe died of SIGTERM itself, where the runner turned
    // this into exit code 143.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    board().stop_all(5);
    // Checked only after stop_all, which has to leave nothing running, children of stopped
    // programs included.
    EXPECT_TRUE(process_gone(grandchild));
}
