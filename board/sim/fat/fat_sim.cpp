// fat_sim.cpp - the card's FAT driver on the simulated board (see fat_sim.h).
#include "fat_sim.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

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

// The cluster size the card had at its latest reading (0 before the first):
// a write that stays inside the clusters its file already holds needs no
// room, and the recorders' writes are mostly such, so they skip the rest of
// the check.  A scenario line that changes the size is seen at the next
// reading (the disk manager's pass, a write that does need a cluster).
std::atomic<uint32_t> s_cluster_bytes{0};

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
    Card c;
    c.bytes = kDefaultBytes;
    c.cluster_bytes = kDefaultClusterBytes;
    for (int i = 0; i < kRuns; ++i)
        c.share[i] = kDefaultShare[i];
    auto e = scenario().last("card", now_s());
    if (!e) {
        s_cluster_bytes.store(c.cluster_bytes, std::memory_order_relaxed);
        return c;
    }
    for (auto &w : e->words)
        if (w == "absent")
            c.present = false;
    if (e->args.count("mb"))
        c.bytes = (uint64_t)std::llround(std::max(0.0, e->num("mb")) * 1048576.0);
    if (e->args.count("cluster_kb")) {
        double kb = e->num("cluster_kb");
        c.cluster_bytes = kb >= 0.5 && kb <= 1048576 ? (uint32_t)std::llround(kb * 1024) : kDefaultClusterBytes;
    }
    for (int i = 0; i < kRuns; ++i)
        if (e->args.count(kKeys[i]))
            c.share[i] = std::max(0.0, e->num(kKeys[i]));
    s_cluster_bytes.store(c.cluster_bytes, std::memory_order_relaxed);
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

namespace {

// What each run's folder holds, kept from the file system's change notices
// (inotify) as files are created, grown, renamed and removed under the
// card, so that a request costs what changed since the last one rather
// than a walk of the whole card.  Without inotify every request walks.
class Usage {
public:
    // Clusters each run's folder takes now.
    void clusters(uint32_t cluster_bytes, uint64_t out[kRuns])
    {
        std::lock_guard<std::mutex> g(mu_);
        const std::string root = host_path(kMount);
        if (fd_ < 0 || root != root_)
            start(root);
        if (fd_ < 0) {
            for (int i = 0; i < kRuns; ++i)
                out[i] = folder_clusters(std::string(kMount) + "/" + kFolders[i], cluster_bytes);
            return;
        }
        drain();
        if (cluster_bytes != cluster_) {
            cluster_ = cluster_bytes;
            for (int i = 0; i < kRuns; ++i)
                sum_[i] = 0;
            for (auto &f : files_)
                sum_[f.second.run] += of(f.second.bytes);
        }
        for (int i = 0; i < kRuns; ++i)
            out[i] = sum_[i];
    }

private:
    struct File {
        int run;
        uint64_t bytes;
    };
    static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                      IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

    uint64_t of(uint64_t bytes) const { return cluster_ ? (bytes + cluster_ - 1) / cluster_ : 0; }

    void start(const std::string &root)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        root_ = root;
        dirs_.clear();
        files_.clear();
        for (int i = 0; i < kRuns; ++i)
            sum_[i] = 0;
        if (fd_ < 0)
            return;
        watch_tree(root_);
    }

    // The run of a host path under the card: its first folder's.
    int run_of(const std::string &path) const
    {
        if (path.compare(0, root_.size() + 1, root_ + "/") != 0)
            return -1;
        const std::string rest = path.substr(root_.size() + 1);
        const std::string top = rest.substr(0, rest.find('/'));
        if (top.size() == rest.size())
            return -1;   // a file directly on the card's root belongs to no run
        for (int i = 0; i < kRuns; ++i)
            if (top == kFolders[i])
                return i;
        return -1;
    }

