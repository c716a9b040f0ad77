// The partner's side of the bus: the same 76-byte rule as the recorder's.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "board_wait.h"
#include "partner.h"

namespace partner {

namespace {

// Moves fixed-size messages over a System V queue shared with the recorder. Sending packs a
// QV_MESSAGE into wire form and never waits for room; receiving polls for one type until a
// message, an interrupt or the deadline. Both go through reopen() for a new queue id when the
// kernel reports the old one gone.
constexpr int kPauseMs = 100;
constexpr int kPollMs = 10;
// Far more than the expected 76 bytes, so an overlong message can be taken off the queue and
// recognised by its length.
constexpr size_t kReceiveRoom = 8192;

struct WireMessage {
    long mtype;
    char mtext[QV_MSG_TEXT_SIZE];
};

struct WireReceive {
    long mtype;
    char mtext[kReceiveRoom];
};

void pause_ms(int ms)
{
    board::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

bool Bus::open(int tries)
{
    for (int attempt = 1; attempt <= tries; attempt++) {
        const int id = msgget(SYSTEM_MSG_QUEUE_KEY, IPC_CREAT | SYSTEM_MSG_QUEUE_MODE);
        if (id >= 0) {
            qid_ = id;
            return true;
        }
        // No pause after the last try: three failed tries cost 200 ms, and errno still holds the
        // msgget failure for the caller.
        if (attempt < tries)
            pause_ms(kPauseMs);
    }
    return false;
}

// A failed msgget leaves qid_ at -1; the next queue call then fails with EINVAL, which leads back
// here.
void Bus::reopen()
{
    pause_ms(kPauseMs);
    qid_ = msgget(SYSTEM_MSG_QUEUE_KEY, IPC_CREAT | SYSTEM_MSG_QUEUE_MODE);
}

bool Bus::send(const QV_MESSAGE &m)
{
    WireMessage wire;
    wire.mtype = m.msg_type;
    // The type travels as mtype, so the text starts at msg_id and depends on the field order of
    // QV_MESSAGE.
    memcpy(wire.mtext, &m.msg_id, QV_MSG_TEXT_SIZE);
    if (msgsnd(qid_, &wire, QV_MSG_TEXT_SIZE, IPC_NOWAIT) == 0)
        return true;
    if (errno == EIDRM || errno == EINVAL) {
        // The recorder's queue went away: the next one gets the message.
        reopen();
        return msgsnd(qid_, &wire, QV_MSG_TEXT_SIZE, IPC_NOWAIT) == 0;
    }
    return false;
}

bool Bus::send(int type, int id, int value, int size)
{
    QV_MESSAGE m;
    memset(&m, 0, sizeof m);
    m.msg_type = type;
    m.msg_id = id;
    m.iValue = value;
    m.size = size;
    return send(m);
}

bool Bus::send_file(int type, int id, const std::string &file, int value)
{
    if (file.size() >= QV_MSG_FILENAME_SIZE || file.find('\0') != std::string::npos)
        return false;
    QV_MESSAGE m;
    memset(&m, 0, sizeof m);
    m.msg_type = type;
    m.msg_id = id;
    m.iValue = value;
    memcpy(m.filename, file.data(), file.size());
    return send(m);
}

std::optional<QV_MESSAGE> Bus::receive(int type, int timeout_ms)
{
    if (type <= 0)
        return std::nullopt;
    const auto deadline = board::mono_clock::now() + std::chrono::milliseconds(timeout_ms);
    static thread_local WireReceive buf;
    for (;;) {
        const ssize_t n = msgrcv(qid_, &buf, sizeof buf.mtext, type, IPC_NOWAIT | MSG_NOERROR);
        if (n >= 0) {
            if (static_cast<size_t>(n) > QV_MSG_TEXT_SIZE) {
                fprintf(stderr, "mobrec_partner: message of type %ld with %zd bytes discarded (76 expected)\n",
                        buf.mtype, n);
                continue;
            }
            QV_MESSAGE m;
            memset(&m, 0, sizeof m);
            m.msg_type = static_cast<int32_t>(buf.mtype);
            memcpy(&m.msg_id, buf.mtext, static_cast<size_t>(n));
            m.filename[QV_MSG_FILENAME_SIZE - 1] = '\0';
            return m;
        }
        if (errno == EINTR)
            continue;
        if (errno == EIDRM || errno == EINVAL)
            reopen();
        if (g_interrupted.load() || board::mono_clock::now() >= deadline)
            return std::nullopt;
        pause_ms(kPollMs);
    }
}

}  // namespace partner
