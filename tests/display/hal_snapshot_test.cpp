// The hardware JPEG snapshot path of the display layer on the simulated
// JPU: preparation and release, the reserved regions, one-frame encodings
// written as snapshot files and decoded with djpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>

#include "display_fixture.h"
#include "jpu_sim.h"
#include "soc.h"

using display_test::DisplayTest;
using display_test::djpeg;
using display_test::Picture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace sim = board::sim;
namespace jpu = board::sim::jpu;

namespace {

// Turns a calendar date into seconds in UTC. The structure counts years from 1900 and months from
// 0, so August 2016 becomes 116 and 7. Using timegm keeps the process's time zone out of the
// result, which mktime would bring in.
time_t utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
    return timegm(&t);
}

// Adds a simulated JPU in its initial state to the display fixture, with helpers to paint a source
// picture, describe it and encode it. Painting needs the multiplexer's buffer mapped, so a test
// must call init() first.
class Snapshot : public DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        jpu::reset();
    }
    void TearDown() override
    {
        DisplayTest::TearDown();
        // The simulated JPU is reset after the base class has taken the board down, so open
        // handles or a running clock do not reach the next test.
        jpu::reset();
    }
    // A planar 4:2:0 picture in the multiplexer's buffer 0: a luma ramp over
    // a blue-ish chroma.
    void paint(int w, int h)
    {
        // Luma rises with column plus row, from 30 in the top left corner to 219 in the bottom
        // right: at 1280x720 the last pixel has 30 + 1998 * 190 / 2000 = 219. The values stay
        // inside a byte for any size.
        unsigned char *y = psnapshot_buf;
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++)
                y[(size_t)r * w + c] = (unsigned char)(30 + (c + r) * 190 / (w + h));
        // The two chroma planes follow the luma, a quarter of its size each. At 1280x720 Cb starts
        // at 921600 and Cr at 1152000, each with 230400 bytes.
        memset(y + (size_t)w * h, 180, (size_t)w * h / 4);
        memset(y + (size_t)w * h * 5 / 4, 100, (size_t)w * h / 4);
    }
    // Describes one frame whose picture size equals its buffer size, to be written out as a file.
    // The rest is zeroed first, so no field carries a stray value into the encoder.
    conf_enc_t conf(int w, int h)
    {
        conf_enc_t c;
        memset(&c, 0, sizeof c);
        c.m_iTotalFrames = 1;
        c.m_iWidth = c.m_iYUVWidth = w;
        c.m_iHeight = c.m_iYUVHeight = h;
        c.m_iFramesPerSecond = 30;
        c.m_iYuvFormat = JPU_SRC_YUV420;
        c.m_bStoreOutFile = 1;
        c.m_iEncQuality = 10;
        return c;
    }
    int encode(int channel, conf_enc_t *c)
    {
        const soc_region_t *r = soc_region("fb_jpeg");
        // Every buffer is passed twice, by its address in the reserved region and by its mapping
        // in this process. The picture lies at the start and the bitstream one buffer size behind
        // it, so the offsets must be the same in both views.
        return _hal_snapshot_jpeg_encoder(channel, c, r->base, psnapshot_buf, r->base + QV_MUX_BUFFER_SIZE,
                                          psnapshot_buf + QV_MUX_BUFFER_SIZE, nullptr);
    }
    // Lists the JPU requests since the board started, not since a marker, so a test that compares
    // them must account for every encoding it made.
    std::vector<std::string> jpu_ops() const
    {
        std::vector<std::string> out;
        for (auto &l : board_->root().trace())
            if (l.node == "jpu")
                out.push_back(l.request + " => " + l.result);
        return out;
    }
};

}  // namespace

