// fat_sim.cpp - the card's FAT driver on the simulated board (see fat_sim.h).
#include "fat_sim.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "faults.h"
#include "scenario.h"
#include "sim.h"

namespace fs = std::filesystem;

namespace board::sim::fat {

namespace {

constexpr const char *kMount = "/mnt/SD0";
constexpr const char *kFolders[kRuns] = {"Configs", "Normal", "Event", "Parking",
                                         "Motion", "Camcorder", "Myfolder", "log"};
constexpr const char *kKeys[kRuns] = {"cft", "nor", "evt", "prk", "mot", "usr", "kep", "log"};
// The partition of the laid root's /proc/partitions (mmcblk0p1, 7757824 KiB).
constexpr uint64_t kDefaultBytes = 7757824ull * 1024;
constexpr uint32_t kDefaultClusterBytes = 32768;
// Shares of a card that the scenario does not describe.
constexpr double kDefaultShare[kRuns] = {1, 50, 15, 10, 8, 8, 6, 2};
// The first data cluster of a FAT file system.
constexpr uint32_t kFirstCluster = 2;

// The mutex guards all the other fields. last_free holds the free counts of the previous computed
// answer and means nothing until have_last is set.
struct State {
    std::mutex mu;
    std::optional<ClusterInfo> literal;
    uint32_t last_free[kRuns] = {};
    bool have_last = false;
};

State &state()
{
    static State *s = new State;   // never destroyed: threads may outlive exit()
    return *s;
}

// "START:END:FREE[:PREV]" of a literal line.
bool parse_run(const std::string &text, RunInfo *run)
{
    // Fields are read with base 0, so "0x10" counts as 16. Results go into v first and reach *run
    // only when the whole text is accepted, so a refused text leaves the run as it was. "2:101:40"
    // gives n = 3, while "2:101:" fails because nothing follows the last colon.
    unsigned long v[4] = {0, 0, 0, 0};
    int n = 0;
    const char *p = text.c_str();
    while (n < 4) {
        char *end = nullptr;
        // strtoul sets errno on overflow but does not clear it on success, so an old value would
        // look like a failure here.
        errno = 0;
        unsigned long x = strtoul(p, &end, 0);
        if (end == p || errno != 0 || x > UINT32_MAX)
            return false;
        v[n++] = x;
        if (*end == '\0')
            break;
        if (*end != ':')
            return false;
        p = end + 1;
    }
    if (n < 3)
        return false;
    run->start_cluster = (uint32_t)v[0];
    run->end_cluster = (uint32_t)v[1];
    run->free_clusters = (uint32_t)v[2];
    // Without a PREV field the run reports the same count before and now, that is, no change.
    run->prev_free = (uint32_t)(n == 4 ? v[3] : v[2]);
    return true;
}

// A key that is missing or does not parse leaves its run all zero. The other runs are still
// filled, and a bad text is only reported on stderr.
ClusterInfo literal_from(const ScenarioEvent &e)
{
    ClusterInfo rec{};
    rec.cluster_bytes = (uint32_t)e.num("cluster", 0);
    for (int i = 0; i < kRuns; ++i) {
        std::string v = e.arg(kKeys[i]);
        if (!v.empty() && !parse_run(v, &rec.parts[i]))
            fprintf(stderr, "board: scenario line %d: fat %s=%s is not START:END:FREE\n", e.line, kKeys[i],
                    v.c_str());
    }
    return rec;
}

// The scenario's latest line of either name at this moment.
std::optional<ScenarioEvent> latest_card_line()
{
    double t = now_s();
    auto card = scenario().last("card", t);
    auto lit = scenario().last("fat", t);
    // When both names have a line in force, the higher line number decides, not the event time.
    if (card && lit)
        return card->line > lit->line ? card : lit;
    return card ? card : lit;
}

}  // namespace

const char *run_folder(int run) { return run >= 0 && run < kRuns ? kFolders[run] : ""; }
const char *run_key(int run) { return run >= 0 && run < kRuns ? kKeys[run] : ""; }

Card card_now()
{
    // Only the latest "card" line counts. Whatever it leaves out falls back to the defaults, not
    // to an earlier "card" line.
    Card c;
    c.bytes = kDefaultBytes;
    c.cluster_bytes = kDefaultClusterBytes;
    for (int i = 0; i < kRuns; ++i)
        c.share[i] = kDefaultShare[i];
    auto e = scenario().last("card", now_s());
    if (!e)
        return c;
    for (auto &w : e->words)
        if (w == "absent")
            c.present = false;
    // Testing for the key keeps an explicit mb=0 apart from an omitted one. mb=1.5 gives 1572864
    // bytes, and a negative size becomes 0.
    if (e->args.count("mb"))
        c.bytes = (uint64_t)std::llround(std::max(0.0, e->num("mb")) * 1048576.0);
    if (e->args.count("cluster_kb")) {
        double kb = e->num("cluster_kb");
        // The bounds keep the result between 512 bytes and 1 GiB, so it is never 0 and fits 32
        // bits. Outside them the default size is used.
        c.cluster_bytes = kb >= 0.5 && kb <= 1048576 ? (uint32_t)std::llround(kb * 1024) : kDefaultClusterBytes;
    }
    // Shares are not scaled to add up to 100. cluster_info_now() cuts the later runs short when
    // they ask for more than the card has.
    for (int i = 0; i < kRuns; ++i)
        if (e->args.count(kKeys[i]))
            c.share[i] = std::max(0.0, e->num(kKeys[i]));
    return c;
}

uint64_t folder_clusters(const std::string &board_dir, uint32_t cluster_bytes)
{
    if (cluster_bytes == 0)
        return 0;
    uint64_t n = 0;
    std::error_code ec;
    fs::path dir = host_path(board_dir);
    if (!fs::is_directory(dir, ec))
        return 0;
    // Each file has its own error code, so one that cannot be examined is skipped without ending
    // the walk. An error in ec ends it, and the clusters counted so far are returned.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec))
            continue;
        uint64_t size = it->file_size(fec);
        if (fec)
            continue;
        // With 32768-byte clusters a file of 1 byte takes 1 cluster, one of 32769 bytes takes 2
        // and an empty one takes none.
        n += (size + cluster_bytes - 1) / cluster_bytes;
    }
    return n;
}

