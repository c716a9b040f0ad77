// memory_queue.h - the encoder frame queue in the test's own memory, with
// the tool's reader over it (one camera), for the tests of the reader and of
// the loops that read it.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>

#include "dataqueue.h"
#include "qv_fsh.h"
#include "qv_ring.h"

class MemoryQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        mem_ = mmap(nullptr, sizeof(QV_DATA_QUEUE), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem_, MAP_FAILED);
        q_ = static_cast<QV_DATA_QUEUE *>(mem_);
        ring_ = qv_ring_of(q_, 0, &loop_);
        qv_ring_init(ring_, QV_DATA_QUEUE_BUFFER_SIZE - 0x100000);
        dataqueue_set_channel_count(1);
        ASSERT_EQ(dataqueue_init_with(q_), 1);
    }
    void TearDown() override
    {
        testing::internal::CaptureStdout();
        dataqueue_destroy();
        testing::internal::GetCapturedStdout();
        munmap(mem_, sizeof(QV_DATA_QUEUE));
    }

    void *mem_ = nullptr;
    QV_DATA_QUEUE *q_ = nullptr;
    uint32_t loop_ = 0;
    QvRing ring_;
};
