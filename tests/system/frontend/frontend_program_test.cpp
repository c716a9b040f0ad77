// The front panel on the simulated board: its start in order, the
// micro-controller link on the wire, SIGTERM, no card, the shutdown event,
// a silent or garbling micro-controller, and the firmware upgrade.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board_system_test.h"

using board::sim::TraceLine;
using board::testing::Stream;

namespace {

struct Edition {
    const char *name;
    const char *program;
    size_t overlay;
};
const Edition kEditions[] = {{"varlo260", PROGRAM_frontend_varlo260, 40}, {"qlt580", PROGRAM_frontend_qlt580, 48}};
void PrintTo(const Edition &e, std::ostream *os) { *os << e.name; }

class FrontendTest : public board::testing::BoardSystemTest, public ::testing::WithParamInterface<Edition> {
protected:
    board::testing::Program &start() { return board().start({GetParam().program}); }

    // Every byte the front panel put on the micro-controller's wire, in order.
    std::string wire() const
    {
        std::string bytes;
        for (const TraceLine &l : const_cast<FrontendTest *>(this)->board().trace())
            if (l.node == "/dev/ttyTCC2" && l.request == "tx")
                bytes += l.argument + " ";
        return bytes;
    }
    // The wire cut into 4-byte frames; false when it is not whole frames.
    static bool frames(const std::string &wire, std::vector<std::string> *out)
    {
        std::vector<std::string> b;
        std::string w;
        for (size_t i = 0; i + 2 <= wire.size();) {
            if (wire[i] == ' ') {
                i++;
                continue;
            }
            b.push_back(wire.substr(i, 2));
            i += 2;
        }
        if (b.size() % 4)
            return false;
        for (size_t i = 0; i < b.size(); i += 4) {
            unsigned s = std::stoul(b[i], nullptr, 16) + std::stoul(b[i + 1], nullptr, 16) +
                         std::stoul(b[i + 2], nullptr, 16);
            if (b[i] != "32" || (s & 0xff) != std::stoul(b[i + 3], nullptr, 16))
                return false;
            out->push_back(b[i] + " " + b[i + 1] + " " + b[i + 2] + " " + b[i + 3]);
        }
        return true;
    }
    static long count(const std::vector<std::string> &v, const std::string &x)
    {
        return std::count(v.begin(), v.end(), x);
    }
    // Index of the first trace line matching, or -1.
    long first(const std::function<bool(const TraceLine &)> &pred)
    {
        auto t = board().trace();
        for (size_t i = 0; i < t.size(); i++)
            if (pred(t[i]))
                return (long)i;
        return -1;
    }
    long first_system(const std::string &line)
    {
        return first([&](const TraceLine &l) { return l.request == "system" && l.argument == "\"" + line + "\""; });
    }
};

TEST_P(FrontendTest, StartsInOrderAndKeepsTheLinkAlive)
{
    auto &p = start();
    ASSERT_TRUE(p.wait_for_line("Creator ... Complete", 20, Stream::err));
    ASSERT_TRUE(board().wait_for_trace(
        [](const TraceLine &l) { return l.node == "/dev/ttyTCC2" && l.request == "tx" &&
                                        l.argument.find("32 02 00 34") != std::string::npos; },
        5));
    sleep(4);
    EXPECT_TRUE(p.running());

    long volume = first_system("/usr/bin/amixer cset numid=17 26");
    long heartbeat = first([](const TraceLine &l) { return l.node == "/dev/ttyTCC2" && l.request == "tx"; });
    long dialog = first([](const TraceLine &l) { return l.node == "disko" && l.request == "load" &&
                                                        l.argument.find("share/script/main.xml") == 0; });
    long popup = first([](const TraceLine &l) { return l.node == "disko" && l.request == "load" &&
                                                       l.argument.find("popup_main.xml") != std::string::npos; });
    long background = first([](const TraceLine &l) { return l.node == "disko" && l.request == "picture" &&
                                                            l.argument == "main share/images/kor.png"; });
    long touch = first_system("/bin/echo i > /proc/ak4184");
    long backlight = first_system("/bin/echo 2900 > /sys/devices/platform/kevo-gpio/backlight");
    long volume3 = first_system("/usr/bin/amixer cset numid=17 21");
    long modes = first_system("/bin/echo 0 > /sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mode");
    long marker = first([](const TraceLine &l) { return l.node == "/mnt/SD0/VARLO260_UPDATE.bin"; });
    long mute = first_system("/usr/bin/amixer cset numid=17  0");
    long started = first([](const TraceLine &l) { return l.node == "/dev/ttyTCC2" && l.request == "write" &&
                                                         l.argument == "\"\\x02\""; });
    std::vector<long> order = {volume, heartbeat, dialog, popup, background, touch, backlight,
                               volume3, modes, marker, mute, started};
    for (size_t i = 0; i < order.size(); i++)
        EXPECT_GE(order[i], 0) << "step " << i << " missing";
    for (size_t i = 1; i < order.size(); i++)
        EXPECT_LT(order[i - 1], order[i]) << "step " << i << " out of order";
    std::string err = p.err();
    EXPECT_LT(err.find("mount success."), err.find("File Not Exist"));
    EXPECT_LT(err.find("File Not Exist"), err.find("Creator ... Complete"));

    std::vector<std::string> f;
    ASSERT_TRUE(frames(wire(), &f)) << wire();
    EXPECT_EQ(count(f, "32 02 00 34"), 1) << wire();
    // The micro-controller reports once a second: a heartbeat after each,
    // more than one in the 4 s after the start's end.
    EXPECT_GE(count(f, "32 01 00 33"), 5) << wire();

    // The overlay segment: the edition's record size, mode 0660, cleared.
    int id = shmget(1577, 0, 0);
    ASSERT_GE(id, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, GetParam().overlay);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
    EXPECT_TRUE(board().reboots().empty());
}

TEST_P(FrontendTest, SigtermPrintsTheBacktraceAndRebootsOnce)
{
    auto &p = start();
    ASSERT_TRUE(p.wait_for_line("Creator ... Complete", 20, Stream::err));
    p.signal(SIGTERM);
    ASSERT_TRUE(board().wait_for_reboot(5));
    auto st = p.wait_exit(5);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL) << "ended by the board's reboot";
    EXPECT_NE(p.out().find("Quorvane BackTrace Obtained"), std::string::npos);
    EXPECT_NE(p.err().find("\33[22;32mSIGTERM\n\33[0m"), std::string::npos);
    EXPECT_NE(p.err().find("] Reboot"), std::string::npos);
    auto r = board().reboots();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find("\tsignal"), std::string::npos);
}

