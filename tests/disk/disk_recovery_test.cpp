// The boot-time repair of unclosed recordings on a scratch card: small files
// dropped, files cut to whole 64 KiB blocks before the scan, the rebuilt
// file read by ffprobe, only recordings touched, the read-only card left
// alone, and recordings cut by a killed writer at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "avi_test_util.h"
#include "board_testing.h"
#include "disk_kevo.h"
#include "disk_kevo_recovery.h"

namespace {

namespace fs = std::filesystem;
using namespace avitest;

// The two tables differ in the card's own options, rw or ro. The second entry here belongs to
// another device and mount point.
const char kMountsRw[] = "/dev/mmcblk0p1 /mnt/SD0 vfat rw,relatime 0 0\n/dev/mtdblock3 /nand1 vfat rw 0 0\n";
const char kMountsRo[] = "/dev/mmcblk0p1 /mnt/SD0 vfat ro,relatime 0 0\n";

// Packets per stream as ffprobe counts them.
std::map<int, long> ffprobe_packets(const std::string &host)
{
    // With -count_packets ffprobe reads through the file instead of relying on the header's count,
    // which makes it an independent check of the repair.
    RunResult r = run({"ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=index,nb_read_packets",
                       "-of", "csv=p=0", host});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<int, long> m;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        int idx;
        char comma;
        std::string n;
        std::istringstream l(line);
        // A line such as "0,90" splits into index 0, the comma and the rest "90", giving m[0] =
        // 90. A stream without a count is printed as N/A and entered as 0.
        if (l >> idx >> comma && std::getline(l, n))
            m[idx] = n == "N/A" ? 0 : std::stol(n);
    }
    return m;
}

class Recovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The recovery consults this table to decide whether it may write, so it has to be in
        // place before any qn_check_recovery call. Tests that need another state replace or remove
        // it.
        root_.write_file("/proc/mounts", kMountsRw);
        for (const char *g : {"Normal", "Event", "Parking", "Motion", "Camcorder", "Myfolder"})
            fs::create_directories(root_.host(std::string("/mnt/SD0/") + g));
        spec_.cameras = 1;
        spec_.width = 1920;
        spec_.height = 1080;
        spec_.front = &h264_clip(320, 240, 60, 30);
        spec_.frames = 90;
    }

    void TearDown() override
    {
        if (capturing_)
            output();
        qn_disk_manage_deinit();
    }

    // An unclosed recording at a board path, as a power loss leaves it.
    void unclosed(const std::string &board_path, int frames)
    {
        // Only the frame count changes, in a copy, so spec_ stays as SetUp left it for later
        // recordings. The handle is given to abandon() and never to KEVO_AVI_close, which is what
        // leaves the recording unfinished.
        RecordingSpec s = spec_;
        s.frames = frames;
        avi2_t *AVI = write_recording(board_path, s, nullptr);
        ASSERT_NE(AVI, nullptr);
        abandon(AVI);
    }

    std::string host(const std::string &p) const { return root_.host(p); }
    bool exists(const std::string &p) const { return root_.exists(p); }
    uint64_t size_of(const std::string &p) const { return fs::file_size(host(p)); }

    void capture()
    {
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        capturing_ = true;
    }
    std::string output()
    {
        fflush(stdout);
        capturing_ = false;
        std::string s = ::testing::internal::GetCapturedStdout();
        fputs(s.c_str(), stderr);
        return s;
    }

    // A repaired file: its header's frame count is what ffprobe reads and
    // what its index lists.
    void expect_consistent(const std::string &board_path)
    {
        Bytes b = read_host_file(host(board_path));
        // The fixed offsets read below all lie in the first 2048 bytes, so a shorter file must
        // stop here.
        ASSERT_GT(b.size(), 2048u);
        EXPECT_EQ(fourcc(b, 0), "RIFF");
        // A RIFF size does not count the 8 bytes of the tag and of the size field itself.
        EXPECT_EQ(le32(b, 4), b.size() - 8);
        // The frame total is at 48: 12 bytes of RIFF header, 12 of the hdrl list header, 8 of the
        // avih chunk header, then 16 into its data. The first stream list starts at 32 + 56 = 88,
        // and its length field lies 12 + 8 + 32 = 52 bytes further on, at 140.
        const uint32_t frames = le32(b, 48);
        EXPECT_EQ(le32(b, 88 + 52), frames);   // the video stream's length
        std::map<int, long> p = ffprobe_packets(host(board_path));
        EXPECT_EQ(p[0], (long)frames) << board_path;
        // A repair that found no frames at all would agree with itself on zero everywhere, so an
        // empty result is refused separately.
        EXPECT_GT(frames, 0u);
    }

    board::testing::ScratchRoot root_;
    RecordingSpec spec_;
    bool capturing_ = false;
};

