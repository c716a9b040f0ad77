// The disk manager: the storage-ratio presets as config.dat bytes, the
// thread's messages on type 100 and its end on {100, 104}.
#include <gtest/gtest.h>
#include <sys/ipc.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board_testing.h"
#include "disk_kevo.h"
#include "disk_manager.h"
#include "fat_sim.h"
#include "msg_queue.h"
#include "system_config.h"

namespace {

namespace fs = std::filesystem;
namespace fat = board::sim::fat;
using board::testing::wait_until;

// The record differs by 8 bytes between the editions. The ratio test compares the file both with
// this number and with sizeof(KConfig), so a changed record layout fails there until this constant
// follows it.
constexpr size_t kConfigBytes = MOBREC_EDITION_QLT580 ? 3318 : 3310;
constexpr uint32_t kCluster = 32768;

// A file that cannot be opened gives an empty vector, since the stream iterator is at its end at
// once. The thread test relies on this when it polls config.dat before it has been written.
std::vector<unsigned char> read_bytes(const std::string &host)
{
    std::ifstream in(host, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Nothing checks the bounds, so the caller must know that off + 3 lies within b. The top byte is
// widened to unsigned before the shift, because shifting it as an int could run into the sign bit.
int32_t le32(const std::vector<unsigned char> &b, size_t off)
{
    return (int32_t)(b[off] | b[off + 1] << 8 | b[off + 2] << 16 | (uint32_t)b[off + 3] << 24);
}

class DiskManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
        SystemMsgQueueOpen();
        SystemMsgQueueReset(MSG_TYPE_DISKMANAGER);
        SystemMsgQueueReset(MSG_TYPE_UI);
        fs::create_directories(root_.host("/mnt/SD0/Configs"));
        // A recognisable record: every byte its offset's low bits.
        auto *raw = reinterpret_cast<unsigned char *>(GetConfigRunTime());
        // The factor 7 is odd, so any 256 neighbouring bytes all differ, and a field written at a
        // shifted place shows up in the comparison. Offset 71 holds 71 * 7 + 3 = 500, which is 244
        // as a byte.
        for (size_t i = 0; i < sizeof(KConfig); ++i)
            raw[i] = (unsigned char)(i * 7 + 3);
    }

    void TearDown() override
    {
        // A test that failed half way, or never sent the close, leaves the thread running. It is
        // ended before the two deinit calls below, so that no pass works on state that is being
        // taken down.
        if (disk_manager_running()) {
            send(MSG_DISK_MAN_CLOSE);
            wait_until([] { return !disk_manager_running(); }, 10);
        }
        // gtest allows one stdout capture at a time, so one left open by a failed assertion would
        // break the next test that captures.
        if (capturing_)
            output();
        qn_disk_manage_deinit();
        deinit_disk_manager();
        fat::fat_set_literal(nullptr);
    }

    // A failed ASSERT here returns from this helper only; the calling test carries on.
    static void send(int id, int value = 0)
    {
        QV_MESSAGE m;
        memset(&m, 0, sizeof m);
        m.msg_type = MSG_TYPE_DISKMANAGER;
        m.msg_id = id;
        m.iValue = value;
        ASSERT_EQ(SystemMsgQueueSend(&m), 0);
    }

    // Runs 1 and 2 (normal) of a literal driver record; the others are zeros.
    static void literal(uint32_t end, uint32_t free_clusters)
    {
        // The free count goes in twice, followed by first cluster 2 and the end. With end 10000
        // the run has 10000 - 2 = 9998 clusters, so a free count of 9998 describes a completely
        // empty run.
        fat::ClusterInfo rec{};
        rec.cluster_bytes = kCluster;
        rec.parts[1] = {free_clusters, free_clusters, 2, end};
        fat::fat_set_literal(&rec);
    }

    void capture()
    {
        // Text buffered so far goes to the real stdout first, so the capture holds only what
        // follows.
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        capturing_ = true;
    }
    std::string output()
    {
        fflush(stdout);
        // Cleared before the capture is taken, so that TearDown does not try to take it again. The
        // text is repeated on stderr to keep it in the test log.
        capturing_ = false;
        std::string s = ::testing::internal::GetCapturedStdout();
        fputs(s.c_str(), stderr);
        return s;
    }

    std::vector<unsigned char> config_file() { return read_bytes(root_.host("/mnt/SD0/Configs/config.dat")); }

    // Counts the folder itself without its subfolders. A missing folder throws, so it has to exist
    // beforehand.
    size_t files_in(const std::string &board_dir)
    {
        size_t n = 0;
        for (auto &e : fs::directory_iterator(root_.host(board_dir)))
            n += e.is_regular_file();
        return n;
    }

    board::testing::ScratchRoot root_;
    bool capturing_ = false;
};

TEST_F(DiskManagerTest, RatioPresetsAreWrittenAsTheWholeRecord)
{
    struct Case {
        int value;
        int32_t want[5];   // normal, parking, event, JPEG, free
    };
    // Presets 0 to 3 each add up to 100 and differ only in the first three shares. The values 9
    // and -1 are no presets: the call still returns 0 and writes the file, but the shares keep the
    // 11 to 15 set below.
    const Case cases[] = {
        {0, {57, 28, 10, 1, 4}}, {1, {28, 57, 10, 1, 4}},      {2, {75, 10, 10, 1, 4}},
        {3, {38, 10, 47, 1, 4}}, {9, {11, 12, 13, 14, 15}},    {-1, {11, 12, 13, 14, 15}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("value " + std::to_string(c.value));
        KConfig *k = GetConfigRunTime();
        k->inf_ratio = 11;
        k->prk_ratio = 12;
        k->evt_ratio = 13;
        k->jpg_ratio = 14;
        k->free_ratio = 15;
        // Without this, a call that wrote nothing would pass on the file of the previous case.
        fs::remove(root_.host("/mnt/SD0/Configs/config.dat"));
        EXPECT_EQ(setDiskRatio(c.value), 0);

        std::vector<unsigned char> b = config_file();
        ASSERT_EQ(b.size(), kConfigBytes);
        // The shares are five 32-bit values in a row from offset 71: normal at 71, parking at 75,
        // event at 79, JPEG at 83 and free at 87.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(le32(b, 71 + 4 * (size_t)i), c.want[i]) << "share " << i;
        // Everything else is the record as it stands.
        std::vector<unsigned char> want(sizeof(KConfig));
        memcpy(want.data(), k, sizeof(KConfig));
        EXPECT_EQ(b, want);
    }
}

TEST_F(DiskManagerTest, ThreadAnswersTheCardMessagesAndEndsOnClose)
{
    literal(10000, 9000);   // well within the limit: nothing is pruned
    capture();
    ASSERT_EQ(init_disk_manager(), 1);
    ASSERT_NE(disk_manager, nullptr);
    EXPECT_TRUE(disk_manager_running());

    send(MSG_UI_SET_MEMORYRATIO, 3);
    // The thread writes the file in its own time, so the test polls until the full length is there
    // and only then reads the shares. Preset 3 gives 38 at offset 71 and 47 at offset 79.
    ASSERT_TRUE(wait_until([&] { return config_file().size() == kConfigBytes; }, 10));
    std::vector<unsigned char> b = config_file();
    EXPECT_EQ(le32(b, 71), 38);
    EXPECT_EQ(le32(b, 79), 47);

    // These are queued without waiting for each other, and the close goes last because the thread
    // ends on it. The format message is expected to leave no line in the log, which is checked at
    // the end.
    send(MSG_DISK_FORMAT);
    send(MSG_SDCARD_INSERT);
    send(MSG_UI_DISK_KEEP, 1);
    send(MSG_SDCARD_EJECT);
    send(MSG_DISK_MAN_CLOSE);
    ASSERT_TRUE(wait_until([] { return !disk_manager_running(); }, 15));
    std::string out = output();

    const std::vector<std::string> lines = {
        "t_disk_manager] >>>>>>>>>>> thread id : ",
        "disk_manager_handle::", " >> MSG_UI_SET_MEMORYRATIO\n",
        " >>MSG_SDCARD_INSERT\n",
        " >> MSG_UI_DISK_KEEP\n",
        " >>MSG_SDCARD_EJECT!! SYSTEM RESTART! RIGHT NOW!!!!\n",
        " >>MSG_DISK_MAN_CLOSE\n",
    };
    size_t at = 0;
    // Each search starts behind the previous hit, so the lines must come in this order, while
    // other output may stand between them.
    for (const std::string &l : lines) {
        size_t p = out.find(l, at);
        ASSERT_NE(p, std::string::npos) << l << "\n" << out;
        at = p + l.size();
    }
    EXPECT_EQ(out.find("MSG_DISK_FORMAT"), std::string::npos);
    // The QLT580 edition leaves the driver's descriptor open.
    ASSERT_NE(pDvrFileman.load(), nullptr);
    EXPECT_EQ(pDvrFileman.load()->mmc_fd >= 0, MOBREC_EDITION_QLT580 == 1);
}

TEST_F(DiskManagerTest, NoQuotaPassAfterTheClose)
{
    for (int i = 0; i < 30; ++i) {
        char name[96];
        snprintf(name, sizeof name, "/mnt/SD0/Normal/20160823-10h%02dm00s_N.avi", i);
        root_.write_file(name, std::string(200000, 'v'));
    }
    literal(10000, 9998);   // at start the group fits
    ASSERT_EQ(init_disk_manager(), 1);
    ASSERT_EQ(files_in("/mnt/SD0/Normal"), 30u);
    literal(10000, 0);      // from now on always over its limit: one file a pass
    // Going from 30 to 28 takes at least two passes at one file each, which shows that pruning was
    // under way before the close is sent.
    ASSERT_TRUE(wait_until([&] { return files_in("/mnt/SD0/Normal") <= 28; }, 10));

    send(MSG_DISK_MAN_CLOSE);
    ASSERT_TRUE(wait_until([] { return !disk_manager_running(); }, 10));
    const size_t left = files_in("/mnt/SD0/Normal");
    const unsigned passes = disk_manager_passes();
    // With no files left the count could not fall any further, and the comparison after the sleep
    // would prove nothing.
    EXPECT_GT(left, 0u);
    usleep(4 * DISK_MANAGER_PAUSE_MS * 1000);
    EXPECT_EQ(files_in("/mnt/SD0/Normal"), left);
    EXPECT_EQ(disk_manager_passes(), passes);
}

TEST_F(DiskManagerTest, PassesKeepTheirPause)
{
    literal(10000, 9000);
    ASSERT_EQ(init_disk_manager(), 1);
    const unsigned first = disk_manager_passes();
    // The sleep is five and a half pauses; the extra half keeps its end away from the moment a
    // pass is due. A thread that did not pause would run far beyond the upper bound of 7.
    usleep(5 * DISK_MANAGER_PAUSE_MS * 1000 + DISK_MANAGER_PAUSE_MS * 500);
    const unsigned n = disk_manager_passes() - first;
    // Five or six pauses went by; a loaded machine may lose one or two.
    EXPECT_GE(n, 3u);
    EXPECT_LE(n, 7u);
}

}  // namespace

// A send the full queue refuses is logged on standard error, by the disk
// manager's and by the file manager's senders alike, and nothing on
// standard output.
TEST_F(DiskManagerTest, RefusedSendsAreLoggedOnStandardError)
{
    SystemMsgQueueReset(MSG_TYPE_AUDIO_REC);
    QV_MESSAGE filler;
    memset(&filler, 0, sizeof filler);
    filler.msg_type = MSG_TYPE_AUDIO_REC;
    while (SystemMsgQueueSend(&filler) == 0) {
    }
    struct Sender {
        const char *file;
        int (*send)();
    };
    const Sender senders[] = {
        {"disk_manager.cpp:", [] { return send_disk_man_close_msg(); }},
        {"disk_kevo.cpp:", [] { return send_ui_disk_msg(MSG_TYPE_UI, MSG_UI_REC_NOR, 0); }},
    };
    for (const Sender &s : senders) {
        capture();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(s.send(), 1) << s.file;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(output(), "") << s.file;
        EXPECT_TRUE(err.rfind(s.file, 0) == 0 && err.size() > 18 && err.compare(err.size() - 18, 18, "::msgsnd error : \n") == 0)
            << s.file << ": " << err;
    }
    SystemMsgQueueReset(MSG_TYPE_AUDIO_REC);
}