    // Watches a folder and everything below it; counts its files.  The
    // watch comes before the listing, so nothing made meanwhile is missed.
    void watch_tree(const std::string &dir)
    {
        const int wd = inotify_add_watch(fd_, dir.c_str(), kMask);
        if (wd < 0)
            return;
        dirs_[wd] = dir;
        std::error_code ec;
        for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            const std::string p = it->path().string();
            std::error_code tec;
            if (it->is_directory(tec) && !it->is_symlink(tec))
                watch_tree(p);
            else
                update(p);
        }
    }

    // A file's size as it is now (gone, or no regular file: removed).
    void update(const std::string &path)
    {
        struct stat st;
        const int run = run_of(path);
        auto it = files_.find(path);
        if (it != files_.end()) {
            sum_[it->second.run] -= of(it->second.bytes);
            files_.erase(it);
        }
        if (run < 0 || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return;
        files_[path] = File{run, (uint64_t)st.st_size};
        sum_[run] += of((uint64_t)st.st_size);
    }

    void forget_tree(const std::string &dir)
    {
        const std::string prefix = dir + "/";
        for (auto it = files_.begin(); it != files_.end();) {
            if (it->first.compare(0, prefix.size(), prefix) == 0) {
                sum_[it->second.run] -= of(it->second.bytes);
                it = files_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void drain()
    {
        std::set<std::string> touched;
        alignas(struct inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
                at += (ssize_t)(sizeof(struct inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW) {
                    start(root_);   // notices were lost: count afresh
                    return;
                }
                auto d = dirs_.find(ev->wd);
                if (d == dirs_.end())
                    continue;
                if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    if (d->second == root_) {
                        start(root_);
                        return;
                    }
                    dirs_.erase(d);
                    continue;
                }
                if (!ev->len)
                    continue;
                const std::string path = d->second + "/" + ev->name;
                if (ev->mask & IN_ISDIR) {
                    if (ev->mask & (IN_CREATE | IN_MOVED_TO))
                        watch_tree(path);
                    else if (ev->mask & (IN_DELETE | IN_MOVED_FROM))
                        forget_tree(path);
                    continue;
                }
                touched.insert(path);
            }
        }
        for (const std::string &p : touched)
            update(p);
    }

    std::mutex mu_;
    int fd_ = -1;
    std::string root_;
    uint32_t cluster_ = 0;
    std::map<int, std::string> dirs_;
    std::unordered_map<std::string, File> files_;
    uint64_t sum_[kRuns] = {};
};

Usage &usage()
{
    static Usage *u = new Usage;   // never destroyed: threads may outlive exit()
    return *u;
}

}  // namespace

namespace {

// The runs as the card's size and shares lay them out, with the clusters
// each folder holds now (no literal record; false without a card).
bool laid_out(ClusterInfo *rec)
{
    Card c = card_now();
    if (!c.present)
        return false;
    *rec = ClusterInfo{};
    rec->cluster_bytes = c.cluster_bytes;
    uint64_t total = c.cluster_bytes ? c.bytes / c.cluster_bytes : 0;
    uint64_t next = kFirstCluster;
    uint64_t last = kFirstCluster + total;   // one past the card's last cluster
    uint64_t held[kRuns];
    usage().clusters(c.cluster_bytes, held);
    for (int i = 0; i < kRuns; ++i) {
        uint64_t want = (uint64_t)std::floor((double)total * c.share[i] / 100.0);
        uint64_t len = std::min(want, last - next);
        RunInfo &r = rec->parts[i];
        if (len == 0 || next + len - 1 > UINT32_MAX)
            continue;
        r.start_cluster = (uint32_t)next;
        r.end_cluster = (uint32_t)(next + len - 1);
        uint64_t used = held[i];
        r.free_clusters = (uint32_t)(used < len ? len - used : 0);
        next += len;
    }
    return true;
}

// The run of a host path under the card (its first folder's), -1 for none.
int host_run(const std::string &path)
{
    const std::string root = host_path(kMount);
    if (path.compare(0, root.size() + 1, root + "/") != 0)
        return -1;
    const std::string rest = path.substr(root.size() + 1);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return -1;
    const std::string top = rest.substr(0, slash);
    for (int i = 0; i < kRuns; ++i)
        if (top == kFolders[i])
            return i;
    return -1;
}

}  // namespace

bool card_write_fits(int fd, int64_t end)
{
    struct stat st;
    if (fd < 0 || end < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || end <= st.st_size)
        return true;
    if (const uint64_t cb = s_cluster_bytes.load(std::memory_order_relaxed);
        cb != 0 && ((uint64_t)end + cb - 1) / cb == ((uint64_t)st.st_size + cb - 1) / cb)
        return true;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return true;
    target[n] = '\0';
    const int run = host_run(target);
    if (run < 0)
        return true;
    {
        std::lock_guard<std::mutex> g(state().mu);
        if (state().literal)
            return true;   // a literal record describes no card to fill
    }
    auto line = latest_card_line();
    if (line && line->name == "fat")
        return true;
    ClusterInfo rec;
    if (!laid_out(&rec) || rec.cluster_bytes == 0)
        return true;
    const uint64_t cb = rec.cluster_bytes;
    const uint64_t need = ((uint64_t)end + cb - 1) / cb - ((uint64_t)st.st_size + cb - 1) / cb;
    return need <= rec.parts[run].free_clusters;
}

bool cluster_info_now(ClusterInfo *out)
{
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
    ClusterInfo rec;
    if (!laid_out(&rec))
        return false;
    std::lock_guard<std::mutex> g(s.mu);
    for (int i = 0; i < kRuns; ++i) {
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
