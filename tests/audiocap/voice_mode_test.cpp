// The record manager's voice-recording switch: the QLT580 edition tells the
// capture thread (type 500); the Varlo260 edition, which captures nothing,
// sends nothing.  Both store the switch as channel 0's audio setting.
#include <gtest/gtest.h>

#include "board_testing.h"
#include "msg_queue.h"
#include "record.h"
#include "system_config.h"

TEST(VoiceMode, TheSwitchReachesTheCaptureOnlyWhereThereIsOne)
{
    BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
    ASSERT_EQ(1, SystemMsgQueueOpen());
    const struct {
        int on, id;
    } cases[] = {{1, MSG_AUDIO_REC_START}, {0, MSG_AUDIO_REC_STOP}, {1, MSG_AUDIO_REC_START}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.on, set_record_voice_mode(c.on));
        EXPECT_EQ(c.on, CfgReadRecordAudioChannel(0));
        QV_MESSAGE m;
        int got = SystemMsgQueueRcv(&m, MSG_TYPE_AUDIO_REC, 1);
#if MOBREC_EDITION_QLT580
        ASSERT_EQ(QV_MSG_TEXT_SIZE, got) << c.on;
        EXPECT_EQ(c.id, m.msg_id);
#else
        EXPECT_EQ(-1, got) << c.on;
#endif
    }
    SystemMsgQueueRemove();
}
