#include "avi_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace fs = std::filesystem;

namespace avitest {

Bytes read_host_file(const std::string &host_path)
{
    // A file that cannot be opened reads as empty, so a caller sees a size mismatch or an
    // out_of_range from le32, not an error from here.
    std::ifstream in(host_path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_host_file(const std::string &host_path, const Bytes &b)
{
    std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
    out.write((const char *)b.data(), (std::streamsize)b.size());
}

uint32_t le32(const Bytes &b, size_t off)
{
    // An offset of size - 4 is the last one allowed.
    if (off + 4 > b.size())
        throw std::out_of_range("le32 past the end");
    return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 |
           (uint32_t)b[off + 3] << 24;
}

uint16_t le16(const Bytes &b, size_t off)
{
    if (off + 2 > b.size())
        throw std::out_of_range("le16 past the end");
    return (uint16_t)(b[off] | b[off + 1] << 8);
}

std::string fourcc(const Bytes &b, size_t off)
{
    if (off + 4 > b.size())
        throw std::out_of_range("fourcc past the end");
    // The length is given explicitly, so zero bytes stay in the string and the result is 4
    // characters long.
    return std::string((const char *)&b[off], 4);
}

RunResult run(const std::vector<std::string> &argv)
{
    return board::testing::run_host(argv);
}

// Cuts at each sequence parameter set (type 7) and at each slice (1 or 5) that follows another
// slice in the same unit. NAL types 7 8 5 1 1 7 8 5 give the units 7 8 5, 1, 1 and 7 8 5. A
// picture must be a single slice, since a second slice would open a new unit. Input without a
// start code gives no units.
std::vector<Bytes> split_access_units(const Bytes &d)
{
    // NAL starts (position of the start code, including a leading zero of a
    // four-byte code) and types
    struct Nal {
        size_t at;
        int type;
    };
    std::vector<Nal> nals;
    // The bound leaves room for the type byte after the start code; as a sum it cannot wrap around
    // for data shorter than three bytes.
    for (size_t i = 0; i + 3 < d.size(); i++) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            size_t at = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
            nals.push_back({at, d[i + 3] & 0x1F});
            // With the loop's own increment the scan resumes at the NAL header byte.
            i += 2;
        }
    }
    std::vector<Bytes> units;
    size_t start = 0;
    bool have_slice = false, open = false;
    for (size_t k = 0; k < nals.size(); k++) {
        const Nal &n = nals[k];
        bool slice = n.type == 1 || n.type == 5;
        bool begins = n.type == 7 || (slice && have_slice);
        if (begins && open) {
            units.emplace_back(d.begin() + (long)start, d.begin() + (long)n.at);
            have_slice = false;
        }
        // The first NAL opens a unit whatever its type. Later NALs that begin nothing, such as a
        // picture parameter set, stay with the unit that is open.
        if (begins || !open) {
            start = n.at;
            open = true;
        }
        if (slice)
            have_slice = true;
    }
    if (open)
        units.emplace_back(d.begin() + (long)start, d.end());
    return units;
}

const Clip &h264_clip(int width, int height, int frames, int gop)
{
    // Entries are never erased and map nodes do not move, so a returned reference stays valid
    // while later clips are added.
    static std::map<std::string, Clip> cache;
    std::string key = std::to_string(width) + "x" + std::to_string(height) + "/" +
                      std::to_string(frames) + "/" + std::to_string(gop);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    char tmpl[] = "/tmp/avi-clip-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    std::string out = std::string(tmpl) + "/clip.h264";
    // The fixed GOP length and disabled scene cut put an I-frame at each multiple of gop. NAL type
    // 6 is filtered out because split_access_units would attach one standing before a slice to the
    // preceding unit.
    RunResult r = run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                       "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                           ":rate=30",
                       "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", "libx264",
                       "-preset", "ultrafast", "-profile:v", "baseline", "-bf", "0", "-g",
                       std::to_string(gop), "-keyint_min", std::to_string(gop), "-sc_threshold", "0",
                       "-bsf:v", "filter_units=remove_types=6", "-f", "h264", "-y", out});
    if (r.status != 0)
        throw std::runtime_error("ffmpeg could not make the clip: " + r.err);
    Clip c;
    c.units = split_access_units(read_host_file(out));
    // 0x67 is the header byte of a sequence parameter set, found at index 4 behind a four-byte
    // start code.
    for (const auto &u : c.units)
        c.key.push_back(u.size() > 4 && u[4] == 0x67);
    fs::remove_all(tmpl);
    return cache.emplace(key, std::move(c)).first->second;
}

