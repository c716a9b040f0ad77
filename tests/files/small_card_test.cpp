// A small card on the simulated board: recordings are named and handed over
// as the writers do, the quota passes of the disk thread keep every group
// within the limit its cluster run gives, the oldest recording goes first,
// "Myfolder" and the groups within their limits are left alone, and the
// file being written is never deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "files_fixture.h"

namespace files_test {
namespace {

constexpr uint64_t kMiB = 1048576;

int take_normal(const char *name) { return qn_file_created_normal(name, 0); }

class SmallCard : public FilesTest {
protected:
    void SetUp() override
    {
        FilesTest::SetUp();
        if (IsSkipped())
            return;
        // Every recording run holds the reserve and 8 MiB more.
        uint64_t run_mib = QN_DISK_RESERVE_BYTES / kMiB + 8;
        char line[256];
        snprintf(line, sizeof line,
                 "0 card mb=%llu cluster_kb=32 cft=0 nor=16 evt=16 prk=16 mot=16 usr=16 kep=16 log=4\n",
                 (unsigned long long)(run_mib * 100 / 16));
        scenario(line);
    }

    // A writer's whole file: named, written, handed over.
    std::string record(int (*gen)(char *), int (*take)(const char *), uint64_t size)
    {
        g_now = g_now + 60;
        char name[QN_PATH_SIZE];
        EXPECT_EQ(gen(name), 1);
        make_file(name, size);
        EXPECT_EQ(take(name), 1);
        std::string done = name;
        done[done.rfind('T')] = '-';
        return done;
    }

    void expect_within(int group)
    {
        main_group_t *g = qn_group(group);
        EXPECT_LE(g->cursize.load(), g->limitsize.load()) << qn_group_folder(group);
    }
};

TEST_F(SmallCard, GroupsStayWithinTheirLimitsAndTheOldestGoesFirst)
{
    // Already on the card: motion files within their limit, and more kept
    // files than "Myfolder"'s run holds.
    make_file("/mnt/SD0/Motion/20160822-09h00m00s_M.avi", 2 * kMiB);
    make_file("/mnt/SD0/Motion/20160822-09h05m00s_M.avi", 2 * kMiB);
    for (int i = 0; i < 3; ++i)
        make_file("/mnt/SD0/Myfolder/kept" + std::to_string(i) + ".avi", 10 * kMiB);
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 2), 1);
    main_group_t *nor = qn_group(QN_GROUP_NORMAL);
    ASSERT_LT(nor->limitsize.load(), 9 * kMiB);
    ASSERT_GT(nor->limitsize.load(), 7 * kMiB);

    // The continuous file being written now, never handed over in this test.
    char writing[QN_PATH_SIZE];
    ASSERT_EQ(qn_filename_gen_normal(writing), 1);
    make_file(writing, 3 * kMiB);

    std::vector<std::string> normal, event;
    for (int i = 0; i < 24; ++i) {
        normal.push_back(record(qn_filename_gen_normal, take_normal, kMiB));
        if (i % 3 == 0)
            event.push_back(record(qn_filename_gen_event, qn_file_created_event, 2 * kMiB));
        qn_disk_main_loop();   // the disk thread's pass after each hand-over
        expect_within(QN_GROUP_NORMAL);
        expect_within(QN_GROUP_EVENT);
        ASSERT_TRUE(exists(writing)) << "the file being written was deleted at " << i;
    }

    // What is left of each group is its newest files, the oldest removed.
    std::vector<std::string> left = listed(QN_GROUP_NORMAL);
    ASSERT_FALSE(left.empty());
    ASSERT_LT(left.size(), normal.size());
    std::vector<std::string> newest(normal.end() - (long)left.size(), normal.end());
    EXPECT_EQ(left, newest);
    for (size_t i = 0; i < normal.size() - left.size(); ++i)
        EXPECT_FALSE(exists(normal[i])) << normal[i];
    for (auto &f : left)
        EXPECT_TRUE(exists(f)) << f;
    std::vector<std::string> left_ev = listed(QN_GROUP_EVENT);
    ASSERT_LT(left_ev.size(), event.size());
    EXPECT_EQ(left_ev, std::vector<std::string>(event.end() - (long)left_ev.size(), event.end()));

    // Untouched: the motion group within its limit, "Myfolder" over its own.
    EXPECT_TRUE(exists("/mnt/SD0/Motion/20160822-09h00m00s_M.avi"));
    EXPECT_TRUE(exists("/mnt/SD0/Motion/20160822-09h05m00s_M.avi"));
    EXPECT_EQ(listed(QN_GROUP_MOTION).size(), 2u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(exists("/mnt/SD0/Myfolder/kept" + std::to_string(i) + ".avi"));
    EXPECT_GT(qn_group(QN_GROUP_KEPT)->cursize.load(), qn_group(QN_GROUP_KEPT)->limitsize.load());

    // The open file is handed over at last and joins the list as the newest.
    ASSERT_EQ(qn_file_created_normal(writing, 0), 1);
    std::string done = writing;
    done[done.rfind('T')] = '-';
    EXPECT_EQ(listed(QN_GROUP_NORMAL).back(), done);
}

TEST_F(SmallCard, HandOversWhileTheDiskThreadPrunes)
{
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    char writing[QN_PATH_SIZE];
    ASSERT_EQ(qn_filename_gen_event(writing), 1);   // an event file being written
    make_file(writing, 2 * kMiB);

    std::atomic<bool> stop{false};
    std::thread disk([&] {
        while (!stop) {
            qn_disk_main_loop();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::string> normal;
    for (int i = 0; i < 40; ++i) {
        normal.push_back(record(qn_filename_gen_normal, take_normal, kMiB));
        if (i % 8 == 0)
            record(qn_filename_gen_manual, qn_file_created_manual, kMiB);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Let the passes catch up (one file per group and pass).
    board::testing::wait_until(
        [] {
            main_group_t *g = qn_group(QN_GROUP_NORMAL);
            return g->cursize.load() <= g->limitsize.load();
        },
        10);
    stop = true;
    disk.join();

    expect_within(QN_GROUP_NORMAL);
    EXPECT_TRUE(exists(writing));
    std::vector<std::string> left = listed(QN_GROUP_NORMAL);
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left, std::vector<std::string>(normal.end() - (long)left.size(), normal.end()));
    for (size_t i = 0; i < normal.size() - left.size(); ++i)
        EXPECT_FALSE(exists(normal[i]));
    // Manual files went to "Camcorder", within its own limit.
    EXPECT_EQ(listed(QN_GROUP_MANUAL).size(), 5u);
}

}  // namespace
}  // namespace files_test
