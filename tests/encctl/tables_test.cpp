// The encoder control's tables, the encoder table built from the settings
// and the rate-change request, without devices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "encoder_video.h"
#include "mobrec_globals.h"
#include "record.h"
#include "system_config.h"
#include "system_device.h"

namespace {

// Writes a rectangle as "x,y WxH", for instance "0,0 720x480", so that one comparison covers four
// fields and a failure shows them all.
std::string rect(const HAL_RECT &r)
{
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" + std::to_string(r.h);
}

TEST(EncSize, EveryCodeInBothStandards)
{
    struct Case {
        int code;
        const char *ntsc, *pal;
    } cases[] = {
        {RES_FHD, "0,0 1920x1080", "0,0 1920x1080"}, {RES_HD, "0,0 1280x720", "0,0 1280x720"},
        {RES_D1, "0,0 720x480", "0,0 720x576"},      {RES_HD1, "0,0 720x240", "0,0 720x288"},
        {RES_CIF, "0,0 360x360", "0,0 360x288"},     {RES_WVGA, "0,0 800x480", "0,0 800x480"},
        {RES_VGA, "0,0 640x480", "0,0 640x480"},
    };
    for (const Case &c : cases) {
        for (int pal = 0; pal < 2; pal++) {
            // Filled with 7 so that a field the function leaves untouched shows up, the zero
            // origin included.
            HAL_RECT r = {7, 7, 7, 7};
            EXPECT_EQ(EncoderVideoGetEncSize(&r, c.code, pal), 1) << c.code;
            // The standard changes the height of three codes: D1 480 to 576, HD1 240 to 288 and
            // CIF 360 to 288. The others give the same size in both.
            EXPECT_EQ(rect(r), pal ? c.pal : c.ntsc) << "code " << c.code << " pal " << pal;
        }
    }
}

TEST(EncSize, AnUnknownCodeGivesZeroAndAnEmptyRectangle)
{
    for (int code : {(int)MAX_RES, 8, (int)RES_NONE, -1}) {
        // Starts from a plausible size, so the check proves that a failed call clears the
        // rectangle and does not leave an old one for the caller to use.
        HAL_RECT r = {1, 2, 1920, 1080};
        EXPECT_EQ(EncoderVideoGetEncSize(&r, code, 0), 0) << code;
        EXPECT_EQ(rect(r), "0,0 0x0") << code;
    }
    // A null rectangle is answered with 0, even for a known code.
    EXPECT_EQ(EncoderVideoGetEncSize(nullptr, RES_FHD, 0), 0);
}

TEST(Quant, FullHdTwentyFourHdTenTheRestTwentyMaximumFifty)
{
    for (int code : {0, 1, 2, 3, 4, 5, 6, (int)MAX_RES, (int)RES_NONE}) {
        int q0 = -1, qmin = -1, qmax = -1;
        // The result is 1 for unknown codes too, which get 20/20/50, so it cannot be used to
        // validate a resolution.
        EXPECT_EQ(EncoderVideoGetQuant(code, &q0, &qmin, &qmax), 1);
        int want = code == RES_FHD ? 24 : code == RES_HD ? 10 : 20;
        EXPECT_EQ(q0, want) << code;
        EXPECT_EQ(qmin, want) << code;
        EXPECT_EQ(qmax, 50) << code;
    }
}

TEST(BitRate, TheTableAndItsBounds)
{
    // Rows are resolution codes and columns are qualities 0 to 2, in kbit/s: D1 is code 2, so at
    // quality 2 it gets want[2][2] = 4096.
    const int want[7][3] = {{8192, 10240, 12288}, {4096, 5120, 6144}, {512, 1024, 4096}, {512, 1024, 1024},
                            {512, 1024, 1024},    {512, 1024, 2048},  {512, 1024, 2048}};
    for (int res = 0; res < 7; res++)
        for (int q = 0; q < 3; q++)
            EXPECT_EQ(EncoderVideoGetBitRate(res, q), want[res][q]) << res << "/" << q;
    // One past the end and below zero on both indexes, plus 255, the largest value a BYTE setting
    // can hold. All give 0 and no neighbouring table entry.
    for (auto rq : {std::make_tuple(7, 0), std::make_tuple(255, 2), std::make_tuple(-1, 0), std::make_tuple(0, 3),
                    std::make_tuple(0, -1)})
        EXPECT_EQ(EncoderVideoGetBitRate(std::get<0>(rq), std::get<1>(rq)), 0);
}

// The settings of the standard board after start-up: front FHD, rear D1,
// both at quality 2 and 30 frames per second.
class EncoderParams : public ::testing::Test {
protected:
    // The code under test reads these global configurations directly, so they are cleared and
    // filled again for each test. Cameras 0 and 1 are the main streams, 2 and 3 the sub-streams.
    void SetUp() override
    {
        EncoderVideoResetState();
        MAX_CAMERA_CHANNEL = 2;
        c_ = GetConfigRunTime();
        memset(c_, 0, sizeof *c_);
        dev_ = SystemDeviceGetDeviceConfig();
        memset(dev_, 0, sizeof *dev_);
        dev_->snapShot = 1;
        dev_->frontCamera.subWidth = 640;
        dev_->frontCamera.subHeight = 360;
        dev_->rearCamera.subWidth = 360;
        dev_->rearCamera.subHeight = 240;
        set_camera(0, RES_FHD, 2, 30);
        set_camera(1, RES_D1, 2, 30);
        set_camera(2, RES_WVGA, 2, 25);
        set_camera(3, RES_HD, 2, 25);
        // These rates are separate from a camera's nFPS: they decide whether a bit rate is halved,
        // while nFPS becomes the frame rate in the table.
        c_->f_DriveFrame = c_->f_ParkFrame = c_->r_DriveFrame = c_->r_ParkFrame = 30;
        memset(&t_, 0, sizeof t_);
    }
    void TearDown() override
    {
        EncoderVideoResetState();
        memset(c_, 0, sizeof *c_);
        memset(dev_, 0, sizeof *dev_);
        MAX_CAMERA_CHANNEL = 0;
    }
    // Copies the recording settings over the parking ones as well, so set_parking() has to be
    // called after it to have an effect.
    void set_camera(int i, int res, int quality, int fps)
    {
        c_->Camera[i].Record.nResol = (BYTE)res;
        c_->Camera[i].Record.nQuality = (BYTE)quality;
        c_->Camera[i].Record.nFPS = (BYTE)fps;
        c_->Camera[i].Parkingmode = c_->Camera[i].Record;
    }
    void set_parking(int i, int res, int quality, int fps)
    {
        c_->Camera[i].Parkingmode.nResol = (BYTE)res;
        c_->Camera[i].Parkingmode.nQuality = (BYTE)quality;
        c_->Camera[i].Parkingmode.nFPS = (BYTE)fps;
    }
    KConfig *c_ = nullptr;
    QV_DEVICE_INFO *dev_ = nullptr;
    ENC_TEMP_PARAM t_;
};

// Turns a table entry into one line, so that a single comparison covers its fields and a failure
// shows which one differs.
std::string describe(const ENC_INFO &e)
{
    char buf[200];
    snprintf(buf, sizeof buf, "in=%d fps=%d res=%d pal=%d sub=%d kbps=%d ch=%d %s>%s gop=%d snap=%d q=%d/%d/%d",
             e.inputType, e.frameRate, e.resolution, e.isPal, e.subStream, e.bitRate, e.channel, rect(e.src).c_str(),
             rect(e.dest).c_str(), e.gop_count, e.snapshot, e.init_quant, e.min_quant, e.max_quant);
    return buf;
}

TEST_F(EncoderParams, TheStandardBoardsTable)
{
    c_->RecMan.bSubStream = 1;
    ASSERT_EQ(GetEncoderVideoInfo(&t_), 1);
    EXPECT_EQ(describe(t_.enc_info[0]),
              "in=0 fps=30 res=0 pal=0 sub=1 kbps=12288 ch=0 0,0 1920x1080>0,0 1920x1080 gop=30 snap=1 q=24/24/50");
    EXPECT_EQ(describe(t_.enc_info[1]),
              "in=0 fps=30 res=2 pal=0 sub=1 kbps=4096 ch=0 0,0 720x480>0,0 720x480 gop=30 snap=1 q=20/20/50");
    // Sub-streams: the device configuration's sizes, 1024 kbit/s, their own
    // rate and the quantisers of their own resolution.
    EXPECT_EQ(describe(t_.enc_info[2]),
              "in=0 fps=25 res=5 pal=0 sub=0 kbps=1024 ch=0 0,0 640x360>0,0 640x360 gop=25 snap=0 q=20/20/50");
    // The stored resolution code and the size are independent here. Code 1 is HD and gives the
    // quantisers 10/10/50, but the size is the 360x240 of the device configuration, and the rate
    // is 1024 whatever the quality.
    EXPECT_EQ(describe(t_.enc_info[3]),
              "in=0 fps=25 res=1 pal=0 sub=0 kbps=1024 ch=0 0,0 360x240>0,0 360x240 gop=25 snap=0 q=10/10/50");
    // Entries 4 to 7 have no camera and are compared with a zeroed entry.
    for (int i = 4; i < 8; i++)
        EXPECT_EQ(describe(t_.enc_info[i]), describe(ENC_INFO{})) << i;
}

TEST_F(EncoderParams, PalD1IsTallerAndCarriesTheStandardAsInputType)
{
    c_->System.bPAL = 1;
    ASSERT_EQ(GetEncoderVideoInfo(&t_), 1);
    EXPECT_EQ(rect(t_.enc_info[1].src), "0,0 720x576");
    EXPECT_EQ(t_.enc_info[1].inputType, 1);
    EXPECT_EQ(t_.enc_info[1].isPal, 1);
    // Both entries have isPal set, but inputType follows the standard for D1 alone: the full HD
    // front camera keeps 0.
    EXPECT_EQ(t_.enc_info[0].inputType, 0) << "only D1 carries the standard";
    EXPECT_EQ(t_.enc_info[0].isPal, 1);
}

TEST_F(EncoderParams, HalvingWhileCompleteFrontAtEveryRateButThirtyRearOnlyAtFifteen)
{
    struct Case {
        int complete, front_rate, rear_rate;
        int front_kbps, rear_kbps;
    } cases[] = {
        {0, 15, 15, 12288, 4096}, {1, 30, 30, 12288, 4096}, {1, 15, 15, 6144, 2048}, {1, 25, 10, 6144, 4096},
        {1, 5, 20, 6144, 4096},   {1, 30, 15, 12288, 2048}, {2, 15, 15, 12288, 4096},
    };
    for (const Case &c : cases) {
        c_->Complete = c.complete;
        c_->f_DriveFrame = c.front_rate;
        c_->r_DriveFrame = c.rear_rate;
        ASSERT_EQ(GetEncoderVideoInfo(&t_), 1);
        EXPECT_EQ(t_.enc_info[0].bitRate, c.front_kbps) << c.complete << " " << c.front_rate;
        EXPECT_EQ(t_.enc_info[1].bitRate, c.rear_kbps) << c.complete << " " << c.rear_rate;
        // The sub-stream rate stays fixed even when both main rates are halved.
        EXPECT_EQ(t_.enc_info[2].bitRate, 1024);
    }
}

// Two fixed answers for the mode source, so that the record manager's mode can be chosen without
// running one.
int parking_mode() { return SYSTEM_MODE_PARKING; }
int driving_mode() { return SYSTEM_MODE_NORMAL; }

TEST_F(EncoderParams, TheHalvingReadsTheFrameRatesOfTheRecordManagersMode)
{
    c_->Complete = 1;
    c_->f_DriveFrame = 30;
    c_->f_ParkFrame = 15;
    c_->r_DriveFrame = 30;
    c_->r_ParkFrame = 15;
    ASSERT_EQ(GetEncoderVideoInfo(&t_), 1);
    EXPECT_EQ(t_.enc_info[0].bitRate, 12288) << "no mode yet: the driving rates";
    EncoderVideoSetModeSource(driving_mode);
    ASSERT_EQ(GetEncoderVideoInfo(&t_), 1);
    EXPECT_EQ(t_.enc_info[0].bitRate, 12288);
    EXPECT_EQ(t_.enc_info[1].bitRate, 4096);
    EncoderVideoSetModeSource(parking_mode);
    ASSERT_EQ(GetEncoderVideoInfo(&t_), 1);
    // Parking selects the park rates of 15, which halve both channels: 12288 to 6144 and 4096 to
    // 2048. With the driving rates of 30 neither was halved.
    EXPECT_EQ(t_.enc_info[0].bitRate, 6144);
    EXPECT_EQ(t_.enc_info[1].bitRate, 2048);
    // The table itself always describes the driving settings.
    EXPECT_EQ(t_.enc_info[0].frameRate, 30);
}

TEST_F(EncoderParams, AnUnknownMainResolutionIsReportedWithEmptySizes)
{
    // 9 lies outside the resolution table. The call reports it with 0 but goes on filling the
    // other entries, so a caller that ignores the result gets a channel with an empty size.
    c_->Camera[1].Record.nResol = 9;
    EXPECT_EQ(GetEncoderVideoInfo(&t_), 0);
    EXPECT_EQ(rect(t_.enc_info[1].src), "0,0 0x0");
    EXPECT_EQ(rect(t_.enc_info[1].dest), "0,0 0x0");
    EXPECT_EQ(t_.enc_info[1].bitRate, 0) << "no table row";
    EXPECT_EQ(t_.enc_info[1].max_quant, 50);
    EXPECT_EQ(rect(t_.enc_info[0].src), "0,0 1920x1080") << "the other channel is still filled";
}

TEST_F(EncoderParams, AnOutOfRangeQualityGivesNoBitRate)
{
    c_->Camera[0].Record.nQuality = 3;
    // The result speaks for the sizes alone. A quality beyond the last column leaves a bit rate of
    // 0 that the return value does not reveal.
    EXPECT_EQ(GetEncoderVideoInfo(&t_), 1) << "the sizes are known";
    EXPECT_EQ(t_.enc_info[0].bitRate, 0);
}

// Same idea for the rate-change request: the record mode followed by its four channels, so that
// the unused ones are compared as well.
std::string describe(const encoder_change_param &p)
{
    std::string s = "mode=" + std::to_string(p.record_mode);
    char buf[120];
    for (int c = 0; c < 4; c++) {
        snprintf(buf, sizeof buf, " [en=%u fps=%u gop=%u kbps=%u q=%u/%u]", p.enable[c], p.fps[c], p.gop[c],
                 p.bitrate[c], p.min_quant[c], p.max_quant[c]);
        s += buf;
    }
    return s;
}

TEST_F(EncoderParams, RateChangeRequestFullHdAndD1AtQualityTwoAndFifteenFrames)
{
    set_camera(0, RES_FHD, 2, 15);
    set_camera(1, RES_D1, 2, 15);
    c_->f_DriveFrame = c_->r_DriveFrame = 15;
    ASSERT_EQ(GetEncoderVideoInfo(&t_), 1);
    // Not initialised on purpose of the check: the zeros expected for channels 2 and 3 have to be
    // written by the call itself.
    encoder_change_param p;
    EncoderVideoBuildChangeParam(1, &t_, &p);
    EXPECT_EQ(describe(p), "mode=0 [en=1 fps=15 gop=15 kbps=12288 q=24/50] [en=1 fps=15 gop=15 kbps=4096 q=20/50]"
                           " [en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 fps=0 gop=0 kbps=0 q=0/0]");
    c_->Complete = 1;
    // The table is not built again after Complete changes, yet the rates are halved. The request
    // therefore works out its bit rates from the current settings and does not copy them from t_.
    EncoderVideoBuildChangeParam(1, &t_, &p);
    EXPECT_EQ(describe(p), "mode=0 [en=1 fps=15 gop=15 kbps=6144 q=24/50] [en=1 fps=15 gop=15 kbps=2048 q=20/50]"
                           " [en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 fps=0 gop=0 kbps=0 q=0/0]");
}

TEST_F(EncoderParams, ParkingRequestUsesTheParkingSettingsAndRates)
{
    c_->Complete = 1;
    c_->f_DriveFrame = 30;
    c_->r_DriveFrame = 30;
    c_->f_ParkFrame = 5;
    c_->r_ParkFrame = 15;
    set_parking(0, RES_HD, 1, 5);
    set_parking(1, RES_HD1, 0, 15);
    ASSERT_EQ(GetEncoderVideoInfo(&t_), 1);
    encoder_change_param p;
    // Mode 0 asks for parking. The front is HD at quality 1, 5120, halved at rate 5 to 2560; the
    // rear is HD1 at quality 0, 512, halved at rate 15 to 256. The front minimum quantiser stays
    // at the full HD value of 24, although HD has 10.
    EncoderVideoBuildChangeParam(0, &t_, &p);
    // Quantisers come from the table, which describes the driving resolutions.
    EXPECT_EQ(describe(p), "mode=0 [en=1 fps=5 gop=5 kbps=2560 q=24/50] [en=1 fps=15 gop=15 kbps=256 q=20/50]"
                           " [en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 fps=0 gop=0 kbps=0 q=0/0]");
    // Mode 1 asks for driving and reuses the same table and structure. Both rates are 30, so
    // nothing is halved, and no parking value may remain from the call before.
    EncoderVideoBuildChangeParam(1, &t_, &p);
    EXPECT_EQ(describe(p), "mode=0 [en=1 fps=30 gop=30 kbps=12288 q=24/50] [en=1 fps=30 gop=30 kbps=4096 q=20/50]"
                           " [en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 fps=0 gop=0 kbps=0 q=0/0]");
}

TEST_F(EncoderParams, OtherModesOneCameraAndOutOfRangeSettings)
{
    ASSERT_EQ(GetEncoderVideoInfo(&t_), 1);
    encoder_change_param p;
    const std::string zero = describe(encoder_change_param{});
    // Modes other than 0 and 1 give an all-zero request, with no channel enabled.
    EncoderVideoBuildChangeParam(2, &t_, &p);
    EXPECT_EQ(describe(p), zero);
    EncoderVideoBuildChangeParam(-1, &t_, &p);
    EXPECT_EQ(describe(p), zero);

    // With one camera, channel 1 stays disabled although the table still holds a complete entry
    // for it.
    MAX_CAMERA_CHANNEL = 1;
    EncoderVideoBuildChangeParam(1, &t_, &p);
    EXPECT_EQ(describe(p), "mode=0 [en=1 fps=30 gop=30 kbps=12288 q=24/50] [en=0 fps=0 gop=0 kbps=0 q=0/0]"
                           " [en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 fps=0 gop=0 kbps=0 q=0/0]");

    // A parking resolution outside the table (the partner stores it as sent)
    // leaves that channel as it is.
    MAX_CAMERA_CHANNEL = 2;
    // 200 fits the BYTE setting but has no table row. Channel 1 comes out disabled with zeros,
    // while channel 0 is still filled in.
    set_parking(1, 200, 2, 15);
    EncoderVideoBuildChangeParam(0, &t_, &p);
    EXPECT_EQ(describe(p), "mode=0 [en=1 fps=30 gop=30 kbps=12288 q=24/50] [en=0 fps=0 gop=0 kbps=0 q=0/0]"
                           " [en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 fps=0 gop=0 kbps=0 q=0/0]");
}

TEST_F(EncoderParams, RunningMarkAndFrontCameraStatus)
{
    EXPECT_EQ(IsitpossibleEncoderFunctions(), 0);
    ChangeEncoderVideoStatus(1);
    EXPECT_EQ(IsitpossibleEncoderFunctions(), 1);
    // Only a status of 1 counts as running. Setting 2 takes the mark away again, just as the
    // initial state has none.
    ChangeEncoderVideoStatus(2);
    EXPECT_EQ(IsitpossibleEncoderFunctions(), 0);
    // Until a status is set the front camera counts as present, so a missing camera has to be
    // reported explicitly.
    EXPECT_EQ(Encoder_get_front_camera_status(), 1);
    Encoder_set_front_camera_status(0);
    EXPECT_EQ(Encoder_get_front_camera_status(), 0);
    EXPECT_EQ(GetEncoderStatus(), 0) << "capture 0 not streaming";
    for (int ch = 0; ch < 2; ch++) {
        EXPECT_EQ(EncoderOsdPrint(ch), 1);
        EXPECT_EQ(EncoderOsdPrintExt(ch), 1);
    }
    EXPECT_EQ(OpenEncoderVideoOSD() + EncoderVideoForceIntra(0) + EncoderOsdOpen() + EncoderOsdClose(), 4);
}

}  // namespace