// Packs the fields into little-endian 32-bit words; the remaining bytes stay zero. Values wider
// than their field are cut by the masks: v_length keeps 19 bits (up to 524287), a_length 13 bits
// (up to 8191), and seq wraps at 256.
Bytes make_fsh(int channel, int seq, uint32_t time, int msec, int vop, int fps, int gop_pos,
               uint32_t v_length, uint32_t a_length)
{
    Bytes b(72, 0);
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b[off + i] = (unsigned char)(v >> (8 * i));
    };
    put(0, 0x1FF);
    put(4, 0x03260A | (uint32_t)(seq & 0xFF) << 24);
    // The upper 20 bits hold the total size including the header: channel 1 with 1000 video bytes
    // gives 1072 << 12 | 1 = 0x430001.
    put(8, (uint32_t)(channel & 0xF) | ((72 + v_length + a_length) & 0xFFFFF) << 12);
    put(12, time);
    put(16, (v_length ? 1u : 0u) << 21);
    put(20, (v_length & 0x7FFFF) | (a_length & 0x1FFF) << 19);
    put(24, (uint32_t)(msec & 0xFFFF) << 16);
    // For vop 1, fps 30, gop_pos 3 and some video this is 1 + 120 + 3072 + 131072 = 0x20C79.
    put(28, (uint32_t)(vop & 3) | (uint32_t)(fps & 31) << 2 | (uint32_t)(gop_pos & 63) << 10 |
                (v_length ? 1u << 17 : 0u));
    return b;
}