TEST_F(Recovery, TruncationTable)
{
    // One recording larger than every case, copied and cut to each size.
    const std::string big = "/mnt/SD0/big.avi";
    // 4000 frames must give at least the 5000000 bytes of the largest case, or the copies below
    // would run past the end of the buffer; the assertion guards that.
    unclosed(big, 4000);
    const Bytes whole = read_host_file(host(big));
    ASSERT_GE(whole.size(), 5000000u);

    struct Case {
        const char *name;
        size_t size;
        long cut;   // bytes before the scan; -1: removed
    };
    // The limit is 102400 bytes: one byte less is removed, exactly that much is kept. The cut
    // rounds down to 65536-byte blocks: 102400 holds one, and 5000000 holds 76, which is 76 *
    // 65536 = 4980736. The last case is already whole and must not lose a block.
    const Case cases[] = {
        {"20160823T10h00m00s_N.avi", 99000, -1},
        {"20160823T10h01m00s_N.avi", 102399, -1},
        {"20160823T10h02m00s_N.avi", 102400, 65536},
        {"20160823T10h03m00s_N.avi", 5000000, 4980736},
        {"20160823T10h04m00s_N.avi", 4980736, 4980736},
    };
    for (const Case &c : cases)
        write_host_file(host(std::string("/mnt/SD0/Normal/") + c.name),
                        Bytes(whole.begin(), whole.begin() + (long)c.size));

    capture();
    EXPECT_EQ(qn_check_recovery("/mnt/SD0", 1), 0);
    std::string out = output();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string open = std::string("/mnt/SD0/Normal/") + c.name;
        std::string done = open;
        // The open name has a T between date and time, the finished name a hyphen. The first
        // capital T in these paths is that one; a folder name containing a T would break this.
        done[done.find('T')] = '-';
        EXPECT_NE(out.find("=======================================================STAT.SIZE= " +
                           std::to_string(c.size) + " B\n"),
                  std::string::npos);
        EXPECT_FALSE(exists(open));
        if (c.cut < 0) {
            EXPECT_FALSE(exists(done));
            // The size is printed in whole KByte, rounded down: 99000 gives 96 and 102399 gives
            // 99.
            EXPECT_NE(out.find("[FILE  Removed] " + open + "(" + std::to_string(c.size / 1024) + ") KByte\n"),
                      std::string::npos);
            continue;
        }
        EXPECT_NE(out.find("=======================================================STAT.SIZE= " +
                           std::to_string(c.cut / 1024) + " K\n AVI RECOVERY INFO : " + open + " \n"),
                  std::string::npos);
        EXPECT_NE(out.find("Recovery OK : " + done + "\n"), std::string::npos);
        ASSERT_TRUE(exists(done));
        // Nothing past the cut comes back: the chunks lie within it.
        const Bytes b = read_host_file(host(done));
        // The rebuilt file may be longer than the cut because an index is appended: 8 bytes of
        // chunk header and 16 per entry. The bound allows four entries per frame plus one 64 KiB
        // block of slack.
        EXPECT_LE(b.size(), (size_t)c.cut + 8 + 16 * (size_t)le32(b, 48) * 4 + 65536);
        // The comparison starts at 2048 because the header before it holds sizes and counts that
        // the repair rewrites. The data behind it must be the bytes of the original recording.
        EXPECT_TRUE(std::equal(b.begin() + 2048, b.begin() + 4096, whole.begin() + 2048));
        expect_consistent(done);
    }
}

