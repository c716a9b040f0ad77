/*
 * msg_queue - the recorder's message bus (System V message queue, key 4753)
 * and the command queue (key 8888, declared without traffic).  These are the
 * only ways onto the bus; the record and its numbering are in qv_message.h.
 *
 * Sends never block: a full queue loses the message (-1).  A receive takes
 * the oldest message of exactly one type, waiting (flag 0) or not (flag
 * other than 0).  A message whose text is not 76 bytes long is taken off the
 * queue with one log line and the next one is delivered; a receive on a
 * queue that was removed pauses 100 ms, reopens the queue and returns -1.
 */
#ifndef MSG_QUEUE_H
#define MSG_QUEUE_H

#include "qv_message.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens or creates both queues (mode 0660); ends the process with status 1
 * when the bus cannot be opened after a bounded number of tries.  Returns 1. */
int SystemMsgQueueOpen(void);
/* 0, or -1 when the queue refuses the message (full, removed, bad type). */
int SystemMsgQueueSend(const QV_MESSAGE *msg);
/* Text bytes received (76), or -1 when nothing was received. */
int SystemMsgQueueRcv(QV_MESSAGE *msg, int type, int flag);
/* Receives and discards every queued message of msgType; returns 1. */
int SystemMsgQueueReset(int msgType);
/* Drains the recorder's internal types that nobody reads across a restart
 * (100, 300, 500, 600, 1900); 200 and 2000 are kept.  Called once at start,
 * right after SystemMsgQueueOpen.  Returns the number of messages dropped. */
int SystemMsgQueueDrainStale(void);
/* A send that must not be lost (an event trigger and what it starts): when
 * the queue is full, the internal types that no thread of this program
 * receives are drained (with a log line) and the send is retried every
 * 10 ms for at most 1 s.  0, or -1 when it still failed. */
int SystemMsgQueueSendReliably(const QV_MESSAGE *msg);
/* Drains the internal types no thread of this program has received so
 * far, one log line per type; the count dropped. */
int SystemMsgQueueDrainUnread(void);
int SystemMsgQueueSendSystemCommand(const QV_MESSAGE_SYS_CMD *msg);
int SystemMsgQueueRecvSystemCommand(QV_MESSAGE_SYS_CMD *msg, int type, int flag);
/* The notice sender of the control loop and the start-up: {msg_type, msg_id}
 * with the other fields zero; a refused send writes "%s:%d::msgsnd error : \n"
 * to standard error.  Returns 1. */
int send_ui_record_msg(int msg_type, int msg_id);
/* Removes the bus queue from the system; returns 0. */
int SystemMsgQueueRemove(void);
/* SystemMsgQueueRemove; returns 1. */
int SystemMsgQueueClose(void);

#ifdef __cplusplus
}
#endif

#endif /* MSG_QUEUE_H */
