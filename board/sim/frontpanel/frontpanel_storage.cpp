// The front panel's storage commands on the board:
//
//   /bin/dd if=IN of=OUT [bs=N] [skip=N] [seek=N] [count=N]
//       copies COUNT blocks of BS bytes (default 512) from block SKIP of IN
//       to block SEEK of OUT (created mode 0644 when missing, never
//       truncated: a device image stays as large as it is); stops at IN's
//       end. Both paths are absolute board paths without "..".
//
// and lays "/dev/ndda1", the NAND's raw area, as a sparse file of 96 MiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim.h"

namespace board::sim::frontpanel {

namespace {

constexpr off_t kNandSize = 96LL * 1024 * 1024;

// Host path of a board path the command may touch, or "".
std::string device_path(const std::string &path)
{
    if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos ||
        (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
        return "";
    return host_path(path);
}

bool number(const std::string &text, unsigned long long *out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18)
        return false;
    *out = strtoull(text.c_str(), nullptr, 10);
    return true;
}

int dd(const CommandCall &call)
{
    std::string in, out;
    unsigned long long bs = 512, skip = 0, seek = 0, count = ~0ULL;
    for (size_t i = 1; i < call.argv.size(); i++) {
        const std::string &w = call.argv[i];
        size_t eq = w.find('=');
        std::string key = w.substr(0, eq), value = eq == std::string::npos ? "" : w.substr(eq + 1);
        bool ok = eq != std::string::npos;
        if (key == "if")
            in = value;
        else if (key == "of")
            out = value;
        else if (key == "bs")
            ok = ok && number(value, &bs) && bs > 0 && bs <= (1u << 20);
        else if (key == "skip")
            ok = ok && number(value, &skip);
        else if (key == "seek")
            ok = ok && number(value, &seek);
        else if (key == "count")
            ok = ok && number(value, &count);
        else
            ok = false;
        if (!ok) {
            fprintf(stderr, "dd: invalid operand '%s'\n", w.c_str());
            return 1;
        }
    }
    std::string hin = device_path(in), hout = device_path(out);
    if (hin.empty() || hout.empty()) {
        fprintf(stderr, "dd: refused (paths outside the board)\n");
        return 1;
    }
    int fi = ::open(hin.c_str(), O_RDONLY | O_CLOEXEC);
    if (fi < 0) {
        fprintf(stderr, "dd: can't open '%s': %s\n", in.c_str(), strerror(errno));
        return 1;
    }
    int fo = ::open(hout.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fo < 0) {
        fprintf(stderr, "dd: can't open '%s': %s\n", out.c_str(), strerror(errno));
        ::close(fi);
        return 1;
    }
    std::vector<char> block(bs);
    unsigned long long done = 0, bytes = 0;
    off_t rpos = (off_t)(skip * bs), wpos = (off_t)(seek * bs);
    int code = 0;
    while (done < count) {
        ssize_t n = ::pread(fi, block.data(), bs, rpos);
        if (n < 0) {
            code = 1;
            break;
        }
        if (n == 0)
            break;
        if (::pwrite(fo, block.data(), (size_t)n, wpos) != n) {
            code = 1;
            break;
        }
        rpos += n;
        wpos += n;
        bytes += (unsigned long long)n;
        ++done;
    }
    ::close(fi);
    ::close(fo);
    fprintf(stderr, "%llu+0 records in\n%llu+0 records out\n%llu bytes copied\n", done, done, bytes);
    trace("/bin/dd", "copy", call.line, std::to_string(code));
    return code;
}

void lay(const std::string &host_root)
{
    std::string dev = host_root + "/dev";
    mkdir(dev.c_str(), 0755);
    std::string nand = dev + "/ndda1";
    int fd = ::open(nand.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size < kNandSize && ftruncate(fd, kNandSize) != 0)
            fprintf(stderr, "board: cannot size %s\n", nand.c_str());
        ::close(fd);
    }
}

}  // namespace

BOARD_SIM_REGISTER(register_command("/bin/dd", dd); register_layout_step("frontpanel_storage", lay));

}  // namespace board::sim::frontpanel