TEST_F(Snapshot, FileNameForAChannelAndATimeIsUtc)
{
    // No init() is needed, because naming and writing a file use neither the multiplexer nor the
    // JPU.
    board(true);
    char path[160];
    time_t when = utc(2016, 8, 23, 12, 34, 56);
    EXPECT_STREQ(hal_snapshot_file_path(path, sizeof path, 1, when),
                 "/mnt/SD0/snapshot/ch1_0000_20160823_123456_000_0_S.jpg");
    // The name is the UTC time whatever the zone.
    setenv("TZ", "KST-9", 1);
    // The C library takes up a changed TZ here. In this zone, nine hours ahead, local time would
    // give 213456 in the name instead of 123456.
    tzset();
    EXPECT_STREQ(hal_snapshot_file_path(path, sizeof path, 3, when),
                 "/mnt/SD0/snapshot/ch3_0000_20160823_123456_000_0_S.jpg");
    // The setting belongs to the whole process, so it is put back for the code that follows.
    setenv("TZ", "UTC", 1);
    tzset();

    testing::internal::CaptureStdout();
    EXPECT_EQ(_hal_jpeg_file_write(1, &when, "\xff\xd8\xff\xd9", 4), 0);
    // Without a time no name can be formed, so the write is refused with -1.
    EXPECT_EQ(_hal_jpeg_file_write(1, nullptr, "x", 1), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("] file_path : /mnt/SD0/snapshot/ch1_0000_20160823_123456_000_0_S.jpg\n"));
    EXPECT_THAT(out, HasSubstr("] Success. write jpeg size:4, header size:4\n"));
    EXPECT_THAT(out, HasSubstr("] time info is NULL\n"));
    // The length is given so that the bytes are compared by count and not as a terminated string.
    EXPECT_EQ(board_->root().read_file("/mnt/SD0/snapshot/ch1_0000_20160823_123456_000_0_S.jpg"),
              std::string("\xff\xd8\xff\xd9", 4));
}

TEST_F(Snapshot, ShortOrImpossibleWritesFail)
{
    board(true);   // no module threads (the child below forks)
    time_t when = utc(2016, 8, 23, 12, 34, 56);
    std::string big(5000, 'j');
    // A card whose "snapshot" is not a folder.
    board_->root().write_file("/mnt/SD0/snapshot", "not a folder");
    testing::internal::CaptureStdout();
    EXPECT_EQ(_hal_jpeg_file_write(2, &when, big.data(), (int)big.size()), -1);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("jpeg open error\n"));
    // Removed again so that the next attempt gets past opening and fails in the write itself.
    ASSERT_EQ(unlink(board_->root().host("/mnt/SD0/snapshot").c_str()), 0);
    // A short write: the file may grow to 1000 bytes only (in a child, so
    // that the limit stays there).
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Going over the file size limit raises this signal, which ends the process by default.
        // Ignored, it lets the write return short or with an error, which is the case under test.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &lim);
        // Leaves the child at once, without running the parent's exit handlers or the rest of the
        // tests. Status 0 means that the write returned -1 as expected.
        _exit(_hal_jpeg_file_write(2, &when, big.data(), (int)big.size()) == -1 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // The first condition separates a normal exit from death by a signal, which would leave no
    // valid exit status.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a short write returns -1";
}

TEST_F(Snapshot, RegionsFromProcPmap)
{
    board(true);
    pmap_t m = {0, 0};
    ASSERT_EQ(__pmap_get_info("fb_jpeg", &m), 1);
    EXPECT_EQ(m.base, soc_region("fb_jpeg")->base);
    EXPECT_EQ(m.size, soc_region("fb_jpeg")->size);
    ASSERT_EQ(__pmap_get_info("camera1", &m), 1);
    EXPECT_EQ(m.base, soc_region("camera1")->base);
    // Values that are neither zero nor a real region, to show that a failed search leaves the
    // structure as it was.
    m = {1, 2};
    EXPECT_EQ(__pmap_get_info("fb_jpe", &m), 0);
    EXPECT_EQ(m.base, 1u) << "a name only found as a prefix is not found";
    // Without "/proc/pmap" the JPEG region is forced to its usual place.
    sim::remove_live_node("/proc/pmap");
    testing::internal::CaptureStdout();
    m = {0, 0};
    // Returns 0 for "not found" and still fills in the fixed region, so the return value alone
    // does not tell whether the structure can be used.
    EXPECT_EQ(__pmap_get_info("fb_jpeg", &m), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.base, 0x8C600000u);
    EXPECT_EQ(m.size, 0x800000u);
    EXPECT_THAT(out, HasSubstr("can't get physical memory 'fb_jpeg', so force allocating address and size."));
    // A long file is read to its end, lines of any length bounded.
    std::string text(3000, '#');
    text += "\n0x" + std::string(300, 'f') + " 0x10 " + std::string(400, 'n') + "\n0x80001000 0x00002000 late\n";
    sim::add_live_node("/proc/pmap", sim::LiveNode{[text] { return text; }, nullptr});
    m = {0, 0};
    EXPECT_EQ(__pmap_get_info("late", &m), 1);
    EXPECT_EQ(m.base, 0x80001000u);
    EXPECT_EQ(m.size, 0x2000u);
    soc_add_pmap_node();   // the board's node again
    m = {0, 0};
    // The added entry is gone as soon as the node is replaced, so the list is read afresh for each
    // search and not remembered.
    EXPECT_EQ(__pmap_get_info("late", &m), 0);
}