TEST_P(FrontendTest, WithoutACardItRebootsAfterCommandTwo)
{
    // With "nodelete" from the debug file the images stay and the marker
    // file is made; otherwise the images go.
    for (bool nodelete : {false, true}) {
        SCOPED_TRACE(nodelete ? "nodelete" : "images removed");
        TearDown();
        SetUp();
        board().root().write_file("/proc/mounts", "rootfs / rootfs rw 0 0\n/dev/ndda1 /nand1 vfat rw 0 0\n");
        board().root().write_file("/mnt/SD0/VARLO260_OS.bin", "image");
        if (nodelete)
            board().root().write_file("/mnt/SD0/Configs/debug.xml",
                                      "<debug><function name=\"active\"><func name=\"nodelete\" enable=\"true\"/>"
                                      "</function></debug>");
        auto &p = start();
        ASSERT_TRUE(board().wait_for_reboot(20));
        p.wait_exit(5);
        EXPECT_NE(p.err().find("/mnd/SD0:::::::::::::::::::::::::::::::::mount fail."), std::string::npos);
        EXPECT_NE(p.err().find(nodelete ? "systemReboot..nodelete: 1" : "systemReboot..nodelete: 0"),
                  std::string::npos);
        EXPECT_EQ(p.err().find("Creator ... Complete"), std::string::npos);
        long files = nodelete ? first_system("/bin/touch /mnt/SD0/NODELETE.cfg")
                              : first_system("/bin/rm -rf /mnt/SD0/VARLO260_*");
        long sync = first_system("/bin/sync");
        long off = first_system("/bin/echo 0 > /sys/devices/platform/kevo-gpio/backlight");
        long cmd2 = first([](const TraceLine &l) { return l.node == "/dev/ttyTCC2" && l.request == "write" &&
                                                          l.argument == "\"\\x02\""; });
        long reboot = first([](const TraceLine &l) { return l.node == "/sbin/reboot"; });
        EXPECT_GE(files, 0);
        EXPECT_LT(files, sync);
        EXPECT_LT(sync, off);
        EXPECT_LT(off, cmd2);
        EXPECT_LT(cmd2, reboot);
        EXPECT_EQ(board().root().exists("/mnt/SD0/VARLO260_OS.bin"), nodelete);
        EXPECT_EQ(board().root().exists("/mnt/SD0/NODELETE.cfg"), nodelete);
        EXPECT_NE(board().reboots().at(0).find("\tcommand"), std::string::npos);
    }
}

