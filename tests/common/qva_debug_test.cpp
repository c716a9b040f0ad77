// Debug channels: which indexes print, the prefix, and the channel switches.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qva_debug.h"

namespace {

// The channel switches are reached through free functions and outlast a fixture object, so they
// are cleared on both sides of each test.
class QvaDebug : public ::testing::Test {
protected:
    void SetUp() override { qva_debug_mesg_off(); }
    void TearDown() override { qva_debug_mesg_off(); }

    // Each call ends one capture, so it needs its own CaptureStdout() before it. The capture works
    // on the file descriptor, which is why stdio's buffer is flushed first.
    static std::string captured()
    {
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(QvaDebug, OnlyChannelsOneToNinePrint)
{
    qva_debug_mesg_on();
    // 0x3FF is bits 0 to 9. Bit 0 is on too, so the silence of index 0 below does not come from
    // its switch.
    EXPECT_EQ(qva_get_debug_mode(), 0x3FFu);
    struct Case {
        int index;
        bool prints;
    } cases[] = {{-1, false}, {0, false}, {1, true}, {5, true}, {9, true}, {10, false}, {100, false}};
    for (const Case &c : cases) {
        ::testing::internal::CaptureStdout();
        const int n = qva_debug("disk_manager.cpp", 42, c.index, "value %d\n", 7);
        const int m = qva_printf(c.index, "plain %s\n", "text");
        const std::string out = captured();
        if (c.prints) {
            EXPECT_EQ(out, "[disk_manager.cpp:42] value 7\nplain text\n") << c.index;
            EXPECT_EQ(n, 8) << c.index;    // the message's own count, without the prefix
            EXPECT_EQ(m, 11) << c.index;
        } else {
            EXPECT_EQ(out, "") << c.index;
            EXPECT_EQ(n, 0) << c.index;
            EXPECT_EQ(m, 0) << c.index;
        }
    }
}

TEST_F(QvaDebug, SwitchedOffChannelIsSilent)
{
    qva_set_debug_mode("1", "3");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(qva_debug("a.c", 1, 4, "four\n"), 0);
    EXPECT_GT(qva_debug("a.c", 2, 3, "three\n"), 0);
    EXPECT_EQ(captured(), "[a.c:2] three\n");
}

TEST_F(QvaDebug, SetDebugModeTexts)
{
    struct Case {
        const char *value, *channel;
        unsigned before, after;
    } cases[] = {
        {"1", "0", 0x000, 0x3FF},   // channel 0 addresses every channel
        {"0", "0", 0x3FF, 0x000},
        {"7", "4", 0x000, 0x010},   // any non-zero value switches on
        {"0", "4", 0x3FF, 0x3EF},
        {"5", "12", 0x000, 0x000},  // other channels are ignored
        {"5", "-1", 0x002, 0x002},
        {"1", "9", 0x000, 0x200},
    };
    for (const Case &c : cases) {
        qva_debug_mesg_off();
        // Bit 0 goes through channel 0 and so switches on all ten. A "before" with bit 0 set must
        // therefore be 0x3FF; a value such as 0x001 would stop at the ASSERT.
        for (int i = 0; i < 10; i++)
            if (c.before & (1u << i))
                qva_set_debug_mode("1", std::to_string(i).c_str());
        ASSERT_EQ(qva_get_debug_mode(), c.before);
        // The result is 1 even for the ignored channels 12 and -1, so it does not tell whether a
        // switch changed.
        EXPECT_EQ(qva_set_debug_mode(c.value, c.channel), 1);
        EXPECT_EQ(qva_get_debug_mode(), c.after) << c.value << " on " << c.channel;
    }
}

TEST_F(QvaDebug, CallSiteMacroNamesTheSourceFile)
{
    qva_set_debug_mode("1", "2");
    ::testing::internal::CaptureStdout();
    // Must stay on the line directly above the macro call, or the expected number is off.
    const int line = __LINE__ + 1;
    QVA_DEBUG(2, "x=%d\n", 5);
    EXPECT_EQ(captured(), "[qva_debug_test.cpp:" + std::to_string(line) + "] x=5\n");
}

TEST_F(QvaDebug, RecorderStartUpChannels)
{
    qva_set_debug_mode("1", "1");
    qva_set_debug_mode("1", "3");
    qva_set_debug_mode("0", "6");
    // Switching off channel 6, which was already off, leaves the other bits alone: 0x002 | 0x008 =
    // 0x00A.
    EXPECT_EQ(qva_get_debug_mode(), (1u << 1) | (1u << 3));
}

}  // namespace