TEST_F(Snapshot, PreparationMapsTheRegistersAndSwitchesTheClockOn)
{
    auto &b = board();
    display_test::Calls calls(b);
    testing::internal::CaptureStdout();
    ASSERT_EQ(hal_snapshot_ready(), 0);
    // A second preparation succeeds but only prints a message; the list below holds the four calls
    // of the first one and no more.
    EXPECT_EQ(hal_snapshot_ready(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(jpu::clock_on());
    auto sent = calls.since();
    ASSERT_EQ(sent.size(), 4u);
    // Only the fixed part of the line is compared, since the descriptor number after it may vary.
    // The octal flags are read-write and non-blocking on Linux.
    EXPECT_EQ(sent[0].substr(0, 29), "/dev/mem open flags=04002 => ");
    // For this device the offset is the physical address, here 0x75300000 written in decimal.
    EXPECT_THAT(sent[1], HasSubstr("offset=1966080000"));
    EXPECT_EQ(sent[2].substr(0, 20), "/dev/clockctrl open ");
    EXPECT_EQ(sent[3], "/dev/clockctrl CLKCTRL_JPU_ENABLE - => 0");
    EXPECT_THAT(out, HasSubstr(">>>>>>>>>>>>>>>>>>>>>> Success. MMAP Open\tjpu_dev = "));
    EXPECT_THAT(out, HasSubstr("\treg_base_size = 2000\n"));
    EXPECT_THAT(out, HasSubstr("] Already Open memory for snapshot\n"));

    // Starts a new section of the call list, so that what follows belongs to the release alone.
    calls.mark();
    EXPECT_EQ(hal_snapshot_deinit(), 0);
    EXPECT_FALSE(jpu::clock_on());
    auto released = calls.since();
    // The clock is switched off first. The registers are unmapped and the memory device closed as
    // well, without a check on their order.
    EXPECT_EQ(released[0], "/dev/clockctrl CLKCTRL_JPU_DISABLE - => 0");
    EXPECT_THAT(released, testing::Contains(HasSubstr("/dev/mem munmap")));
    EXPECT_THAT(released, testing::Contains(HasSubstr("/dev/mem close")));
}

TEST_F(Snapshot, PreparationUndoesItselfWithoutClockOrMemory)
{
    // The clock device cannot be opened: nothing is left mapped or open.
    capture_test::Board b("0 fail /dev/clockctrl open\n0 fail /dev/clockctrl CLKCTRL_JPU_ENABLE\n", false);
    display_test::Calls calls(b);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_snapshot_ready(), -1);
    EXPECT_EQ(hal_snapshot_ready(), -1) << "the clock request fails too";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("/dev/clockctrl open error!!\n"));
    auto sent = calls.since();
    int opens = 0, closes = 0, maps = 0, unmaps = 0;
    // Each comparison with position 0 is true only for a line that begins with the text, and adds
    // 1 to its counter.
    for (auto &s : sent) {
        opens += s.find("/dev/mem open") == 0;
        closes += s.find("/dev/mem close") == 0;
        maps += s.find("/dev/mem mmap") == 0;
        unmaps += s.find("/dev/mem munmap") == 0;
    }
    // Two attempts, so two of each. Any difference between opens and closes, or maps and unmaps,
    // would be a resource left behind by a failed preparation.
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(maps, 2);
    EXPECT_EQ(unmaps, 2);
    EXPECT_FALSE(jpu::clock_on());
    // Without the board's "/dev/mem" the path is refused: nothing else is tried.
    sim::remove_node("/dev/mem");
    calls.mark();
    EXPECT_EQ(hal_snapshot_ready(), -1);
    auto refused = calls.since();
    // Exactly one call: without the memory device neither a mapping nor the clock is attempted.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_THAT(refused[0], HasSubstr("/dev/mem open flags=04002 => -1 ENOENT"));
    conf_enc_t c;
    memset(&c, 0, sizeof c);
    testing::internal::CaptureStdout();
    // The encoder looks for mapped registers before it uses its arguments, so the null buffers and
    // the zeroed description are not reached.
    EXPECT_EQ(_hal_snapshot_jpeg_encoder(0, &c, 0x8C600000u, nullptr, 0x8CA00000u, nullptr, nullptr), -1);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[enc_test] reg_base_addr malloc() failed \r"));
}

