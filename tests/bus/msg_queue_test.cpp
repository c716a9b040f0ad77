// The message bus: the wire layout, non-blocking sends, type selectivity,
// resets and drains, and the receive's handling of bad messages and of a
// removed queue.  Every test runs in a private IPC namespace of its own.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "board_testing.h"
#include "msg_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the wall clock is set, so the time limits in these tests
// hold.
double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A raw System V message of any text size, as an outside sender makes it.
void raw_send(int type, const void *text, size_t len)
{
    // Flag 0 finds the queue but does not create it, so the bus must be open already. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    const int q = msgget(SYSTEM_MSG_QUEUE_KEY, 0);
    ASSERT_GE(q, 0);
    // msgsnd expects a long with the type and the text right behind it, while its length argument
    // counts the text alone. The buffer is therefore sizeof(long) larger than len.
    std::vector<char> buf(sizeof(long) + len);
    const long mtype = type;
    memcpy(buf.data(), &mtype, sizeof mtype);
    memcpy(buf.data() + sizeof(long), text, len);
    ASSERT_EQ(msgsnd(q, buf.data(), len, IPC_NOWAIT), 0) << strerror(errno);
}

// The bytes of the oldest message of `type` (nothing when none is queued).
std::vector<unsigned char> raw_receive(int type, long *mtype = nullptr)
{
    struct {
        long mtype;
        unsigned char text[512];
    } buf;
    // A type of 0 takes the oldest message of any type, a positive one the oldest of that type. An
    // empty queue returns at once, and mtype is then left as it was.
    const ssize_t n = msgrcv(msgget(SYSTEM_MSG_QUEUE_KEY, 0), &buf, sizeof buf.text, type, IPC_NOWAIT);
    if (n < 0)
        return {};
    if (mtype)
        *mtype = buf.mtype;
    return std::vector<unsigned char>(buf.text, buf.text + n);
}

unsigned long queued()
{
    struct msqid_ds ds;
    // On failure the result is the largest unsigned long, which no expected count equals.
    if (msgctl(msgget(SYSTEM_MSG_QUEUE_KEY, 0), IPC_STAT, &ds) != 0)
        return ~0ul;
    return ds.msg_qnum;
}

QV_MESSAGE make(int type, int id, int value = 0, int size = 0)
{
    QV_MESSAGE m;
    // Clearing the whole record makes the unused file name bytes zero, which the wire layout test
    // checks one by one.
    memset(&m, 0, sizeof m);
    m.msg_type = type;
    m.msg_id = id;
    m.iValue = value;
    m.size = size;
    return m;
}

int send(int type, int id, int value = 0, int size = 0)
{
    const QV_MESSAGE m = make(type, id, value, size);
    return SystemMsgQueueSend(&m);
}

int32_t le32(const unsigned char *p)
{
    // The top byte is shifted as unsigned, since a value of 0x80 or more would not fit an int
    // after the shift. FB FF FF FF becomes 0xFFFFFFFB and reads as -5.
    return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

class MsgQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the open: the bus has a fixed key, and in the host's namespace the
        // tests would meet, and remove, a real queue.
        BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
        ASSERT_EQ(SystemMsgQueueOpen(), 1);
    }
};

TEST_F(MsgQueue, WireLayoutOfARecordManagerStop)
{
    ASSERT_EQ(send(MSG_TYPE_RECORD, MSG_RECORD_EVENT_STOP, 0, 1), 0);
    long mtype = 0;
    const std::vector<unsigned char> text = raw_receive(0, &mtype);
    // 4 bytes of id, 64 of file name, 4 of iValue and 4 of size make 76. The message type is not
    // among them, as it travels in the System V header.
    ASSERT_EQ(text.size(), 76u);
    EXPECT_EQ(mtype, 600);
    EXPECT_EQ(le32(&text[0]), 602);
    for (size_t i = 4; i < 68; i++)
        EXPECT_EQ(text[i], 0) << "filename byte " << i - 4;
    EXPECT_EQ(le32(&text[68]), 0);   // iValue
    EXPECT_EQ(le32(&text[72]), 1);   // size

    // And back: an outside sender's 76 bytes fill the record field by field.
    unsigned char in[76] = {};
    in[0] = 0xF4;   // 2036 = 0x07F4
    in[1] = 0x07;
    // 21 characters without the terminator; the zeros already in the array end the string.
    memcpy(in + 4, "/mnt/SD0/Normal/a.avi", 21);
    in[68] = 0xFB;   // -5
    in[69] = in[70] = in[71] = 0xFF;
    in[72] = 7;
    raw_send(MSG_TYPE_SYSTEM, in, sizeof in);
    QV_MESSAGE m;
    // The result is the number of text bytes received. A last argument of 1 polls, 0 waits.
    ASSERT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_SYSTEM, 1), 76);
    EXPECT_EQ(m.msg_type, 200);
    EXPECT_EQ(m.msg_id, 2036);
    EXPECT_STREQ(m.filename, "/mnt/SD0/Normal/a.avi");
    EXPECT_EQ(m.iValue, -5);
    EXPECT_EQ(m.size, 7);
}

