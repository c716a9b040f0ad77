// The board's parts the front panel drives:
//
//   /bin/trs7740_fwup -f IMAGE -t TARGET
//       the firmware writer: reads the image from under the root and keeps
//       it as "/board/flash/TARGET.img" (targets nand1, bootloader, mtd),
//       taking a little time per image.  Scenario lines:
//           TIME  fwup  [seconds=S] [fail=TARGET|all] [status=N]
//       seconds: time per image (default 3); fail: that target's writing
//       fails with exit status N (default 1), the flash left as it was.
//       A missing image fails with status 1.
//   the card's directory request 0x80017214 on "/mnt/SD0": accepted (0),
//       nothing is read or written through its argument.
//   the NAND drivers "TCC8920_nand.ko" (listed "TCC8920_nand") and
//       "TCC8920_ndd.ko" (listed "tcc_ndd"), loaded from "/lib/modules".
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "board.h"
#include "scenario.h"
#include "sim.h"

namespace board::sim::frontpanel {

namespace {

constexpr unsigned long kCardRequest = 0x80017214;

struct FwupSettings {
    double seconds = 3;
    std::string fail;
    int status = 1;
};

FwupSettings fwup_settings()
{
    FwupSettings s;
    double now = now_s();
    for (const ScenarioEvent &e : scenario().named("fwup")) {
        if (e.time > now)
            break;
        s.seconds = e.num("seconds", s.seconds);
        if (e.args.count("fail"))
            s.fail = e.arg("fail");
        s.status = (int)e.num("status", s.status);
    }
    return s;
}

int fwup(const CommandCall &call)
{
    std::string image, target;
    for (size_t i = 1; i + 1 < call.argv.size(); i++) {
        if (call.argv[i] == "-f")
            image = call.argv[++i];
        else if (call.argv[i] == "-t")
            target = call.argv[++i];
    }
    if (image.empty() || target.empty() || target.find('/') != std::string::npos) {
        fprintf(stderr, "trs7740_fwup: usage: trs7740_fwup -f IMAGE -t nand1|bootloader|mtd\n");
        trace("/bin/trs7740_fwup", "write", escape(call.line), "2 usage");
        return 2;
    }
    if (target != "nand1" && target != "bootloader" && target != "mtd") {
        fprintf(stderr, "trs7740_fwup: unknown target %s\n", target.c_str());
        trace("/bin/trs7740_fwup", "write", target, "2 unknown target");
        return 2;
    }
    std::string host = image[0] == '/' ? host_path(image) : image;
    std::ifstream in(host, std::ios::binary);
    if (!in) {
        fprintf(stderr, "trs7740_fwup: cannot open %s: %s\n", image.c_str(), strerror(ENOENT));
        trace("/bin/trs7740_fwup", "write", target + " " + image, "1 no image");
        return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    const FwupSettings s = fwup_settings();
    trace("/bin/trs7740_fwup", "write", target + " " + image + " " + std::to_string(bytes.size()) + " bytes",
          "started");
    struct timespec d;
    d.tv_sec = (time_t)s.seconds;
    d.tv_nsec = (long)((s.seconds - (double)d.tv_sec) * 1e9);
    if (s.seconds > 0)
        board_nanosleep(&d, nullptr);
    if (s.fail == "all" || s.fail == target) {
        fprintf(stderr, "trs7740_fwup: writing %s failed\n", target.c_str());
        trace("/bin/trs7740_fwup", "write", target + " " + image, std::to_string(s.status) + " failed");
        return s.status;
    }
    std::string dir = host_path("/board/flash");
    mkdir(host_path("/board").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::ofstream out(dir + "/" + target + ".img", std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        trace("/bin/trs7740_fwup", "write", target + " " + image, "1 flash write");
        return 1;
    }
    printf("trs7740_fwup: %s written (%zu bytes)\n", target.c_str(), bytes.size());
    trace("/bin/trs7740_fwup", "write", target + " " + image, "0");
    return 0;
}

int card_request(unsigned long request, void *arg)
{
    if (request != kCardRequest)
        return -ENOTTY;
    (void)arg;   // the driver's own business; the caller relies on no result
    return 0;
}

}  // namespace

BOARD_SIM_REGISTER(register_command("/bin/trs7740_fwup", fwup);
                   add_dir_ioctl("/mnt/SD0", card_request,
                                 [](unsigned long r) { return r == kCardRequest ? "SD_PRIVATE_0x14" : ""; });
                   register_driver(Driver{"TCC8920_nand.ko", [](const std::string &) { return 0; }, [] {}});
                   register_driver(Driver{"TCC8920_ndd.ko", [](const std::string &) { return 0; }, [] {}});
                   register_module_name("TCC8920_ndd.ko", "tcc_ndd"));

}  // namespace board::sim::frontpanel
