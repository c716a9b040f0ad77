// The snapshot front end: the request flag, the unsupported shots, the
// picture buffer and the two picture rings (wrap and refusal), and the
// close of a thread that was never started.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_testing.h"
#include "encoder_snapshot.h"
#include "msg_queue.h"

namespace {

unsigned long queued()
{
    struct msqid_ds ds;
    if (msgctl(msgget(SYSTEM_MSG_QUEUE_KEY, 0), IPC_STAT, &ds) != 0)
        return ~0ul;
    return ds.msg_qnum;
}

class Snapshot : public ::testing::Test {
protected:
    void SetUp() override { snapshot_reset_for_test(); }
    void TearDown() override { snapshot_reset_for_test(); }
};

TEST_F(Snapshot, CaptureCommandOnlyRaisesTheFlag)
{
    BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
    ASSERT_EQ(SystemMsgQueueOpen(), 1);
    EXPECT_EQ(GetCaptureSnapshot(), 0);
    EXPECT_EQ(apo_jpeg_snapshot_capture_start(1, 0), 0);
    EXPECT_EQ(apo_jpeg_snapshot_capture_start(1, 0), 0);
    EXPECT_EQ(GetCaptureSnapshot(), 1) << "still raised after repeated commands";
    EXPECT_EQ(queued(), 0u) << "no reply, no message";
    EXPECT_EQ(snapshot_state()->snapShotBuff, nullptr);
    EXPECT_EQ(snapshot_rings(), nullptr);
    EXPECT_EQ(snapshot_thread_started(), 0);
}

TEST_F(Snapshot, MultiShotIsTheUnsupportedSingleShotCountTimes)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(EncoderSnapshotBlitMultiShot(0, 3), 1);
    const std::string log = testing::internal::GetCapturedStdout();
    size_t n = 0;
    for (size_t at = log.find("Unsupported Capture Function\n"); at != std::string::npos;
         at = log.find("Unsupported Capture Function\n", at + 1))
        n++;
    EXPECT_EQ(n, 3u) << log;
    EXPECT_EQ(EncoderSnapshotBlitDoubleShot(), 0);
}

