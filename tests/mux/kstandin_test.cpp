// The kernel stand-in: module loading and parameters, the context checks,
// user copies with a real fault, timers at HZ 100 and named kernel threads.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "board.h"
#include "board_testing.h"
#include "sim.h"
#include "soc.h"
#include "standin.h"
#include "g2d.h"
#include "g2d_ops.h"

extern "C" {
int testmod_param(void);
void testmod_sleep_under_spinlock(void);
void testmod_mutex_under_irqsave(void);
void testmod_clean(void);
void testmod_hook(const void *unit);
unsigned long testmod_copy_to(void *to, unsigned long n);
unsigned long testmod_copy_from(char *out, const void *from, unsigned long n);
int testmod_get_user(const int *p, int *out);
void testmod_arm_timer(unsigned long delay, int sleep);
int testmod_timer_fired(void);
int testmod_timer_context(void);
void testmod_del_timer(void);
struct task_struct *testmod_start_thread(void);
int testmod_stop_thread(struct task_struct *t);
unsigned long testmod_jiffies(void);
}

using board::testing::ScratchRoot;

namespace {

class KStandin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The file is empty: insmod needs the path to exist, while the module's code is already in
        // the program.
        root.write_file("/nand1/driver_files/kstandin_testmod.ko", "");
        kstandin::log_clear();
        kstandin::clear_violations();
    }
    void TearDown() override
    {
        // Drivers go first, so that a violation reported while unloading is cleared as well and
        // does not reach the next test.
        board::sim::unload_all_drivers();
        kstandin::clear_violations();
    }
    int insmod(const std::string &params = "")
    {
        // The parameters are appended directly to the path, so a caller's string starts with a
        // space. The board's command returns a wait status as system() does, from which the exit
        // code is taken.
        return WEXITSTATUS(board_system(("insmod /nand1/driver_files/kstandin_testmod.ko" + params).c_str()));
    }
    ScratchRoot root;
};