bool cluster_info_now(ClusterInfo *out)
{
    // Sources are tried in order: the literal set by a test, a "fat" line if it is the latest,
    // then the computed layout. The first two return early and leave last_free alone, so prev_free
    // compares computed answers only.
    State &s = state();
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (s.literal) {
            *out = *s.literal;
            return true;
        }
    }
    auto line = latest_card_line();
    if (line && line->name == "fat") {
        *out = literal_from(*line);
        return true;
    }
    Card c = card_now();
    if (!c.present)
        return false;

    ClusterInfo rec{};
    rec.cluster_bytes = c.cluster_bytes;
    uint64_t total = c.cluster_bytes ? c.bytes / c.cluster_bytes : 0;
    uint64_t next = kFirstCluster;
    // Runs lie back to back. The default card has 242432 clusters: 1 percent floors to 2424, so
    // the first run is 2 to 2425, and the second, at 50 percent, is 2426 to 123641.
    uint64_t last = kFirstCluster + total;   // one past the card's last cluster
    for (int i = 0; i < kRuns; ++i) {
        uint64_t want = (uint64_t)std::floor((double)total * c.share[i] / 100.0);
        // next never passes last, because it grows by at most what is left, so this subtraction
        // cannot wrap.
        uint64_t len = std::min(want, last - next);
        RunInfo &r = rec.parts[i];
        // A run without room, or one whose end would not fit 32 bits, stays all zero and does not
        // move next.
        if (len == 0 || next + len - 1 > UINT32_MAX)
            continue;
        r.start_cluster = (uint32_t)next;
        r.end_cluster = (uint32_t)(next + len - 1);
        uint64_t used = folder_clusters(std::string(kMount) + "/" + kFolders[i], c.cluster_bytes);
        // A folder holding more than its run reports 0 free instead of wrapping around.
        r.free_clusters = (uint32_t)(used < len ? len - used : 0);
        next += len;
    }
    // The lock is taken only now, so the folder walks above do not hold up other threads.
    std::lock_guard<std::mutex> g(s.mu);
    for (int i = 0; i < kRuns; ++i) {
        // The first answer has no predecessor and repeats its own count. If it gave 2424 and a
        // 3-cluster file is then added, the next answer has 2421 free and 2424 as previous.
        rec.parts[i].prev_free = s.have_last ? s.last_free[i] : rec.parts[i].free_clusters;
        s.last_free[i] = rec.parts[i].free_clusters;
    }
    s.have_last = true;
    *out = rec;
    return true;
}

void fat_set_literal(const ClusterInfo *record)
{
    std::lock_guard<std::mutex> g(state().mu);
    // The record is copied, so the caller's may go away afterwards.
    if (record)
        state().literal = *record;
    else
        state().literal.reset();
}

namespace {

const char *kRequestName = "FAT_GET_CLUSTER_INFO";

int cluster_request(unsigned long request, void *arg)
{
    if (request != kClusterInfoRequest)
        return -ENOTTY;
    // An injected fault comes before the checks of the argument and the card, so a scenario can
    // choose the error whatever their state.
    if (int e = injected_fault(kMount, request, kRequestName))
        return -e;
    if (!arg)
        return -EFAULT;
    // Filled locally first, so the caller's buffer is written only on success.
    ClusterInfo rec;
    if (!cluster_info_now(&rec))
        return -ENOTTY;
    *static_cast<ClusterInfo *>(arg) = rec;
    return 0;
}

}  // namespace

BOARD_SIM_REGISTER(add_dir_ioctl(kMount, cluster_request, [](unsigned long request) {
    return std::string(request == kClusterInfoRequest ? kRequestName : "");
}));

}  // namespace board::sim::fat
