// The tracked allocator: block layout, refused frees, the report, threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_testing.h"
#include "qva_malloc.h"

namespace {

std::string captured()
{
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// fmt must take exactly one pointer. Letting snprintf write the %p gives the same spelling as the
// C library's own output, null included; text beyond 255 characters is cut.
std::string format(const char *fmt, const void *p)
{
    char buf[256];
    snprintf(buf, sizeof buf, fmt, p);
    return buf;
}

// Returns a snapshot by value. The counters run on through the whole process, so tests compare two
// snapshots rather than absolute numbers.
QVA_MALLOC_COUNTERS counters()
{
    QVA_MALLOC_COUNTERS c;
    qva_malloc_get_counters(&c);
    return c;
}

// memcpy reads the word without any demand on the alignment or the declared type of the bytes at
// p.
uint32_t word_at(const void *p)
{
    uint32_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

TEST(QvaMalloc, FiveBytesGiveEightZeroedBytesInAGuardedBlock)
{
    const int live = malloc_get_count();
    auto *p = static_cast<unsigned char *>(qva_malloc_alloc(5, "record.cpp", 77));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(malloc_get_count(), live + 1);
    QVA_MALLOC_ITEM *item = qva_malloc_find_iteminfo(p);
    ASSERT_NE(item, nullptr);
    // Sizes are rounded up to a multiple of four, so 5 becomes 8, and the item records the rounded
    // size, not the requested one.
    EXPECT_EQ(item->size, 8u);
    EXPECT_EQ(item->ptr, p);
    EXPECT_STREQ(item->path, "record.cpp");
    EXPECT_EQ(item->line, 77);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(p[i], 0) << i;
    // Four bytes in front of the user pointer hold the fixed header word. The footer starts right
    // after the rounded size and holds the low 32 bits of the header's address, so on a 64-bit
    // system the upper half is dropped.
    EXPECT_EQ(word_at(p - 4), 0xCAFEBABEu);
    EXPECT_EQ(word_at(p + 8), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p - 4)));
    // Aligned as malloc's own blocks, so records of any type may live in it.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    qva_malloc_free(p, "record.cpp", 80);
    EXPECT_EQ(malloc_get_count(), live);
}

TEST(QvaMalloc, SecondFreeIsReportedAndNothingIsRead)
{
    void *p = qva_malloc_alloc(5, "a.c", 1);
    qva_malloc_free(p, "a.c", 2);
    const QVA_MALLOC_COUNTERS before = counters();
    ::testing::internal::CaptureStdout();
    qva_malloc_free(p, "a.c", 3);   // freed memory: ASan would flag any read of it
    EXPECT_EQ(captured(), format("FREE -> [a.c:3] %p is not valid pointer : (SIGSEG)\n", p));
    const QVA_MALLOC_COUNTERS after = counters();
    // A refused free counts as a try and as an error, but not as a free.
    EXPECT_EQ(after.alloc_error, before.alloc_error + 1);
    EXPECT_EQ(after.free_try_count, before.free_try_count + 1);
    EXPECT_EQ(after.free_count, before.free_count);
}

TEST(QvaMalloc, ForeignPointersAreRefusedWithoutTouchingMemory)
{
    // The word in front of each of these lies outside anything they own.
    auto *one = static_cast<char *>(malloc(1));
    int on_stack = 0;
    // A plain malloc block, a stack variable and null. Unlike free(), qva_malloc_free reports null
    // as an invalid pointer instead of ignoring it.
    void *foreign[] = {one, &on_stack, nullptr};
    for (void *p : foreign) {
        ::testing::internal::CaptureStdout();
        qva_malloc_free(p, "b.c", 9);
        EXPECT_EQ(captured(), format("FREE -> [b.c:9] %p is not valid pointer : (SIGSEG)\n", p));
        EXPECT_EQ(qva_malloc_find_iteminfo(p), nullptr);
    }
    free(one);
}

TEST(QvaMalloc, DamagedHeaderOrFooterRefusesTheFree)
{
    auto *p = static_cast<unsigned char *>(qva_malloc_alloc(5, "c.c", 1));
    const int live = malloc_get_count();

    // One byte past the rounded size lands in the footer.
    const unsigned char saved_foot = p[8];
    const uint32_t foot = word_at(p + 8);
    // XOR with a non-zero value changes the byte whatever address the footer holds; storing a
    // constant could happen to match it.
    p[8] ^= 0x5A;
    ::testing::internal::CaptureStdout();
    qva_malloc_free(p, "c.c", 2);
    char second[256];
    // Has to be built while the footer is still damaged, because the message shows the altered
    // word next to the expected address.
    snprintf(second, sizeof second,
             "(unsigned int)(ptr-sizeof(header)) =%x, *(unsigned int *)((unsigned char *)ptr + item->size )=%x\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(p - 4)), word_at(p + 8));
    EXPECT_EQ(captured(), std::string("ERROR. Not equal with allocated pointer and footer pointer value.\n") +
                              second + format("FREE -> [c.c:2] %p is not valid pointer : (SIGSEG)\n", p));
    EXPECT_EQ(malloc_get_count(), live);   // not released
    p[8] = saved_foot;
    ASSERT_EQ(word_at(p + 8), foot);

    // A write in front of the block damages the header.
    p[-1] = 0;
    ::testing::internal::CaptureStdout();
    qva_malloc_free(p, "c.c", 3);
    // On a little-endian machine p[-1] is the top byte of 0xCAFEBABE. Clearing it leaves
    // 0x00FEBABE, which %x prints as febabe.
    EXPECT_EQ(captured(), std::string("Error. Invalid malloc header value = febabe\n") +
                              format("FREE -> [c.c:3] %p is not valid pointer : (SIGSEG)\n", p));
    EXPECT_EQ(malloc_get_count(), live);
    // With both guards restored the last free is accepted. Otherwise the block would stay live and
    // disturb later tests that expect a live count of zero.
    p[-1] = 0xCA;

    qva_malloc_free(p, "c.c", 4);
    EXPECT_EQ(malloc_get_count(), live - 1);
}

TEST(QvaMalloc, ReallocGivesAZeroedBlockNotACopy)
{
    auto *p = static_cast<unsigned char *>(qva_malloc_alloc(16, "d.c", 1));
    // The pattern makes a copy visible: had realloc carried the old bytes over, the first 16 would
    // read 0xAB instead of 0.
    memset(p, 0xAB, 16);
    const int live = malloc_get_count();
    // p is released by this call and must not be used again; a caller that needs the old contents
    // has to save them beforehand.
    auto *q = static_cast<unsigned char *>(qva_malloc_realloc(p, 32, "d.c", 2));
    EXPECT_EQ(malloc_get_count(), live);   // the old block went, a new one came
    EXPECT_EQ(qva_malloc_find_iteminfo(q)->size, 32u);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(q[i], 0) << i;
    qva_malloc_free(q, "d.c", 3);
    void *r = qva_malloc_realloc(nullptr, 3, "d.c", 4);   // nothing to free first
    EXPECT_EQ(qva_malloc_find_iteminfo(r)->size, 4u);
    qva_malloc_free(r, "d.c", 5);
}

TEST(QvaMalloc, ZeroLengthBlockIsValid)
{
    // A request for no bytes still gets a registered block, which has to be freed like any other.
    void *p = qva_malloc_alloc(0, "e.c", 1);
    ASSERT_NE(qva_malloc_find_iteminfo(p), nullptr);
    EXPECT_EQ(qva_malloc_find_iteminfo(p)->size, 0u);
    qva_malloc_free(p, "e.c", 2);
}

TEST(QvaMallocDeathTest, OverflowingSizesAbort)
{
    // In this style the child starts the test program anew instead of only forking, which is
    // gtest's choice for processes that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each length meets the end of the range differently. SIZE_MAX wraps as soon as it is rounded
    // up to a multiple of four. SIZE_MAX - 3 is already a multiple, so only adding the guard words
    // overflows it. SIZE_MAX - 20 rounds to SIZE_MAX - 19 and leaves just 19 bytes for everything
    // the allocator adds.
    for (size_t len : {SIZE_MAX, SIZE_MAX - 3, SIZE_MAX - 20}) {
        // The allocator writes to standard output; the death test reads errors.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                qva_malloc_alloc(len, "f.c", 12);
            },
            ::testing::KilledBySignal(SIGABRT), "\\[f.c:12\\]memory allocation is fail : ")
            << len;
    }
}

