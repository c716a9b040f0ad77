// Watched sections, shell commands, the speaker tables and the system
// layer's helpers (interval clock, rear-camera probe, shared memory).
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <string>

#include "app.h"
#include "board_testing.h"
#include "command.h"
#include "hal_audio_output.h"
#include "io/speaker.h"
#include "io/wdt.h"
#include "sim.h"
#include "system_config.h"

using board::testing::ScratchRoot;

namespace {

// Copies the flag while holding the section's mutex and returns after releasing it. The index is
// not checked, so callers must stay below CRITICAL_SECTION_MAX.
int section_enable(int i)
{
    pthread_mutex_lock(&criticalSection[i].mutex);
    int e = criticalSection[i].enable;
    pthread_mutex_unlock(&criticalSection[i].mutex);
    return e;
}

}  // namespace

TEST(WatchedSections, OutOfRangeIndexChangesNothing)
{
    CRITICAL_SECTION_INIT();
    // The result is 0 for these indexes too, so it cannot reveal a refusal; the loop below looks
    // at the table itself.
    EXPECT_EQ(CRITICAL_SECTION_IN(8, 5), 0);
    EXPECT_EQ(CRITICAL_SECTION_IN(-1, 5), 0);
    EXPECT_EQ(CRITICAL_SECTION_OUT(8), 0);
    for (int i = 0; i < CRITICAL_SECTION_MAX; i++)
        EXPECT_EQ(section_enable(i), 0) << i;
    testing::internal::CaptureStderr();
    // With no section entered, even 100 checks must stay silent and return 1.
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(CRITICAL_SECTION_CHECK(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(WatchedSections, NineteenthCheckReportsTheRecordWriter)
{
    CRITICAL_SECTION_INIT();
    // The limit must be exceeded, not just reached: 18 checks bring the count to 18 without a
    // report, and the next makes it 19 and prints [19].
    CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_NORMAL, 18);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 18; i++)
        CRITICAL_SECTION_CHECK();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A new capture separates the 19th check's output from the silence before it.
    testing::internal::CaptureStderr();
    CRITICAL_SECTION_CHECK();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n################# WATCHDOG : CRITICAL_SECTION_RECORD_NORMAL [19] #################\n\n");
    // Leaving clears the count: a new entry starts again from 0.
    CRITICAL_SECTION_OUT(CRITICAL_SECTION_RECORD_NORMAL);
    // Had the old count of 19 survived, the first check here would already be over the limit.
    CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_NORMAL, 18);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 18; i++)
        CRITICAL_SECTION_CHECK();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The table is global to the process, so it is reset for the tests that follow.
    CRITICAL_SECTION_INIT();
}

TEST(WatchedSections, OnlyTheFirstSectionOverItsTimeOutIsReported)
{
    CRITICAL_SECTION_INIT();
    // Both sections reach their limit of 2 after two checks, and the third pushes the first one
    // over. VPUSH is reported although APUSH was entered earlier: table order decides, not order
    // of entry.
    CRITICAL_SECTION_IN(CRITICAL_SECTION_ENCODER_APUSH, 2);
    CRITICAL_SECTION_IN(CRITICAL_SECTION_ENCODER_VPUSH, 2);
    CRITICAL_SECTION_CHECK();
    CRITICAL_SECTION_CHECK();
    testing::internal::CaptureStderr();
    CRITICAL_SECTION_CHECK();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CRITICAL_SECTION_ENCODER_VPUSH [3]"), std::string::npos) << err;
    EXPECT_EQ(err.find("APUSH"), std::string::npos) << err;
    // The check stopped at section 3: section 4 counted one period less.
    pthread_mutex_lock(&criticalSection[4].mutex);
    EXPECT_EQ(criticalSection[4].count, 2);
    pthread_mutex_unlock(&criticalSection[4].mutex);
    CRITICAL_SECTION_INIT();
}

