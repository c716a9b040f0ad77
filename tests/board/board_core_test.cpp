// The simulated board's core: rooting, the command interpreter, live nodes,
// drivers and the trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board.h"
#include "board_testing.h"
#include "sim.h"

using board::testing::ScratchRoot;
namespace sim = board::sim;

namespace {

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
    EXPECT_EQ(std::string(board_path("/../../etc/passwd")), r.dir() + "/etc/passwd");
    EXPECT_EQ(std::string(board_path("./etc/DEV.cfg")), "./etc/DEV.cfg");
}

TEST(BoardCommands, EchoIntoAProcSysNodeWritesUnderTheRootAndKeepsTheLineInTheTrace)
{
    ScratchRoot r;
    r.write_file("/proc/sys/vm/vfs_cache_pressure", "100\n");
    int st = board_system("/bin/echo  10000 > /proc/sys/vm/vfs_cache_pressure\n");
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(r.read_file("/proc/sys/vm/vfs_cache_pressure"), "10000\n");
    EXPECT_EQ(last_system_result(r), "\"/bin/echo  10000 > /proc/sys/vm/vfs_cache_pressure\\n\" => 0");
}

TEST(BoardCommands, EchoIntoAMissingKernelNodeFailsAndCreatesNothing)
{
    ScratchRoot r;
    int st = board_system("echo 1 > /proc/sys/vm/no_such_knob");
    EXPECT_NE(WEXITSTATUS(st), 0);
    EXPECT_FALSE(r.exists("/proc/sys/vm/no_such_knob"));
}

TEST(BoardCommands, EchoIntoALiveNodeReachesItsHandler)
{
    ScratchRoot r;
    std::string got;
    sim::add_live_node("/proc/test_live", {[] { return std::string("state 7\n"); },
                                           [&](const std::string &t) { got = t; return 0; }});
    EXPECT_EQ(WEXITSTATUS(board_system("/bin/echo d > /proc/test_live")), 0);
    EXPECT_EQ(got, "d\n");
    int fd = board_open("/proc/test_live", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[32] = {};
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
    sim::register_driver({"test_drv.ko", [&](const std::string &p) { params = p; loads++; return 0; },
                          [] {}});
    EXPECT_NE(WEXITSTATUS(board_system("insmod /nand1/driver_files/test_drv.ko")), 0);
    EXPECT_EQ(loads, 0);
    r.write_file("/nand1/driver_files/test_drv.ko", "module");
    EXPECT_EQ(WEXITSTATUS(board_system("insmod /nand1/driver_files/test_drv.ko cvbs_gui=1")), 0);
    EXPECT_EQ(params, " cvbs_gui=1");
    EXPECT_TRUE(sim::driver_loaded("test_drv.ko"));
    EXPECT_NE(WEXITSTATUS(board_system("insmod /nand1/driver_files/test_drv.ko")), 0);
    EXPECT_EQ(loads, 1);
    sim::unload_all_drivers();
}

TEST(BoardCommands, UnknownCommandsAndShellSyntaxAreRefusedAndTraced)
{
    ScratchRoot r;
    for (const char *line : {"reboot_the_host_now", "echo 1; rm -rf /", "cat /etc/passwd | nc x 1",
                             "echo $(id) > /tmp/x"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(WEXITSTATUS(board_system(line)), 127);
        EXPECT_NE(last_system_result(r).find("refused"), std::string::npos);
    }
    EXPECT_FALSE(r.exists("/tmp/x"));
}

TEST(BoardDevices, NodesExistOnlyWhileRegisteredAndRouteTheirRequests)
{
    ScratchRoot r;
    struct Dev : sim::Device {
        int ioctl(unsigned long req, void *arg) override
        {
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
    for (auto &l : r.trace())
        if (l.node == "/dev/testdev" && l.request == "ioctl 31 START" && l.result == "0")
            seen = true;
    EXPECT_TRUE(seen);
}

TEST(BoardClock, SettingTheClockIsOnlyTraced)
{
    ScratchRoot r;
    timeval tv{1000, 0};
    EXPECT_EQ(board_settime(&tv), 0);
    auto t = r.trace();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back().request, "settime");
}