TEST_F(Recovery, OnlyUnclosedRecordingsAreTouched)
{
    // A closed recording.
    {
        avi2_t *AVI = write_recording("/mnt/SD0/Normal/20160823-09h00m00s_N.avi", spec_, nullptr);
        ASSERT_NE(AVI, nullptr);
        ASSERT_EQ(KEVO_AVI_close(AVI), 0);
    }
    unclosed("/mnt/SD0/Normal/20160823T09h01m00s_N.avi", 90);
    unclosed("/mnt/SD0/Normal/20160823T09h02m00s_E.avi", 90);   // another group's name
    unclosed("/mnt/SD0/Normal/notes T.avi", 90);                // not a recording's name
    root_.write_file("/mnt/SD0/Normal/20160823T09h03m00s_N.avi", std::string(300000, 'x'));  // not an AVI
    root_.write_file("/mnt/SD0/Normal/20160823T09h04m00s_N.avi", "tiny");                    // not an AVI
    // An AVI without a stream list: it cannot be repaired.
    std::string broken = std::string("RIFF") + std::string(4, '\0') + "AVI " + std::string(200000, '\0');
    root_.write_file("/mnt/SD0/Normal/20160823T09h05m00s_N.avi", broken);

    std::map<std::string, Bytes> before;
    // Taken before the recovery runs, so each file can be compared byte for byte afterwards. The
    // two exceptions in the later loop are the repaired file, which is renamed, and the broken
    // one, which is cut.
    for (auto &e : fs::directory_iterator(host("/mnt/SD0/Normal")))
        before[e.path().filename()] = read_host_file(e.path());

    capture();
    EXPECT_EQ(qn_check_recovery("/mnt/SD0", 1), 0);
    std::string out = output();

    EXPECT_NE(out.find("Recovery OK : /mnt/SD0/Normal/20160823-09h01m00s_N.avi\n"), std::string::npos);
    EXPECT_NE(out.find(" AVI RECOVERY INFO : /mnt/SD0/Normal/20160823T09h05m00s_N.avi \n AVI RECIVERY FAIL!!\n"
                       "=======================================================\n"),
              std::string::npos);
    expect_consistent("/mnt/SD0/Normal/20160823-09h01m00s_N.avi");
    for (auto &[name, bytes] : before) {
        if (name == "20160823T09h01m00s_N.avi" || name == "20160823T09h05m00s_N.avi")
            continue;
        SCOPED_TRACE(name);
        ASSERT_TRUE(exists("/mnt/SD0/Normal/" + name));
        EXPECT_EQ(read_host_file(host("/mnt/SD0/Normal/" + name)), bytes);
    }
    // The file that could not be repaired keeps its open name, cut to whole
    // blocks, and the file manager lists it so that pruning can remove it.
    ASSERT_TRUE(exists("/mnt/SD0/Normal/20160823T09h05m00s_N.avi"));
    EXPECT_EQ(size_of("/mnt/SD0/Normal/20160823T09h05m00s_N.avi"), 196608u);
    // The file manager is started only after the recovery, so its list must show the new name of
    // the repaired file as well as the open name of the broken one.
    ASSERT_EQ(qn_disk_manage_init("/mnt/SD0", 1), 1);
    std::vector<std::string> listed;
    // The callback captures nothing and receives the vector through the context pointer, so the
    // vector has to live until the call returns.
    qn_group_files(
        qn_group(QN_GROUP_NORMAL),
        [](const char *p, uint64_t, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(p); },
        &listed);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "/mnt/SD0/Normal/20160823T09h05m00s_N.avi"), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), "/mnt/SD0/Normal/20160823-09h01m00s_N.avi"), listed.end());
}