TEST_P(FrontendTest, TheOverlaySegmentIsReusedAndClearedOrRefused)
{
    struct Case {
        size_t size;
        bool refused;
    } cases[] = {{64, false}, {GetParam().overlay, false}, {16, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        TearDown();
        SetUp();
        int id = shmget(1577, c.size, IPC_CREAT | 0660);
        ASSERT_GE(id, 0);
        auto *mem = static_cast<unsigned char *>(shmat(id, nullptr, 0));
        memset(mem, 0xAB, c.size);
        auto &p = start();
        ASSERT_TRUE(p.wait_for_line("Creator ... Complete", 20, Stream::err));
        EXPECT_EQ(p.err().find("shmget Error") != std::string::npos, c.refused);
        for (size_t i = 0; i < c.size; i++) {
            unsigned char want = !c.refused && i < GetParam().overlay ? 0 : 0xAB;
            ASSERT_EQ(mem[i], want) << "byte " << i;
        }
        shmdt(mem);
    }
}

TEST_P(FrontendTest, TheShutdownEventSendsCommandTwoBetweenHeartbeats)
{
    auto &p = start();
    ASSERT_TRUE(p.wait_for_line("Creator ... Complete", 20, Stream::err));
    auto &inject = board().start({PROGRAM_disko_inject, "event", "SHUTDOWN"});
    auto st = inject.wait_exit(10);
    ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
    ASSERT_TRUE(p.wait_for_output([](const std::string &e) {
        size_t a = e.find("Post System Shutdown");
        return a != std::string::npos && e.find("Post System Shutdown", a + 1) != std::string::npos;
    }, 5, Stream::err));
    sleep(2);
    std::vector<std::string> f;
    ASSERT_TRUE(frames(wire(), &f)) << "frames of two threads never interleave: " << wire();
    EXPECT_EQ(count(f, "32 02 00 34"), 2);
    EXPECT_TRUE(p.running());
}

struct LinkCase {
    const char *name;
    const char *scenario;
    bool blocked;
};
class FrontendLinkTest : public FrontendTest {};

TEST_P(FrontendLinkTest, TheMicroControllerSilentGarblingOrShort)
{
    const LinkCase cases[] = {
        {"silent", "0 m3 reports=off\n", false},
        {"garbage", "0 m3 garbage=1\n", false},
        {"short read", "0 short_read /dev/ttyTCC2 bytes=3 times=1\n", true},
    };
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh board per case.
        TearDown();
        SetUp();
        board().set_scenario(c.scenario);
        auto &p = start();
        ASSERT_TRUE(p.wait_for_line("Creator ... Complete", 20, Stream::err));
        sleep(5);
        std::vector<std::string> f;
        ASSERT_TRUE(frames(wire(), &f)) << wire();
        long beats = count(f, "32 01 00 33");
        if (c.blocked) {
            EXPECT_NE(p.err().find("Read Size Error:3."), std::string::npos);
            size_t before = f.size();
            sleep(2);
            std::vector<std::string> g;
            frames(wire(), &g);
            EXPECT_EQ(g.size(), before) << "nothing is sent once the link is blocked";
            EXPECT_EQ(count(g, "32 02 00 34"), 0) << "the first report was short: command 2 is never sent";
        } else {
            // One heartbeat a second (the silent wait, or after each report).
            EXPECT_GE(beats, 6);
            EXPECT_LE(beats, 12);
            EXPECT_EQ(count(f, "32 02 00 34"), 1);
        }
    }
}

