// The card's block device name from "/proc/partitions".
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board_testing.h"
#include "disk_util.h"

namespace {

// The table's title row and the blank line after it belong to no device, so the parser must get
// past them; each case appends its own rows.
const char kHead[] = "major minor  #blocks  name\n\n";

struct NameCase {
    const char *what;
    std::string partitions;
    std::string name;
};

TEST(DiskDevName, PartitionTable)
{
    // 8 + 300 = 308 characters, more than the 255 that are expected back.
    const std::string long_name = "mmcblk0p" + std::string(300, '7');
    // Of two card rows the longer name is expected, whichever comes first: mmcblk0p1 over mmcblk0.
    // With equal lengths the later row wins. No card row gives the bare prefix "/dev/mmcblk", and
    // three give an empty name, both still with result 0.
    const NameCase cases[] = {
        {"disk and its partition", std::string(kHead) + " 179        0    7761920 mmcblk0\n 179        1    7757824 mmcblk0p1\n",
         "mmcblk0p1"},
        {"partition listed first", std::string(kHead) + " 179 1 7757824 mmcblk0p1\n 179 0 7761920 mmcblk0\n", "mmcblk0p1"},
        {"one card line", std::string(kHead) + "  31 0 65536 mtdblock0\n 179 0 7761920 mmcblk0\n", "mmcblk0"},
        {"no card", std::string(kHead) + "  31 0 65536 mtdblock0\n  31 1 65536 mtdblock1\n", "/dev/mmcblk"},
        {"empty table", "", "/dev/mmcblk"},
        {"three card lines", std::string(kHead) + " 179 0 1 mmcblk0\n 179 1 1 mmcblk0p1\n 179 2 1 mmcblk0p2\n", ""},
        {"a tie takes the second", std::string(kHead) + " 179 1 1 mmcblk0p1\n 179 9 1 mmcblk1p1\n", "mmcblk1p1"},
        {"a long name is cut", std::string(kHead) + " 179 1 1 " + long_name + "\n", long_name.substr(0, 255)},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.what);
        board::testing::ScratchRoot root;
        root.write_file("/proc/partitions", c.partitions);
        char name[DISK_DEV_NAME_SIZE];
        // Filled with x so that the terminator found below must come from the call. It is looked
        // for before std::string reads the buffer, which would otherwise run past its end.
        memset(name, 'x', sizeof name);
        EXPECT_EQ(DiskManagerGetSDcardDevName(name), 0);
        ASSERT_NE(memchr(name, 0, sizeof name), nullptr);
        EXPECT_EQ(std::string(name), c.name);
    }
}

TEST(DiskDevName, MissingTableIsAnErrorWithItsLine)
{
    board::testing::ScratchRoot root;
    // The old content must be cleared on failure, so a caller that ignores the result does not use
    // a stale name.
    char name[DISK_DEV_NAME_SIZE] = "old";
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DiskManagerGetSDcardDevName(name), -1);
    fflush(stdout);
    // Error 2 is ENOENT: the fresh scratch root has no partition table.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "fopen() ERROR NO = 2(/proc/partitions).\n");
    EXPECT_STREQ(name, "");
}

}  // namespace
