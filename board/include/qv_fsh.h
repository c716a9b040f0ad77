/*
 * qv_fsh.h - the frame stream header.
 *
 * 72 bytes in front of every encoded video frame and every audio block in
 * the encoder frame queue and the streaming segment, stored unchanged as the
 * data chunk after each video frame of a recording.  Eighteen little-endian
 * 32-bit words; bit fields are packed from bit 0 of their word upwards.
 *
 * The header is kept as its 72 bytes (alignment 1), never as C bit fields:
 * the layout does not depend on the compiler or the host, and a pointer to a
 * header inside a ring (where entries lie at any byte offset) may be used
 * directly.  Every field has a getter `name()` and a setter `set_name(v)`;
 * a setter stores the low bits that fit the field.
 *
 * One definition serves the recorder, the simulated encoder driver and the
 * bring-up tool.
 */
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Frame types as the encoder driver records them (`vop_type`).
enum { H264_FRAME_P = 0, H264_FRAME_I = 1 };

// Resolution codes of the encoder (`v_res`).
#include "qv_res.h"

#define QV_FSH_STARTCODE 0x000001FFu
#define QV_FSH_VERSION 0x03260Au
#define QV_FSH_SIZE 72
#define QV_FSH_MAX_CHANNEL 3            // channels 0..3 (front, rear, their sub-streams)
#define QV_FSH_MAX_VIDEO_LENGTH 524287  // 19-bit `v_length`
#define QV_FSH_MAX_AUDIO_LENGTH 8191    // 13-bit `a_length`

// Where a bit field lies: word index, lowest bit, width in bits.
struct QvFshField {
    uint8_t word, lo, bits;
    constexpr uint32_t mask() const { return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u); }
};