TEST_F(MsgQueue, QueuesAreOpenToTheRecordersAccountOnly)
{
    for (key_t key : {SYSTEM_MSG_QUEUE_KEY, SYSTEM_CMD_QUEUE_KEY}) {
        struct msqid_ds ds;
        ASSERT_EQ(msgctl(msgget(key, 0), IPC_STAT, &ds), 0) << key;
        EXPECT_EQ(ds.msg_perm.mode & 0777, 0660) << key;
    }
    // A queue an older run left open to everybody is closed down on open.
    msgctl(msgget(SYSTEM_MSG_QUEUE_KEY, 0), IPC_RMID, nullptr);
    // msgget applies no umask, so this queue really has mode 0666. The mode passed to msgget has
    // no effect on an existing queue, so the open has to change the permissions separately.
    ASSERT_GE(msgget(SYSTEM_MSG_QUEUE_KEY, IPC_CREAT | 0666), 0);
    ASSERT_EQ(SystemMsgQueueOpen(), 1);
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(msgget(SYSTEM_MSG_QUEUE_KEY, 0), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0660);
}

TEST_F(MsgQueue, FullQueueLosesTheMessageAtOnce)
{
    int sent = 0;
    // The running number goes into iValue, so the oldest message can be told by its 0 later. The
    // limit ends the test if the queue never fills.
    while (send(MSG_TYPE_AUDIO_REC, MSG_AUDIO_REC_START, sent) == 0)
        ASSERT_LT(++sent, 100000);
    ASSERT_GT(sent, 0);
    const unsigned long full = queued();
    EXPECT_EQ(full, static_cast<unsigned long>(sent));
    const auto t0 = Clock::now();
    // Cleared first, so that the EAGAIN below can only come from this send.
    errno = 0;
    EXPECT_EQ(send(MSG_TYPE_SYSTEM, MSG_POWER_OFF), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(seconds_since(t0), 0.05);
    EXPECT_EQ(queued(), full);   // lost, not waiting somewhere
    QV_MESSAGE m;
    EXPECT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_SYSTEM, 1), -1);
    // The unread type stays queued, oldest first, and room comes back.
    ASSERT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_AUDIO_REC, 1), 76);
    EXPECT_EQ(m.iValue, 0);
    // Taking one record out has made room for another of the same size.
    EXPECT_EQ(send(MSG_TYPE_SYSTEM, MSG_POWER_OFF), 0);
}

