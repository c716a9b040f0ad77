// The signal handler: its lines, the crash log, the clean-up call, the
// alarm guard and the default action after sig_restore.  Each case runs in
// a death-test child (the handler ends the process).
#include <gtest/gtest.h>
#include <regex.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "board_testing.h"
#include "sig.h"

using board::testing::ScratchRoot;
namespace fs = std::filesystem;

namespace {

// The child's standard output joins its standard error, which the death
// test matches.
void output_to_stderr()
{
    fflush(stdout);
    dup2(2, 1);
}

void cleanup_exits_zero()
{
    fprintf(stderr, "[cleanup ran]\n");
    fflush(nullptr);
    exit(0);
}

std::mutex g_held;
void cleanup_hangs()
{
    fprintf(stderr, "[cleanup hangs]\n");
    g_held.lock();
    g_held.lock();   // never returns: the alarm guard ends the process
}

// Waits (bounded) for an asynchronous signal to be taken.
void linger()
{
    for (int i = 0; i < 200; i++)
        usleep(50 * 1000);
    fprintf(stderr, "[not taken]\n");
    exit(3);
}

std::vector<std::string> crash_logs(const ScratchRoot &root)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto &e : fs::directory_iterator(root.host("/mnt/SD0/log"), ec))
        names.push_back(e.path().filename().string());
    return names;
}

// The lines the handler writes, in order, for one signal's line.
std::string handler_lines(const std::string &signal_line)
{
    return "\033\\[1;31m\n\n START : sig_handler =+\n" + signal_line +
           "\n/mnt/SD0/log/rec_[0-9]{8}_[0-9]{6}\\.log\n\texplicit backtrace:\n"
           "([0-9a-f]{8,} .* \\(sp=[0-9a-f]{8,}\\)\n)+"
           " END : sig_handler =+\n\n\033\\[0m\\[cleanup ran\\]";
}

// POSIX extended expressions ('.' also matches a line end).
bool matches(const std::string &text, const std::string &re)
{
    regex_t r;
    if (regcomp(&r, re.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    bool m = regexec(&r, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&r);
    return m;
}

}  // namespace

class SignalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write_file("/mnt/SD0/log/.keep", "");
        fs::remove(root_.host("/mnt/SD0/log/.keep"));
    }
    ScratchRoot root_;
};

TEST_F(SignalTest, TermWritesTheLinesAndTheCrashLog)
{
    std::string out_file = root_.host("/out.txt");
    EXPECT_EXIT(
        {
            FILE *f = freopen(out_file.c_str(), "w", stdout);
            (void)f;
            dup2(1, 2);
            OpenSignalHandler(cleanup_exits_zero);
            kill(getpid(), SIGTERM);
            linger();
        },
        ::testing::ExitedWithCode(0), "");
    std::string out = root_.read_file("/out.txt");
    EXPECT_TRUE(matches(out, handler_lines("sig_handler : SIGTERM"))) << out;
    auto logs = crash_logs(root_);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(matches(logs[0], "^rec_[0-9]{8}_[0-9]{6}\\.log$")) << logs[0];
    EXPECT_NE(out.find("/mnt/SD0/log/" + logs[0] + "\n"), std::string::npos) << out;
    std::string log = root_.read_file("/mnt/SD0/log/" + logs[0]);
    EXPECT_TRUE(matches(log, "^\texplicit backtrace:\n([0-9a-f]{8,} .* \\(sp=[0-9a-f]{8,}\\)\n)+$")) << log;
    // The walk names the signal thread's frames.
    EXPECT_NE(log.find("<"), std::string::npos) << log;
}

