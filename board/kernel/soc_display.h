// soc_display.h - what tests and the board's other devices see of the
// simulated SoC display blocks (read-DMA, window mixers, display
// controllers) and of the vertical-sync generators.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kstandin::soc {

struct RdmaState {
    uint32_t base[3] = {0, 0, 0};
    unsigned fmt = 0, width = 0, height = 0;
    unsigned offset_fmt = 0, offset_width = 0;
    unsigned scale_x = 0, scale_y = 0;
    bool interlaced = false, y2r = false, enabled = false;
    unsigned y2r_mode = 0;
};

struct LayerState {
    unsigned x = 0, y = 0;
    bool key_on = false;
    unsigned key[3] = {0, 0, 0}, mask[3] = {0, 0, 0};
};

struct MixerState {
    LayerState layer[4];
};

// What one display showed at one vertical sync: its mixer's layers with
// the read-DMA channel state latched at that sync.
struct VsyncRecord {
    int display = 0;
    uint64_t count = 0;             // vsync number of this display, from 1
    double time = 0;                // board time
    bool on = false;
    unsigned width = 0, height = 0; // display size
    RdmaState rdma[4];              // channels 4n .. 4n+3 (layers 0..3)
    MixerState mixer;
};

// The vertical-sync generators: display 0 (LCD) 60 Hz; display 1 (TV)
// 59.94 Hz, or 50 Hz while its size is 720x576.  Paused, they give vsyncs
// only when stepped.
void pause_vsync(int display);
void resume_vsync(int display);
// Gives n vsyncs of a paused display at its period, each only when the
// previous one's waiter is back waiting (so none is missed); returns when
// they were delivered and the last one's waiter is back.
void step_vsync(int display, int n);
uint64_t vsync_count(int display);
// Blocks until display's vsync count reaches at least `count` (bounded).
bool wait_vsync_count(int display, uint64_t count, double timeout_s);

// The latest records (up to 4096 a display), oldest first.
std::vector<VsyncRecord> vsync_records(int display);
void clear_vsync_records();

// What a display shows now (its last vsync's record), as 8-bit RGB rows:
// the mixer's layers from 3 (bottom) to 0 (top), planar YUV 4:2:0 or
// 16-bit RGB read-DMA pictures, chroma keys; on display 0 the GUI layer is
// the framebuffer's picture ("/board/display/fb0.raw" at its pan offset,
// with its colour key and alpha) unless the layer's read-DMA was set.
// Regions of "fb_video" are read from that file (the GUI's memory).
// The generators also write it, at most five times a second while it
// changes, to "/board/display/lcd.ppm" (display 0) and "tv.ppm" (display 1).
std::vector<uint8_t> render_display(int display, unsigned *width, unsigned *height);

// Current (programmed, not yet latched) state.
RdmaState rdma_state(int channel);
MixerState mixer_state(int mixer);
bool display_on(int display);
void set_display_size(int display, unsigned width, unsigned height);

// The next request of an engine ("scaler" or "g2d") takes ms milliseconds
// longer (a busy engine).
void stall_engine(const std::string &engine, int ms);
// True while a stall set by stall_engine waits for the engine's next call
// (false once that call has begun, and so is stalled).
bool engine_stall_pending(const std::string &engine);

// Forget every programmed and latched state (a fresh board in tests).
void reset_display_blocks();

}  // namespace kstandin::soc