TEST_F(MsgQueue, NoticeSenderLogsARefusedSend)
{
    ASSERT_EQ(send_ui_record_msg(MSG_TYPE_UI, MSG_UI_RECORDER_INITIALIZE), 1);
    long mtype = 0;
    const std::vector<unsigned char> text = raw_receive(MSG_TYPE_UI, &mtype);
    ASSERT_EQ(text.size(), 76u);
    EXPECT_EQ(le32(&text[0]), MSG_UI_RECORDER_INITIALIZE);
    EXPECT_TRUE(std::all_of(text.begin() + 4, text.end(), [](unsigned char b) { return b == 0; }));

    while (send(MSG_TYPE_AUDIO_REC, MSG_AUDIO_REC_START) == 0) {
    }
    ::testing::internal::CaptureStderr();
    // The notice sender returns 1 even when the queue refuses the message, so the log line is the
    // only sign of the loss.
    EXPECT_EQ(send_ui_record_msg(MSG_TYPE_UI, MSG_UI_REC_STOP_CFM), 1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Checks the start of the line and its last 18 characters, which are exactly "::msgsnd error :
    // " and the newline. What stands between them is left open.
    EXPECT_TRUE(log.rfind("msg_queue.cpp:", 0) == 0 && log.size() > 18 &&
                log.compare(log.size() - 18, 18, "::msgsnd error : \n") == 0)
        << log;
}

TEST_F(MsgQueue, BlockingReceiveWakesOnlyForItsType)
{
    // 0 means still waiting and -1 a failed receive, so an early return of either kind is seen.
    std::atomic<int> got_id{0};
    std::thread receiver([&] {
        QV_MESSAGE m;
        if (SystemMsgQueueRcv(&m, MSG_TYPE_SYSTEM, 0) == 76)
            got_id = m.msg_id;
        else
            got_id = -1;
    });
    ASSERT_EQ(send(MSG_TYPE_EVENT, MSG_EVENT_GSENSOR_ON), 0);
    ASSERT_EQ(send(MSG_TYPE_UI, MSG_UI_REC_READY), 0);
    ASSERT_EQ(send(MSG_TYPE_RECORD, MSG_RECORD_READY), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(got_id.load(), 0);
    // This id has a UI name but is sent with the system type: the type alone decides who gets a
    // message.
    ASSERT_EQ(send(MSG_TYPE_SYSTEM, MSG_UI_REC_STOP), 0);
    const auto t0 = Clock::now();
    while (got_id.load() == 0 && seconds_since(t0) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    receiver.join();
    EXPECT_EQ(got_id.load(), MSG_UI_REC_STOP);
    // The event, UI and record messages are still there; the receiver has not consumed what it
    // skipped.
    EXPECT_EQ(queued(), 3u);
}

TEST_F(MsgQueue, NonBlockingReceiveOfAnEmptyTypeReturnsAtOnce)
{
    ASSERT_EQ(send(MSG_TYPE_UI, MSG_UI_REC_READY), 0);
    QV_MESSAGE m;
    const auto t0 = Clock::now();
    EXPECT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_DISKMANAGER, 1), -1);
    // For msgrcv itself 0 means any type, and a negative number the lowest type up to its absolute
    // value. Both would take the UI message queued above, so the wrapper has to refuse them.
    EXPECT_EQ(SystemMsgQueueRcv(&m, 0, 1), -1);   // never "any type"
    EXPECT_EQ(SystemMsgQueueRcv(&m, -MSG_TYPE_UI, 1), -1);
    EXPECT_LT(seconds_since(t0), 0.05);
    EXPECT_EQ(queued(), 1u);
    // System V messages need a type above 0, so a send with type 0 fails.
    EXPECT_EQ(send(0, MSG_UI_REC_READY), -1);
}

TEST_F(MsgQueue, ResetDrainsOneTypeOnly)
{
    const auto t0 = Clock::now();
    EXPECT_EQ(SystemMsgQueueReset(MSG_TYPE_EVENT), 1);   // empty: at once
    EXPECT_LT(seconds_since(t0), 0.05);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(send(MSG_TYPE_EVENT, MSG_EVENT_MOTION_ON, i), 0);
    ASSERT_EQ(send(MSG_TYPE_SYSTEM, MSG_UI_REC_STOP), 0);
    ASSERT_EQ(send(MSG_TYPE_SYSTEM, MSG_UI_REC_RESTART), 0);
    EXPECT_EQ(SystemMsgQueueReset(MSG_TYPE_EVENT), 1);
    QV_MESSAGE m;
    EXPECT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_EVENT, 1), -1);
    EXPECT_EQ(queued(), 2u);
    ASSERT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_SYSTEM, 1), 76);
    // The first of the two system messages comes out first, so the reset has not disturbed their
    // order.
    EXPECT_EQ(m.msg_id, MSG_UI_REC_STOP);
}

TEST_F(MsgQueue, StaleInternalTypesAreDrainedAtStart)
{
    const int internal[] = {MSG_TYPE_DISKMANAGER, MSG_TYPE_EVENT, MSG_TYPE_AUDIO_REC, MSG_TYPE_RECORD,
                            MSG_TYPE_AUDIO_SPEAKER};
    ASSERT_EQ(send(MSG_TYPE_DISKMANAGER, MSG_DISK_MAN_CLOSE), 0);   // would end the new disk manager
    for (int type : internal)
        ASSERT_EQ(send(type, 1), 0);
    ASSERT_EQ(send(MSG_TYPE_SYSTEM, MSG_SET_FCAM_DFRAME, 30), 0);
    ASSERT_EQ(send(MSG_TYPE_UI, MSG_UI_CLOSED_MOBREC), 0);
    ::testing::internal::CaptureStdout();
    // One message for each of the five internal types and the extra one for the disk manager make
    // 6. The system and UI messages are not drained.
    EXPECT_EQ(SystemMsgQueueDrainStale(), 6);
    const std::string log = ::testing::internal::GetCapturedStdout();
    // Type 100 is the disk manager's, the one type with two messages.
    EXPECT_NE(log.find("2 message(s) of type 100"), std::string::npos) << log;
    EXPECT_EQ(queued(), 2u);
    QV_MESSAGE m;
    ASSERT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_SYSTEM, 1), 76);
    EXPECT_EQ(m.iValue, 30);
    ASSERT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_UI, 1), 76);
    EXPECT_EQ(m.msg_id, MSG_UI_CLOSED_MOBREC);
}