TEST(QvaMalloc, EightThreadsLeaveNothingBehind)
{
    const int live = malloc_get_count();
    const QVA_MALLOC_COUNTERS before = counters();
    constexpr int kThreads = 8, kPairs = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPairs; i++) {
                // Lengths cycle through one to seven ints, so neighbouring allocations differ in
                // size while the threads compete for the shared bookkeeping.
                auto *p = static_cast<int *>(qva_malloc_alloc(sizeof(int) * (1 + (i % 7)), "g.c", t));
                *p = i;
                qva_malloc_free(p, "g.c", t);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    // Taken after the joins, when no worker is counting any more. The differences must be exactly
    // 8 * 10000 = 80000; an update lost between two threads would leave a total short.
    const QVA_MALLOC_COUNTERS after = counters();
    EXPECT_EQ(malloc_get_count(), live);
    EXPECT_EQ(after.alloc_count - before.alloc_count, kThreads * kPairs);
    EXPECT_EQ(after.alloc_try_count - before.alloc_try_count, kThreads * kPairs);
    EXPECT_EQ(after.free_count - before.free_count, kThreads * kPairs);
    EXPECT_EQ(after.free_try_count - before.free_try_count, kThreads * kPairs);
    EXPECT_EQ(after.alloc_error, before.alloc_error);
}

