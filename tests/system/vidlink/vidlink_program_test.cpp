// The bring-up tool on the board.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "board_system_test.h"

namespace {

using board::testing::BoardSystemTest;
using board::testing::exit_code;

const std::string kVidlink = PROGRAM_vidlink;
const std::string kReceiver = PROGRAM_eth_receiver;

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string run_capture(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Vidlink : public BoardSystemTest {};

TEST_F(Vidlink, HelpPrintsTheBannerTwiceAndEndsWith255)
{
    auto &p = board().start({kVidlink, "help"});
    EXPECT_EQ(exit_code(p.wait_exit(30)), 255);
    std::string out = p.out();
    EXPECT_EQ(count(out, "\n================== usage ========================\n"), 2u) << out;
    EXPECT_EQ(count(out, " usage : " + kVidlink + " driver_path channel(0:1ch or 1:2ch)\n"), 2u);
    EXPECT_EQ(count(out, " if channel use, you can get ES data and Audio data to current directory\n"), 2u);
    EXPECT_EQ(count(out, " ex) ./vidlink /nand1/driver_files 0\n"), 1u);
    EXPECT_EQ(count(out, "=================================================\n\n"), 2u);
    // Only what comes before the argument check ran.
    std::vector<std::string> lines;
    for (auto &l : board().trace())
        if (l.request == "system" || l.request == "insmod" || l.request == "open")
            lines.push_back(l.request + " " + l.argument);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "system \"echo 2 > /sys/devices/platform/i2c-gpio.2/i2c-2/2-0077/write\"",
                         "system \"ifconfig eth0 hw ether 02:0a:35:10:20:30;ifconfig eth0 192.0.2.10 netmask "
                         "255.255.255.0;route add default gw 192.0.2.1 eth0\"",
                         "system \"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\"",
                     }));
}

