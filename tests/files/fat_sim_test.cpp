// The card's simulated FAT driver: the cluster runs laid out from the
// scenario's card, free clusters counted from the folders on every request,
// the literal record, an absent card, and its place among other requests
// on the mount point.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "board_testing.h"
#include "fat_sim.h"
#include "sim.h"

namespace {

namespace fs = std::filesystem;
namespace fat = board::sim::fat;

// Exercises the cluster-info request that the simulated card answers on its mount point. Each test
// lays out a scratch directory as the card, optionally loads a scenario, and sends the request
// through ask(), which opens and closes its own descriptor. The answer holds eight runs of
// clusters with free counts, taken either from the scenario's shares and the files in the folders
// or from a literal record. That literal and the environment outlive a test, so TearDown resets
// both.
class FatDriver : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root_.host("/mnt/SD0")); }
    void TearDown() override
    {
        fat::fat_set_literal(nullptr);
        unsetenv("BOARD_SCENARIO");
        board::sim::reload_environment();
    }

    void scenario(const std::string &text)
    {
        root_.write_file("/scenario.txt", text);
        setenv("BOARD_SCENARIO", root_.host("/scenario.txt").c_str(), 1);
        board::sim::reload_environment();
    }

    // Only the length matters to the cluster count, so ftruncate sets it without writing data. A
    // failed ASSERT leaves just this helper, not the calling test.
    void make_file(const std::string &board_path, uint64_t size)
    {
        std::string h = root_.host(board_path);
        fs::create_directories(fs::path(h).parent_path());
        FILE *f = fopen(h.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ftruncate(fileno(f), (off_t)size), 0);
        fclose(f);
    }

    // One request on a fresh descriptor of the mount point: 0 or an errno.
    int ask(fat::ClusterInfo *rec, unsigned long request = fat::kClusterInfoRequest)
    {
        int fd = board_open("/mnt/SD0", O_RDONLY);
        EXPECT_GE(fd, 0);
        int r = board_ioctl(fd, request, rec);
        // Copied before the close, which may overwrite errno.
        int e = errno;
        board_close(fd);
        return r == 0 ? 0 : e;
    }

    board::testing::ScratchRoot root_;
};

TEST_F(FatDriver, RunsAreLaidOutFromTheCardAndCountedOnEveryRequest)
{
    // 64 MiB of 32 KiB clusters: 2048 clusters from cluster 2 on.
    scenario("0 card mb=64 cluster_kb=32 cft=1 nor=50 evt=10 prk=10 mot=10 usr=10 kep=5 log=4\n");
    fat::ClusterInfo rec{};
    ASSERT_EQ(ask(&rec), 0);
    EXPECT_EQ(rec.cluster_bytes, 32768u);
    // Shares round down: 1 % of 2048 is 20 clusters (2 to 21), 50 % is 1024 (22 to 1045), 10 % is
    // 204 and 5 % is 102. Each run starts right after the one before.
    const uint32_t want[fat::kRuns][2] = {{2, 21},      {22, 1045},   {1046, 1249}, {1250, 1453},
                                          {1454, 1657}, {1658, 1861}, {1862, 1963}, {1964, 2044}};
    for (int i = 0; i < fat::kRuns; ++i) {
        EXPECT_EQ(rec.parts[i].start_cluster, want[i][0]) << i;
        EXPECT_EQ(rec.parts[i].end_cluster, want[i][1]) << i;
        // Both ends belong to the run, hence the + 1.
        EXPECT_EQ(rec.parts[i].free_clusters, want[i][1] - want[i][0] + 1) << i;
    }

    // Each file rounds up to whole clusters; sub-folders count; other folders do not.
    make_file("/mnt/SD0/Normal/a.avi", 1);
    make_file("/mnt/SD0/Normal/b.avi", 32768);
    make_file("/mnt/SD0/Normal/c.avi", 32769);
    make_file("/mnt/SD0/Normal/sub/d.avi", 10 * 32768);
    make_file("/mnt/SD0/snapshot/e.jpg", 5 * 32768);
    make_file("/mnt/SD0/Myfolder/f.mp4", 3 * 32768 + 1);
    fat::ClusterInfo again{};
    ASSERT_EQ(ask(&again), 0);
    // 1 + 1 + 2 + 10 clusters: one byte takes a whole cluster, and 32769 bytes take two.
    EXPECT_EQ(again.parts[1].free_clusters, 1024u - 14);
    // The count given by the previous request, before the files were made.
    EXPECT_EQ(again.parts[1].prev_free, 1024u);
    EXPECT_EQ(again.parts[6].free_clusters, 102u - 4);
    EXPECT_EQ(again.parts[2].free_clusters, 204u);
    EXPECT_EQ(fat::folder_clusters("/mnt/SD0/Normal", 32768), 14u);

    // A folder holding more than its run reports no free cluster, never a wrap.
    make_file("/mnt/SD0/Event/big.avi", 300ull * 32768);
    // 300 clusters in a run of 204 would go below zero in an unsigned field.
    ASSERT_EQ(ask(&again), 0);
    EXPECT_EQ(again.parts[2].free_clusters, 0u);
}