// A writer stopped between creating its file and its first header on the
// card leaves an empty file, or the start of a header: the writer's own, so
// removed as small (a foreign file under a recording's name stays).
TEST_F(Recovery, AnOpenFileCutBeforeItsHeaderIsRemovedAsSmall)
{
    root_.write_file("/mnt/SD0/Normal/20160823T10h00m00s_N.avi", "");
    // The length is passed explicitly because the literals contain zero bytes, at which a plain C
    // string would end.
    root_.write_file("/mnt/SD0/Normal/20160823T10h01m00s_N.avi", std::string("RIFF\x10\0", 6));
    root_.write_file("/mnt/SD0/Normal/20160823T10h02m00s_N.avi", std::string("RIFF\x10\0\0\0AV", 10));
    root_.write_file("/mnt/SD0/Normal/20160823T10h03m00s_N.avi", "RIF");
    // What decides is whether the bytes there could still grow into RIFF, a size and "AVI ". RIFX
    // differs at its fourth byte and WAVE at the form type, so these two stay although they are
    // tiny.
    root_.write_file("/mnt/SD0/Normal/20160823T10h04m00s_N.avi", "RIFX");          // not a recording's start
    root_.write_file("/mnt/SD0/Normal/20160823T10h05m00s_N.avi", std::string("RIFF\0\0\0\0WAVE", 12));
    EXPECT_EQ(qn_check_recovery("/mnt/SD0", 1), 0);
    for (const char *gone : {"10h00", "10h01", "10h02", "10h03"})
        EXPECT_FALSE(exists(std::string("/mnt/SD0/Normal/20160823T") + gone + "m00s_N.avi")) << gone;
    EXPECT_EQ(root_.read_file("/mnt/SD0/Normal/20160823T10h04m00s_N.avi"), "RIFX");
    EXPECT_EQ(size_of("/mnt/SD0/Normal/20160823T10h05m00s_N.avi"), 12u);
}

// A file of a little more than 100 KB whose first front frame reaches past
// its first whole 64 KiB block (a file cut just after a rotation, its
// I-frame not yet whole on the card) keeps no frame once cut: it is
// removed as a small file is, never named as a finished recording; one
// whole frame before the cut is enough for a repair.
TEST_F(Recovery, ARepairThatKeepsNoFrameIsRemovedAsSmall)
{
    const std::string model = "/mnt/SD0/model.avi";
    unclosed(model, 90);
    const Bytes header = [&] {
        Bytes b = read_host_file(host(model));
        b.resize(2048);
        return b;
    }();
    auto chunk = [](Bytes *b, uint32_t len) {
        const unsigned char head[8] = {'0', '0', 'd', 'c', (unsigned char)len, (unsigned char)(len >> 8),
                                       (unsigned char)(len >> 16), (unsigned char)(len >> 24)};
        b->insert(b->end(), head, head + 8);
        Bytes payload(len, 0x11);
        payload[3] = 1;
        payload[4] = 0x67;   // an SPS first: the I-frame's start
        b->insert(b->end(), payload.begin(), payload.end());
    };
    struct Case {
        const char *name;
        std::vector<uint32_t> chunks;   // front chunks after the header
        long frames;                    // after the repair; -1: removed
    };
    const Case cases[] = {
        {"20160823T12h00m00s_N.avi", {110000}, -1},
        {"20160823T12h01m00s_N.avi", {60000, 50000}, 1},
    };
    for (const Case &c : cases) {
        Bytes b = header;
        for (uint32_t len : c.chunks)
            chunk(&b, len);
        ASSERT_GE(b.size(), 102400u) << c.name;
        write_host_file(host(std::string("/mnt/SD0/Normal/") + c.name), b);
    }
    capture();
    EXPECT_EQ(qn_check_recovery("/mnt/SD0", 1), 0);
    const std::string out = output();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string open = std::string("/mnt/SD0/Normal/") + c.name;
        std::string done = open;
        done[done.find('T')] = '-';
        EXPECT_FALSE(exists(open));
        if (c.frames < 0) {
            EXPECT_FALSE(exists(done));
            EXPECT_NE(out.find("[FILE  Removed] " + open + "("), std::string::npos) << out;
            EXPECT_EQ(out.find("Recovery OK : " + done), std::string::npos);
            continue;
        }
        ASSERT_TRUE(exists(done)) << out;
        EXPECT_EQ(le32(read_host_file(host(done)), 48), (uint32_t)c.frames);
    }
}

