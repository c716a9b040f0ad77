// files_fixture.h - a scratch card for the file manager's tests: a board
// root with "/mnt/SD0", the bus in a private IPC namespace (the notices),
// an injected clock and event front time, the scenario, and the manager's
// output captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board_testing.h"
#include "disk_kevo.h"
#include "fat_sim.h"
#include "msg_queue.h"
#include "sim.h"

namespace files_test {

namespace fs = std::filesystem;
namespace fat = board::sim::fat;

inline std::atomic<time_t> g_now{1471947323};        // 2016-08-23 10:15:23 UTC
inline std::atomic<uint32_t> g_front{0};             // the event session's first I-frame, 0 none
inline std::atomic<uint32_t> g_mode{0x10000000};     // driving

inline time_t test_now() { return g_now.load(); }
inline uint32_t test_front() { return g_front.load(); }
inline uint32_t test_mode() { return g_mode.load(); }

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
        SystemMsgQueueOpen();
        fs::create_directories(root_.host("/mnt/SD0"));
        g_now = 1471947323;
        g_front = 0;
        g_mode = 0x10000000;
        QN_DISK_HOOKS hooks = {test_front, test_mode, nullptr, test_now};
        qn_disk_set_hooks(&hooks);
    }

    void TearDown() override
    {
        if (capturing_)
            output();
        qn_disk_manage_deinit();
        qn_disk_set_hooks(nullptr);
        fat::fat_set_literal(nullptr);
        unsetenv("BOARD_SCENARIO");
        board::sim::reload_environment();
    }

    // The scenario of this board (scenario.h format), from now on.
    void scenario(const std::string &text)
    {
        root_.write_file("/scenario.txt", text);
        setenv("BOARD_SCENARIO", root_.host("/scenario.txt").c_str(), 1);
        board::sim::reload_environment();
    }

    // A literal driver record: the cluster size and each run as {start, end, free}.
    void literal(uint32_t cluster_bytes, const std::vector<std::array<uint32_t, 3>> &runs)
    {
        fat::ClusterInfo rec{};
        rec.cluster_bytes = cluster_bytes;
        for (size_t i = 0; i < runs.size() && i < fat::kRuns; ++i) {
            rec.parts[i].start_cluster = runs[i][0];
            rec.parts[i].end_cluster = runs[i][1];
            rec.parts[i].free_clusters = runs[i][2];
            rec.parts[i].prev_free = runs[i][2];
        }
        fat::fat_set_literal(&rec);
    }

    // A file of `size` bytes (sparse) at a board path.
    void make_file(const std::string &board_path, uint64_t size)
    {
        std::string h = root_.host(board_path);
        fs::create_directories(fs::path(h).parent_path());
        FILE *f = fopen(h.c_str(), "wb");
        ASSERT_NE(f, nullptr) << h;
        ASSERT_EQ(ftruncate(fileno(f), (off_t)size), 0);
        fclose(f);
    }

    bool exists(const std::string &board_path) const { return root_.exists(board_path); }

    uint64_t size_of(const std::string &board_path) const
    {
        std::error_code ec;
        auto n = fs::file_size(root_.host(board_path), ec);
        return ec ? ~0ull : n;
    }

    // The listed paths of a group, oldest first.
    static std::vector<std::string> listed(int group)
    {
        std::vector<std::string> out;
        qn_group_files(
            qn_group(group),
            [](const char *path, uint64_t, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(path); },
            &out);
        return out;
    }

    // Batch sizes of a group, first batch first.
    static std::vector<unsigned> batches(int group)
    {
        std::vector<unsigned> out;
        for (GSList *b = qn_group(group)->masterlist.next; b; b = b->next)
            out.push_back(static_cast<sub_group_t *>(b->data)->curcnt);
        return out;
    }

    // Notices the manager sent to the partner so far (type 2000), in order.
    static std::vector<int> notices()
    {
        std::vector<int> ids;
        QV_MESSAGE m;
        while (SystemMsgQueueRcv(&m, MSG_TYPE_UI, IPC_NOWAIT) > 0) {
            EXPECT_EQ(m.iValue, 0);
            ids.push_back(m.msg_id);
        }
        return ids;
    }

    void capture()
    {
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        capturing_ = true;
    }

    // What the manager printed since capture().
    std::string output()
    {
        fflush(stdout);
        capturing_ = false;
        std::string s = ::testing::internal::GetCapturedStdout();
        fputs(s.c_str(), stderr);   // still readable in the test log
        return s;
    }

    // The cluster requests traced so far.
    size_t cluster_requests() const
    {
        size_t n = 0;
        for (auto &l : root_.trace())
            if (l.node == "/mnt/SD0" && l.request.find("0x80017213") != std::string::npos)
                ++n;
        return n;
    }

    board::testing::ScratchRoot root_;
    bool capturing_ = false;
};

}  // namespace files_test