TEST_P(FrontendTest, AFailingWriterKeepsTheImagesAndDoesNotReboot)
{
    for (const char *f : {"VARLO260_UPDATE.bin", "VARLO260_FS.bin", "VARLO260_LOADER.bin", "VARLO260_OS.bin"})
        board().root().write_file(std::string("/mnt/SD0/") + f, std::string("image ") + f);
    board().set_scenario("0 fwup seconds=0.2 fail=bootloader\n");
    auto &p = start();
    ASSERT_TRUE(p.wait_for_line("Creator ... Complete", 30, Stream::err));
    EXPECT_NE(p.err().find("===================upgrade fail:/bin/trs7740_fwup -f /mnt/SD0/VARLO260_LOADER.bin -t "
                           "bootloader"),
              std::string::npos);
    EXPECT_GE(first_system("/bin/trs7740_fwup -f /mnt/SD0/VARLO260_FS.bin -t nand1"), 0);
    EXPECT_LT(first_system("/bin/trs7740_fwup -f /mnt/SD0/VARLO260_OS.bin -t mtd"), 0);
    sleep(3);
    EXPECT_TRUE(board().reboots().empty());
    EXPECT_TRUE(p.running());
    for (const char *f : {"VARLO260_UPDATE.bin", "VARLO260_FS.bin", "VARLO260_LOADER.bin", "VARLO260_OS.bin"})
        EXPECT_TRUE(board().root().exists(std::string("/mnt/SD0/") + f)) << f;
}

// The whole upgrade: about two minutes of progress, in real time in one
// edition and on a board clock four times as fast in the other.
TEST_P(FrontendTest, UpgradesTheFirmwareAndReboots)
{
    if (std::string(GetParam().name) != "varlo260")
        board().set_rate(4);
    for (const char *f : {"VARLO260_UPDATE.bin", "VARLO260_FS.bin", "VARLO260_LOADER.bin", "VARLO260_OS.bin"})
        board().root().write_file(std::string("/mnt/SD0/") + f, std::string("image ") + f);
    auto &p = start();
    ASSERT_TRUE(board().wait_for_reboot(200));
    p.wait_exit(5);
    const char *lines[] = {"/bin/trs7740_fwup -f /mnt/SD0/VARLO260_FS.bin -t nand1",
                           "/bin/trs7740_fwup -f /mnt/SD0/VARLO260_LOADER.bin -t bootloader",
                           "/bin/trs7740_fwup -f /mnt/SD0/VARLO260_OS.bin -t mtd", "/bin/rm -rf /mnt/SD0/VARLO260_*",
                           "/bin/sync"};
    long prev = -1;
    for (const char *l : lines) {
        long at = first_system(l);
        EXPECT_GT(at, prev) << l;
        prev = at;
    }
    EXPECT_EQ(board().root().read_file("/board/flash/nand1.img"), "image VARLO260_FS.bin");
    EXPECT_EQ(board().root().read_file("/board/flash/mtd.img"), "image VARLO260_OS.bin");
    for (const char *f : {"VARLO260_UPDATE.bin", "VARLO260_FS.bin", "VARLO260_LOADER.bin", "VARLO260_OS.bin"})
        EXPECT_FALSE(board().root().exists(std::string("/mnt/SD0/") + f)) << f;
    std::string err = p.err();
    EXPECT_NE(err.find("WIDTH =  583 (TIMES: 1207)"), std::string::npos);
    EXPECT_EQ(err.find("WIDTH =  583 (TIMES: 1206)"), std::string::npos);
    EXPECT_NE(p.out().find("SysStat.nodelete: [0]"), std::string::npos);
    long sysoff = first([](const TraceLine &l) { return l.node == "disko" && l.request == "picture" &&
                                                        l.argument.find("Korea/sysdown.png") != std::string::npos; });
    long reboot = first([](const TraceLine &l) { return l.node == "/sbin/reboot"; });
    EXPECT_GE(sysoff, 0);
    EXPECT_LT(sysoff, reboot);
    EXPECT_EQ(err.find("Creator ... Complete"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Editions, FrontendTest, ::testing::ValuesIn(kEditions),
                         [](const auto &i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Editions, FrontendLinkTest, ::testing::ValuesIn(kEditions),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace
