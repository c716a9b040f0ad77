// fat_sim.h - the card's FAT driver on the simulated board: the cluster
// request on the mount point "/mnt/SD0".
//
// The vendor's FAT driver keeps one reserved run of clusters for each of
// eight folders of the card and reports, on the request 0x80017213 (read,
// type 'r', number 19) on a descriptor of the directory "/mnt/SD0", the
// cluster size and each run's first and last cluster and free clusters in
// a 132-byte record.  Here the runs are laid out from the card's size and
// each run's share (the scenario's "card" line), and the free clusters are
// recomputed on every request from what the run's folder really holds.
// A scenario's "fat" line, or fat_set_literal() in a test, gives the record
// literally instead.  The scenario lines are described in README.md.
//
// The handler is registered at program start in every board program; with
// the card absent ("card absent") the request fails with ENOTTY, as on a
// mount point that holds no FAT file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace board::sim::fat {

constexpr unsigned long kClusterInfoRequest = 0x80017213;   // _IOR('r', 19, char)
constexpr int kRuns = 8;

// The driver's record (132 bytes, little-endian, no padding).
struct RunInfo {
    uint32_t prev_free;       // free clusters at the previous request
    uint32_t free_clusters;
    uint32_t start_cluster;
    uint32_t end_cluster;     // the run's last cluster
};
struct ClusterInfo {
    uint32_t cluster_bytes;
    RunInfo parts[kRuns];
};
static_assert(sizeof(RunInfo) == 16, "a run is 16 bytes");
static_assert(sizeof(ClusterInfo) == 132, "the cluster record is 132 bytes");
static_assert(offsetof(ClusterInfo, parts) == 4, "runs at 4");
static_assert(offsetof(RunInfo, free_clusters) == 4 && offsetof(RunInfo, start_cluster) == 8 &&
                  offsetof(RunInfo, end_cluster) == 12,
              "run fields");

// The folder of each run under the mount point: 0 "Configs", 1 "Normal",
// 2 "Event", 3 "Parking", 4 "Motion", 5 "Camcorder", 6 "Myfolder", 7 "log".
const char *run_folder(int run);
// The scenario key of each run's share: cft nor evt prk mot usr kep log.
const char *run_key(int run);

// The card as the scenario has it now.
struct Card {
    bool present = true;
    uint64_t bytes = 0;             // the partition's size
    uint32_t cluster_bytes = 0;
    double share[kRuns] = {};       // percent of the card's clusters per run
};
Card card_now();

// The record the driver gives now (literal, or laid out and counted);
// false when the card is absent.
bool cluster_info_now(ClusterInfo *out);

// A literal record for every later request of this process (nullptr: back to
// the scenario).  It wins over the scenario's "card" and "fat" lines.
void fat_set_literal(const ClusterInfo *record);

// Clusters a folder (board path) takes: each regular file below it rounded
// up to whole clusters.
uint64_t folder_clusters(const std::string &board_dir, uint32_t cluster_bytes);

// Whether a write that makes the file open on fd reach `end` bytes fits on
// the card: false when the file lies in a run's folder and the clusters it
// would grow by are more than the run has free.  True for files elsewhere,
// writes within the file's size, no card, and a literal record.
bool card_write_fits(int fd, int64_t end);

}  // namespace board::sim::fat