#define QV_FSH_FIELD(name, w, lo, bits)                                   \
    static constexpr QvFshField name##_field{w, lo, bits};               \
    uint32_t name() const { return get(name##_field); }                  \
    void set_##name(uint32_t v) { set(name##_field, v); }

#define QV_FSH_FLOAT(name, w)                                             \
    float name() const { return get_float(w); }                          \
    void set_##name(float v) { set_float(w, v); }

typedef struct tagFSH {
    uint8_t raw[QV_FSH_SIZE];

    // Word i (0..17) as a host integer.
    uint32_t word(int i) const
    {
        const uint8_t *p = raw + 4 * i;
        return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    }
    void set_word(int i, uint32_t v)
    {
        uint8_t *p = raw + 4 * i;
        p[0] = (uint8_t)v;
        p[1] = (uint8_t)(v >> 8);
        p[2] = (uint8_t)(v >> 16);
        p[3] = (uint8_t)(v >> 24);
    }
    uint32_t get(QvFshField f) const { return (word(f.word) >> f.lo) & f.mask(); }
    void set(QvFshField f, uint32_t v)
    {
        uint32_t m = f.mask() << f.lo;
        set_word(f.word, (word(f.word) & ~m) | ((v << f.lo) & m));
    }
    float get_float(int i) const
    {
        uint32_t u = word(i);
        float f;
        memcpy(&f, &u, sizeof f);
        return f;
    }
    void set_float(int i, float f)
    {
        uint32_t u;
        memcpy(&u, &f, sizeof u);
        set_word(i, u);
    }
    void clear() { memset(raw, 0, sizeof raw); }

    // word 0
    QV_FSH_FIELD(startcode, 0, 0, 32)
    // word 1
    QV_FSH_FIELD(version, 1, 0, 24)
    QV_FSH_FIELD(ch_seq, 1, 24, 8)
    // word 2
    QV_FSH_FIELD(v_ch_id_l, 2, 0, 4)
    QV_FSH_FIELD(v_ch_id_r, 2, 4, 4)
    QV_FSH_FIELD(v_res, 2, 8, 4)
    QV_FSH_FIELD(fshlength, 2, 12, 20)
    // word 3
    QV_FSH_FIELD(time, 3, 0, 32)
    // word 4
    QV_FSH_FIELD(prev_fshlength, 4, 0, 20)
    QV_FSH_FIELD(fld_type, 4, 20, 1)
    QV_FSH_FIELD(codec_type, 4, 21, 2)
    QV_FSH_FIELD(v_format, 4, 23, 1)
    QV_FSH_FIELD(pre_skip_cnt, 4, 24, 8)
    // word 5
    QV_FSH_FIELD(v_length, 5, 0, 19)
    QV_FSH_FIELD(a_length, 5, 19, 13)
    // word 6
    QV_FSH_FIELD(audio_link_l, 6, 0, 16)
    QV_FSH_FIELD(msec, 6, 16, 16)
    // word 7
    QV_FSH_FIELD(vop_type, 7, 0, 2)
    QV_FSH_FIELD(fps, 7, 2, 5)
    QV_FSH_FIELD(ncd, 7, 7, 1)
    QV_FSH_FIELD(blank_l, 7, 8, 1)
    QV_FSH_FIELD(blank_r, 7, 9, 1)
    QV_FSH_FIELD(fld_cnt, 7, 10, 6)
    QV_FSH_FIELD(is_cif_left, 7, 16, 1)
    QV_FSH_FIELD(fld_split, 7, 17, 1)
    QV_FSH_FIELD(sched, 7, 18, 4)
    QV_FSH_FIELD(audio, 7, 22, 1)
    QV_FSH_FIELD(net_skip, 7, 23, 1)
    QV_FSH_FIELD(rec_path, 7, 24, 1)
    QV_FSH_FIELD(step_mode, 7, 25, 1)
    QV_FSH_FIELD(event_flag, 7, 26, 2)
    QV_FSH_FIELD(reserved_0, 7, 28, 4)
    // words 8, 9
    QV_FSH_FIELD(v_sample, 8, 0, 32)
    QV_FSH_FIELD(a_sample, 9, 0, 32)
    // words 10..12: the latest G-sensor values
    QV_FSH_FLOAT(gsensor_x, 10)
    QV_FSH_FLOAT(gsensor_y, 11)
    QV_FSH_FLOAT(gsensor_z, 12)
    // word 13
    QV_FSH_FIELD(gps_dir_lati, 13, 0, 2)
    QV_FSH_FIELD(gps_dir_longi, 13, 2, 2)
    QV_FSH_FIELD(gps_reserved, 13, 4, 12)
    QV_FSH_FIELD(reserved, 13, 16, 16)
    // words 14..17: the GPS fix
    QV_FSH_FLOAT(gps_speed, 14)
    QV_FSH_FLOAT(gps_latitude, 15)
    QV_FSH_FLOAT(gps_longitude, 16)
    QV_FSH_FIELD(gps_utc_time, 17, 0, 32)

    bool is_audio() const { return a_length() != 0; }
} QV_FSH;

#undef QV_FSH_FIELD
#undef QV_FSH_FLOAT

static_assert(sizeof(QV_FSH) == 72, "QV_FSH is 72 bytes");
static_assert(alignof(QV_FSH) == 1, "QV_FSH may lie at any byte offset of a ring");

// Byte offsets of the sensor blocks: the G-sensor hand-over record (x, y, z
// floats, 12 bytes) and the GPS hand-over record (20 bytes) are stored there
// as they are.
#define QV_FSH_GSENSOR_OFFSET 40
#define QV_FSH_GSENSOR_SIZE 12
#define QV_FSH_GPS_OFFSET 52
#define QV_FSH_GPS_SIZE 20
static_assert(QV_FSH_GPS_OFFSET + QV_FSH_GPS_SIZE == QV_FSH_SIZE, "GPS block ends the header");

// The header of a ring entry in place (any byte address).
inline QV_FSH *qv_fsh_at(void *p) { return static_cast<QV_FSH *>(p); }
inline const QV_FSH *qv_fsh_at(const void *p) { return static_cast<const QV_FSH *>(p); }

// The per-channel counters of the video header builder: sequence number
// (8 bits stored) and position in the GOP (6 bits stored), channels 0..3.
struct QV_FSH_COUNTERS {
    std::atomic<uint32_t> ch_seq[4];
    std::atomic<uint32_t> gop_cnt[4];
};
// The process's one pair of tables, shared by every builder that does not
// bring its own.
QV_FSH_COUNTERS *fsh_process_counters();
void fsh_reset_counters(QV_FSH_COUNTERS *c);

// Video header for a payload of `length` bytes.  Returns qv_fsh, or NULL
// (header untouched) for a channel outside 0..3 or a length outside
// 0..524287.
QV_FSH *make_fsh_header_video(QV_FSH *qv_fsh, int channel, int length, int resolution, int frame_rate,
                              int codec_type, int is_keyframe, struct timeval timestamp);
// The same with a caller's own counters (a driver keeps its own).
QV_FSH *make_fsh_header_video_counted(QV_FSH_COUNTERS *counters, QV_FSH *qv_fsh, int channel, int length,
                                      int resolution, int frame_rate, int codec_type, int is_keyframe,
                                      struct timeval timestamp);
// Audio header for `audio_length` bytes stamped with the current time of
// day.  NULL for a length outside 0..8191.
QV_FSH *make_fsh_header_audio(QV_FSH *qv_fsh, int audio_length);
// The same stamped with a given time.
QV_FSH *make_fsh_header_audio_at(QV_FSH *qv_fsh, int audio_length, struct timeval when);
// Blank entry: a header alone (`fshlength` 72, `blank_l` 1, `vop_type` 0),
// stamped with the current time of day.
QV_FSH *make_fsh_header_blank(QV_FSH *qv_fsh);

// A parameter-set record of five words.
typedef struct QV_SPS_PPS {
    uint32_t data1, data2, data3, data4, data5;
} QV_SPS_PPS;
static_assert(sizeof(QV_SPS_PPS) == 20, "QV_SPS_PPS");

// Diagnostic dumps (stdout).  Each returns 0 without a header, else 1.
int dump_fsh(const QV_FSH *p, const char *str = nullptr);
int dump_fsh_gps(const QV_FSH *p, const char *str = nullptr);
int dump_fsh_gsensor(const QV_FSH *p, const char *str = nullptr);
// Gap since the previous header of channel 0 or 1; logs gaps above 35,999 us.
// Returns the gap in microseconds (0 for the first header of a channel, for
// other channels and without a header).
long long dump_capture_gap(const QV_FSH *p);
void dump_capture_gap_reset(void);
int dump_sps_pps(const QV_FSH *p, const QV_SPS_PPS *data, const char *str = nullptr);