// The repair never follows a link on the card: neither a link under a
// recording's open name nor a link in place of a group folder; what they
// point to outside the root stays as it was.
TEST_F(Recovery, LinksOnTheCardAreNeverFollowed)
{
    char dir[] = "/tmp/outside-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string outside = dir;
    unclosed("/mnt/SD0/model.avi", 400);
    const Bytes model = read_host_file(host("/mnt/SD0/model.avi"));
    ASSERT_GT(model.size(), 200000u);
    write_host_file(outside + "/victim.avi", model);
    fs::create_directories(outside + "/Event");
    write_host_file(outside + "/Event/20160823T13h01m00s_E.avi", model);
    ASSERT_EQ(symlink((outside + "/victim.avi").c_str(), host("/mnt/SD0/Normal/20160823T13h00m00s_N.avi").c_str()), 0);
    fs::remove_all(host("/mnt/SD0/Event"));
    ASSERT_EQ(symlink((outside + "/Event").c_str(), host("/mnt/SD0/Event").c_str()), 0);
    capture();
    EXPECT_EQ(qn_check_recovery("/mnt/SD0", 1), 0);
    EXPECT_EQ(qn_check_recovery("/mnt/SD0", 2), 0);
    const std::string out = output();
    EXPECT_EQ(read_host_file(outside + "/victim.avi"), model);
    EXPECT_EQ(read_host_file(outside + "/Event/20160823T13h01m00s_E.avi"), model);
    EXPECT_FALSE(fs::exists(outside + "/Event/20160823-13h01m00s_E.avi"));
    EXPECT_TRUE(fs::is_symlink(host("/mnt/SD0/Normal/20160823T13h00m00s_N.avi")));
    EXPECT_EQ(out.find("AVI RECOVERY INFO"), std::string::npos) << out;
    fs::remove_all(outside);
}

TEST_F(Recovery, ARepairNeverReplacesAFinishedFile)
{
    // The finished name is taken before the repair begins, so its final rename has nowhere to go.
    root_.write_file("/mnt/SD0/Event/20160823-11h00m00s_E.avi", "kept");
    unclosed("/mnt/SD0/Event/20160823T11h00m00s_E.avi", 90);
    capture();
    EXPECT_EQ(qn_check_recovery("/mnt/SD0", 2), 0);
    EXPECT_NE(output().find("DiskRecoveryAVI2RebuildIndex file rename faileure\n"), std::string::npos);
    EXPECT_EQ(root_.read_file("/mnt/SD0/Event/20160823-11h00m00s_E.avi"), "kept");
    ASSERT_TRUE(exists("/mnt/SD0/Event/20160823T11h00m00s_E.avi"));
    // The index was rebuilt in place before the rename failed, so the file is already playable
    // under its open name.
    expect_consistent("/mnt/SD0/Event/20160823T11h00m00s_E.avi");
}

TEST_F(Recovery, EveryGroupHasItsFolderAndLetter)
{
    // Group numbers start at 1, so entry 0 is a placeholder that is never read. The index is the
    // group number passed to qn_check_recovery.
    const char *names[] = {nullptr, "Normal/20160823T12h00m00s_N.avi", "Event/20160823T12h00m00s_E.avi",
                           "Parking/20160823T12h00m00s_P.avi", "Motion/20160823T12h00m00s_M.avi",
                           "Camcorder/20160823T12h00m00s_C.avi"};
    // All five recordings exist before the first group is repaired, and each call is then checked
    // for its own group's file.
    for (int g = 1; g <= 5; ++g)
        unclosed(std::string("/mnt/SD0/") + names[g], 90);
    for (int g = 1; g <= 5; ++g) {
        EXPECT_EQ(qn_check_recovery("/mnt/SD0", g), 0);
        std::string done = std::string("/mnt/SD0/") + names[g];
        done[done.find('T')] = '-';
        EXPECT_TRUE(exists(done)) << done;
    }
}

TEST_F(Recovery, ReadOnlyCardIsLeftAlone)
{
    // Overrides the writable table from SetUp. The result is then 1 instead of 0, and neither the
    // cut, the repair nor the removal of small files may take place.
    root_.write_file("/proc/mounts", kMountsRo);
    unclosed("/mnt/SD0/Normal/20160823T13h00m00s_N.avi", 90);
    root_.write_file("/mnt/SD0/Normal/20160823T13h01m00s_N.avi", "RIFF\0\0\0\0AVI small");
    const Bytes before = read_host_file(host("/mnt/SD0/Normal/20160823T13h00m00s_N.avi"));
    EXPECT_EQ(qn_check_recovery("/mnt/SD0", 1), 1);
    EXPECT_EQ(read_host_file(host("/mnt/SD0/Normal/20160823T13h00m00s_N.avi")), before);
    EXPECT_TRUE(exists("/mnt/SD0/Normal/20160823T13h01m00s_N.avi"));
}

