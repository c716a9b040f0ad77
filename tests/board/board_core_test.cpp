// The simulated board's core: rooting, the command interpreter, live nodes,
// drivers and the trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "board.h"
#include "board_testing.h"
#include "scenario.h"
#include "sim.h"

using board::testing::ScratchRoot;
namespace sim = board::sim;

namespace {

// Searches from the newest trace line backwards and returns "argument => result", or an empty
// string when no system call was traced. The argument keeps the quotes and escapes of the trace.
std::string last_system_result(const ScratchRoot &r)
{
    auto t = r.trace();
    for (auto it = t.rbegin(); it != t.rend(); ++it)
        if (it->request == "system")
            return it->argument + " => " + it->result;
    return "";
}

}  // namespace

TEST(BoardPaths, AbsolutePathsResolveUnderTheRootAndNeverLeaveIt)
{
    ScratchRoot r;
    EXPECT_EQ(std::string(board_path("/mnt/SD0/Normal")), r.dir() + "/mnt/SD0/Normal");
    // Each ".." that would climb above the root is dropped, so the path ends at etc/passwd under
    // the root. The relative path in the next check comes back unchanged.
    EXPECT_EQ(std::string(board_path("/../../etc/passwd")), r.dir() + "/etc/passwd");
    EXPECT_EQ(std::string(board_path("./etc/DEV.cfg")), "./etc/DEV.cfg");
}

TEST(BoardCommands, EchoIntoAProcSysNodeWritesUnderTheRootAndKeepsTheLineInTheTrace)
{
    ScratchRoot r;
    // The node has to exist first, because echo into a missing kernel node fails, as the next test
    // shows.
    r.write_file("/proc/sys/vm/vfs_cache_pressure", "100\n");
    int st = board_system("/bin/echo  10000 > /proc/sys/vm/vfs_cache_pressure\n");
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(r.read_file("/proc/sys/vm/vfs_cache_pressure"), "10000\n");
    // The file gets the value and a single newline, while the trace keeps the line as it was
    // passed: both spaces remain and the final newline appears as a backslash and an n.
    EXPECT_EQ(last_system_result(r), "\"/bin/echo  10000 > /proc/sys/vm/vfs_cache_pressure\\n\" => 0");
}

TEST(BoardCommands, EchoIntoAMissingKernelNodeFailsAndCreatesNothing)
{
    ScratchRoot r;
    int st = board_system("echo 1 > /proc/sys/vm/no_such_knob");
    EXPECT_NE(WEXITSTATUS(st), 0);
    // An ordinary shell redirection would create the file; below /proc it must not, or a
    // misspelled node name would look like a successful write.
    EXPECT_FALSE(r.exists("/proc/sys/vm/no_such_knob"));
}