TEST_F(MsgQueue, OversizedMessageIsDiscardedAndTheNextDelivered)
{
    unsigned char big[100];
    memset(big, 0x41, sizeof big);
    // 100 bytes do not fit the 76 of a record. msgrcv then fails with E2BIG and leaves the message
    // queued, so a receiver that merely tried again would never get past it.
    raw_send(MSG_TYPE_SYSTEM, big, sizeof big);
    ASSERT_EQ(send(MSG_TYPE_SYSTEM, MSG_UI_PLAYER_QUIT), 0);
    ::testing::internal::CaptureStderr();
    QV_MESSAGE m;
    ASSERT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_SYSTEM, 1), 76);
    EXPECT_EQ(m.msg_id, MSG_UI_PLAYER_QUIT);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("message of type 200 with 100 bytes discarded"), std::string::npos) << log;
    // One newline means one log line for the one discarded message.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

    // Alone on the queue: a poll finds nothing and the type is free again.
    raw_send(MSG_TYPE_SYSTEM, big, sizeof big);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_SYSTEM, 1), -1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(queued(), 0u);

    // A blocking receiver gets past it to the message behind.
    std::atomic<int> got{0};
    ::testing::internal::CaptureStderr();
    std::thread receiver([&] {
        QV_MESSAGE r;
        got = SystemMsgQueueRcv(&r, MSG_TYPE_SYSTEM, 0) == 76 ? r.msg_id : -1;
    });
    raw_send(MSG_TYPE_SYSTEM, big, sizeof big);
    ASSERT_EQ(send(MSG_TYPE_SYSTEM, MSG_UI_PLAYER_PAUSE), 0);
    receiver.join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.load(), MSG_UI_PLAYER_PAUSE);
}

TEST_F(MsgQueue, FileNameOfSixtyFourCharactersArrivesTerminated)
{
    unsigned char text[76] = {};
    text[0] = 0xFC;   // 2044 = 0x07FC
    text[1] = 0x07;
    // Fills all 64 bytes of the name and leaves no room for a terminator. The receive has to put a
    // zero in the last byte, which leaves 63 characters.
    memset(text + 4, 'F', 64);
    raw_send(MSG_TYPE_SYSTEM, text, sizeof text);
    QV_MESSAGE m;
    ASSERT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_SYSTEM, 1), 76);
    EXPECT_EQ(m.msg_id, MSG_UI_PLAYER_START);
    EXPECT_EQ(strlen(m.filename), 63u);

    // The record is cleared before each receive: a short text leaves zeros.
    const int32_t id = MSG_UI_CAPTURE;
    raw_send(MSG_TYPE_SYSTEM, &id, sizeof id);
    // Filled with 0xFF so that the zeros checked below can come only from the receive.
    memset(&m, 0xFF, sizeof m);
    ASSERT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_SYSTEM, 1), 4);
    EXPECT_EQ(m.msg_id, MSG_UI_CAPTURE);
    EXPECT_EQ(m.filename[0], 0);
    EXPECT_EQ(m.iValue, 0);
    EXPECT_EQ(m.size, 0);
}

// Does nothing, but must be installed: by default SIGUSR1 would end the process, and an ignored
// signal would not interrupt msgrcv.
void on_signal(int) {}