// Needs s.front with at least one unit. Returns nullptr when the open or a header update fails. A
// refused chunk ends the recording early but still returns the open handle, and *chunks then lists
// just the chunks that were accepted.
avi2_t *write_recording(const std::string &board_path, const RecordingSpec &s,
                        std::vector<Chunk> *chunks)
{
    avi2_t *AVI = KEVO_AVI_open_output_file(board_path.c_str());
    if (!AVI)
        return nullptr;
    KEVO_AVI_set_video(AVI, s.width, s.height, s.fps, "H264");
    if (s.cameras == 2)
        KEVO_AVI_set_video_ch2(AVI, s.ch2_width, s.ch2_height, s.ch2_fps, "H264");
    KEVO_AVI_set_audio(AVI, 1, s.audio_rate, s.audio_bits, 1);
    KEVO_AVI_set_user(AVI, s.user_type);
    if (KEVO_AVI_update_header(AVI) != 0)
        return nullptr;

    // Streams are numbered in the order video, second video, audio, data, so a second camera moves
    // the audio and data tags up by one.
    const std::string user = s.cameras == 2 ? "03tx" : "02tx";
    const std::string user2 = s.cameras == 2 ? "04tx" : "03tx";
    const std::string audio = s.cameras == 2 ? "02wb" : "01wb";
    uint32_t off = 2048;
    auto note = [&](const std::string &tag, uint32_t flags, const Bytes &p) {
        if (chunks)
            chunks->push_back({tag, flags, off, p});
        // Tracks the file position: chunk header, payload and a pad byte for odd sizes. A 101-byte
        // payload advances it by 110.
        off += 8 + (uint32_t)p.size() + (uint32_t)(p.size() & 1);
    };
    const int bytes_per_s = s.audio_rate * s.audio_bits / 8;
    long audio_done = 0;  // bytes
    int rear_done = 0;
    int seq0 = 0, seq1 = 0;
    for (int i = 0; i < s.frames; i++) {
        const double t = i / s.fps;
        const uint32_t sec = s.t0 + (uint32_t)t;
        const int msec = (int)((t - std::floor(t)) * 1000);
        // A recording longer than the clip starts the clip over.
        const Bytes &u = s.front->units[(size_t)i % s.front->units.size()];
        const bool key = s.front->key[(size_t)i % s.front->units.size()];
        if (KEVO_AVI_write_frame(AVI, (const char *)u.data(), (long)u.size(), key) != 0)
            return AVI;
        note("00dc", key ? 0x10 : 0, u);
        Bytes h = make_fsh(0, seq0++, sec, msec, key, (int)s.fps, i % 30, (uint32_t)u.size(), 0);
        if (KEVO_AVI_write_data(AVI, (const char *)h.data(), 72) != 0)
            return AVI;
        note(user, 0, h);
        if (s.cameras == 2 && s.rear && i >= s.rear_delay) {
            // Rear frames due by the end of this front frame. At 30 and 15 fps the quotient is
            // 0.5, then 1.0, so every second front frame brings one. The 1e-9 keeps a quotient
            // that rounding left just under a whole number from losing a frame.
            while (rear_done < (int)std::floor((i + 1 - s.rear_delay) * s.ch2_fps / s.fps + 1e-9)) {
                const Bytes &r = s.rear->units[(size_t)rear_done % s.rear->units.size()];
                const bool rkey = s.rear->key[(size_t)rear_done % s.rear->units.size()];
                if (KEVO_AVI_write_frame_ch2(AVI, (const char *)r.data(), (long)r.size(), rkey) != 0)
                    return AVI;
                note("01dc", rkey ? 0x10 : 0, r);
                Bytes rh = make_fsh(1, seq1++, sec, msec, rkey, (int)s.ch2_fps, rear_done % 30,
                                    (uint32_t)r.size(), 0);
                if (KEVO_AVI_write_data_ch2(AVI, (const char *)rh.data(), 72) != 0)
                    return AVI;
                note(user2, 0, rh);
                rear_done++;
            }
        }
        if (s.audio_blocks && bytes_per_s > 0) {
            // Blocks are written until the sound covers this frame's end. At 44100 bytes per
            // second and 30 fps the targets are 1470, 2940, 4410 and 5880, so the first three
            // frames get a 2048-byte block each and the fourth none.
            while (audio_done < (long)((i + 1) / s.fps * bytes_per_s)) {
                Bytes a(2048);
                for (size_t k = 0; k < a.size(); k += 2) {
                    // The sample number runs on from the preceding blocks, so the 440 Hz tone has
                    // no jump at block borders.
                    long n = (audio_done + (long)k) / 2;
                    int16_t v = (int16_t)(8000 * std::sin(2 * M_PI * 440.0 * n / s.audio_rate));
                    a[k] = (unsigned char)v;
                    a[k + 1] = (unsigned char)((uint16_t)v >> 8);
                }
                if (KEVO_AVI_write_audio(AVI, (const char *)a.data(), (long)a.size()) != 0)
                    return AVI;
                note(audio, 0x10, a);
                audio_done += (long)a.size();
            }
        }
        if (key && KEVO_AVI_update_header(AVI) != 0)
            return nullptr;
    }
    return AVI;
}

// Bypasses KEVO_AVI_close, which would write the index and the final header. The handle is gone
// afterwards.
void abandon(avi2_t *AVI)
{
    fclose(AVI->fpes);
    free(AVI->idx);
    free(AVI->stdio_buf);
    free(AVI);
}

namespace {

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        // Empty lines are dropped; a last line without a newline is kept.
        if (end > at)
            v.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return v;
}

double ratio(const std::string &r)
{
    double n = 0, d = 0;
    // "30000/1001" gives about 29.97; "0/0" and text that is no fraction give 0.
    return sscanf(r.c_str(), "%lf/%lf", &n, &d) == 2 && d != 0 ? n / d : 0;
}