TEST(BoardCommands, EchoIntoALiveNodeReachesItsHandler)
{
    ScratchRoot r;
    std::string got;
    // The first function supplies the text for a read, the second receives the text of a write.
    // The second holds a reference to the local got, so the node is removed before the test ends.
    sim::add_live_node("/proc/test_live", {[] { return std::string("state 7\n"); },
                                           [&](const std::string &t) { got = t; return 0; }});
    EXPECT_EQ(WEXITSTATUS(board_system("/bin/echo d > /proc/test_live")), 0);
    EXPECT_EQ(got, "d\n");
    int fd = board_open("/proc/test_live", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[32] = {};
    // "state 7" and its newline make 8 bytes. The zeroed buffer supplies the terminator that the
    // string comparison needs.
    EXPECT_EQ(board_read(fd, buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "state 7\n");
    board_close(fd);
    sim::remove_live_node("/proc/test_live");
}

TEST(BoardCommands, InsmodNeedsTheModuleFileAndLoadsItsDriverOnce)
{
    ScratchRoot r;
    std::string params;
    int loads = 0;
    // Registering a driver does not load it: the first insmod still fails, without calling the
    // load function, until the module file exists under the root.
    sim::register_driver({"test_drv.ko", [&](const std::string &p) { params = p; loads++; return 0; },
                          [] {}});
    EXPECT_NE(WEXITSTATUS(board_system("insmod /nand1/driver_files/test_drv.ko")), 0);
    EXPECT_EQ(loads, 0);
    r.write_file("/nand1/driver_files/test_drv.ko", "module");
    EXPECT_EQ(WEXITSTATUS(board_system("insmod /nand1/driver_files/test_drv.ko cvbs_gui=1")), 0);
    // The parameters reach the driver as the rest of the command line, with the leading space
    // kept.
    EXPECT_EQ(params, " cvbs_gui=1");
    EXPECT_TRUE(sim::driver_loaded("test_drv.ko"));
    // A second insmod of a loaded module must fail before it reaches the driver, so loads stays at
    // 1.
    EXPECT_NE(WEXITSTATUS(board_system("insmod /nand1/driver_files/test_drv.ko")), 0);
    EXPECT_EQ(loads, 1);
    sim::unload_all_drivers();
}

// The interpreter roots a relative path as it roots an absolute one: from
// the working directory inside the root, or from the root itself when the
// working directory lies outside it; ".." never leaves the root.
TEST(BoardCommands, RelativePathsAreRootedAsAbsoluteOnes)
{
    ScratchRoot r;
    r.write_file("/etc/hostname", "board\n");
    r.write_file("/mnt/SD0/note", "card\n");
    const std::string base = r.dir().substr(r.dir().rfind('/') + 1);
    const std::string outside = r.dir() + "/../" + base + "-escape";
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    struct Case {
        std::string cwd, line, board_file, text;
    };
    const Case cases[] = {
        {r.dir(), "echo x > ../" + base + "-escape", "/" + base + "-escape", "x\n"},
        {r.dir(), "cat ../../etc/hostname > /out1", "/out1", "board\n"},
        {r.dir() + "/mnt/SD0", "cat note > ../../out2", "/out2", "card\n"},
        {"/", "echo y > rel3", "/rel3", "y\n"},
        {"/", "cat etc/hostname > out4", "/out4", "board\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cwd + ": " + c.line);
        ASSERT_EQ(chdir(c.cwd.c_str()), 0);
        EXPECT_EQ(WEXITSTATUS(board_system(c.line.c_str())), 0);
        EXPECT_EQ(r.exists(c.board_file) ? r.read_file(c.board_file) : "(none)", c.text);
    }
    ASSERT_EQ(chdir(old_cwd), 0);
    EXPECT_NE(access(outside.c_str(), F_OK), 0) << "nothing written outside the root";
    EXPECT_NE(access("/rel3", F_OK), 0);
}

TEST(BoardCommands, UnknownCommandsAndShellSyntaxAreRefusedAndTraced)
{
    ScratchRoot r;
    for (const char *line : {"reboot_the_host_now", "echo 1; mkfs.ext4 /dev/sda", "cat /etc/passwd | nc x 1",
                             "echo $(id) > /tmp/x"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(WEXITSTATUS(board_system(line)), 127);
        EXPECT_NE(last_system_result(r).find("refused"), std::string::npos);
    }
    EXPECT_FALSE(r.exists("/tmp/x"));
}

// touch, rm and its glob act under the root only; the root itself stays.
TEST(BoardCommands, TouchAndRemoveStayUnderTheRoot)
{
    ScratchRoot r;
    for (const char *f : {"/mnt/SD0/VARLO260_FS.bin", "/mnt/SD0/VARLO260_OS.bin", "/mnt/SD0/keep.bin",
                          "/mnt/SD0/Configs/VARLO260_x"})
        r.write_file(f, "x");
    EXPECT_EQ(WEXITSTATUS(board_system("/bin/touch /mnt/SD0/NODELETE.cfg")), 0);
    EXPECT_TRUE(r.exists("/mnt/SD0/NODELETE.cfg"));
    EXPECT_EQ(WEXITSTATUS(board_system("/bin/rm -rf /mnt/SD0/VARLO260_*")), 0);
    EXPECT_FALSE(r.exists("/mnt/SD0/VARLO260_FS.bin"));
    EXPECT_FALSE(r.exists("/mnt/SD0/VARLO260_OS.bin"));
    EXPECT_TRUE(r.exists("/mnt/SD0/keep.bin"));
    EXPECT_TRUE(r.exists("/mnt/SD0/Configs/VARLO260_x")) << "the glob is the last component's only";
    EXPECT_EQ(WEXITSTATUS(board_system("/bin/rm -rf /mnt/SD0/VARLO260_*")), 0) << "-f: nothing to remove is fine";
    EXPECT_EQ(WEXITSTATUS(board_system("rm /mnt/SD0/none")), 1);
    EXPECT_EQ(WEXITSTATUS(board_system("rm /mnt/SD0/Configs")), 1) << "a folder needs -r";
    for (const char *line : {"rm -rf /", "rm -rf /mnt/SD0/../..", "rm -rf ../no-such-folder-of-the-test"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(WEXITSTATUS(board_system(line)), 0);
        EXPECT_TRUE(r.exists("/mnt/SD0/keep.bin"));
    }
}

TEST(BoardDevices, NodesExistOnlyWhileRegisteredAndRouteTheirRequests)
{
    ScratchRoot r;
    struct Dev : sim::Device {
        int ioctl(unsigned long req, void *arg) override
        {
            // A device reports failure as a negative errno value; board_ioctl turns that into -1
            // and sets errno, which the call with request 32 checks.
            if (req != 31)
                return -EINVAL;
            *static_cast<int *>(arg) = 5;
            return 0;
        }
        std::string request_name(unsigned long) override { return "START"; }
    };
    EXPECT_LT(board_open("/dev/testdev", O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);
    sim::add_node("/dev/testdev", [](int, int *) { return std::make_unique<Dev>(); });
    int fd = board_open("/dev/testdev", O_RDWR);
    ASSERT_GE(fd, 0);
    int v = 0;
    EXPECT_EQ(board_ioctl(fd, 31, &v), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(board_ioctl(fd, 32, &v), -1);
    EXPECT_EQ(errno, EINVAL);
    board_close(fd);
    sim::remove_node("/dev/testdev");
    bool seen = false;
    // The trace also holds the opens and the failed request 32, so the loop looks for one exact
    // line. Its request text joins the number with the name from request_name.
    for (auto &l : r.trace())
        if (l.node == "/dev/testdev" && l.request == "ioctl 31 START" && l.result == "0")
            seen = true;
    EXPECT_TRUE(seen);
}

TEST(BoardClock, SettingTheClockMovesTheBoardsOwnAndIsTraced)
{
    ScratchRoot r;
    timeval tv{1000, 0};
    EXPECT_EQ(board_settime(&tv), 0);
    EXPECT_GE(board_time(nullptr), 1000);
    EXPECT_LT(board_time(nullptr), 1010);
    EXPECT_GT(time(nullptr), 1000000000);   // never the host's
    auto t = r.trace();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back().request, "settime");
    EXPECT_EQ(t.back().result, "0");
    timeval bad{1000, 1000000};
    EXPECT_EQ(board_settime(&bad), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(board_settime(nullptr), -1);
}

namespace {

// Reads straight from the host, past the board's path mapping. A file that cannot be opened yields
// an empty string, so a before and after comparison also works where the host lacks the node.
std::string host_file(const char *path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Copies the matching lines in trace order, so back() is the latest call and indexes follow the
// order of execution.
std::vector<sim::TraceLine> lines_of(const ScratchRoot &r, const std::string &request)
{
    std::vector<sim::TraceLine> out;
    for (auto &l : r.trace())
        if (l.request == request)
            out.push_back(l);
    return out;
}

}  // namespace

TEST(BoardLaidRoot, TheStartUpTuningsReachTheRootsNodesAndNeverTheHosts)
{
    ScratchRoot r;
    sim::lay_root(r.dir());
    const std::string host_before = host_file("/proc/sys/kernel/hung_task_timeout_secs");
    struct Case {
        const char *line, *node, *value;
    } cases[] = {
        {"echo 0 > /proc/sys/kernel/hung_task_timeout_secs", "/proc/sys/kernel/hung_task_timeout_secs", "0\n"},
        {"/bin/echo noop > /sys/block/mmcblk0/queue/scheduler", "/sys/block/mmcblk0/queue/scheduler", "noop\n"},
        {"/bin/echo 1000  > /proc/sys/vm/dirty_expire_centisecs\n", "/proc/sys/vm/dirty_expire_centisecs", "1000\n"},
        {"echo 4096 > /proc/sys/vm/min_free_kbytes", "/proc/sys/vm/min_free_kbytes", "4096\n"},
        {"/bin/echo 0 > /sys/devices/platform/kevo-gpio/rcamenable\n", "/sys/devices/platform/kevo-gpio/rcamenable",
         "0\n"},
    };
    // The cases share one root and one trace, which grows with each round; back() therefore picks
    // the line of the current case. Some lines carry extra spaces or a final newline, which must
    // show in the trace but not in the node's value.
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(WEXITSTATUS(board_system(c.line)), 0);
        EXPECT_EQ(r.read_file(c.node), c.value);
        auto sys = lines_of(r, "system");
        ASSERT_FALSE(sys.empty());
        EXPECT_EQ(sys.back().argument, "\"" + sim::escape(c.line) + "\"");
        EXPECT_EQ(sys.back().result, "0");
    }
    EXPECT_EQ(host_file("/proc/sys/kernel/hung_task_timeout_secs"), host_before);
}

TEST(BoardLaidRoot, InsmodOfALaidModuleAndOfAMissingOneAreTraced)
{
    ScratchRoot r;
    sim::lay_root(r.dir());
    int loads = 0;
    std::string params;
    // Loading adds the device node and unloading removes it, so whether /dev/qv_mux opens tells if
    // the driver is loaded.
    sim::register_driver({"qv_mux_drv.ko",
                          [&](const std::string &p) {
                              loads++;
                              params = p;
                              sim::add_node("/dev/qv_mux", [](int, int *) { return std::make_unique<sim::Device>(); });
                              return 0;
                          },
                          [] { sim::remove_node("/dev/qv_mux"); }});
    EXPECT_LT(board_open("/dev/qv_mux", O_RDWR), 0);
    EXPECT_EQ(WEXITSTATUS(board_system("insmod /nand1/driver_files/qv_mux_drv.ko cvbs_gui=1")), 0);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(params, " cvbs_gui=1");
    int fd = board_open("/dev/qv_mux", O_RDWR);
    EXPECT_GE(fd, 0);
    board_close(fd);
    // A module file without a simulated driver loads as a plain module.
    r.write_file("/nand1/driver_files/plain_test_module.ko", "module");
    EXPECT_EQ(WEXITSTATUS(board_system("insmod /nand1/driver_files/plain_test_module.ko")), 0);
    EXPECT_NE(WEXITSTATUS(board_system("insmod /nand1/driver_files/tcc_missing.ko")), 0);

    // Failed loads are traced too: the missing module is the third entry, with result 1, after the
    // two that succeeded.
    auto ins = lines_of(r, "insmod");
    ASSERT_EQ(ins.size(), 3u);
    EXPECT_EQ(ins[0].node, "/nand1/driver_files/qv_mux_drv.ko");
    EXPECT_EQ(ins[0].argument, " cvbs_gui=1");
    EXPECT_EQ(ins[0].result, "0");
    EXPECT_EQ(ins[1].result, "0 no simulated driver");
    EXPECT_EQ(ins[2].node, "/nand1/driver_files/tcc_missing.ko");
    EXPECT_EQ(ins[2].result, "1");

    // /proc/modules lists what this program loaded, newest first.
    int mfd = board_open("/proc/modules", O_RDONLY);
    ASSERT_GE(mfd, 0);
    char buf[512] = {};
    ASSERT_GT(board_read(mfd, buf, sizeof buf - 1), 0);
    board_close(mfd);
    std::string mods = buf;
    // rfind with position 0 tests for a prefix, so the module loaded last must be on the first
    // line. The newline in the next check ties the other name to the start of a later line.
    EXPECT_EQ(mods.rfind("plain_test_module ", 0), 0u) << mods;
    EXPECT_NE(mods.find("\nqv_mux_drv "), std::string::npos) << mods;

    // rmmod takes the module name without ".ko" and runs the driver's unload function, after which
    // the device node is gone again.
    EXPECT_EQ(WEXITSTATUS(board_system("rmmod qv_mux_drv")), 0);
    EXPECT_LT(board_open("/dev/qv_mux", O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);
    sim::unload_all_drivers();
}

TEST(BoardLaidRoot, ARefusedCommandRunsNothingAndSaysWhyInTheTrace)
{
    ScratchRoot r;
    sim::lay_root(r.dir());
    EXPECT_EQ(WEXITSTATUS(board_system("mkfs.ext4 /dev/mmcblk0")), 127);
    auto sys = lines_of(r, "system");
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_EQ(sys[0].argument, "\"mkfs.ext4 /dev/mmcblk0\"");
    EXPECT_EQ(sys[0].result, "127 refused: unknown command mkfs.ext4");
    const char *argv[] = {"/usr/bin/ssh", "host", nullptr};
    // board_exec takes an argument array rather than a line, but refuses an unknown program with
    // the same status and wording, traced under "exec".
    EXPECT_EQ(WEXITSTATUS(board_exec(argv)), 127);
    auto ex = lines_of(r, "exec");
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].result, "127 refused: unknown command /usr/bin/ssh");
}

TEST(BoardScenario, ATimelineOfNamedEventsWithWordsAndArguments)
{
    auto s = board::sim::Scenario::parse("# drive\n"
                                         "0 speed kmh=0\n"
                                         "\n"
                                         "2.5 speed kmh=40   # accelerating\n"
                                         "10 motion rear x=10 y=20\n"
                                         "10 impact g=2.5\n");
    ASSERT_EQ(s.events().size(), 4u);
    EXPECT_EQ(s.events()[2].name, "motion");
    EXPECT_EQ(s.events()[2].words, std::vector<std::string>{"rear"});
    EXPECT_EQ(s.events()[2].arg("y"), "20");
    EXPECT_EQ(s.events()[2].line, 5);
    EXPECT_DOUBLE_EQ(s.events()[3].num("g"), 2.5);
    EXPECT_DOUBLE_EQ(s.events()[3].num("missing", -1), -1);
    EXPECT_EQ(s.named("speed").size(), 2u);
    // last() gives the newest event at or before the time asked for: 2.4 still finds the speed of
    // 0, while exactly 2.5 finds 40. With nothing early enough, as for impact at 9.9, the result
    // is empty.
    EXPECT_DOUBLE_EQ(s.last("speed", 2.4)->num("kmh"), 0);
    EXPECT_DOUBLE_EQ(s.last("speed", 2.5)->num("kmh"), 40);
    EXPECT_FALSE(s.last("impact", 9.9));
}

TEST(BoardScenario, FaultsNameTheirLine)
{
    // Times must be finite, not negative and never decreasing. Equal times are allowed, as the two
    // events at 10 in the test above show.
    struct Case {
        const char *text, *fault;
    } cases[] = {
        {"0 a\nsoon b\n", "scenario line 2: bad time 'soon'"},
        {"5 a\n4 b\n", "scenario line 2: time goes backwards"},
        {"-1 a\n", "scenario line 1: bad time '-1'"},
        {"nan a\n", "scenario line 1: bad time 'nan'"},
        {"inf a\n", "scenario line 1: bad time 'inf'"},
        {"0 a\n3\n", "scenario line 2: no event name"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            board::sim::Scenario::parse(c.text);
            // Reached only when parse throws nothing; without it, text that is wrongly accepted
            // would pass unnoticed.
            ADD_FAILURE() << "no fault";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.fault);
        }
    }
}

TEST(BoardCommands, ALineOfSeveralCommandsRunsOnlyWhenEachIsKnown)
{
    ScratchRoot r;
    r.write_file("/tmp/.keep", "");
    // Semicolons and newlines separate commands, but a semicolon inside quotes is plain text, and
    // a final newline adds no empty command. The first echo creates the file and the others append
    // to it.
    EXPECT_EQ(WEXITSTATUS(board_system("echo a > /tmp/x; echo 'b;c' >> /tmp/x\necho d >> /tmp/x\n")), 0);
    EXPECT_EQ(r.read_file("/tmp/x"), "a\nb;c\nd\n");
    // The line is checked as a whole before its first command runs, so /tmp/y must not appear even
    // where a valid echo comes first. An empty command before or between semicolons is refused as
    // well.
    for (const char *line : {"echo 1 > /tmp/y; no_such_command", "echo 1 > /tmp/y\nno_such_command", ";echo 1 > /tmp/y",
                             "echo 1 > /tmp/y;; true"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(WEXITSTATUS(board_system(line)), 127);
        EXPECT_NE(last_system_result(r).find("refused"), std::string::npos);
        EXPECT_FALSE(r.exists("/tmp/y"));
    }
    // The status of the line is that of its last command.
    EXPECT_EQ(WEXITSTATUS(board_system("true; false")), 1);
}

TEST(BoardNodes, OpeningAMissingKernelNodeForWritingCreatesNothing)
{
    ScratchRoot r;
    sim::lay_root(r.dir());
    // O_CREAT has no effect below /sys: a missing node gives ENOENT, while the same flags open the
    // existing gps node further down.
    EXPECT_LT(board_open("/sys/devices/platform/report/no_such", O_WRONLY | O_CREAT | O_TRUNC, 0644), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(r.exists("/sys/devices/platform/report/no_such"));
    int fd = board_open("/sys/devices/platform/report/gps", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(board_write(fd, "0", 1), 1);
    board_close(fd);
    EXPECT_EQ(r.read_file("/sys/devices/platform/report/gps"), "0");
}

namespace {

// Everything a read pipe gives, and the command's wait status.
std::pair<std::string, int> read_pipe(const char *line)
{
    FILE *f = board_popen(line);
    if (!f)
        return {"", -1};
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    return {out, board_pclose(f)};
}

std::string last_popen_result(const ScratchRoot &r)
{
    auto t = r.trace();
    for (auto it = t.rbegin(); it != t.rend(); ++it)
        if (it->request == "popen")
            return it->argument + " => " + it->result;
    return "";
}

}  // namespace

// A read pipe runs the line through the board's interpreter; its output
// reaches the pipe, a redirection inside the line its file, and the wait
// status is the command's.
TEST(BoardPipes, TheCommandsOutputStatusAndRedirectionsAreTheInterpretersOwn)
{
    ScratchRoot r;
    r.write_file("/etc/hello", "one\ntwo\n");
    r.write_file("/tmp/.keep", "");
    struct Case {
        const char *line;
        const char *out;
        int code;
    } cases[] = {
        {"echo hello", "hello\n", 0},
        {"cat /etc/hello", "one\ntwo\n", 0},
        {"echo a; cat /etc/hello\n", "a\none\ntwo\n", 0},
        {"echo kept > /tmp/popen.out", "", 0},
        {"cat /etc/no_such_file", "", 1},
        {"true; false", "", 1},
        {"date -u +%Y", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        auto [out, st] = read_pipe(c.line);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), c.code);
        if (c.out)
            EXPECT_EQ(out, c.out);
        else
            EXPECT_EQ(out.size(), 5u) << out;   // a registered command prints into the pipe too
        EXPECT_EQ(last_popen_result(r).rfind("\"" + std::string(c.line).substr(0, 4), 0), 0u) << last_popen_result(r);
    }
    EXPECT_EQ(r.read_file("/tmp/popen.out"), "kept\n");
}

TEST(BoardPipes, UnknownCommandsAndShellSyntaxAreRefusedWithStatus127AndTraced)
{
    ScratchRoot r;
    for (const char *line : {"ps_on_the_host", "echo 1 | sh", "echo 1; rm_everything", "cat `id`"}) {
        SCOPED_TRACE(line);
        auto [out, st] = read_pipe(line);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 127);
        EXPECT_EQ(out, "");
        EXPECT_NE(last_popen_result(r).find("=> 127 refused"), std::string::npos) << last_popen_result(r);
    }
    EXPECT_EQ(board_pclose(stdin), -1);   // not a read pipe
    errno = 0;
    EXPECT_EQ(board_popen(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// A command that does not end can be ended through its pipe; other pipes
// open meanwhile still see their end.
TEST(BoardPipes, AHungCommandIsEndedByASignalAndOtherPipesStillEnd)
{
    ScratchRoot r;
    sim::register_command("pipe_test_hang", [](const sim::CommandCall &) {
        printf("started\n");
        fflush(stdout);
        board_sleep(600);
        return 0;
    });
    FILE *hung = board_popen("pipe_test_hang");
    ASSERT_NE(hung, nullptr);
    char line[64] = "";
    ASSERT_NE(fgets(line, sizeof line, hung), nullptr);
    EXPECT_STREQ(line, "started\n");
    auto [out, st] = read_pipe("echo other");   // made while the hung one is open
    EXPECT_EQ(out, "other\n");
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(board_pkill(hung, SIGKILL), 0);
    int hs = board_pclose(hung);
    ASSERT_TRUE(WIFSIGNALED(hs));
    EXPECT_EQ(WTERMSIG(hs), SIGKILL);
    EXPECT_EQ(board_pkill(hung, SIGKILL), -1);   // closed
}

TEST(BoardPipes, PsListsTheBoardsProcessListAndNothingOfTheHost)
{
    ScratchRoot r;
    sim::record_process(r.dir(), 812, {"/nand1/frontend", "-x"});
    sim::record_process(r.dir(), 77, {"vidlink"});
    r.write_file("/proc/self/cmdline", std::string("ignored\0", 8));   // not a process id
    auto [out, st] = read_pipe("ps");
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(out, "  PID USER       VSZ STAT COMMAND\n"
                   "   77 root          0 S    vidlink\n"
                   "  812 root          0 S    /nand1/frontend -x\n");
    sim::forget_process(r.dir(), 77);
    EXPECT_EQ(read_pipe("ps").first.find("vidlink"), std::string::npos);
    EXPECT_FALSE(r.exists("/proc/77"));
}