TEST_F(SignalTest, EachSignalHasItsLine)
{
    const struct {
        int sig;
        const char *line;
    } cases[] = {
        {SIGINT, "sig_handler : SIGINT "},   {SIGQUIT, "sig_handler : SIGQUIT"},
        {SIGTERM, "sig_handler : SIGTERM"},  {SIGSEGV, "sig_handler : SIGSEGV"},
        {SIGBUS, "sig_handler : SIGBUS "},   {SIGFPE, "sig_handler : SIGFPE"},
        {SIGABRT, "sig_handler : SIGABRT"},
    };
    for (auto c : cases) {
        std::string out_file = root_.host("/out.txt");
        EXPECT_EXIT(
            {
                FILE *f = freopen(out_file.c_str(), "w", stdout);
                (void)f;
                dup2(1, 2);
                OpenSignalHandler(cleanup_exits_zero);
                if (c.sig == SIGINT || c.sig == SIGTERM || c.sig == SIGQUIT)
                    kill(getpid(), c.sig);   // process-directed, as from outside
                else
                    raise(c.sig);            // on this thread, as a fault would be
                linger();
            },
            ::testing::ExitedWithCode(0), "")
            << c.line;
        std::string out = root_.read_file("/out.txt");
        EXPECT_TRUE(matches(out, handler_lines(c.line))) << c.line << "\n" << out;
    }
}

TEST_F(SignalTest, RealFaultRunsTheCleanUp)
{
    EXPECT_EXIT(
        {
            output_to_stderr();
            OpenSignalHandler(cleanup_exits_zero);
            // A store to a page without access: a real fault, not a raise.
            void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int *>(page) = 1;
            linger();
        },
        ::testing::ExitedWithCode(0), "sig_handler : SIGSEGV[^]*\\[cleanup ran\\]");
}

TEST_F(SignalTest, MissingLogFolderSendsTheLinesToStandardError)
{
    fs::remove_all(root_.host("/mnt/SD0/log"));
    std::string out_file = root_.host("/out.txt");
    EXPECT_EXIT(
        {
            FILE *f = freopen(out_file.c_str(), "w", stdout);
            (void)f;
            OpenSignalHandler(cleanup_exits_zero);
            kill(getpid(), SIGTERM);
            linger();
        },
        ::testing::ExitedWithCode(0),
        "^\texplicit backtrace:\n([0-9a-f]{8,} .* \\(sp=[0-9a-f]{8,}\\)\n)+\\[cleanup ran\\]");
    std::string out = root_.read_file("/out.txt");
    EXPECT_TRUE(matches(out, "Can't open logfile \\[No such file or directory\\]/mnt/SD0/log/rec_[0-9_]+\\.log\n"))
        << out;
    EXPECT_TRUE(matches(out, " END : sig_handler =+\n")) << out;
    EXPECT_FALSE(fs::exists(root_.host("/mnt/SD0/log"))) << "the folder is not created";
}

TEST_F(SignalTest, HangingCleanUpAfterAFaultEndsOnTheAlarm)
{
    EXPECT_EXIT(
        {
            output_to_stderr();
            sig_set_cleanup_guard(1);
            OpenSignalHandler(cleanup_hangs);
            raise(SIGSEGV);
            linger();
        },
        ::testing::KilledBySignal(SIGALRM), "\\[cleanup hangs\\]");
}

TEST_F(SignalTest, AfterRestoreASignalTakesItsDefaultAction)
{
    EXPECT_EXIT(
        {
            output_to_stderr();
            OpenSignalHandler(cleanup_exits_zero);
            sig_restore();
            kill(getpid(), SIGTERM);
            linger();
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

// Once a clean-up has begun it runs to its end: termination requests that
// follow are held (also through the exit that ends it, whose status stays
// 0); a fault during the clean-up still takes its default action.
TEST_F(SignalTest, SignalsDuringTheCleanUpDoNotCutIt)
{
    struct Case {
        int second;
        bool held;
    };
    const Case cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGQUIT, true}, {SIGABRT, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.second);
        static int second;
        second = c.second;
        auto body = [] {
            output_to_stderr();
            OpenSignalHandler([] {
                fprintf(stderr, "[cleanup begins]\n");
                if (second == SIGABRT)
                    raise(SIGABRT);
                else
                    kill(getpid(), second);
                for (int i = 0; i < 4; i++)
                    usleep(50 * 1000);
                fprintf(stderr, "[cleanup done]\n");
                sig_restore();
                fflush(nullptr);
                exit(0);
            });
            kill(getpid(), SIGTERM);
            linger();
        };
        if (c.held)
            EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "\\[cleanup begins\\]\n(.|\n)*\\[cleanup done\\]");
        else
            EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGABRT), "\\[cleanup begins\\]");
    }
}
