// avi_test_util.h - helpers of the AVI container tests: files, host tools,
// H.264 clips split into access units, frame stream headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avilib.h"

#include "board_testing.h"

namespace avitest {

using Bytes = std::vector<unsigned char>;

// ----------------------------------------------------------- files
Bytes read_host_file(const std::string &host_path);
void write_host_file(const std::string &host_path, const Bytes &b);
uint32_t le32(const Bytes &b, size_t off);
uint16_t le16(const Bytes &b, size_t off);
std::string fourcc(const Bytes &b, size_t off);

// ----------------------------------------------------------- host tools
using RunResult = board::testing::HostRun;
// Runs a program without a shell and collects its output.
RunResult run(const std::vector<std::string> &argv);

// Decodes every video and audio stream of a recording with
// `ffmpeg -v error -i F -map 0:v -map 0:a? -f null -` and returns what went
// wrong ("" when nothing did).  Two complaints of ffmpeg's own are told
// apart from faults of the file, each only when shown to be that:
// - "non monotonically increasing dts to muxer": the null output takes its
//   rate from a grid of common rates nearest the declared one; when the
//   grid rate lies below it (the rate is measured, and biased by the picture
//   width), two frames meet on one output tick.  Accepted when the guess is
//   below the declared rate and the decode on the stream's own time base
//   prints nothing.
// - "Cannot determine format of input stream 0:N after EOF": a declared
//   video stream without a single frame (a file cut before the rear camera's
//   first I-frame).  Accepted when ffprobe counts no packet in it and the
//   other streams decode cleanly.
std::string decode_faults(const std::string &host_path);

// ----------------------------------------------------------- H.264
// Access units of a short test clip (libx264, no B-frames, parameter sets
// before every I-frame, four-byte start code first).  Cached per size.
struct Clip {
    std::vector<Bytes> units;
    std::vector<bool> key;  // I-frame (begins with a sequence parameter set)
};
const Clip &h264_clip(int width, int height, int frames, int gop);
std::vector<Bytes> split_access_units(const Bytes &annexb);

// ----------------------------------------------------------- frame stream header
// The 72-byte header of a video frame or an audio block.
Bytes make_fsh(int channel, int seq, uint32_t time, int msec, int vop, int fps, int gop_pos,
               uint32_t v_length, uint32_t a_length);

// ----------------------------------------------------------- recordings
// One chunk the test wrote, as the file should hold it.
struct Chunk {
    std::string tag;
    uint32_t flags;
    uint32_t offset;  // absolute
    Bytes payload;
};

// Writes a recording the way the writers do: video frame, its data chunk,
// audio blocks interleaved by time, a header rewrite at every front I-frame.
// Records every chunk written into *chunks.  Leaves the handle open.
struct RecordingSpec {
    int cameras = 2;
    int width = 1280, height = 720;         // declared front size
    int ch2_width = 720, ch2_height = 480;  // declared rear size
    double fps = 30, ch2_fps = 30;
    const Clip *front = nullptr;
    const Clip *rear = nullptr;
    int audio_rate = 22050, audio_bits = 16;  // 0, 0: declared without format
    bool audio_blocks = true;
    int user_type = 0;
    int frames = 60;                  // front frames
    int rear_delay = 0;               // front frames before the rear camera's first
    uint32_t t0 = 1700000000;         // capture time of the first frame
};
avi2_t *write_recording(const std::string &board_path, const RecordingSpec &spec,
                        std::vector<Chunk> *chunks);

// Leaves a writing handle as a crash would: the stream is flushed and
// closed, no index, the header as last written.
void abandon(avi2_t *AVI);

}  // namespace avitest