// The device trace of the start-up, in order, without the run's network:
// the tool's socket is refused and its sends fail.
TEST_F(Vidlink, StartUpInOrderAndNoSocketOutsideTheRunsNetwork)
{
    auto &p = board().start({kVidlink});
    ASSERT_TRUE(p.wait_for_line("create t_video_loop", 60)) << board().report();
    EXPECT_TRUE(p.wait_for_line("Send failed : sequence[ch:0]->1\n", 30)) << board().report();
    EXPECT_NE(p.err().find("board: socket refused: no network on this board"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("socket: Operation not permitted"), std::string::npos) << p.err();
    EXPECT_NE(p.out().find("1046."), std::string::npos);

    std::vector<std::string> seen;
    for (auto &l : board().trace()) {
        if (l.request == "insmod")
            seen.push_back("insmod " + l.node.substr(l.node.rfind('/') + 1));
        else if (l.request == "system" && l.argument.find("app_gxlib") != std::string::npos)
            seen.push_back("system " + l.argument);
        else if (l.node == "net")
            seen.push_back(l.request + " " + l.result.substr(0, 9));
        else if (l.node == "/dev/qv_mux" && l.request.rfind("ioctl", 0) == 0)
            seen.push_back(l.request.substr(l.request.rfind(' ') + 1));
        else if (l.node == "/dev/qv_trd6150" && l.request.rfind("ioctl", 0) == 0)
            seen.push_back(l.request.substr(l.request.rfind(' ') + 1) + "=" + l.argument);
    }
    const std::vector<std::string> want = {
        "insmod qv_sensor_front_PO2210N_drv.ko", "insmod qv_sensor_rear_HM0435_drv.ko",
        "insmod qv_capture0_drv.ko", "insmod qv_capture1_drv.ko", "insmod qv_capture2_drv.ko",
        "insmod qv_capture3_drv.ko", "insmod vpu_manager.ko", "insmod vpu_encoder.ko", "insmod vpu_decoder.ko",
        "insmod qv_mux_drv.ko", "system \"/nand1/app_gxlib /dev/fb0\"", "socket -1 EPERM ", "SIOCGIFINDEX -1 EBADF",
        // The output-off request comes before the multiplexer is open and
        // is refused by the hardware layer; the rest go in this order.
        "IOCTL_SET_MUX_DISP_ONOFF", "IOCTL_SET_MUX_ROTATE", "IOCTL_SET_MUX_CVBS_RES", "IOCTL_SET_MUX_LCD_RES",
        "IOCTL_SET_MUX_LIVE", "IOCTL_SET_MUX_LCD_ONOFF", "IOCTL_SET_MUX_DISP", "IOCTL_SET_MUX_DISP_FULL",
        "REG6=1", "REG7=1",
    };
    EXPECT_EQ(seen, want);
    EXPECT_EQ(board().root().read_file("/var/run/net/ifconfig"),
              "eth0 hwaddr 02:0a:35:10:20:30\neth0 inet 192.0.2.10\neth0 netmask 255.255.255.0\n");
    EXPECT_EQ(board().root().read_file("/var/run/net/route"), "default gw 192.0.2.1 dev eth0\n");
    EXPECT_EQ(board().root().read_file("/var/run/qv_trd6150"), "6 1\n7 1\n");
}

TEST_F(Vidlink, ASocketOfTheHostsNetworkIsRefusedWhateverTheEnvironmentSays)
{
    // This test process is in the host's network namespace.
    struct stat st;
    ASSERT_EQ(stat("/proc/self/ns/net", &st), 0);
    std::string self = std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
    // The host's own eth0 address, as a run would name its interface's.
    std::string host_mac = read_all("/sys/class/net/eth0/address");
    if (!host_mac.empty())
        host_mac.pop_back();
    struct Case {
        const char *netns, *host, *mac;
    } cases[] = {{nullptr, nullptr, nullptr},
                 {self.c_str(), nullptr, nullptr},
                 {self.c_str(), "1:2", "02:00:00:00:00:01"},
                 {self.c_str(), "1:2", host_mac.c_str()},
                 {"1:2", "3:4", "02:00:00:00:00:01"}};
    for (const Case &c : cases) {
        c.netns ? setenv("BOARD_NETNS", c.netns, 1) : unsetenv("BOARD_NETNS");
        c.host ? setenv("BOARD_HOST_NETNS", c.host, 1) : unsetenv("BOARD_HOST_NETNS");
        c.mac ? setenv("BOARD_NET_MAC", c.mac, 1) : unsetenv("BOARD_NET_MAC");
        for (int family : {AF_PACKET, AF_INET, AF_INET6}) {
            errno = 0;
            int fd = board_socket(family, family == AF_PACKET ? SOCK_RAW : SOCK_DGRAM, family == AF_PACKET ? 255 : 0);
            EXPECT_EQ(fd, -1) << family << " " << (c.netns ? c.netns : "-");
            EXPECT_EQ(errno, EPERM);
            if (fd >= 0)
                close(fd);
        }
    }
    unsetenv("BOARD_NETNS");
    unsetenv("BOARD_HOST_NETNS");
    unsetenv("BOARD_NET_MAC");
    // A local socket is not the network.
    int fd = board_socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_GE(fd, 0);
    board_close(fd);
}

struct Frame {
    std::vector<uint8_t> bytes;
};

std::vector<Frame> read_pcap(const std::string &path)
{
    std::string all = read_all(path);
    std::vector<Frame> v;
    if (all.size() < 24)
        return v;
    size_t at = 24;
    while (at + 16 <= all.size()) {
        uint32_t len;
        memcpy(&len, all.data() + at + 8, 4);
        at += 16;
        if (at + len > all.size())
            break;
        v.push_back({std::vector<uint8_t>(all.begin() + at, all.begin() + at + len)});
        at += len;
    }
    return v;
}

TEST_F(Vidlink, TheStreamReachesTheReceiverWholeAndInOrder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the run's network needs root";
    board().root().write_file("/var/run/vpu_enc/.keep", "");
    std::string pcap = board().dir() + "/received.pcap";
    auto &run = board().start({board::testing::board_cli(), "run", board().dir(), "--net", "--grace", "3", "--",
                               kVidlink, ":::", "@peer", kReceiver, pcap});
    ASSERT_TRUE(run.wait_for_line("create t_video_loop", 60)) << board().report();
    // Eight seconds of stream.
    ASSERT_TRUE(board::testing::wait_until([&] { return read_pcap(pcap).size() > 0; }, 30)) << board().report();
    sleep(8);
    run.stop(5);
    EXPECT_EQ(run.err().find("socket refused"), std::string::npos) << run.err();
    EXPECT_EQ(run.out().find("Send failed"), std::string::npos);

    auto frames = read_pcap(pcap);
    ASSERT_GT(frames.size(), 100u);
    // Reassembly by the fragment codes, checking every header.
    const uint8_t fixed[] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01, 0x00, 0x0A, 0x35, 0x10, 0x20, 0x30, 0x22, 0xF0,
                             0x00, 0x80};
    const uint8_t cip[] = {0x00, 0x0A, 0x35, 0x10, 0x20, 0x31, 0x33, 0x52, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::vector<uint8_t>> received;
    std::vector<uint8_t> cur;
    bool in_frame = false;
    int seq = -1;
    for (size_t i = 0; i < frames.size(); i++) {
        const auto &f = frames[i].bytes;
        SCOPED_TRACE("ethernet frame " + std::to_string(i));
        ASSERT_EQ(f.size(), 1046u);
        ASSERT_EQ(memcmp(f.data(), fixed, sizeof fixed), 0);
        ASSERT_EQ(memcmp(f.data() + 18, cip, sizeof cip), 0);
        ASSERT_EQ(f[36], 0x5F);
        ASSERT_EQ(f[37], 0xA0);
        ASSERT_EQ(f[38], 0x3F);
        ASSERT_EQ(f[39], 0x06);
        ASSERT_EQ(f[40], 0x00);
        ASSERT_EQ(f[41], f[16]);
        ASSERT_EQ(f[42], 0xBE);
        ASSERT_EQ(f[50], 0x10);
        ASSERT_EQ(f[53], 0x40);
        if (seq >= 0) {
            ASSERT_EQ(f[16], (seq + 1) & 0xff) << "a gap in the sequence numbers";
        }
        seq = f[16];
        unsigned len = (unsigned)f[34] << 8 | f[35];
        int code = f[17];
        if (code == 1) {
            ASSERT_FALSE(in_frame);
            ASSERT_EQ(len, 992u);
            cur.assign(f.begin() + 54, f.end());
            in_frame = true;
        } else if (code == 2) {
            ASSERT_TRUE(in_frame);
            ASSERT_EQ(len, 992u);
            cur.insert(cur.end(), f.begin() + 54, f.end());
        } else {
            ASSERT_EQ(code, 3);
            ASSERT_GE(len, 1u);
            ASSERT_LE(len, 992u);
            if (!in_frame)
                cur.clear();
            cur.insert(cur.end(), f.begin() + 54, f.begin() + 54 + len);
            for (size_t k = 54 + len; k < f.size(); k++)
                ASSERT_EQ(f[k], 0);
            received.push_back(cur);
            in_frame = false;
        }
    }
    ASSERT_GT(received.size(), 30u);

    // The encoder's payloads of the front camera, in push order.
    std::string es = read_all(board().root().host("/var/run/vpu_enc/es_ch0.h264"));
    std::ifstream idx(board().root().host("/var/run/vpu_enc/es_ch0.idx"));
    std::vector<std::string> pushed;
    std::vector<char> kinds;
    size_t size, at = 0;
    char kind;
    while (idx >> size >> kind) {
        ASSERT_LE(at + size, es.size());
        pushed.push_back(es.substr(at, size));
        kinds.push_back(kind);
        at += size;
    }
    auto as_string = [](const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); };
    size_t first = 0;
    while (first < pushed.size() && pushed[first] != as_string(received[0]))
        first++;
    ASSERT_LT(first, pushed.size()) << "the first frame received is none of the encoder's";
    EXPECT_EQ(kinds[first], 'I');   // the stream starts at an I-frame
    for (size_t i = 0; i < received.size(); i++) {
        ASSERT_LT(first + i, pushed.size());
        ASSERT_EQ(as_string(received[i]), pushed[first + i]) << "frame " << i << " is not the encoder's next";
    }

    // ffprobe decodes the stream with the count of frames received.
    std::string h264 = board().dir() + "/received.h264";
    {
        std::ofstream out(h264, std::ios::binary);
        for (auto &r : received)
            out.write(reinterpret_cast<const char *>(r.data()), (std::streamsize)r.size());
    }
    std::string probe = run_capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                    "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + h264 + "'");
    EXPECT_EQ(probe, "h264,1920,1080," + std::to_string(received.size()) + "\n");

    // tshark reads every frame as AVTP by its EtherType.
    std::string tshark = run_capture("tshark -r '" + pcap + "' -Y 'eth.type == 0x22f0 && frame.len == 1046' "
                                     "-T fields -e eth.src 2>/dev/null | sort | uniq -c");
    std::ostringstream want;
    want << frames.size() << " 00:0a:35:10:20:30\n";
    std::string got = tshark;
    got.erase(0, got.find_first_not_of(' '));
    EXPECT_EQ(got, want.str());
}

}  // namespace