TEST_F(FatDriver, TheCountsFollowFilesAsTheyAreWrittenRenamedAndRemoved)
{
    // The driver keeps its counts from change notices: every step below
    // must match a walk of the card.
    scenario("0 card mb=64 cluster_kb=32\n");
    fat::ClusterInfo rec{};
    ASSERT_EQ(ask(&rec), 0);
    const uint32_t normal = rec.parts[1].free_clusters, event = rec.parts[2].free_clusters;
    auto used = [&](int run) {
        fat::ClusterInfo r{};
        EXPECT_EQ(ask(&r), 0);
        return (run == 1 ? normal : event) - r.parts[run].free_clusters;
    };
    auto walk = [&](const char *dir) { return (uint32_t)fat::folder_clusters(dir, 32768); };

    // The groups made after the first request; a recording grows chunk by
    // chunk through one open stream.
    fs::create_directories(root_.host("/mnt/SD0/Normal"));
    fs::create_directories(root_.host("/mnt/SD0/Event"));
    const std::string open_name = root_.host("/mnt/SD0/Normal/20270102T080000_N.avi");
    FILE *f = fopen(open_name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::vector<char> chunk(100000, 'x');
    for (int i = 0; i < 5; i++) {
        fwrite(chunk.data(), 1, chunk.size(), f);
        fflush(f);
        EXPECT_EQ(used(1), walk("/mnt/SD0/Normal")) << "after chunk " << i;
    }
    fclose(f);
    EXPECT_EQ(used(1), 16u);   // 500,000 bytes: 16 clusters
    // Renamed to its final name, then moved to another folder.
    const std::string done = root_.host("/mnt/SD0/Normal/20270102-080000_N.avi");
    ASSERT_EQ(rename(open_name.c_str(), done.c_str()), 0);
    EXPECT_EQ(used(1), 16u);
    ASSERT_EQ(rename(done.c_str(), root_.host("/mnt/SD0/Event/20270102-080000_E.avi").c_str()), 0);
    EXPECT_EQ(used(1), 0u);
    EXPECT_EQ(used(2), 16u);
    // Truncated, and a folder made, filled and removed below a run.
    ASSERT_EQ(truncate(root_.host("/mnt/SD0/Event/20270102-080000_E.avi").c_str(), 32768), 0);
    EXPECT_EQ(used(2), 1u);
    make_file("/mnt/SD0/Event/sub/deeper/x.avi", 3 * 32768);
    EXPECT_EQ(used(2), 4u);
    fs::remove_all(root_.host("/mnt/SD0/Event/sub"));
    EXPECT_EQ(used(2), 1u);
    // A link on the card takes no cluster of what it points to.
    fs::create_symlink(root_.host("/mnt/SD0/Event/20270102-080000_E.avi"), root_.host("/mnt/SD0/Normal/link.avi"));
    EXPECT_EQ(used(1), 0u);
    ASSERT_EQ(unlink(root_.host("/mnt/SD0/Event/20270102-080000_E.avi").c_str()), 0);
    EXPECT_EQ(used(2), 0u);
}

TEST_F(FatDriver, AWriteFitsWhileItsRunHasTheClustersItGrowsBy)
{
    // A 1 MiB card of 32 KiB clusters, all of it the continuous run: 32
    // clusters, 31 of them held by another file.
    scenario("0 card mb=1 cluster_kb=32 cft=0 nor=100 evt=0 prk=0 mot=0 usr=0 kep=0 log=0\n");
    make_file("/mnt/SD0/Normal/filler.avi", 31 * 32768);
    FILE *f = fopen(root_.host("/mnt/SD0/Normal/rec.avi").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const int fd = fileno(f);
    EXPECT_TRUE(fat::card_write_fits(fd, 32768)) << "the last free cluster";
    EXPECT_FALSE(fat::card_write_fits(fd, 32769)) << "two clusters, one free";
    const std::string bytes(100, 'x');
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(fflush(f), 0);
    // The file now holds the run's last cluster: writes inside it fit, the
    // first byte beyond it does not.
    struct Case {
        int64_t end;
        bool fits;
    } cases[] = {{50, true}, {100, true}, {101, true}, {32768, true}, {32769, false}, {10 * 32768, false}};
    for (const Case &c : cases)
        EXPECT_EQ(fat::card_write_fits(fd, c.end), c.fits) << "end " << c.end;
    // A cluster freed on the card is room again.
    ASSERT_EQ(truncate(root_.host("/mnt/SD0/Normal/filler.avi").c_str(), 30 * 32768), 0);
    EXPECT_TRUE(fat::card_write_fits(fd, 2 * 32768));
    EXPECT_FALSE(fat::card_write_fits(fd, 2 * 32768 + 1));
    fclose(f);
    // A file outside the card's runs is not the card's to refuse.
    FILE *g = fopen(root_.host("/mnt/SD0/loose.bin").c_str(), "wb");
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(fat::card_write_fits(fileno(g), 100 * 32768));
    fclose(g);
}

TEST_F(FatDriver, SharesBeyondTheCardLeaveTheLastRunsEmpty)
{
    // 32 MiB of 16 KiB clusters is again 2048. The first 70 % takes 1433, so the second gets the
    // remaining 615 and the 10 % share gets nothing.
    scenario("0 card mb=32 cluster_kb=16 cft=0 nor=70 evt=70 prk=10\n");
    fat::ClusterInfo rec{};
    ASSERT_EQ(ask(&rec), 0);
    EXPECT_EQ(rec.cluster_bytes, 16384u);
    EXPECT_EQ(rec.parts[0].start_cluster, 0u);          // share 0: zeros
    EXPECT_EQ(rec.parts[1].start_cluster, 2u);
    EXPECT_EQ(rec.parts[1].end_cluster, 2 + 1433u - 1);   // 70 % of 2048
    EXPECT_EQ(rec.parts[2].start_cluster, 1435u);
    // Numbering starts at 2, so the last of 2048 clusters is 2049.
    EXPECT_EQ(rec.parts[2].end_cluster, 2049u);            // what was left
    for (int i = 3; i < fat::kRuns; ++i)
        EXPECT_EQ(rec.parts[i].end_cluster, 0u) << i;
}

TEST_F(FatDriver, WithoutAScenarioTheLaidCardIsUsed)
{
    fat::ClusterInfo rec{};
    ASSERT_EQ(ask(&rec), 0);
    EXPECT_EQ(rec.cluster_bytes, 32768u);
    // 7757824 KiB of 32 KiB clusters = 242432; the normal run holds half.
    EXPECT_EQ(rec.parts[1].end_cluster - rec.parts[1].start_cluster + 1, 121216u);
    EXPECT_EQ(rec.parts[0].start_cluster, 2u);
}

TEST_F(FatDriver, ALiteralRecordIsGivenAsWritten)
{
    scenario("0 card mb=64\n"
             "0 fat cluster=32768 nor=2000:3000:100 kep=5:9:1:3\n"
             "100 card mb=64\n");
    fat::ClusterInfo rec{};
    ASSERT_EQ(ask(&rec), 0);
    EXPECT_EQ(rec.cluster_bytes, 32768u);
    EXPECT_EQ(rec.parts[1].start_cluster, 2000u);
    EXPECT_EQ(rec.parts[1].end_cluster, 3000u);
    EXPECT_EQ(rec.parts[1].free_clusters, 100u);
    // The fourth number in the scenario's text is prev_free; a run written with three leaves it
    // out.
    EXPECT_EQ(rec.parts[6].prev_free, 3u);
    EXPECT_EQ(rec.parts[2].end_cluster, 0u);
    make_file("/mnt/SD0/Normal/a.avi", 5 * 32768);   // a literal record does not count
    ASSERT_EQ(ask(&rec), 0);
    EXPECT_EQ(rec.parts[1].free_clusters, 100u);

    // In-process, a test's literal record wins over the scenario.
    fat::ClusterInfo lit{};
    lit.cluster_bytes = 512;
    // The members are filled in declaration order, which differs from the order in the scenario
    // text: here the fourth value lands in end_cluster.
    lit.parts[3] = {1, 2, 3, 4};
    fat::fat_set_literal(&lit);
    ASSERT_EQ(ask(&rec), 0);
    EXPECT_EQ(rec.cluster_bytes, 512u);
    EXPECT_EQ(rec.parts[3].end_cluster, 4u);
    fat::fat_set_literal(nullptr);
    ASSERT_EQ(ask(&rec), 0);
    EXPECT_EQ(rec.cluster_bytes, 32768u);
}

TEST_F(FatDriver, AnAbsentCardAndOtherRequestsAreRefused)
{
    fat::ClusterInfo rec{};
    EXPECT_EQ(ask(&rec, 0x80017215), ENOTTY);
    scenario("0 card absent\n");
    EXPECT_EQ(ask(&rec), ENOTTY);
}

TEST_F(FatDriver, TheRequestIsTracedByName)
{
    fat::ClusterInfo rec{};
    ASSERT_EQ(ask(&rec), 0);
    bool seen = false;
    for (auto &l : root_.trace())
        if (l.node == "/mnt/SD0" && l.request == "ioctl 0x80017213 FAT_GET_CLUSTER_INFO" && l.result == "0")
            seen = true;
    EXPECT_TRUE(seen);
}

TEST_F(FatDriver, AnotherDriversRequestOnTheMountPointLivesBesideIt)
{
    // Static, so the handler can use it without a capture and it stays valid after the test
    // returns.
    static int other_calls = 0;
    board::sim::add_dir_ioctl("/mnt/SD0", [](unsigned long request, void *) {
        // -ENOTTY means the request is not this handler's, which leaves it to the other one on the
        // same directory.
        if (request != 0x1234)
            return -ENOTTY;
        ++other_calls;
        // A handler's positive result reaches the caller unchanged.
        return 7;
    });
    int fd = board_open("/mnt/SD0", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(board_ioctl(fd, 0x1234, nullptr), 7);
    fat::ClusterInfo rec{};
    EXPECT_EQ(board_ioctl(fd, fat::kClusterInfoRequest, &rec), 0);
    EXPECT_EQ(rec.cluster_bytes, 32768u);
    // Declined by both handlers, so the caller sees -1 with errno set.
    EXPECT_EQ(board_ioctl(fd, 0x4321, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    board_close(fd);
    EXPECT_EQ(other_calls, 1);
}

}  // namespace
