// msg_queue - the recorder's message bus.
#include "msg_queue.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qva_time.h"

#ifdef __FILE_NAME__
#define MSGQ_FILE __FILE_NAME__
#else
#define MSGQ_FILE __FILE__
#endif

namespace {

// The program's internal types (those of its own threads, no partner's),
// and whether a thread of this program has received each of them.
constexpr int kInternalTypes[] = {MSG_TYPE_DISKMANAGER, MSG_TYPE_EVENT, MSG_TYPE_AUDIO_REC, MSG_TYPE_RECORD,
                                  MSG_TYPE_AUDIO_SPEAKER};
constexpr int kInternalCount = sizeof kInternalTypes / sizeof kInternalTypes[0];
std::atomic<bool> s_type_read[kInternalCount];

void note_read(int type)
{
    for (int i = 0; i < kInternalCount; i++)
        if (kInternalTypes[i] == type && !s_type_read[i].load(std::memory_order_relaxed))
            s_type_read[i].store(true);
}

constexpr int kReliableTries = 100;        // with a 10 ms pause: at most 1 s
constexpr unsigned kReliablePauseMs = 10;

// Queue handles: set by the open, replaced only by a reopen after removal.
std::atomic<int> s_msg_qid{-1};
std::atomic<int> s_cmd_qid{-1};

constexpr int kOpenTries = 50;         // with a 100 ms pause between tries
constexpr unsigned kRetryPauseMs = 100;
// Large enough for any message the system accepts by default (MSGMAX); a
// longer one is cut by MSG_NOERROR and still seen as too long.
constexpr size_t kReceiveRoom = 8192;

// The System V form of a message: the type as a long, then the text.  On
// the board a long is 32 bits and QV_MESSAGE is already this; on a 64-bit
// host the record is copied in and out.
struct WireMessage {
    long mtype;
    char mtext[QV_MSG_TEXT_SIZE];
};

struct WireReceive {
    long mtype;
    char mtext[kReceiveRoom];
};

struct WireCommand {
    long mtype;
    char mtext[QV_SYS_CMD_TEXT_SIZE];
};

// Sends a record whose type word is followed by its text (msg_id onwards).
template <typename Wire, typename Msg>
int send_record(const std::atomic<int> &qid, const Msg *msg, size_t text_size)
{
    if (msg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Wire wire;
    wire.mtype = msg->msg_type;
    memcpy(wire.mtext, &msg->msg_id, text_size);
    return msgsnd(qid.load(), &wire, text_size, IPC_NOWAIT) == 0 ? 0 : -1;
}

int open_queue(key_t key)
{
    int id = msgget(key, IPC_CREAT | SYSTEM_MSG_QUEUE_MODE);
    if (id < 0)
        return -1;
    // A queue left by an older run may still be open to every account.
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) == 0 && (ds.msg_perm.mode & 0007) != 0) {
        ds.msg_perm.mode = static_cast<unsigned short>((ds.msg_perm.mode & ~0777) | SYSTEM_MSG_QUEUE_MODE);
        if (msgctl(id, IPC_SET, &ds) != 0)
            fprintf(stderr, "[%s:%d] queue %d stays open to all accounts: %s\n", MSGQ_FILE, __LINE__,
                    static_cast<int>(key), strerror(errno));
    }
    return id;
}

// The queue of `handle` is gone: pause, then open (create) it again.
void reopen_after_removal(std::atomic<int> &handle, key_t key)
{
    msleep(kRetryPauseMs);
    handle.store(open_queue(key));
}

// One receive of exactly `type` into `room` (text bytes); -1 when nothing.
// Texts of a size other than `want` are discarded with one line each.
ssize_t receive(std::atomic<int> &handle, key_t key, long type, int flag, WireReceive &buf, size_t want)
{
    if (type <= 0) {
        errno = EINVAL;   // 0 or a negative type would take other components' messages
        return -1;
    }
    const int wait_flag = flag != 0 ? IPC_NOWAIT : 0;
    for (;;) {
        const ssize_t n = msgrcv(handle.load(), &buf, sizeof buf.mtext, type, wait_flag | MSG_NOERROR);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EIDRM || errno == EINVAL) {
                const int saved = errno;
                reopen_after_removal(handle, key);
                errno = saved;
            }
            return -1;
        }
        if (static_cast<size_t>(n) > want) {
            fprintf(stderr, "[%s:%d] msgrcv: message of type %ld with %zd bytes discarded (%zu expected)\n",
                    MSGQ_FILE, __LINE__, buf.mtype, n, want);
            continue;
        }
        return n;
    }
}

// Receives into a record of type word then text; returns the text's length.
template <typename Msg>
int receive_record(std::atomic<int> &qid, key_t key, Msg *msg, int type, int flag, size_t text_size)
{
    if (msg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    memset(msg, 0, sizeof *msg);
    static thread_local WireReceive buf;
    const ssize_t n = receive(qid, key, type, flag, buf, text_size);
    if (n < 0)
        return -1;
    msg->msg_type = static_cast<int32_t>(buf.mtype);
    memcpy(&msg->msg_id, buf.mtext, static_cast<size_t>(n));
    return static_cast<int>(n);
}

}  // namespace