TEST_F(Snapshot, PictureBufferKeepsThePreviousSizeOnAnythingItCannotTake)
{
    std::vector<uint8_t> pic(SNAPSHOT_BUFFER_SIZE + 1, 0x5A);
    EXPECT_EQ(EncoderSnapshotProcCallBack(pic.data(), 100), 0) << "no buffer before an open";
    ASSERT_EQ(snapshot_alloc_for_test(), 1);
    EXPECT_EQ(EncoderSnapshotProcCallBack(pic.data(), 1234), 1);
    EXPECT_EQ(snapshot_state()->size, 1234);
    EXPECT_EQ(snapshot_state()->snapShotBuff[1233], 0x5A);
    EXPECT_EQ(EncoderSnapshotProcCallBack(pic.data(), 0), 0);
    EXPECT_EQ(EncoderSnapshotProcCallBack(nullptr, 10), 0);
    EXPECT_EQ(EncoderSnapshotProcCallBack(pic.data(), -5), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(EncoderSnapshotProcCallBack(pic.data(), SNAPSHOT_BUFFER_SIZE + 1), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("refused"), std::string::npos);
    EXPECT_EQ(snapshot_state()->size, 1234);
    EXPECT_EQ(EncoderSnapshotProcCallBack(pic.data(), SNAPSHOT_BUFFER_SIZE), 1);
    EXPECT_EQ(snapshot_state()->size, SNAPSHOT_BUFFER_SIZE);
}

// A picture of `size` bytes, all of one value.
std::vector<uint8_t> picture(int size, uint8_t value) { return std::vector<uint8_t>((size_t)size, value); }

TEST_F(Snapshot, RingsWrapAfterSlotFourteenPerChannel)
{
    EXPECT_EQ(__file_write(0, 0, "x", 1), -1) << "no rings before they are allocated";
    ASSERT_EQ(snapshot_alloc_for_test(), 1);
    JPEG_BUFFER *j = snapshot_rings();
    // Sixteen pictures into channel 0: slots 0..14, then slot 0 again.
    for (int i = 0; i < 16; i++) {
        auto p = picture(100 + i, (uint8_t)(i + 1));
        ASSERT_EQ(__file_write(0, 0, p.data(), (int)p.size()), 0) << i;
        EXPECT_EQ(j->indx, (uint32_t)((i + 1) % 15)) << i;
    }
    EXPECT_EQ(j->size[0], 115u);
    EXPECT_EQ(j->buff[0][114], 16);
    EXPECT_EQ(j->size[14], 114u);
    EXPECT_EQ(j->buff[14][0], 15);
    EXPECT_EQ(j->size[1], 101u);
    EXPECT_EQ(j->buff[1][100], 2) << "slot 1 keeps the second picture";
    // Every other channel goes to the second ring; the first is untouched.
    const struct {
        int channel;
        uint32_t slot;
    } kOthers[] = {{1, 0}, {3, 1}, {-1, 2}};
    for (const auto &o : kOthers) {
        auto p = picture(10, (uint8_t)(0x40 + o.channel));
        ASSERT_EQ(__file_write(o.channel, 0, p.data(), 10), 0);
        EXPECT_EQ(j->size1[o.slot], 10u) << o.channel;
        EXPECT_EQ(j->buff1[o.slot][9], (uint8_t)(0x40 + o.channel)) << o.channel;
    }
    EXPECT_EQ(j->indx1, 3u);
    EXPECT_EQ(j->indx, 1u);
}

TEST_F(Snapshot, PictureLargerThanItsSlotIsRefused)
{
    ASSERT_EQ(snapshot_alloc_for_test(), 1);
    JPEG_BUFFER *j = snapshot_rings();
    const struct {
        int size;
        int result;
    } kSizes[] = {{0, 0}, {1, 0}, {JPEG_SLOT_SIZE, 0}, {JPEG_SLOT_SIZE + 1, -1}, {1 << 30, -1}, {-1, -1}};
    uint32_t expect_indx = 0;
    for (const auto &c : kSizes) {
        std::vector<uint8_t> p(c.size > 0 && c.size <= 2 * JPEG_SLOT_SIZE ? (size_t)c.size : 1, 0xEE);
        const uint32_t slot = j->indx;
        const uint32_t size_before = j->size[slot];
        testing::internal::CaptureStdout();
        EXPECT_EQ(__file_write(0, 0, p.data(), c.size), c.result) << c.size;
        testing::internal::GetCapturedStdout();
        if (c.result == 0) {
            EXPECT_EQ(j->size[slot], (uint32_t)c.size);
            expect_indx = (expect_indx + 1) % 15;
        } else {
            EXPECT_EQ(j->size[slot], size_before) << c.size;
            EXPECT_EQ(j->buff[slot][0], 0) << "nothing copied for " << c.size;
        }
        EXPECT_EQ(j->indx, expect_indx) << c.size;
    }
    // The full slot is filled to its last byte and its neighbour untouched.
    EXPECT_EQ(j->buff[2][JPEG_SLOT_SIZE - 1], 0xEE);
    EXPECT_EQ(j->buff[3][0], 0);
}

TEST_F(Snapshot, CloseWithoutAThreadDrainsItsWakeUpAndJoinsNothing)
{
    BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
    ASSERT_EQ(SystemMsgQueueOpen(), 1);
    // What other parts sent to the thread that was never started.
    ASSERT_EQ(jpeg_snapshot_capture_start(), 0);
    ASSERT_EQ(jpeg_snapshot_capture_end(), 0);
    QV_MESSAGE ui;
    memset(&ui, 0, sizeof ui);
    ui.msg_type = MSG_TYPE_UI;
    ui.msg_id = MSG_UI_REC_READY;
    ASSERT_EQ(SystemMsgQueueSend(&ui), 0);
    ASSERT_EQ(queued(), 3u);
    ASSERT_EQ(snapshot_alloc_for_test(), 1);
    EXPECT_EQ(EncoderSnapshotClose(), 1);   // returns: no join of a thread that never ran
    EXPECT_EQ(snapshot_state()->snapShotBuff, nullptr);
    EXPECT_EQ(queued(), 1u) << "the type-2100 messages drained, the others kept";
    QV_MESSAGE m;
    EXPECT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_CAP_SNAPSHOT, 1), -1);
    EXPECT_EQ(EncoderSnapshotClose(), 1) << "a second close is harmless";
}

}  // namespace