// True if any recorded violation contains the text; the rest of the message, such as its line
// number, is left open.
bool has_violation(const std::string &text)
{
    for (auto &v : kstandin::violations())
        if (v.find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace

TEST_F(KStandin, ParametersAreParsedAsWrittenAndResetAtEveryLoad)
{
    ASSERT_EQ(insmod(" param_n=5"), 0);
    EXPECT_EQ(testmod_param(), 5);
    EXPECT_EQ(kstandin::modinfo("kstandin_testmod", "license"), "GPL");
    // perm 0644 gives a node, perm 0 none
    int fd = board_open("/sys/module/kstandin_testmod/parameters/param_n", 0);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    // The digit and a newline make two bytes; the zeroed buffer supplies the end of the string.
    EXPECT_EQ(board_read(fd, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "5\n");
    board_close(fd);
    EXPECT_LT(board_open("/sys/module/kstandin_testmod/parameters/hidden", 0), 0);
    board_system("rmmod kstandin_testmod");
    ASSERT_EQ(insmod(), 0);
    // With no parameter given the value is back at its default of 7; the 5 from the first load is
    // not carried over.
    EXPECT_EQ(testmod_param(), 7);
}

TEST_F(KStandin, UnknownOrBadParametersRefuseTheLoad)
{
    EXPECT_NE(insmod(" bogus=1"), 0);
    EXPECT_TRUE(kstandin::log_contains("kstandin_testmod: Unknown parameter `bogus'"));
    EXPECT_FALSE(board::sim::driver_loaded("kstandin_testmod.ko"));
    EXPECT_NE(insmod(" param_n=abc"), 0);
    EXPECT_TRUE(kstandin::log_contains("`abc' invalid for parameter `param_n'"));
}

TEST_F(KStandin, SleepingUnderASpinlockIsReported)
{
    // The correct case first: without it, a check that reports everything would pass the rest of
    // this test.
    testmod_clean();
    EXPECT_TRUE(kstandin::violations().empty());
    testmod_sleep_under_spinlock();
    ASSERT_EQ(kstandin::violations().size(), 1u);
    EXPECT_TRUE(has_violation("BUG: sleeping function called from invalid context at"));
    EXPECT_TRUE(has_violation("kstandin_testmod.c:"));
    // Either spelling of the lock passes, with or without the address operator.
    EXPECT_TRUE(has_violation("holding &tm_lock") || has_violation("holding tm_lock"));
    // Cleared so that the next check can only be met by the second case.
    kstandin::clear_violations();
    testmod_mutex_under_irqsave();
    EXPECT_TRUE(has_violation("irqs_disabled(): 1"));
    EXPECT_TRUE(kstandin::log_contains("BUG: sleeping function called from invalid context"));
}

TEST_F(KStandin, SleepingInAFrameHookIsReportedButNotInTaskContext)
{
    // The hook is a global shared with other tests, so it is put back at the end.
    soc_frame_hook_t saved = fcn_tcc_live_push3;
    fcn_tcc_live_push3 = testmod_hook;
    soc_push_frame(&fcn_tcc_live_push3, nullptr);
    EXPECT_TRUE(has_violation("in a frame hook"));
    kstandin::clear_violations();
    // The same hook and the same sleep, but pushed from task context, where sleeping is allowed.
    soc_push_frame_from_task(&fcn_tcc_live_push3, nullptr);
    EXPECT_TRUE(kstandin::violations().empty());
    fcn_tcc_live_push3 = saved;
}

TEST_F(KStandin, UserCopiesFaultOnBadAddressesAndCountWhatIsLeft)
{
    char out[16] = {};
    // The text has 11 characters and its terminating zero makes 12; a result of 0 means nothing
    // was left uncopied.
    EXPECT_EQ(testmod_copy_to(out, 12), 0u);
    EXPECT_STREQ(out, "kernel text");
    // Address 16 lies in the unmapped first page, so all 12 bytes are left.
    EXPECT_EQ(testmod_copy_to(reinterpret_cast<void *>(16), 12), 12u);
    // a copy that runs into an unmapped page stops there
    long page = sysconf(_SC_PAGESIZE);
    char *two = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(two, MAP_FAILED);
    // Removing the second page gives an exact edge: 4 of the 12 bytes fit before it and 8 are
    // left.
    munmap(two + page, page);
    EXPECT_EQ(testmod_copy_to(two + page - 4, 12), 8u);
    EXPECT_EQ(memcmp(two + page - 4, "kern", 4), 0);
    char in[16];
    // Filled with 'x' so that the zeros written after the 3 bytes that could be read are visible;
    // 8 - 3 = 5 are reported as left.
    memset(in, 'x', sizeof in);
    memcpy(two + page - 3, "abc", 3);
    EXPECT_EQ(testmod_copy_from(in, two + page - 3, 8), 5u);
    EXPECT_EQ(memcmp(in, "abc\0\0\0\0\0", 8), 0) << "copy_from_user zero-fills what it could not copy";
    munmap(two, page);
    int v = 9, got = 0;
    EXPECT_EQ(testmod_get_user(&v, &got), 0);
    EXPECT_EQ(got, 9);
    // -14 is -EFAULT. The destination is set to 0 as well, so the 9 from the read before does not
    // remain.
    EXPECT_EQ(testmod_get_user(reinterpret_cast<const int *>(8), &got), -14);
    EXPECT_EQ(got, 0);
}

TEST_F(KStandin, JiffiesRunAtHz100)
{
    auto t0 = std::chrono::steady_clock::now();
    unsigned long a = testmod_jiffies();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long d = (long)(testmod_jiffies() - a);
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // 200 ms are 20 ticks; one fewer is accepted because the first reading may fall anywhere
    // within a tick. The next check uses the measured time, since the sleep may run longer than
    // asked.
    EXPECT_GE(d, 19);
    EXPECT_NEAR(d, ms / 10, 2);
    // they start five minutes before they wrap, as this kernel's do
    EXPECT_GT(a, 0xffffffffUL - 300 * 100 - 100000);
}

TEST_F(KStandin, TimersRunInSoftirqContextAndFollowTheInjectedClock)
{
    testmod_arm_timer(1000, 0);   // ten seconds away
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(testmod_timer_fired(), 0);
    // Moves the clock by the full delay, and the handler has run by the time this returns, so no
    // waiting is needed.
    kstandin::advance_jiffies(1000);
    EXPECT_EQ(testmod_timer_fired(), 1);
    EXPECT_EQ(testmod_timer_context(), 1);
    EXPECT_TRUE(kstandin::violations().empty());
    testmod_arm_timer(0, 1);      // a handler that sleeps
    // The count goes on from the first timer, so 2 means the second handler ran. The loop gives it
    // up to about a second of real time.
    for (int i = 0; i < 200 && testmod_timer_fired() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    testmod_del_timer();
    EXPECT_TRUE(has_violation("in a timer"));
}

TEST_F(KStandin, KernelThreadsAreNamedThreadsStoppedByKthreadStop)
{
    struct task_struct *t = testmod_start_thread();
    ASSERT_NE(t, nullptr);
    // Gives the new thread time to start and take its name.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto names = kstandin::running_kthreads();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], "tm_worker3");
    bool seen = false;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string n;
        std::getline(comm, n);
        seen |= n == "tm_worker3";
    }
    EXPECT_TRUE(seen);
    // 42 is the thread function's own result, handed back by the stop call once the thread has
    // ended.
    EXPECT_EQ(testmod_stop_thread(t), 42);
    EXPECT_TRUE(kstandin::running_kthreads().empty());
}

namespace {

// The 2D engine's rule, pixel by pixel: where pixel (x, y) of the window
// lands in the target for each operation.
void reference_turn(const std::vector<uint8_t> &src, unsigned sw, unsigned cx, unsigned cy, unsigned cw, unsigned ch,
                    std::vector<uint8_t> *dst, unsigned dw, unsigned ox, unsigned oy, unsigned op, unsigned bpp)
{
    for (unsigned y = 0; y < ch; y++)
        for (unsigned x = 0; x < cw; x++) {
            unsigned tx = x, ty = y;
            switch (op) {
            case G2D_FLIP_HOR: tx = cw - 1 - x; break;
            case G2D_FLIP_VER: ty = ch - 1 - y; break;
            case G2D_FLIP_BOTH:
            case G2D_ROTATE_180: tx = cw - 1 - x; ty = ch - 1 - y; break;
            case G2D_ROTATE_90: tx = ch - 1 - y; ty = x; break;
            case G2D_ROTATE_270: tx = y; ty = cw - 1 - x; break;
            default: break;
            }
            memcpy(dst->data() + ((size_t)(oy + ty) * dw + ox + tx) * bpp,
                   src.data() + ((size_t)(cy + y) * sw + cx + x) * bpp, bpp);
        }
}

}  // namespace

TEST(SocG2d, EveryOperationMovesThePixelsAsTheRuleSays)
{
    // Windows of odd and even sizes, 8- and 16-bit pixels, at offsets.
    const unsigned ops[] = {G2D_NOOP,      G2D_FLIP_HOR,   G2D_FLIP_VER,  G2D_FLIP_BOTH,
                            G2D_ROTATE_90, G2D_ROTATE_180, G2D_ROTATE_270};
    const unsigned sizes[][2] = {{1, 1}, {7, 3}, {64, 48}, {33, 70}, {480, 800}};
    for (unsigned bpp : {1u, 2u})
        for (auto sz : sizes)
            for (unsigned op : ops) {
                const unsigned cw = sz[0], ch = sz[1], sw = cw + 5, sh = ch + 3, cx = 3, cy = 2;
                const unsigned dw = std::max(cw, ch) + 9, dh = dw, ox = 4, oy = 6;
                std::vector<uint8_t> src((size_t)sw * sh * bpp);
                for (size_t i = 0; i < src.size(); i++)
                    src[i] = (uint8_t)(i * 131 + (i >> 8) * 7);
                std::vector<uint8_t> want((size_t)dw * dh * bpp, 0xEE), got = want;
                reference_turn(src, sw, cx, cy, cw, ch, &want, dw, ox, oy, op, bpp);
                kstandin::socimpl::g2d_turn_plane(src.data(), sw, cx, cy, cw, ch, got.data(), dw, ox, oy, op, bpp);
                ASSERT_EQ(got, want) << "op " << op << " " << cw << "x" << ch << " bpp " << bpp;
            }
}