TEST_F(MsgQueue, InterruptedReceiveGoesOnWaiting)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_signal;   // no SA_RESTART: msgrcv returns EINTR
    sigaction(SIGUSR1, &sa, &old);
    std::atomic<int> got{0};
    std::atomic<bool> started{false};
    std::thread receiver([&] {
        started = true;
        QV_MESSAGE m;
        got = SystemMsgQueueRcv(&m, MSG_TYPE_RECORD, 0) == 76 ? m.msg_id : -1;
    });
    // Signals are sent only once the thread runs; the 50 ms before each give it time to block in
    // msgrcv.
    while (!started)
        std::this_thread::yield();
    for (int i = 0; i < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Aimed at the receiver's thread, since a signal to the whole process could be handled by
        // the main thread and interrupt nothing.
        pthread_kill(receiver.native_handle(), SIGUSR1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), 0);
    ASSERT_EQ(send(MSG_TYPE_RECORD, MSG_RECORD_CLOSE), 0);
    receiver.join();
    EXPECT_EQ(got.load(), MSG_RECORD_CLOSE);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(MsgQueue, RemovedQueueIsReopenedWithoutSpinning)
{
    std::atomic<int> failures{0};
    std::atomic<int> got{0};
    std::thread receiver([&] {
        // The control loop's form: a result of 0 or less is retried at once.
        QV_MESSAGE m;
        for (;;) {
            if (SystemMsgQueueRcv(&m, MSG_TYPE_SYSTEM, 0) > 0) {
                got = m.msg_id;
                return;
            }
            failures++;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(SystemMsgQueueRemove(), 0);
    const auto t0 = Clock::now();
    // This only looks the queue up, so if it comes back, the receiver has made it.
    while (msgget(SYSTEM_MSG_QUEUE_KEY, 0) < 0 && seconds_since(t0) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(msgget(SYSTEM_MSG_QUEUE_KEY, 0), 0) << "the receiver did not reopen the queue";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The receiver retries without a pause, so a receive that kept failing at once would have
    // counted far more than 2 in these 400 ms.
    EXPECT_LE(failures.load(), 2);   // one for the removal (and a reopen race at most)
    const QV_MESSAGE m = make(MSG_TYPE_SYSTEM, MSG_UI_REC_RESTART);
    ASSERT_EQ(SystemMsgQueueSend(&m), 0);   // the sender's handle is the new queue's
    receiver.join();
    EXPECT_EQ(got.load(), MSG_UI_REC_RESTART);
}

TEST_F(MsgQueue, CommandQueueCarriesItsOwnRecord)
{
    QV_MESSAGE_SYS_CMD out;
    // Cleared so that the memcmp below can compare whole records, any padding included.
    memset(&out, 0, sizeof out);
    out.msg_type = MSG_TYPE_SYS_CMD_RUN;
    out.msg_id = 1;
    strcpy(out.cmd, "/bin/sync");
    out.size = 9;
    ASSERT_EQ(SystemMsgQueueSendSystemCommand(&out), 0);
    EXPECT_EQ(queued(), 0u);   // not on the bus
    QV_MESSAGE_SYS_CMD in;
    ASSERT_EQ(SystemMsgQueueRecvSystemCommand(&in, MSG_TYPE_SYS_CMD_RUN, 1), 136);
    // The type is part of the record too, so the receive has to fill it in from the message
    // header.
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);
    EXPECT_EQ(SystemMsgQueueRecvSystemCommand(&in, MSG_TYPE_SYS_CMD_RUN, 1), -1);
}

// Fills the namespace's table of queues, so that the bus cannot be made.
void open_without_room()
{
    unshare(CLONE_NEWIPC);   // a namespace of its own when permitted
    // Private queues are made until the system's limit refuses one. If the namespace could not be
    // changed above, this fills the one the test already runs in.
    for (int i = 0; i < 1000000; i++)
        if (msgget(IPC_PRIVATE, IPC_CREAT | 0600) < 0)
            break;
    // Expected to end the process with status 1 by itself. If it returns, the _exit(0) below makes
    // the death test fail.
    SystemMsgQueueOpen();
    _exit(0);
}

TEST_F(MsgQueue, OpenGivesUpAfterBoundedTriesWithStatusOne)
{
    // The bus of SetUp exists: take it away so the open must create one.
    msgctl(msgget(SYSTEM_MSG_QUEUE_KEY, 0), IPC_RMID, nullptr);
    // The "fast" style forks and goes straight on, so the child keeps this test's namespace. The
    // other style would start the test program again.
    GTEST_FLAG_SET(death_test_style, "fast");
    const auto t0 = Clock::now();
    EXPECT_EXIT(open_without_room(), ::testing::ExitedWithCode(1), "cannot open the message queue 4753");
    EXPECT_GT(seconds_since(t0), 3.0);   // it tried for a while (50 x 100 ms)
}

}  // namespace