TEST_F(Snapshot, EncodedFrameIsWrittenAndDecodesToItsSize)
{
    auto &b = board();
    init();
    // Both steps are needed: init() maps the multiplexer's buffer that is painted and encoded, the
    // preparation maps the JPU's registers and starts its clock.
    ASSERT_EQ(hal_snapshot_ready(), 0);
    paint(1280, 720);
    // The encoder takes the time in the file name from here, so a fixed value makes the name
    // predictable.
    hal_snapshot_set_time(utc(2016, 8, 23, 12, 34, 56));
    conf_enc_t c = conf(1280, 720);
    testing::internal::CaptureStdout();
    ASSERT_EQ(encode(1, &c), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("]JPU_ENC_INIT = 0\n"));
    EXPECT_THAT(out, HasSubstr(">>>>>>>>>>>>JPEG INIT End Wait 1 Sec"));
    // The encoder stores the size of the finished picture in the description it was given.
    EXPECT_GT(c.m_iJpegSize, 1000);
    EXPECT_THAT(out, HasSubstr("] Success. write jpeg size:" + std::to_string(c.m_iJpegSize) + ", header size:" +
                               std::to_string(c.m_iJpegSize) + "\n"));
    std::string file = b.root().host("/mnt/SD0/snapshot/ch1_0000_20160823_123456_000_0_S.jpg");
    Picture pic = djpeg(file);
    ASSERT_TRUE(pic.ok);
    EXPECT_EQ(pic.width, 1280);
    EXPECT_EQ(pic.height, 720);
    // The ramp rises to the bottom right; Cb 180 / Cr 100 makes it blue.
    EXPECT_LT(pic.at(10, 10, 2) + 60, pic.at(1270, 710, 2));
    EXPECT_GT(pic.at(640, 360, 2), pic.at(640, 360, 0) + 60);

    // The handle is reused for the same picture and set up again for another.
    hal_snapshot_set_time(utc(2016, 8, 23, 12, 34, 57));
    ASSERT_EQ(encode(1, &c), 0);
    conf_enc_t small = conf(720, 480);
    paint(720, 480);
    ASSERT_EQ(encode(3, &small), 0);
    // The second encoding has no INIT of its own because the size is unchanged. The change from
    // 1280x720 to 720x480 closes the handle and opens a new one before the third.
    EXPECT_THAT(jpu_ops(), ElementsAre("TCC_JPU_ENC 0 JPU_ENC_INIT => 0", "TCC_JPU_ENC 18 JPU_ENC_ENCODE => 0",
                                       "TCC_JPU_ENC 18 JPU_ENC_ENCODE => 0", "TCC_JPU_ENC 32 JPU_ENC_CLOSE => 0",
                                       "TCC_JPU_ENC 0 JPU_ENC_INIT => 0", "TCC_JPU_ENC 18 JPU_ENC_ENCODE => 0"));
    Picture rear = djpeg(b.root().host("/mnt/SD0/snapshot/ch3_0000_20160823_123457_000_0_S.jpg"));
    ASSERT_TRUE(rear.ok);
    EXPECT_EQ(rear.width, 720);
    EXPECT_EQ(rear.height, 480);

    // Release: the kit's handle, the clock, the registers, then the
    // multiplexer; its published area is gone first.
    EXPECT_EQ(hal_snapshot_deinit(), 0);
    EXPECT_EQ(jpu::open_handles(), 0);
    EXPECT_FALSE(jpu::clock_on());
    EXPECT_EQ(psnapshot_buf, nullptr);
    EXPECT_EQ(g_mux_fd, -1);
    EXPECT_EQ(g_dev[0].qv_mux_fd, -1);
    testing::internal::CaptureStdout();
    // The release also took the multiplexer's descriptor, so display requests are refused
    // afterwards until the device is opened again.
    EXPECT_EQ(hal_display_enable_mux(1), -1);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("not opened mux fd\n"));
}