TEST_F(Recovery, MissingMountTableRepairsAsWritable)
{
    // Without the table the state of the card is unknown. The recovery reports the failed open and
    // goes on as if the card were writable.
    fs::remove(host("/proc/mounts"));
    unclosed("/mnt/SD0/Normal/20160823T14h00m00s_N.avi", 90);
    capture();
    EXPECT_EQ(qn_check_recovery("/mnt/SD0", 1), 0);
    EXPECT_NE(output().find("setmntent open Error"), std::string::npos);
    EXPECT_TRUE(exists("/mnt/SD0/Normal/20160823-14h00m00s_N.avi"));
}

TEST_F(Recovery, TruncateErrorNames)
{
    // ENOSPC stands for the codes without a name of their own, which are printed as a number, 28
    // on Linux. The output is compared whole, so any extra text fails too.
    const std::pair<int, const char *> cases[] = {
        {ENOENT, "truncate error ENOENT\n"},   {EIO, "truncate error EIO\n"},
        {EACCES, "truncate error EACCES\n"},   {EFAULT, "truncate error EFAULT\n"},
        {ENOTDIR, "truncate error ENOTDIR\n"}, {EISDIR, "truncate error EISDIR\n"},
        {ETXTBSY, "truncate error ETXTBSY\n"}, {EROFS, "truncate error EROFS\n"},
        {ENAMETOOLONG, "truncate error ENAMETOOLONG\n"}, {ELOOP, "truncate error ELOOP\n"},
        {ENOSPC, "truncate error UNKNOWN(28)\n"},
    };
    for (auto &[code, text] : cases) {
        capture();
        qn_util_truncate_errno(code);
        EXPECT_EQ(output(), text);
    }
}

// A writer killed at a random moment, twenty times: every cut recording is
// repaired (or dropped when small) and no earlier file is lost or changed.
TEST_F(Recovery, RecordingsCutByAKilledWriter)
{
    {
        avi2_t *AVI = write_recording("/mnt/SD0/Normal/20160823-08h00m00s_N.avi", spec_, nullptr);
        ASSERT_NE(AVI, nullptr);
        ASSERT_EQ(KEVO_AVI_close(AVI), 0);
    }
    const unsigned seed = board::testing::test_seed();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uniform_int_distribution<int> delay_us(2000, 30000);

    std::map<std::string, Bytes> kept;   // finished files so far
    kept["20160823-08h00m00s_N.avi"] = read_host_file(host("/mnt/SD0/Normal/20160823-08h00m00s_N.avi"));
    int repaired = 0;
    for (int rep = 0; rep < 20; ++rep) {
        char name[64];
        snprintf(name, sizeof name, "20160823T09h%02dm00s_N.avi", rep);
        const std::string open = std::string("/mnt/SD0/Normal/") + name;
        std::string done_name = name;
        done_name[done_name.find('T')] = '-';
        const RecordingSpec s = [&] {
            RecordingSpec r = spec_;
            r.frames = 1000000;   // runs until it is killed
            return r;
        }();
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            write_recording(open, s, nullptr);
            _exit(0);
        }
        usleep((useconds_t)delay_us(rng));
        kill(pid, SIGKILL);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);

        const uint64_t size = exists(open) ? size_of(open) : 0;
        EXPECT_EQ(qn_check_recovery("/mnt/SD0", 1), 0);
        EXPECT_FALSE(exists(open)) << name << " of " << size << " bytes";
        if (size < 102400 && !exists("/mnt/SD0/Normal/" + done_name))
            continue;   // dropped as small (or the writer had not begun)
        ASSERT_TRUE(exists("/mnt/SD0/Normal/" + done_name)) << size;
        expect_consistent("/mnt/SD0/Normal/" + done_name);
        kept[done_name] = read_host_file(host("/mnt/SD0/Normal/" + done_name));
        ++repaired;
    }
    for (auto &[n, bytes] : kept)
        EXPECT_EQ(read_host_file(host("/mnt/SD0/Normal/" + n)), bytes) << n << " changed";
    EXPECT_GE(repaired, 10);
}

}  // namespace