extern "C" int SystemMsgQueueOpen(void)
{
    for (int attempt = 1;; attempt++) {
        const int msg = open_queue(SYSTEM_MSG_QUEUE_KEY);
        if (msg >= 0) {
            s_msg_qid.store(msg);
            break;
        }
        if (attempt == kOpenTries) {
            fprintf(stderr, "[%s:%d] cannot open the message queue %d: %s\n", MSGQ_FILE, __LINE__,
                    SYSTEM_MSG_QUEUE_KEY, strerror(errno));
            exit(1);
        }
        msleep(kRetryPauseMs);
    }
    // The command queue carries no traffic: its failure is not fatal.
    s_cmd_qid.store(open_queue(SYSTEM_CMD_QUEUE_KEY));
    return 1;
}

extern "C" int SystemMsgQueueSend(const QV_MESSAGE *msg)
{
    return send_record<WireMessage>(s_msg_qid, msg, QV_MSG_TEXT_SIZE);
}

extern "C" int SystemMsgQueueRcv(QV_MESSAGE *msg, int type, int flag)
{
    note_read(type);
    const int n = receive_record(s_msg_qid, SYSTEM_MSG_QUEUE_KEY, msg, type, flag, QV_MSG_TEXT_SIZE);
    if (n >= 0)
        msg->filename[QV_MSG_FILENAME_SIZE - 1] = '\0';
    return n;
}

extern "C" int SystemMsgQueueReset(int msgType)
{
    QV_MESSAGE msg;
    while (SystemMsgQueueRcv(&msg, msgType, 1) > 0) {
    }
    return 1;
}

extern "C" int SystemMsgQueueDrainStale(void)
{
    int dropped = 0;
    for (int type : kInternalTypes) {
        QV_MESSAGE msg;
        int n = 0;
        while (receive_record(s_msg_qid, SYSTEM_MSG_QUEUE_KEY, &msg, type, 1, QV_MSG_TEXT_SIZE) > 0)
            n++;
        if (n > 0)
            printf("[%s:%d] %d message(s) of type %d left by an earlier run dropped\n", MSGQ_FILE, __LINE__, n,
                   type);
        dropped += n;
    }
    return dropped;
}

extern "C" int SystemMsgQueueDrainUnread(void)
{
    int dropped = 0;
    for (int i = 0; i < kInternalCount; i++) {
        if (s_type_read[i].load())
            continue;
        QV_MESSAGE msg;
        int n = 0;
        while (receive_record(s_msg_qid, SYSTEM_MSG_QUEUE_KEY, &msg, kInternalTypes[i], 1, QV_MSG_TEXT_SIZE) > 0)
            n++;
        if (n > 0)
            printf("[%s:%d] queue full: %d message(s) of type %d, which nothing here reads, dropped\n", MSGQ_FILE,
                   __LINE__, n, kInternalTypes[i]);
        dropped += n;
    }
    return dropped;
}

extern "C" int SystemMsgQueueSendReliably(const QV_MESSAGE *msg)
{
    for (int attempt = 0;; attempt++) {
        if (SystemMsgQueueSend(msg) == 0)
            return 0;
        if (errno != EAGAIN || attempt + 1 >= kReliableTries)
            return -1;
        if (attempt == 0)
            SystemMsgQueueDrainUnread();
        msleep(kReliablePauseMs);
    }
}

extern "C" int SystemMsgQueueSendSystemCommand(const QV_MESSAGE_SYS_CMD *msg)
{
    return send_record<WireCommand>(s_cmd_qid, msg, QV_SYS_CMD_TEXT_SIZE);
}

extern "C" int SystemMsgQueueRecvSystemCommand(QV_MESSAGE_SYS_CMD *msg, int type, int flag)
{
    const int n = receive_record(s_cmd_qid, SYSTEM_CMD_QUEUE_KEY, msg, type, flag, QV_SYS_CMD_TEXT_SIZE);
    if (n >= 0)
        msg->cmd[QV_SYS_CMD_SIZE - 1] = '\0';
    return n;
}

extern "C" int send_ui_record_msg(int msg_type, int msg_id)
{
    QV_MESSAGE msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_type = msg_type;
    msg.msg_id = msg_id;
    if (SystemMsgQueueSend(&msg) == -1)
        fprintf(stderr, "%s:%d::msgsnd error : \n", MSGQ_FILE, __LINE__);
    return 1;
}

extern "C" int SystemMsgQueueRemove(void)
{
    msgctl(s_msg_qid.load(), IPC_RMID, nullptr);
    return 0;
}

extern "C" int SystemMsgQueueClose(void)
{
    SystemMsgQueueRemove();
    return 1;
}
