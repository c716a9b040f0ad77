// CPU use of the simulated VPU encoder: front camera 1920x1080 at 30 fps
// (10240 kbit/s) and rear camera 720x480 at 30 fps (1024 kbit/s), with the
// plain test pictures (no capture driver loaded), read as the recorder does
// (one reader blocked in the wait request).
//
//   vpu_encoder_bench [SECONDS]     (default 10)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "board.h"
#include "board_testing.h"
#include "qv_fsh.h"
#include "qv_ring.h"
#include "qv_vpu_ioctl.h"
#include "sim.h"

namespace {

// Measures how much processor time the simulated encoder costs while it feeds two H.264 channels
// through a shared ring. main loads the two drivers into a scratch board root, maps the device's
// queue, sets both channels and then times the span between start and stop. Meanwhile a reader
// thread drains the ring and keeps per-channel totals, which main prints after joining it.
double cpu_seconds()
{
    timespec ts;
    // This clock sums the time of the process's threads, so the reader's work is counted along
    // with that of the encoder model running in the same process.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void channel(HAL_ENC_CH *b, int c, int w, int h, int fps, int kbps, int qmin)
{
    cbx_enc_channel_param &e = b->enc_param[c];
    e.channel = c;
    e.enabled = 1;
    e.enc.enc_type = ENC_TYPE_H264;
    // A key interval equal to the frame rate asks for about one key frame a second: one in 30
    // frames at 30 fps.
    e.enc.frameRate = e.enc.keyInterval = fps;
    e.enc.bitRate = kbps;
    e.enc.init_quant = e.enc.min_quant = qmin;
    e.enc.max_quant = 50;
    e.enc.srcWidth = e.enc.desWidth = w;
    e.enc.srcHeight = e.enc.desHeight = h;
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 10.0;
    // atof gives 0 for text that is not a number, so such an argument falls back to 10 seconds as
    // well.
    if (seconds <= 0)
        seconds = 10.0;
    setenv("BOARD_TRACE", "off", 1);
    board::testing::ScratchRoot root;
    setenv("BOARD_TRACE", "off", 1);
    board::sim::reload_environment();
    for (const char *m : {"vpu_manager.ko", "vpu_encoder.ko"})
        root.write_file(std::string("/nand1/driver_files/") + m, "module");
    if (WEXITSTATUS(board_system("insmod /nand1/driver_files/vpu_manager.ko")) != 0 ||
        WEXITSTATUS(board_system("insmod /nand1/driver_files/vpu_encoder.ko")) != 0) {
        fprintf(stderr, "insmod failed\n");
        return 1;
    }
    int fd = board_open("/dev/vpu_enc", O_RDWR);
    void *m = board_mmap(nullptr, QV_DATA_QUEUE_MMAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd < 0 || m == MAP_FAILED) {
        fprintf(stderr, "cannot open or map /dev/vpu_enc\n");
        return 1;
    }
    auto *q = static_cast<QV_DATA_QUEUE *>(m);
    HAL_ENC_CH blk;
    memset(&blk, 0, sizeof blk);
    blk.channel_cnt = VPU_ENC_CHANNEL_COUNT;
    channel(&blk, 0, 1920, 1080, 30, 10240, 24);
    channel(&blk, 1, 720, 480, 30, 1024, 20);
    board_ioctl(fd, VPU_ENC_SET_PARAM, &blk);

    std::atomic<bool> done{false};
    // Plain counters without a lock: the reader thread alone updates them, and main reads them
    // after the join.
    uint64_t frames[2] = {0, 0}, bytes[2] = {0, 0}, keys[2] = {0, 0};
    uint32_t max_key[2] = {0, 0};
    std::thread reader([&] {
        uint32_t next = 0;
        while (!done) {
            board_ioctl(fd, VPU_ENC_WAIT, nullptr);
            uint32_t push = qv_ring_load(q->push_id);
            // One wake-up can cover several units, so the reader catches up to the push position
            // it loaded. From the last index, next wraps to 0.
            while (next != push) {
                const QV_QUEUE_UNIT &u = q->queue_table[next];
                const QV_FSH *h = qv_fsh_at(q->buffer + qv_ring_load(u.data_offset));
                int c = (int)h->v_ch_id_l();
                if (!h->is_audio() && c < 2) {
                    frames[c]++;
                    bytes[c] += h->v_length();
                    if (h->vop_type() == H264_FRAME_I) {
                        keys[c]++;
                        max_key[c] = std::max(max_key[c], (uint32_t)h->v_length());
                    }
                }
                next = (next + 1) % QV_QUEUE_TABLE_COUNT;
            }
        }
    });

    // Taken after setup, so that loading the drivers and mapping the queue stay out of the result.
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    board_ioctl(fd, VPU_ENC_START, &blk);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    board_ioctl(fd, VPU_ENC_STOP, &blk);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - c0;
    done = true;
    reader.join();

    printf("simulated VPU encoder, %.1f s: 1920x1080@30 (10240 kbit/s) + 720x480@30 (1024 kbit/s), test pictures\n",
           wall);
    const char *name[2] = {"1080p", "D1"};
    // Rates use the measured wall time, not the requested one. For example, 12,800,000 bytes in 10
    // s are 102,400 kbit, or 10240 kbit/s.
    for (int c = 0; c < 2; c++)
        printf("  %-5s %6.1f fps  %7.0f kbit/s  %llu key frames (largest %u bytes)\n", name[c], frames[c] / wall,
               bytes[c] * 8.0 / 1000.0 / wall, (unsigned long long)keys[c], max_key[c]);
    printf("  CPU: %.2f s in %.2f s = %.0f %% of one core\n", cpu, wall, 100.0 * cpu / wall);
    board_munmap(m, QV_DATA_QUEUE_MMAP_SIZE);
    board_close(fd);
    board::sim::unload_all_drivers();
    return 0;
}