TEST(Watchdog, HardwareCallsDoNothing)
{
    EXPECT_EQ(WdtKeepAlive(), 0);
    EXPECT_EQ(WdtStop(), 0);
    WtdUpdate();
    testing::internal::CaptureStdout();
    int n = WdtReboot();
    std::string out = testing::internal::GetCapturedStdout();
    // The return value is the number of characters printed.
    EXPECT_EQ(n, (int)out.size());
    // rfind with position 0 tests for a prefix; the source line number after the colon is left
    // open.
    EXPECT_EQ(out.rfind(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>1.exit micom thread [wdt.cpp:", 0), 0u) << out;
}

TEST(ShellCommands, RunThroughTheBoardAndIgnoreTheStatus)
{
    ScratchRoot root;
    // The node has to exist beforehand: the echo to an absent node further down fails.
    root.write_file("/proc/sys/vm/dirty_ratio", "20\n");
    EXPECT_EQ(SYSTEM_RUN("echo 1 > /proc/sys/vm/dirty_ratio"), 0);
    EXPECT_EQ(root.read_file("/proc/sys/vm/dirty_ratio"), "1\n");
    // A refused line and a missing node are not reported either.
    EXPECT_EQ(send_system_command("reboot-now | tee", 5), 0);
    EXPECT_EQ(SYSTEM_RUN("echo 1 > /proc/sys/vm/missing_node"), 0);
    // A null command is accepted and gives 0 as well.
    EXPECT_EQ(SYSTEM_RUN(nullptr), 0);
    auto lines = root.trace();
    // Stops here if lines are absent, since the indexing below would run past the end.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].request, "system");
    EXPECT_EQ(lines[0].argument, "\"echo 1 > /proc/sys/vm/dirty_ratio\"");
    EXPECT_EQ(lines[0].result, "0");
    // The status ignored by the caller is still visible in the trace: 127 is the shell's code for
    // a command it cannot find.
    EXPECT_EQ(lines[1].result.rfind("127", 0), 0u) << lines[1].result;
}

TEST(Speaker, VolumeLevelsAndClampedIndex)
{
    // Indexes 1 to 9 follow 13 + 2 * index, so 1 gives 15, 5 gives 23 and 9 gives 31. Index 0 and
    // below give 0 instead, and those above 9 stay at 31.
    const struct {
        int index, level;
    } cases[] = {{0, 0}, {1, 15}, {5, 23}, {9, 31}, {10, 31}, {255, 31}, {-1, 0}};
    for (auto c : cases)
        EXPECT_EQ(speaker_volume_level(c.index), c.level) << c.index;
}

TEST(Speaker, StartUpSetsMuteAndVolumeFromTheConfiguration)
{
    ScratchRoot root;
    // Only an on value of exactly 1 unmutes: 2 is reported as mute:ON, yet the volume for index 3
    // is still set to 19. A mute_status of 1 means the sound is on.
    const struct {
        int index, on;
        int volume, mute_status;
        const char *line;
    } cases[] = {
        {0, 0, 0, 0, "audio Output status : mute:ON, volume:0 <<<<<\n"},   // the start-up's all-zero record
        {9, 1, 31, 1, "audio Output status : mute:OFF, volume:9 <<<<<\n"},
        {12, 1, 31, 1, "audio Output status : mute:OFF, volume:9 <<<<<\n"},   // clamped
        {3, 2, 19, 0, "audio Output status : mute:ON, volume:3 <<<<<\n"},
    };
    for (auto c : cases) {
        // The start-up reads this shared record, so both fields must be written before
        // hal_speaker_init.
        KConfig *k = GetConfigRunTime();
        k->nAudioOutputVol = (BYTE)c.index;
        k->oSpeakerAudio = (BYTE)c.on;
        testing::internal::CaptureStdout();
        EXPECT_EQ(hal_speaker_init(), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(hal_audio_output_get_volume(), c.volume) << c.index;
        EXPECT_EQ(hal_audio_output_get_mute_status(), c.mute_status) << c.on;
        EXPECT_NE(out.find(">>>>> [speaker.cpp:"), std::string::npos) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        hal_audio_output_deinit();
    }
}

TEST(Speaker, PromptTableAndNotify)
{
    EXPECT_STREQ(audio_notify_file(AUDIO_FILE_WELCOM), "welcome.raw");
    EXPECT_STREQ(audio_notify_file(1608), "over_speed.raw");
    EXPECT_STREQ(audio_notify_file(1634), "inserted_rear_camera.raw");
    EXPECT_STREQ(audio_notify_file(1640), "start_battery_protect_mode.raw");
    EXPECT_EQ(audio_notify_file(1599), nullptr);
    // The upper bound is exclusive and, like a code below the table, gives null, so the result
    // needs a check before use.
    EXPECT_EQ(audio_notify_file(AUDIO_FILE_MAX), nullptr);
    EXPECT_EQ(play_audio_notify(1609, 0), 1);
    EXPECT_EQ(play_audio_notify_data(), 1);
}

TEST(IntervalClock, StampsAndOneWrap)
{
    struct timeval tv = {1999, 123456};
    // The stamp is seconds modulo 1000 in milliseconds plus the whole milliseconds: 1999 s and
    // 123456 us give 999000 + 123.
    EXPECT_EQ(mtimestamp_of(&tv), 999123u);
    tv = {1000, 999999};
    // 1000 s wraps to 0, and 999999 us is cut to 999 ms, not rounded up.
    EXPECT_EQ(mtimestamp_of(&tv), 999u);
    // The window is 1000000 ms. An end below the start counts as one wrap: 100 + 1000000 - 999900
    // = 200. Longer gaps lose whole windows, so a wait of exactly 1000 s would read as 0.
    const struct {
        uint32_t start, end, diff;
    } cases[] = {
        {999900, 100, 200},           // across the end of the window
        {100, 999900, 1000000 - 200}, // the two exchanged
        {5000, 5250, 250},
        {7, 7, 0},
    };
    for (auto c : cases)
        EXPECT_EQ(getMDiff(c.start, c.end), c.diff) << c.start << " " << c.end;
    EXPECT_LT(getMTimeStamp(), 1000000u);
}

TEST(RearCamera, ProbeReadsThePresenceNode)
{
    ScratchRoot root;
    // The board serves the node from the scenario's camera presence.
    EXPECT_EQ(check_rearcam(), 1);
    root.write_file("/scenario.txt", "0 camera rear=absent\n");
    setenv("BOARD_SCENARIO", root.host("/scenario.txt").c_str(), 1);
    board::sim::reload_environment();
    EXPECT_EQ(check_rearcam(), 0);
    unsetenv("BOARD_SCENARIO");
    // The simulation keeps the scenario it last read, so clearing the variable needs a reload too.
    board::sim::reload_environment();

    // The number as the node's text gives it (at most 7 characters).
    board::sim::remove_live_node(REARCAM_CHECK_NODE);
    EXPECT_EQ(check_rearcam(), 0);   // no node
    // The seven-character limit turns 12345678901 into 1234567. Empty or non-numeric text reads as
    // 0, the same as an absent node.
    const struct {
        const char *text;
        int value;
    } cases[] = {{"1", 1}, {"0", 0}, {"1\n", 1}, {"12345678901", 1234567}, {"", 0}, {"x", 0}};
    for (auto c : cases) {
        root.write_file(REARCAM_CHECK_NODE, c.text);
        EXPECT_EQ(check_rearcam(), c.value) << c.text;
    }
}

TEST(SharedMemory, AttachesOnlyExistingSegments)
{
    // The key below is fixed, so on a shared IPC space the test could meet a segment of another
    // process.
    BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
    const key_t key = 1577;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_shm(key, 40), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("get_shm:"), std::string::npos) << out;
    EXPECT_NE(out.find(": shmget Error\n"), std::string::npos) << out;
    // Without IPC_CREAT shmget only looks up, so success here would mean that get_shm had created
    // the segment.
    EXPECT_LT(shmget(key, 40, 0666), 0) << "the look-up must not create the segment";

    // 64 bytes are created and 40 requested: a request may be smaller than the segment but not
    // larger.
    int id = shmget(key, 64, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    void *p = get_shm(key, 40);
    ASSERT_NE(p, nullptr);
    // The store shows that the segment is attached for writing.
    static_cast<char *>(p)[0] = 'x';
    EXPECT_EQ(release_shm(p), 0);
    // Too large for the segment: refused.
    EXPECT_EQ(get_shm(key, 4096), nullptr);
    // A System V segment outlives its process unless it is removed.
    shmctl(id, IPC_RMID, nullptr);

    int dummy = 0;
    testing::internal::CaptureStderr();
    // A stack address was never attached, so the detach fails. The result is the length of the
    // message printed, 32 characters, and not an error code.
    int n = release_shm(&dummy);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not close memory segment.\n");
    EXPECT_EQ(n, 32);
}