TEST_F(Snapshot, KitErrorsReleaseTheJpu)
{
    auto &b = board();
    init();
    ASSERT_EQ(hal_snapshot_ready(), 0);
    paint(640, 360);
    conf_enc_t c = conf(640, 360);
    // One good encoding first, so the kit has an open handle that the failure below must close.
    ASSERT_EQ(encode(0, &c), 0);
    // The clock goes off behind the layer's back: the encoding fails, the
    // kit is closed and the JPU released.
    int clk = board_open("/dev/clockctrl", O_WRONLY);
    board_ioctl(clk, CLKCTRL_JPU_DISABLE, nullptr);
    board_close(clk);
    // Begins after the clock was switched off by hand, so the disable request found below is the
    // layer's own.
    display_test::Calls calls(b);
    testing::internal::CaptureStdout();
    // The kit's error code is passed on as the return value, and the same value is printed as 0x5.
    EXPECT_EQ(encode(0, &c), JPU_RET_HW_NOT_READY);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("_hal_snapshot_jpeg_encoder JPU_ENC_ENCODE failed Error code is 0x5 \r\n"));
    EXPECT_EQ(jpu::open_handles(), 0);
    auto sent = calls.since();
    EXPECT_THAT(sent, testing::Contains("/dev/clockctrl CLKCTRL_JPU_DISABLE - => 0"));
    EXPECT_THAT(sent, testing::Contains(HasSubstr("/dev/mem munmap")));
    EXPECT_THAT(sent, testing::Contains(HasSubstr("/dev/mem close")));
    // Until prepared again nothing is encoded.
    EXPECT_EQ(encode(0, &c), -1);
    ASSERT_EQ(hal_snapshot_ready(), 0);
    EXPECT_EQ(encode(0, &c), 0);
    // An initialisation the kit refuses (a bitstream buffer outside memory).
    testing::internal::CaptureStdout();
    // Only the bitstream address is wrong; the picture's address is the real region. The refusal
    // comes at initialisation, and the clock is off afterwards here too.
    EXPECT_EQ(_hal_snapshot_jpeg_encoder(0, &c, soc_region("fb_jpeg")->base, nullptr, 0x1000, nullptr, nullptr),
              JPU_RET_INVALID_MEMORY);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("_hal_snapshot_jpeg_encoder QV_JPU_ENC failed.. Error code is 0x7 \r\n"));
    EXPECT_FALSE(jpu::clock_on());
}

TEST_F(Snapshot, DumpFilesCountUp)
{
    auto &b = board(true);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The dump names are relative to the current directory, so the test moves into the board's
    // folder and must return at the end.
    ASSERT_EQ(chdir(b.root().dir().c_str()), 0);   // as "board run" sets it
    testing::internal::CaptureStdout();
    // Type 1 opens a .jpg and type 2 a .yuv, each with its own counter from 0: the three calls
    // give dump_0.jpg, dump_1.jpg and dump_0.yuv.
    FILE *a = _hal_snapshot_file_open(1);
    FILE *c = _hal_snapshot_file_open(1);
    FILE *d = _hal_snapshot_file_open(2);
    ASSERT_TRUE(a && c && d);
    // Two elements of two bytes: the result counts elements, so it is 2 and not 4.
    EXPECT_EQ(_hal_snapshot_file_write(a, "abcd", 2, 2), 2);
    EXPECT_EQ(_hal_snapshot_file_close(a), 1);
    EXPECT_EQ(_hal_snapshot_file_close(c), 1);
    EXPECT_EQ(_hal_snapshot_file_close(d), 1);
    // Closing returns 1 for success and 0 for a null file; an unknown type gives no file at all.
    EXPECT_EQ(_hal_snapshot_file_close(nullptr), 0);
    EXPECT_EQ(_hal_snapshot_file_open(3), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("] dump file name=./dump_1.jpg\n"));
    EXPECT_THAT(out, HasSubstr("] qv_jpu_enc_dump_count=1\n"));
    EXPECT_THAT(out, HasSubstr("] dump file name=./dump_0.yuv\n"));
    EXPECT_THAT(out, HasSubstr("] qv_jpu_dec_dump_count=0\n"));
    EXPECT_THAT(out, HasSubstr("] size_t=2,size=2\n"));
    EXPECT_THAT(out, HasSubstr("] ret = 2\n"));
    // Read after the close, which flushes the data, and before the directory is changed back,
    // since the name is relative.
    std::ifstream f("dump_0.jpg");
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "abcd");
    // The directory belongs to the whole process, and the board's folder is of no use to later
    // tests.
    EXPECT_EQ(chdir(cwd), 0);
}