// In a forked child: the report and the release it makes stay there.  The
// statistics count this run's calls on top of what earlier tests left.
std::string stat_line(const char *fmt, int a, int b = 0)
{
    // A format with a single conversion ignores b, since printf functions evaluate surplus
    // arguments and leave them unused.
    char buf[128];
    snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// The parent sees only the exit code: 0 is success, 1 a differing report, 2 blocks left after
// close, 3 live blocks at the start, 10 a failed init.
void leak_report_run(const char *board_file, const std::string &host_file)
{
    // A block left by an earlier test would be listed in the report as well, and the expected text
    // could not match.
    if (malloc_get_count() != 0)
        _exit(3);
    const QVA_MALLOC_COUNTERS c0 = counters();
    if (qva_malloc_init(board_file) == nullptr)
        _exit(10);
    void *a = qva_malloc_alloc(5, "a.c", 10);
    void *b = qva_malloc_alloc(16, "b.c", 20);
    void *c = qva_malloc_alloc(1, "c.c", 30);
    qva_malloc_free(a, "t.c", 40);
    qva_malloc_free(a, "t.c", 41);
    // The refusal of the second free is expected as the first line of the file, so it is pushed
    // out before close writes the report.
    fflush(stdout);
    qva_malloc_close();
    std::ifstream in(host_file);
    std::stringstream got;
    got << in.rdbuf();
    // Only b and c are still live, listed newest first with rounded sizes: 1 byte shows as 4. The
    // errors rise by 3, one for the refused free and two matching the two leaks. Successful frees
    // rise by 1 only, so the blocks that close releases are not in that figure.
    const std::string expected =
        format("FREE -> [t.c:41] %p is not valid pointer : (SIGSEG)\n", a) +
        "MALLOC : 2 allocation is not freed...\n"
        "\n==========  MALLOC MEMORY LEAKS  ==========\n" +
        format("QVA_MALLOC : Unfreed %p(    4 Bytes) allocated at c.c:30\n", c) +
        format("QVA_MALLOC : Unfreed %p(   16 Bytes) allocated at b.c:20\n", b) +
        "===========================================\n"
        "\n=========== MALLOC  STATISTICS ===========\n" +
        stat_line(" Allocation : [%5d Success / %5d Try]\n", c0.alloc_count + 3, c0.alloc_try_count + 3) +
        stat_line(" Free       : [%5d Success / %5d Try]\n", c0.free_count + 1, c0.free_try_count + 2) +
        stat_line(" Errors     : [              %5d Times]\n", c0.alloc_error + 3) +
        "==========================================\n";
    if (got.str() != expected) {
        fprintf(stderr, "got:\n%s\nexpected:\n%s\n", got.str().c_str(), expected.c_str());
        _exit(1);
    }
    if (malloc_get_count() != 0)
        _exit(2);
    // _exit skips the exit handlers and stdio buffers that the child inherited from the parent.
    _exit(0);
}

TEST(QvaMallocDeathTest, CloseReportsLeaksNewestFirstAndReleasesThem)
{
    // A plain fork keeps the parent's counters and its scratch root, which is why the child starts
    // from a snapshot instead of zero.
    GTEST_FLAG_SET(death_test_style, "fast");
    board::testing::ScratchRoot root;
    const std::string host_file = root.host("/malloc_report.txt");
    EXPECT_EXIT(leak_report_run("/malloc_report.txt", host_file), ::testing::ExitedWithCode(0), "");
}

void quiet_close_run()
{
    ::testing::internal::CaptureStdout();
    qva_malloc_close();   // nothing was ever allocated: no report at all
    _exit(captured().empty() ? 0 : 1);
}

TEST(QvaMallocDeathTest, CloseWithoutAllocationsWritesNothing)
{
    // The child must be a fresh process here: a plain fork would inherit the allocations counted
    // by earlier tests, and close would no longer see an unused allocator.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quiet_close_run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
