// The bring-up tool's side of the simulated board.
//
// "/dev/qv_trd6150" - the TRD6150 video receiver's register device, built
// into the board's kernel (no module loads it).  Every request is one
// register: the request number is the register, the argument a 32-bit
// integer.  Registers 6, 7 and 8 are controls (a request writes the
// integer), register 9 is the DPC scan status (a request reads it: 0x5A
// after a scan was started through register 8, else 0); on any other
// register below 256 an integer of -1 reads the register, any other value
// writes it.  Registers from 256 up do not exist (EINVAL).  The register
// file is kept as text in "/var/run/qv_trd6150" (one "REG VALUE" line per
// register written, in register order), which every program and the tests
// can read; scenario "fail /dev/qv_trd6150 REG" makes a request fail.
//
// "ifconfig" and "route" record what they are given in
// "/var/run/net/ifconfig" and "/var/run/net/route" (one line per setting)
// and never touch a real interface; an IPv4 address outside the
// documentation ranges (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24) is
// refused (status 1), so no board setting names a real network.
//
// "/nand1/app_gxlib /dev/fb0" - the outside graphics client: it runs in
// the foreground for a moment and exits 0 ("/bin/cp A B" is the board's
// own cp); "/nand1/alsa_conf/audio_ctrl N" does nothing (0).
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "board.h"
#include "faults.h"
#include "sim.h"

namespace board::sim::bringup {

namespace {

namespace fs = std::filesystem;

constexpr const char *kIspNode = "/dev/qv_trd6150";
constexpr const char *kRegFile = "/var/run/qv_trd6150";
constexpr uint32_t kRegCount = 256;
constexpr int32_t kDpcDone = 0x5A;

std::mutex g_reg_mu;

std::map<uint32_t, int32_t> load_regs()
{
    std::map<uint32_t, int32_t> regs;
    std::ifstream in(host_path(kRegFile));
    uint32_t r;
    int32_t v;
    while (in >> r >> v)
        regs[r] = v;
    return regs;
}

void store_regs(const std::map<uint32_t, int32_t> &regs)
{
    std::string path = host_path(kRegFile);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (auto &[r, v] : regs)
            out << r << ' ' << v << '\n';
    }
    fs::rename(tmp, path, ec);
}

class IspDevice : public Device {
public:
    int ioctl(unsigned long request, void *arg) override
    {
        if (request >= kRegCount)
            return -EINVAL;
        if (!arg)
            return -EFAULT;
        if (int e = injected_fault(kIspNode, request, request_name(request)))
            return -e;
        int32_t *word = static_cast<int32_t *>(arg);
        std::lock_guard<std::mutex> g(g_reg_mu);
        auto regs = load_regs();
        bool read = request == 9 || (request != 6 && request != 7 && request != 8 && *word == -1);
        if (read) {
            *word = regs.count((uint32_t)request) ? regs[(uint32_t)request] : 0;
            return 0;
        }
        regs[(uint32_t)request] = *word;
        if (request == 8)
            regs[9] = kDpcDone;
        store_regs(regs);
        return 0;
    }
    std::string request_name(unsigned long request) override { return "REG" + std::to_string(request); }
    std::string describe_arg(unsigned long, const void *arg) override
    {
        return arg ? std::to_string(*static_cast<const int32_t *>(arg)) : std::string("null");
    }
};

bool documentation_address(const std::string &text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    uint32_t v = ntohl(a.s_addr);
    return (v >> 8) == 0xC00002 || (v >> 8) == 0xC63364 || (v >> 8) == 0xCB0071;
}

bool valid_mac(const std::string &text)
{
    unsigned b[6];
    char tail;
    return sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) == 6;
}

void record(const std::string &file, const std::string &line)
{
    std::string path = host_path("/var/run/net/" + file);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::app) << line << '\n';
}

// ifconfig IF hw ether MAC | ifconfig IF ADDR [netmask MASK] [up|down]
int ifconfig(const CommandCall &c)
{
    const auto &a = c.argv;
    if (a.size() < 3) {
        fprintf(stderr, "ifconfig: a setting is needed\n");
        return 1;
    }
    std::string ifname = a[1];
    if (a[2] == "hw") {
        if (a.size() != 5 || a[3] != "ether" || !valid_mac(a[4])) {
            fprintf(stderr, "ifconfig: hw ether MAC\n");
            return 1;
        }
        record("ifconfig", ifname + " hwaddr " + a[4]);
        return 0;
    }
    for (size_t i = 2; i < a.size(); i++) {
        if (a[i] == "up" || a[i] == "down") {
            record("ifconfig", ifname + " " + a[i]);
        } else if (a[i] == "netmask" && i + 1 < a.size()) {
            record("ifconfig", ifname + " netmask " + a[++i]);
        } else if (documentation_address(a[i])) {
            record("ifconfig", ifname + " inet " + a[i]);
        } else {
            fprintf(stderr, "ifconfig: %s: not a documentation address, not set\n", a[i].c_str());
            return 1;
        }
    }
    return 0;
}

// route add default gw GW [IF]
int route(const CommandCall &c)
{
    const auto &a = c.argv;
    if (a.size() < 5 || a[1] != "add" || a[2] != "default" || a[3] != "gw") {
        fprintf(stderr, "route: add default gw GATEWAY [IF]\n");
        return 1;
    }
    if (!documentation_address(a[4])) {
        fprintf(stderr, "route: %s: not a documentation address, not set\n", a[4].c_str());
        return 1;
    }
    record("route", "default gw " + a[4] + (a.size() > 5 ? " dev " + a[5] : std::string()));
    return 0;
}

int app_gxlib(const CommandCall &c)
{
    if (c.background)
        return 0;
    // The client draws its start screen and ends.
    board_usleep(200 * 1000);
    return 0;
}

void lay(const std::string &host_root)
{
    std::error_code ec;
    fs::create_directories(host_root + "/nand1/alsa_conf", ec);
    fs::create_directories(host_root + "/usr/share/alsa", ec);
    fs::create_directories(host_root + "/var/run/net", ec);
    // Each capture configuration is the board's ALSA configuration (laid by
    // the sound card's step, which runs before this one) under its name, so
    // that copying one into place keeps the card working.
    std::ifstream in(host_root + "/usr/share/alsa/alsa.conf");
    std::stringstream conf;
    conf << in.rdbuf();
    for (const char *f : {"alsa_8000HZ_1CH_8BITS_PCM", "alsa_8000HZ_1CH_16BITS_PCM", "alsa_16000HZ_1CH_8BITS_PCM",
                          "alsa_16000HZ_1CH_16BITS_PCM", "alsa_22050HZ_1CH_16BITS_PCM",
                          "alsa_44100HZ_1CH_16BITS_PCM"})
        std::ofstream(host_root + "/nand1/alsa_conf/" + f + ".conf") << "# " << f << "\n" << conf.str();
    std::ofstream(host_root + "/nand1/app_gxlib") << "graphics client\n";
    std::ofstream(host_root + "/nand1/alsa_conf/audio_ctrl") << "audio control\n";
}

}  // namespace

BOARD_SIM_REGISTER(
    add_node(kIspNode, [](int, int *) -> std::unique_ptr<Device> { return std::make_unique<IspDevice>(); });
    register_command("ifconfig", ifconfig); register_command("route", route);
    register_command("/nand1/app_gxlib", app_gxlib);
    register_command("/nand1/alsa_conf/audio_ctrl", [](const CommandCall &) { return 0; });
    register_layout_step("vidlink", lay));

}  // namespace board::sim::bringup
