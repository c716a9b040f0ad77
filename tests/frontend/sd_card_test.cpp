// The card on the board and the panel's card operations: the laid card's
// file system (checked by fsck.fat), mount and umount in the root's
// /proc/mounts, cp -a, the formatter (busy while mounted, a new file system
// that fsck.fat and fatlabel accept), mountSdCard, and mmc_format keeping
// the card's Configs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "board.h"
#include "board_testing.h"
#include "frontpanel_card.h"
#include "sd_storage.h"
#include "sim.h"

namespace fs = std::filesystem;

namespace {

// A host tool's output and status (read-only tools on files of the root).
int tool(const std::string &cmd, std::string *out)
{
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[512];
    out->clear();
    while (fgets(buf, sizeof buf, p))
        *out += buf;
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class SdCardTest : public ::testing::Test {
protected:
    void SetUp() override { board::sim::lay_root(root_.dir()); }
    void TearDown() override
    {
        if (scenario_) {
            unsetenv("BOARD_SCENARIO");
            board::sim::reload_environment();
        }
    }
    void scenario(const std::string &text)
    {
        root_.write_file("/scenario.scn", text);
        setenv("BOARD_SCENARIO", root_.host("/scenario.scn").c_str(), 1);
        board::sim::reload_environment();
        scenario_ = true;
    }
    int run(const std::string &line) { return WEXITSTATUS(board_system(line.c_str())); }
    std::string mounts() { return root_.read_file("/proc/mounts"); }
    bool cardLine() { return mounts().find("/dev/mmcblk0p1 /mnt/SD0 vfat") != std::string::npos; }
    std::string card() { return root_.host("/dev/mmcblk0p1"); }
    // What the card holds when mounted, mounted or not.
    std::string cardFile(const std::string &rel)
    {
        std::string at = isSdMounted() ? root_.host("/mnt/SD0/" + rel)
                                       : board::sim::frontpanel::media_store("/dev/mmcblk0p1") + "/" + rel;
        std::ifstream in(at);
        if (!in)
            return "<none>";
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return s;
    }

    board::testing::ScratchRoot root_;
    bool scenario_ = false;
};

TEST_F(SdCardTest, TheLaidCardHoldsAFat32FileSystem)
{
    std::string out;
    ASSERT_EQ(tool("fsck.fat -n " + card(), &out), 0) << out;
    bool fat32 = false;
    uint16_t sector = 0, mb = 0;
    ASSERT_TRUE(probeSdCard(&fat32, &sector, &mb));
    EXPECT_TRUE(fat32);
    EXPECT_EQ(sector, 512);
    // 7757824 KiB less the FATs and the reserved sectors.
    EXPECT_LE(mb, 7757824 / 1024);
    EXPECT_GE(mb, 7757824 / 1024 * 99 / 100);
    struct stat st;
    ASSERT_EQ(stat(card().c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, board::sim::frontpanel::kCardBytes);
    EXPECT_LT((uint64_t)st.st_blocks * 512, 16u << 20) << "the image stays sparse";
}

TEST_F(SdCardTest, MountAndUmountRewriteTheRootsMountTable)
{
    root_.write_file("/mnt/SD0/Configs/config.dat", "settings");
    EXPECT_TRUE(isSdMounted());
    struct Step {
        const char *line;
        int status;
        bool mounted;
        const char *configs;   // what the mount point shows
    } steps[] = {
        {"/bin/umount /mnt/SD0", 0, false, "<none>"},
        {"/bin/umount /mnt/SD0", 1, false, "<none>"},          // not mounted
        {"/bin/mount -t vfat /dev/mmcblk0p1 /mnt/SD0\n", 0, true, "settings"},
        {"/bin/mount -t vfat /dev/mmcblk0p1 /mnt/SD0", 255, true, "settings"},   // busy
        {"/bin/umount -l /mnt/SD0\n", 0, false, "<none>"},
        {"/bin/mount -t vfat /dev/mmcblk0 /mnt/SD0", 255, false, "<none>"},      // no such device
        {"/bin/mount -t vfat /dev/ndda1 /mnt/SD0", 255, false, "<none>"},        // not a FAT volume
        {"/bin/mount -t vfat /dev/../dev/mmcblk0p1 /mnt/SD0", 255, false, "<none>"},
        {"/bin/mount -t vfat /dev/mmcblk0p1 /mnt/SD0/../../..", 255, false, "<none>"},
        {"/bin/umount /dev/mmcblk0p1", 1, false, "<none>"},
        {"mount -t vfat /dev/mmcblk0p1 /mnt/SD0", 0, true, "settings"},
        {"umount /dev/mmcblk0p1", 0, false, "<none>"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.line);
        EXPECT_EQ(run(s.line), s.status);
        EXPECT_EQ(isSdMounted(), s.mounted);
        EXPECT_EQ(cardLine(), s.mounted) << mounts();
        std::ifstream in(root_.host("/mnt/SD0/Configs/config.dat"));
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(in ? got : std::string("<none>"), s.configs);
    }
    // The other entries stay as they were.
    EXPECT_NE(mounts().find("/dev/ndda1 /nand1 ext4"), std::string::npos);
    EXPECT_TRUE(isNandMounted());
}

TEST_F(SdCardTest, WhatTheMountCoversComesBackAtTheUmount)
{
    ASSERT_EQ(run("umount /mnt/SD0"), 0);
    root_.write_file("/mnt/SD0/beneath.txt", "on the root's own folder");
    ASSERT_EQ(run("mount -t vfat /dev/mmcblk0p1 /mnt/SD0"), 0);
    EXPECT_FALSE(root_.exists("/mnt/SD0/beneath.txt"));
    EXPECT_TRUE(root_.exists("/mnt/SD0/Configs"));
    ASSERT_EQ(run("umount /mnt/SD0"), 0);
    EXPECT_EQ(root_.read_file("/mnt/SD0/beneath.txt"), "on the root's own folder");
}

TEST_F(SdCardTest, CopyArchiveKeepsFoldersModesAndLinks)
{
    root_.write_file("/mnt/SD0/Configs/config.dat", "settings");
    root_.write_file("/mnt/SD0/Configs/sub/deep.txt", "deep");
    ASSERT_EQ(chmod(root_.host("/mnt/SD0/Configs/config.dat").c_str(), 0640), 0);
    ASSERT_EQ(symlink("config.dat", root_.host("/mnt/SD0/Configs/current").c_str()), 0);
    ASSERT_EQ(run("/bin/cp -a /mnt/SD0/Configs /tmp\n"), 0);
    EXPECT_EQ(root_.read_file("/tmp/Configs/config.dat"), "settings");
    EXPECT_EQ(root_.read_file("/tmp/Configs/sub/deep.txt"), "deep");
    struct stat st;
    ASSERT_EQ(stat(root_.host("/tmp/Configs/config.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    char link[64] = {};
    ASSERT_GT(readlink(root_.host("/tmp/Configs/current").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "config.dat");
    // Into an existing folder, and back over what is there.
    ASSERT_EQ(run("/bin/cp -a /tmp/Configs /mnt/SD0/\n"), 0);
    EXPECT_EQ(root_.read_file("/mnt/SD0/Configs/sub/deep.txt"), "deep");

    // Refusals: a folder without -a, paths out of the root, a link out of it.
    std::string outside = root_.dir() + ".outside";
    fs::create_directories(outside);
    ASSERT_EQ(symlink(outside.c_str(), root_.host("/tmp/out").c_str()), 0);
    struct {
        const char *line;
        int status;
    } cases[] = {
        {"/bin/cp /mnt/SD0/Configs /tmp/plain", 1},
        {"/bin/cp -a /mnt/SD0/Configs /tmp/out", 1},
        {"/bin/cp -a /mnt/SD0/Configs /tmp/out/x", 1},
        {"/bin/cp -a ../../etc /tmp/x", 1},
        {"/bin/cp -a /mnt/SD0/missing /tmp/x", 1},
        {"/bin/cp /mnt/SD0/Configs/config.dat /tmp/one.dat", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.status);
    }
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing was written out of the root";
    EXPECT_FALSE(root_.exists("/tmp/plain"));
    EXPECT_EQ(root_.read_file("/tmp/one.dat"), "settings");
    fs::remove_all(outside);
}

TEST_F(SdCardTest, TheFormatterRefusesAMountedCardAndLaysANewFileSystem)
{
    root_.write_file("/mnt/SD0/Normal/old.avi", "recording");
    std::string out;
    // Mounted: busy, nothing changed.
    FILE *f = board_popen("/nand1/mkdosfs -v -I -n QUORVANE -s128 /dev/mmcblk0p1");
    ASSERT_NE(f, nullptr);
    char line[256];
    std::string text;
    while (fgets(line, sizeof line, f))
        text += line;
    int st = board_pclose(f);
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(text.find("Device or resource busy"), std::string::npos) << text;
    EXPECT_EQ(cardFile("Normal/old.avi"), "recording");

    ASSERT_EQ(run("umount /mnt/SD0"), 0);
    f = board_popen("/nand1/mkdosfs -v -I -n QUORVANE -s128 /dev/mmcblk0p1");
    ASSERT_NE(f, nullptr);
    text.clear();
    while (fgets(line, sizeof line, f))
        text += line;
    st = board_pclose(f);
    EXPECT_EQ(WEXITSTATUS(st), 0) << text;
    EXPECT_EQ(text.find("busy"), std::string::npos) << text;
    EXPECT_NE(text.find("128 sectors per cluster"), std::string::npos) << text;
    ASSERT_EQ(tool("fsck.fat -n " + card(), &out), 0) << out;
    ASSERT_EQ(tool("fatlabel " + card(), &out), 0) << out;
    EXPECT_EQ(out.substr(0, 8), "QUORVANE");
    bool fat32 = false;
    uint16_t sector = 0, mb = 0;
    ASSERT_TRUE(probeSdCard(&fat32, &sector, &mb));
    EXPECT_TRUE(fat32);

    // The new file system is empty.
    ASSERT_EQ(run("mount -t vfat /dev/mmcblk0p1 /mnt/SD0"), 0);
    EXPECT_TRUE(fs::is_empty(root_.host("/mnt/SD0")));

    // Options it does not make, and a device that is no file of the root.
    ASSERT_EQ(run("umount /mnt/SD0"), 0);
    for (const char *bad : {"/nand1/mkdosfs -F 16 /dev/mmcblk0p1", "/nand1/mkdosfs -s 3 /dev/mmcblk0p1",
                            "/nand1/mkdosfs -n TOOLONGALABEL /dev/mmcblk0p1", "/nand1/mkdosfs /dev/../etc/x",
                            "/nand1/mkdosfs /dev/ndda9"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run(bad), 1);
    }
    ASSERT_EQ(tool("fatlabel " + card(), &out), 0) << out;
    EXPECT_EQ(out.substr(0, 8), "QUORVANE") << "left as it was";
}

TEST_F(SdCardTest, MountSdCardMountsTheCardAndGivesUpWithoutOne)
{
    ASSERT_EQ(run("umount /mnt/SD0"), 0);
    EXPECT_TRUE(mountSdCard());
    EXPECT_TRUE(cardLine());
    EXPECT_TRUE(mountSdCard()) << "already mounted";

    ASSERT_EQ(run("umount /mnt/SD0"), 0);
    ASSERT_EQ(rename(card().c_str(), (card() + ".away").c_str()), 0);
    EXPECT_FALSE(mountSdCard()) << "no card device";
    ASSERT_EQ(rename((card() + ".away").c_str(), card().c_str()), 0);
}

TEST_F(SdCardTest, FormatKeepsTheCardsConfigs)
{
    root_.write_file("/mnt/SD0/Configs/config.dat", "recorder settings");
    root_.write_file("/mnt/SD0/Configs/ui/panel.cfg", "panel");
    root_.write_file("/mnt/SD0/Normal/20130701-120000_N.avi", "recording");
    // A fixed name in /tmp is nobody's business of the format's.
    ASSERT_EQ(symlink("/etc", root_.host("/tmp/Configs").c_str()), 0);
    scenario("0 mkdosfs busy=2\n");   // the first two tries find the card busy
    testing::internal::CaptureStderr();
    bool ok = mmc_format();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << log;
    EXPECT_NE(log.find("Format Ending..."), std::string::npos);
    EXPECT_NE(log.find("Device or resource busy"), std::string::npos);
    EXPECT_NE(log.find("/nand1/mkdosfs -n QLT-5000 -F 32 -s 64 /dev/mmcblk0p1"), std::string::npos);
    EXPECT_FALSE(isSdMounted()) << "the format leaves the card unmounted";
    EXPECT_EQ(cardFile("Configs/config.dat"), "recorder settings");
    EXPECT_EQ(cardFile("Configs/ui/panel.cfg"), "panel");
    EXPECT_EQ(cardFile("Normal/20130701-120000_N.avi"), "<none>");
    std::string out;
    ASSERT_EQ(tool("fatlabel " + card(), &out), 0) << out;
    EXPECT_EQ(out.substr(0, 8), "QLT-5000");
    // The private copy is gone; the link at the fixed name untouched.
    for (auto &e : fs::directory_iterator(root_.host("/tmp")))
        EXPECT_EQ(e.path().filename().string().rfind("sdconfigs.", 0), std::string::npos) << e.path();
    EXPECT_TRUE(fs::is_symlink(root_.host("/tmp/Configs")));
}

TEST_F(SdCardTest, FormatTriesABusyCardAgainAndFailsWhenItStaysBusy)
{
    root_.write_file("/mnt/SD0/Configs/config.dat", "recorder settings");
    root_.write_file("/mnt/SD0/Normal/a.avi", "recording");
    scenario("0 mkdosfs busy=10\n");
    testing::internal::CaptureStderr();
    bool ok = mmc_format();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << log;
    EXPECT_EQ(log.find("Format Ending..."), std::string::npos);
    // Nothing was formatted: the card's files are all there, the card back.
    EXPECT_EQ(cardFile("Normal/a.avi"), "recording");
    EXPECT_EQ(cardFile("Configs/config.dat"), "recorder settings");
}

}  // namespace
