// Fuzz target of the recording file reader and the repair of unclosed
// files.  The first input byte chooses the operation, the rest is the file:
//   0  reader open without index, the sequential chunk reader
//   1  reader open with index, every frame and all audio through the index
//   2  repair (recovery open and close); the repaired file must read back
//      with the counts the repair found
//   3  the key-frame list
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "avilib.h"
#include "board.h"
#include "fuzz_root.h"
#include "sim.h"

namespace {

FuzzRoot s_root("avi-fuzz", {"/mnt/SD0"});
const char *const kFile = "/mnt/SD0/fuzz.avi";

#define CHECK(c)                                                             \
    do {                                                                     \
        if (!(c)) {                                                          \
            fprintf(stderr, "avi_fuzz: %s failed (line %d): %s\n", #c, __LINE__, KEVO_AVI_strerror()); \
            abort();                                                         \
        }                                                                    \
    } while (0)

// Only a result of 0 ends the loop early. Any other value, a negative one included, leads to the
// next call, so the limit of 10000 rounds is what guarantees an end on a damaged file.
void read_sequentially(avi2_t *AVI)
{
    std::vector<char> v(4096), a(4096);
    long len = 0;
    for (int i = 0; i < 10000; i++) {
        int k = KEVO_AVI_read_data(AVI, v.data(), (long)v.size(), a.data(), (long)a.size(), &len);
        if (k == 0)
            break;
        if (k == 1)
            CHECK(len >= 0 && len <= (long)v.size());
        if (k == 2)
            CHECK(len >= 0 && len <= (long)a.size());
    }
}

// Needs a handle opened with the index, because it reads video_index directly. The file size
// serves as the upper limit for each length before a buffer is sized from it.
void read_by_index(avi2_t *AVI)
{
    const int64_t size = AVI->file_size;
    std::vector<char> buf;
    for (long f = 0; f < KEVO_AVI_video_frames(AVI); f++) {
        long n = KEVO_AVI_frame_size(AVI, f);
        CHECK(n >= 0 && n <= size);
        // The whole frame must lie inside the file, not just its start: in a file of 100 bytes, a
        // frame of 20 bytes at position 90 fails here.
        CHECK(AVI->video_index[f].pos + n <= size);
        buf.resize((size_t)n + 1);
        long len = -1;
        CHECK(KEVO_AVI_set_video_position(AVI, f, &len) == 0 && len == n);
        CHECK(KEVO_AVI_read_frame(AVI, buf.data()) == n);
    }
    // One read past the last frame must report 0. With no frames at all, buf is still empty here
    // and the same answer is expected.
    CHECK(KEVO_AVI_read_frame(AVI, buf.data()) == 0);
    const long total = KEVO_AVI_audio_bytes(AVI);
    CHECK(total >= 0 && total <= size);
    if (AVI->audio_chunks > 0) {
        std::vector<char> a((size_t)total + 1);
        CHECK(KEVO_AVI_set_audio_position(AVI, 0) == 0);
        // Asks for one byte more than exists, so the read has to stop at the end of the audio:
        // with a total of 100 it requests 101 and must get 100.
        CHECK(KEVO_AVI_read_audio(AVI, a.data(), total + 1) == total);
        CHECK(KEVO_AVI_set_audio_position(AVI, total / 2) == 0);
        long len = -1;
        CHECK(KEVO_AVI_set_audio_frame(AVI, AVI->audio_chunks - 1, &len) == 0 && len >= 0);
    }
    CHECK(KEVO_AVI_seek_start(AVI) == 0);
    read_sequentially(AVI);
}

void repair(const std::string &host)
{
    avi2_t *AVI = KEVO_AVI_open_input_file(kFile, 1, 1);
    if (!AVI)
        return;
    const int v1 = AVI->video_frames, v2 = AVI->ch2_video_frames, user = AVI->user_frames;
    const int audio = AVI->audio_bytes, chans = AVI->a_chans, n = AVI->n_idx;
    const int64_t end = AVI->pos;
    // (an odd last chunk that ends exactly at the end of the file is
    // followed by its pad byte: the index starts one byte past the end)
    CHECK(end >= AVI->movi_start && end <= AVI->file_size + 1);
    if (KEVO_AVI_close(AVI) != 0)
        return;
    struct stat st;
    CHECK(stat(host.c_str(), &st) == 0);
    CHECK(st.st_size == end + 8 + 16 * (int64_t)n);  // nothing invented
    if (v1 == 0)
        return;  // the repaired header declares no frames: not readable
    avi2_t *r = KEVO_AVI_open_input_file(kFile, 1, 0);
    CHECK(r != nullptr);
    CHECK(r->n_idx == n);
    CHECK(r->video_frames == v1);
    CHECK(r->ch2_video_frames == v2);
    CHECK(r->user_frames == user);
    if (chans != 0)
        CHECK(r->audio_bytes == audio);
    read_by_index(r);
    KEVO_AVI_close(r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    s_root.name();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    s_root.enter();
    const std::string host = board_path(kFile);
    FILE *fp = fopen(host.c_str(), "wb");
    if (!fp)
        abort();
    if (size > 1)
        fwrite(data + 1, 1, size - 1, fp);
    fclose(fp);

    switch (data[0] % 4) {
    case 0:
        if (avi2_t *AVI = KEVO_AVI_open_input_file(kFile, 0, 0)) {
            KEVO_AVI_video_width(AVI);
            KEVO_AVI_video_frame_rate(AVI);
            read_sequentially(AVI);
            CHECK(KEVO_AVI_close(AVI) == 0);
        }
        break;
    case 1:
        if (avi2_t *AVI = KEVO_AVI_open_input_file(kFile, 1, 0)) {
            read_by_index(AVI);
            CHECK(KEVO_AVI_close(AVI) == 0);
        }
        break;
    case 2:
        repair(host);
        break;
    case 3: {
        int count = -1;
        avi_idx_entry_t *k = KEVO_AVI_get_keyframe_index(kFile, &count);
        CHECK(count >= 0);
        CHECK((k == nullptr) == (count == 0));
        for (int i = 0; i < count; i++)
            CHECK(k[i].tag[2] == 'd' && k[i].tag[3] == 'c' && k[i].flags != 0);
        free(k);
        break;
    }
    }
    KEVO_AVI_strerror();
    s_root.leave();
    return 0;
}
