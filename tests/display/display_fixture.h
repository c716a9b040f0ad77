// display_fixture.h - the display hardware layer on a simulated board: the
// cameras, the display devices and the display multiplexer module loaded
// (or a scripted multiplexer for the snapshot polls), capture device 0
// opened by the capture layer.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "jpeg_check.h"
#include "hal_capture.h"
#include "hal_display.h"
#include "hal_snapshot.h"
#include "sim.h"
#include "v4l2.h"

namespace display_test {

namespace sim = board::sim;

inline ENC_TEMP_PARAM standard_table(int is_pal = 0)
{
    ENC_TEMP_PARAM p;
    memset(&p, 0, sizeof p);
    const HAL_RECT sizes[4] = {{0, 0, 1920, 1080}, {0, 0, 720, 480}, {0, 0, 640, 360}, {0, 0, 360, 240}};
    for (int i = 0; i < 4; i++) {
        p.enc_info[i].src = sizes[i];
        p.enc_info[i].dest = sizes[i];
        p.enc_info[i].frameRate = 30;
        p.enc_info[i].isPal = is_pal;
    }
    return p;
}

inline void no_sleep(int) {}

// "NODE NAME ARGUMENT => RESULT" of the device calls after a mark.
class Calls {
public:
    explicit Calls(const capture_test::Board &b) : b_(b) { mark(); }
    void mark() { mark_ = b_.calls().size(); }
    std::vector<std::string> since() const
    {
        auto all = b_.calls();
        return std::vector<std::string>(all.begin() + (long)std::min(mark_, all.size()), all.end());
    }

private:
    const capture_test::Board &b_;
    size_t mark_ = 0;
};

// The bytes a request 512 carried, from its trace argument ("... bytes=HEX").
inline std::vector<std::string> layout_records(const std::vector<sim::TraceLine> &lines)
{
    std::vector<std::string> out;
    for (auto &l : lines)
        if (l.node == "/dev/qv_mux" && l.request.find("IOCTL_SET_MUX_DISP") != std::string::npos &&
            l.request.find("FULL") == std::string::npos && l.request.find("ONOFF") == std::string::npos) {
            size_t b = l.argument.find("bytes=");
            out.push_back(b == std::string::npos ? l.argument : l.argument.substr(b + 6));
        }
    return out;
}

// A multiplexer that answers the snapshot hand-shakes by script: request
// 259 and 262 words are recorded as they come in and answered by `answer`.
class ScriptedMux : public sim::Device {
public:
    struct Script {
        std::mutex mu;
        std::vector<std::pair<unsigned long, int>> seen;   // request, incoming word
        std::function<int(unsigned long request, int word, int nth)> answer;
        std::vector<unsigned char> area = std::vector<unsigned char>(QV_MUX_AREA_SIZE);
    };
    explicit ScriptedMux(Script *s) : s_(s) {}
    std::string request_name(unsigned long r) override
    {
        switch (r) {
        case IOCTL_GET_MUX_JPEG_READY: return "IOCTL_GET_MUX_JPEG_READY";
        case IOCTL_SET_MUX_JPEG_COPY: return "IOCTL_SET_MUX_JPEG_COPY";
        case IOCTL_GET_MUX_JPEG_COPY: return "IOCTL_GET_MUX_JPEG_COPY";
        case IOCTL_SET_MUX_JPEG_SNAP_RECT: return "IOCTL_SET_MUX_JPEG_SNAP_RECT";
        default: return "";
        }
    }
    std::string describe_arg(unsigned long r, const void *arg) override
    {
        if (!arg)
            return "";
        if (r == IOCTL_SET_MUX_JPEG_SNAP_RECT) {
            const HAL_RECT *h = static_cast<const HAL_RECT *>(arg);
            char t[96];
            snprintf(t, sizeof t, "%u,%u %ux%u -> %u,%u %ux%u", h[0].x, h[0].y, h[0].w, h[0].h, h[1].x, h[1].y,
                     h[1].w, h[1].h);
            return t;
        }
        return std::to_string(*static_cast<const int *>(arg));
    }
    int ioctl(unsigned long r, void *arg) override
    {
        if (r != IOCTL_GET_MUX_JPEG_READY && r != IOCTL_GET_MUX_JPEG_COPY && r != IOCTL_GET_MUX_MOTION_MD)
            return 0;
        std::lock_guard<std::mutex> g(s_->mu);
        int *word = static_cast<int *>(arg);
        int nth = 0;
        for (auto &e : s_->seen)
            nth += e.first == r;
        s_->seen.push_back({r, *word});
        *word = s_->answer ? s_->answer(r, *word, nth) : 0;
        return 0;
    }
    void *mmap(size_t length, int, int, off_t offset, int *err) override
    {
        if (length != QV_MUX_AREA_SIZE || offset != 0) {
            *err = EINVAL;
            return nullptr;
        }
        return s_->area.data();
    }
    int munmap(void *, size_t) override { return 0; }

private:
    Script *s_;
};

// The display layer on a fresh board; the capture layer initialised.
class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_capture_reset_state();
        hal_display_reset_state();
        hal_snapshot_reset_state();
        hal_display_set_sleep_hook(no_sleep);
    }
    void TearDown() override
    {
        hal_snapshot_deinit();
        hal_capture_termination();
        hal_snapshot_reset_state();
        hal_display_reset_state();
        hal_capture_reset_state();
        board_.reset();
    }
    // The board with the real multiplexer module (or the scripted one).
    capture_test::Board &board(bool scripted_mux = false)
    {
        board_ = std::make_unique<capture_test::Board>("", false);
        if (scripted_mux)
            sim::add_node("/dev/qv_mux", [this](int, int *) { return std::make_unique<ScriptedMux>(&script_); });
        else
            board_->load("qv_mux_drv.ko");
        return *board_;
    }
    void init(int is_pal = 0)
    {
        ENC_TEMP_PARAM p = standard_table(is_pal);
        ASSERT_EQ(hal_capture_init(2, &p), 0);
    }
    ScriptedMux::Script script_;
    std::unique_ptr<capture_test::Board> board_;
};

}  // namespace display_test
