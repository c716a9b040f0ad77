// The settings record on the NAND: loaded, replaced when foreign, saved,
// and left alone when the copy from the NAND comes short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "board_testing.h"
#include "sd_storage.h"
#include "sim.h"
#include "test_ctrl.h"

namespace {

const TinyStorage kStart = {{'K', 'E', 'V', 'O'}, 0, 81, 0, 0, {}};

class TinyStorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board::sim::lay_root(root_.dir());
        tinyStorage = kStart;
        nand_ = root_.host("/dev/ndda1");
        struct stat st;
        ASSERT_EQ(stat(nand_.c_str(), &st), 0);
        ASSERT_GE(st.st_size, kTinyStorageOffset + 1024);
        // Neighbours of the record that no copy may touch.
        put(kTinyStorageOffset - 4, "left");
        put(kTinyStorageOffset + 1024, "right");
    }
    void TearDown() override { tinyStorage = kStart; }

    void put(long at, const std::string &bytes)
    {
        std::fstream f(nand_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(at);
        f.write(bytes.data(), (std::streamsize)bytes.size());
    }
    std::string get(long at, size_t n)
    {
        std::ifstream f(nand_, std::ios::binary);
        f.seekg(at);
        std::string s(n, '\0');
        f.read(&s[0], (std::streamsize)n);
        return s;
    }
    TinyStorage onNand()
    {
        TinyStorage r;
        std::string s = get(kTinyStorageOffset, sizeof r);
        memcpy(&r, s.data(), sizeof r);
        return r;
    }
    void neighboursKept()
    {
        EXPECT_EQ(get(kTinyStorageOffset - 4, 4), "left");
        EXPECT_EQ(get(kTinyStorageOffset + 1024, 5), "right");
    }
    static std::string bytes(const TinyStorage &r) { return std::string((const char *)&r, sizeof r); }

    board::testing::ScratchRoot root_;
    std::string nand_;
    TestCtrl ctrl_;
};

TEST_F(TinyStorageTest, AnEmptyNandGetsTheStartRecord)
{
    ASSERT_TRUE(ctrl_.loadTinyStorage());
    EXPECT_EQ(bytes(onNand()), bytes(kStart));
    EXPECT_EQ(bytes(tinyStorage), bytes(kStart));
    neighboursKept();
    struct stat st;
    ASSERT_EQ(lstat(root_.host(kTinyStorageStage).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TinyStorageTest, RecordRoundTrip)
{
    TinyStorage stored = {{'K', 'E', 'V', 'O'}, 2, -5, 3, 7, {}};
    stored.reserved[1003] = 0x5A;
    put(kTinyStorageOffset, bytes(stored));
    ASSERT_TRUE(ctrl_.loadTinyStorage());
    EXPECT_EQ(bytes(tinyStorage), bytes(stored));
    EXPECT_EQ(tinyStorage.language, 2);
    EXPECT_EQ(tinyStorage.utcOffset, -5);

    tinyStorage.language = 1;
    tinyStorage.ispMinorVersion = 8;
    ASSERT_TRUE(ctrl_.saveTinyStorage());
    TinyStorage now = onNand();
    EXPECT_EQ(now.language, 1);
    EXPECT_EQ(now.ispMinorVersion, 8);
    EXPECT_EQ(now.utcOffset, -5);
    neighboursKept();

    tinyStorage = kStart;
    ASSERT_TRUE(ctrl_.tinyStorageToSysConfig());
    EXPECT_EQ(bytes(tinyStorage), bytes(now));
}

TEST_F(TinyStorageTest, AForeignRecordIsReplaced)
{
    TinyStorage foreign = {{'K', 'E', 'V', 'X'}, 2, 9, 9, 9, {}};
    put(kTinyStorageOffset, bytes(foreign));
    ASSERT_TRUE(ctrl_.loadTinyStorage());
    EXPECT_EQ(bytes(tinyStorage), bytes(kStart));
    EXPECT_EQ(bytes(onNand()), bytes(kStart));
    neighboursKept();
}

TEST_F(TinyStorageTest, AShortCopyLeavesTheNandAlone)
{
    TinyStorage stored = {{'K', 'E', 'V', 'O'}, 2, 1, 1, 1, {}};
    put(kTinyStorageOffset, bytes(stored).substr(0, 100));
    ASSERT_EQ(truncate(nand_.c_str(), kTinyStorageOffset + 100), 0);
    EXPECT_FALSE(ctrl_.loadTinyStorage());
    EXPECT_EQ(bytes(tinyStorage), bytes(kStart));
    EXPECT_EQ(get(kTinyStorageOffset, 100), bytes(stored).substr(0, 100));
    struct stat st;
    ASSERT_EQ(stat(nand_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kTinyStorageOffset + 100);
}

TEST_F(TinyStorageTest, TheStagingFileIsNeverALink)
{
    root_.write_file("/victim", "keep");
    mkdir(root_.host("/tmp").c_str(), 0755);
    ASSERT_EQ(symlink(root_.host("/victim").c_str(), root_.host(kTinyStorageStage).c_str()), 0);
    ASSERT_TRUE(ctrl_.loadTinyStorage());
    EXPECT_EQ(root_.read_file("/victim"), "keep");
    struct stat st;
    ASSERT_EQ(lstat(root_.host(kTinyStorageStage).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(TinyStorageTest, SavingNeedsTheStagingFile)
{
    EXPECT_FALSE(ctrl_.saveTinyStorage());
    EXPECT_EQ(bytes(onNand()), std::string(1024, '\0'));
}

}  // namespace

namespace {

TEST(NoEraseFirmware, MarkerRoundTrip)
{
    board::testing::ScratchRoot root;
    board::sim::lay_root(root.dir());
    mkdir(root.host("/mnt").c_str(), 0755);
    mkdir(root.host("/mnt/SD0").c_str(), 0755);
    EXPECT_EQ(readNoEraseFirmware(), -1);
    struct Case {
        int value;
        const char *text;
        int back;
    } cases[] = {{0, "0", 0}, {9, "9", 9}, {10, "A", 10}, {0xFFF, "FFF", 0xFFF}, {0x1234, "123", 0x123}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        writeNoEraseFirmware(c.value);
        EXPECT_EQ(root.read_file(kNoEraseFirmwareFile), c.text);
        EXPECT_EQ(readNoEraseFirmware(), c.back);
    }
}

}  // namespace
