// The recorder under stress on the simulated board, both editions: a
// clean-up that later signals do not cut short.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "avi_test_util.h"
#include "board_system_test.h"
#include "partner.h"
#include "recorder_system_test.h"

namespace fs = std::filesystem;
using board::testing::Program;
using recordertest::Edition;
using recordertest::kEditions;
using recordertest::kGroups;
using recordertest::RecorderSystemTest;

namespace {

int exit_code(std::optional<int> st) { return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1; }

class Robust : public RecorderSystemTest, public ::testing::WithParamInterface<Edition> {
protected:
    std::string host(const std::string &board_path) { return board().root().host(board_path); }

    // Starts the recorder with the partner's start and waits until the
    // record manager is ready.
    Program &start()
    {
        Program &p = board().start({GetParam().program});
        session_ = std::make_unique<partner::Session>(bus_, GetParam().edition, nullptr);
        EXPECT_TRUE(session_->start({}));
        EXPECT_TRUE(session_->wait_for(MSG_UI_REC_READY, 40000)) << p.out();
        return p;
    }

    std::vector<std::string> recordings()
    {
        std::vector<std::string> v;
        for (const char *g : kGroups) {
            std::error_code ec;
            const std::string dir = std::string("/mnt/SD0/") + g;
            for (const auto &e : fs::directory_iterator(host(dir), ec))
                if (e.is_regular_file())
                    v.push_back(dir + "/" + e.path().filename().string());
        }
        std::sort(v.begin(), v.end());
        return v;
    }

    static bool open_name(const std::string &board_path)
    {
        return fs::path(board_path).filename().string().find('T') != std::string::npos;
    }

    // Waits until an open-name recording has at least `bytes`.
    bool wait_writing(size_t bytes)
    {
        return board::testing::wait_until([&] {
            for (const auto &f : recordings()) {
                std::error_code ec;
                if (open_name(f) && fs::file_size(host(f), ec) >= bytes)
                    return true;
            }
            return false;
        }, 30.0, 50);
    }
};

}  // namespace

// SIGTERM, and then SIGTERM again every millisecond (as an impatient
// supervisor sends it) while the recorder cleans up: the clean-up runs to its end, the
// continuous file is closed with its index and its finished name, and the
// recorder exits with status 0.
TEST_P(Robust, RepeatedTermsDuringTheCleanUpDoNotCutTheFile)
{
    Program &p = start();
    ASSERT_TRUE(wait_writing(300000)) << p.out();
    p.signal(SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int sent = 1;
    while (p.running() && std::chrono::steady_clock::now() < until) {
        usleep(1000);
        p.signal(SIGTERM);
        sent++;
    }
    EXPECT_EQ(exit_code(p.wait_exit(10)), 0) << sent << " SIGTERMs\n" << p.out() << p.err();
    printf("%d SIGTERMs\n", sent);
    std::vector<std::string> closed;
    for (const auto &f : recordings()) {
        EXPECT_FALSE(open_name(f)) << f << " left open";
        if (f.find("/mnt/SD0/Normal/") == 0)
            closed.push_back(f);
    }
    ASSERT_EQ(closed.size(), 1u) << ::testing::PrintToString(recordings());
    const avitest::Bytes b = avitest::read_host_file(host(closed[0]));
    ASSERT_GT(b.size(), 2048u);
    EXPECT_GT(avitest::le32(b, 48), 0u) << "frames in the header";
    EXPECT_EQ(avitest::decode_faults(host(closed[0])), "");
}

INSTANTIATE_TEST_SUITE_P(Editions, Robust, ::testing::ValuesIn(kEditions),
                         [](const auto &i) { return std::string(i.param.name); });