// Packets of each video stream, by ffprobe.
std::vector<long> video_packets(const std::string &path)
{
    RunResult r = run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v", "-show_entries",
                       "stream=nb_read_packets", "-of", "csv=p=0", path});
    std::vector<long> v;
    // The order is that of the video streams, so entry i belongs to the map 0:v:i. Text that is
    // not a number counts as 0.
    for (const std::string &l : lines_of(r.out))
        v.push_back(atol(l.c_str()));
    return v;
}

}  // namespace

// Sorts ffmpeg's messages into the two tolerated kinds and the rest; anything in the rest is
// returned as a fault at once. A stream without frames causes a second pass with narrower maps,
// and a timestamp complaint causes a rate check and another decode.
std::string decode_faults(const std::string &path)
{
    const std::string kMuxer = "Application provided invalid, non monotonically increasing dts to muxer in stream ";
    const std::string kEmpty = "Cannot determine format of input stream 0:";
    // The question mark makes audio optional, so a file without sound is no error.
    std::vector<std::string> maps = {"-map", "0:v", "-map", "0:a?"};
    for (int pass = 0; pass < 2; pass++) {
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-i", path};
        argv.insert(argv.end(), maps.begin(), maps.end());
        argv.insert(argv.end(), {"-f", "null", "-"});
        RunResult r = run(argv);
        bool retime = false, empty = false;
        std::string other;
        for (const std::string &l : lines_of(r.err)) {
            if (l.find(kMuxer) != std::string::npos)
                retime = true;
            else if (l.find(kEmpty) != std::string::npos || l.find("Error marking filters as finished") != std::string::npos)
                empty = true;
            else
                other += l + "\n";
        }
        // A failing exit status is excused only when the empty-stream message accounts for it.
        if (!other.empty() || (r.status != 0 && !empty))
            return other + "ffmpeg exit status " + std::to_string(r.status) + "\n";
        if (empty) {
            // Map only the video streams that hold frames, then decode again.
            std::vector<long> packets = video_packets(path);
            // The second pass maps no empty stream, so the same message there is a real fault.
            if (pass > 0 || packets.empty())
                return r.err;
            maps.clear();
            for (size_t i = 0; i < packets.size(); i++)
                if (packets[i] > 0)
                    maps.insert(maps.end(), {"-map", "0:v:" + std::to_string(i)});
            if (maps.empty())
                return "no video frame\n";
            maps.insert(maps.end(), {"-map", "0:a?"});
            continue;
        }
        if (retime) {
            // Each output stream N is the file's video stream N: its guessed
            // rate must lie below the declared one ...
            for (const std::string &l : lines_of(r.err)) {
                size_t at = l.find(kMuxer);
                if (at == std::string::npos)
                    continue;
                // The stream number directly follows the matched text, so a message ending in
                // "stream 1: ..." selects v:1.
                const std::string stream = "v:" + std::to_string(atoi(l.c_str() + at + kMuxer.size()));
                RunResult rate = run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                      "stream=r_frame_rate,avg_frame_rate", "-of", "csv=p=0", path});
                std::vector<std::string> f = lines_of(rate.out);
                // The line reads like "359/12,30/1": the guessed rate 29.92 lies below 30 and is
                // accepted, while equal rates or a missing value are reported.
                size_t comma = f.empty() ? std::string::npos : f[0].find(',');
                if (comma == std::string::npos || !(ratio(f[0].substr(0, comma)) < ratio(f[0].substr(comma + 1))))
                    return l + " (stream " + stream + " rates " + (f.empty() ? "?" : f[0]) + ")\n";
            }
            // ... and the decode on the file's own time base says nothing.
            argv.insert(argv.end() - 3, {"-enc_time_base", "-1"});
            RunResult own = run(argv);
            if (own.status != 0 || !own.err.empty())
                return own.err + "ffmpeg exit status " + std::to_string(own.status) + "\n";
        }
        return "";
    }
    return "";
}

}  // namespace avitest
