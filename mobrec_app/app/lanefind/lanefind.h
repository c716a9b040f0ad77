/*
 * lanefind - lane-departure detection, calibration, warning and the alert
 * sounds.
 *
 * The detector (lanefind_algo.cpp) finds the left and the right lane
 * marking in the display multiplexer's 400 x 240 planar YUV 4:2:0 lane
 * picture (at the start of its mapped area): colour weighting of the
 * luminance, a 3 x 3 smoothing, gradients with non-maximum suppression, a
 * two-pass probabilistic Hough transform inside a triangular region of
 * interest, a judgement of every segment against the lane band and the
 * tyre points, the choice of one line per side, the average of the last
 * five lines, and the settling of the tyre points on the lanes.
 *
 * The lane thread (lanefind.cpp) drives it once per picture while the
 * warning or the calibration is enabled, recording is not paused and the
 * recorder drives; it runs the automatic calibration and the departure
 * warning, whose alert {1900, 1901, setBeep} needs a GPS fix and a speed
 * above the threshold, and publishes the lane record in shared memory key
 * 1588.  The alert player (lanefind_audio.cpp) plays the three built-in
 * clips on the speaker.
 *
 * Everything of the detector runs on the lane thread; its state is static.
 */
#ifndef MOBREC_LANEFIND_LANEFIND_H
#define MOBREC_LANEFIND_LANEFIND_H

#include <stddef.h>
#include <stdint.h>

#include "qv_message.h"

/* ------------------------------------------------------------------ sizes */
#define LANE_WIDTH 400
#define LANE_HEIGHT 240
#define LANE_Y_SIZE (LANE_WIDTH * LANE_HEIGHT)               /* 96,000 */
#define LANE_YUV_SIZE (LANE_Y_SIZE + 2 * (LANE_Y_SIZE / 4))  /* 144,000 */
#define LANE_MAX_LINES 50
#define LANE_HOUGH_RHO_OFFSET 320
#define LANE_HOUGH_NUMRHO 641
#define LANE_HOUGH_STEPS 18          /* angles voted per pass */
#define LANE_HOUGH_MAX_POINTS 1000   /* points voted per pass */
#define LANE_ACCUMULATOR_SIZE 541440
/* A line walk visits at most one pixel per column (or row) in each
 * direction: two walks across the picture's width, with room to spare. */
#define LANE_WALK_MAX (2 * LANE_WIDTH + 8)

#define LANE_SHM_KEY 1588   /* SHM_KEY_LDWS */

/* Calibration modes. */
#define MODE_CAL_NONE 0
#define MODE_CAL_LRMODE 176
#define MODE_CAL_COMPLETE 240

/* The lane band must satisfy 1 <= T < B <= 238: the 3 x 3 windows reach a
 * row above T and below B. */
#define LANE_BAND_TOP_MIN 1
#define LANE_BAND_BOTTOM_MAX 238

/* ------------------------------------------------------------------ records */
typedef struct CvPoint {
    int32_t x;
    int32_t y;
} CvPoint;

typedef struct RoiRgnPoint {
    int32_t sx;   /* first column of the region in a row */
    int32_t ex;   /* end column */
} RoiRgnPoint;

typedef struct HvPoint {
    int32_t pt;   /* 1 left line, 2 right line */
    CvPoint sp;   /* on row T */
    CvPoint ep;   /* on row B */
} HvPoint;

typedef struct HvPointAvg {
    int32_t pos;      /* next slot 0..4 */
    CvPoint sp[5];
    CvPoint ep[5];
} HvPointAvg;

typedef struct HvPointX {
    int32_t pos;   /* index of the line in the line list */
    int32_t sx;
    int32_t ex;
} HvPointX;

/* The lane state record, published whole in shared memory key 1588. */
typedef struct SharePoint {
    int32_t lines;
    int32_t find;   /* 0 none, 1 left, 2 right, 4 both */
    int32_t mode;
    CvPoint cp[4];
    CvPoint p[4];
    int32_t prvlLaneXPoint, prvrLaneXPoint;
    int32_t TopHLineYPoint, BottomHLineYPoint;
    int32_t ldWarning;
    int32_t TireXChanged;
    int32_t TireXChanging;
    int32_t TireXChangeDropFrames;
    int32_t lTireXPoint, rTireXPoint;
    int32_t lTireGapXPoint, rTireGapXPoint;
    int32_t lTireXBasePoint, rTireXBasePoint;
    int32_t lLaneXPoint, rLaneXPoint;
    int32_t lLaneVpXPoint, rLaneVpXPoint;
    int32_t lLaneXPointCal, rLaneXPointCal;
    int32_t laneGapMax;
    int32_t lLaneToTireGapXPoint, rLaneToTireGapXPoint;
    int32_t lFindLanes, rFindLanes;
    int32_t lpoints, rpoints;
    int32_t vanishingXPoint;
    int32_t lInLines, lOutLines, rInLines, rOutLines;
    HvPointAvg lPointAvg;
    HvPointAvg rPointAvg;
} SharePoint;

static_assert(sizeof(CvPoint) == 8 && sizeof(HvPoint) == 20 && sizeof(HvPointAvg) == 84 &&
                  sizeof(HvPointX) == 12 && sizeof(RoiRgnPoint) == 8,
              "lane record parts");
static_assert(sizeof(SharePoint) == 372, "SharePoint is 372 bytes");
static_assert(offsetof(SharePoint, mode) == 8 && offsetof(SharePoint, cp) == 12 &&
                  offsetof(SharePoint, p) == 44 && offsetof(SharePoint, prvlLaneXPoint) == 76 &&
                  offsetof(SharePoint, TopHLineYPoint) == 84 && offsetof(SharePoint, ldWarning) == 92 &&
                  offsetof(SharePoint, TireXChanged) == 96 && offsetof(SharePoint, lTireXPoint) == 108 &&
                  offsetof(SharePoint, lTireGapXPoint) == 116 && offsetof(SharePoint, lTireXBasePoint) == 124 &&
                  offsetof(SharePoint, lLaneXPoint) == 132 && offsetof(SharePoint, lLaneVpXPoint) == 140 &&
                  offsetof(SharePoint, lLaneXPointCal) == 148 && offsetof(SharePoint, laneGapMax) == 156 &&
                  offsetof(SharePoint, lLaneToTireGapXPoint) == 160 && offsetof(SharePoint, lFindLanes) == 168 &&
                  offsetof(SharePoint, lpoints) == 176 && offsetof(SharePoint, vanishingXPoint) == 184 &&
                  offsetof(SharePoint, lInLines) == 188 && offsetof(SharePoint, rOutLines) == 200 &&
                  offsetof(SharePoint, lPointAvg) == 204 && offsetof(SharePoint, rPointAvg) == 288,
              "SharePoint layout");

typedef struct LaneWarning {
    int waiting;
    int warning;             /* 1 while a departure warning is active */
    int warningCountFrame;
    int warningFrom;         /* 1 left, 2 right, 3 reset or undetermined */
    int lLastLaneXPoint, rLastLaneXPoint;
    int gpsReady;
    int gpsSpeenOn;
    bool sentWarning;
} LaneWarning;

typedef struct HvCalibration {
    int mode;
    int enable;
    int count;
    int lPoint;
    int rPoint;
} HvCalibration;

/* The lane thread's state (the detector reads it too). */
extern SharePoint lanePoints;
extern LaneWarning laneWarning;
extern HvCalibration autoCalibration;
/* The shared lane record, or null without the segment. */
extern SharePoint *shLdwsMemoryPtr;

/* ------------------------------------------------------------------ detector */
void KEVO_preInit(double rho, double theta);
void KEVO_ResetROI(void);
/* The region-of-interest rows for the current vanishingXPoint, T and B. */
void KEVO_ResetROIRows(void);
int KEVO_getIntersection(CvPoint *out, CvPoint p1, CvPoint p2, CvPoint p3, CvPoint p4);
int KEVO_copyImage(void);
void KEVO_ColorWeight(int width, int height, const uint8_t *in, uint8_t *out);
void KEVO_gaussian(int width, int height, const uint8_t *in, uint8_t *out);
void KEVO_runGaussian(int width, int start_row, int end_row, const uint8_t *in, uint8_t *out);
void KEVO_PreCanny(int width, const uint8_t *in);
void KEVO_canny(int width, int height, const uint8_t *in, uint8_t *out, int low, int high);
void KEVO_OriginalPostCanny(int width, uint8_t *out);
int KEVO_houghline(const uint8_t *in, double rho, double theta, int threshold, int lineLength, int lineGap,
                   int linesMax);
int KEVO_postHoughline(int first, int numangle, int numrho, int count, int threshold, int lineLength,
                       int lineGap, int linesMax);
int KEVO_FindLines(int index, CvPoint first, CvPoint second);
int KEVO_GetLeftLaneFromLines(int lines);
int KEVO_GetRightLaneFromLines(int lines);
int KEVO_GetLeftMinDistance(int count);
int KEVO_GetRightMinDistance(int count);
int KEVO_CompareTireNLeft(int x);
int KEVO_CompareTireNRight(int x);
void KEVO_ConfirmLines(int lines);
void KEVO_ConfirmBothLines(int left, int right);
void KEVO_ConfirmLeftLines(int left);
void KEVO_ConfirmRightLines(int right);
/* side 0 left, 1 right */
void KEVO_QInsert(int side, CvPoint top, CvPoint bottom);
/* which 1: top points, 0: bottom points */
int KEVO_QgetMidAverage(int side, int which);
void KEVO_CheckTireXChangeRun(int start);
int KEVO_CheckVPTopBottomGap(void);
int KEVO_QgetValidCheck(void);
void KEVO_ResetInternalVars(void);
void KEVO_MemoryClear(void);
void KEVO_memset(void *dst, int value, size_t n);
void KEVO_memcpy(void *dst, const void *src, size_t n);
/* Counts processed pictures and prints the rate every 10 s. */
void KEVO_getFPS(void);

/* The working images (for tests and the debugging dump). */
uint8_t *lane_yuv_image(void);
const uint8_t *lane_gaussian_image(void);
const uint8_t *lane_canny_image(void);
const HvPoint *lane_lines(void);
const RoiRgnPoint *lane_roi(void);

/* ------------------------------------------------------------------ lane thread */
int lanefind_init(void);
void *lanefind_thread(void *arg);
int KEVO_RunLDWS(double rho, double theta);
void KEVO_ResetAxis(int refresh);
void KEVO_LaneCalibration(void);
void KEVO_Warning(void);
int KEVO_CheckWarning(void);
int KEVO_WarningUpdateGps(void);
/* The speed threshold (km/h) of an enable setting; 65,535 for 0 and for
 * values outside 1..3. */
int lanefind_speed_threshold(int enable);
int send_ldws_audio_msg(int type, int id, int value);
int send_ui_ldws_msg(int type, int id, int value);
/* Publishes lanePoints into the shared segment (when attached). */
void lanefind_publish(void);
[[noreturn]] void verify_mux_capture(void);

/* ------------------------------------------------------------------ alert player */
int init_play_audio_manager(void);
void *t_play_audio_manager(void *arg);
int send_play_audio_close_msg(void);
/* Hands a clip to the speaker output (the play peer). */
int lanefind_play_clip(const void *pcm, int size);
/* The player's handling of one message: 1 to go on, 0 when it ends. */
int play_audio_handle(const QV_MESSAGE *msg);

extern const unsigned char *const beep_pcm;
extern const unsigned char *const voice_pcm;
extern const unsigned char *const beep_voice_pcm;
extern const int beep_pcm_len;        /* 69,708 */
extern const int voice_pcm_len;       /* 56,560 */
extern const int beep_voice_pcm_len;  /* 95,096 */

/* ------------------------------------------------------------------ for tests */
typedef struct LANE_PEERS {
    int (*send)(const QV_MESSAGE *msg);            /* the bus: 0 or -1 */
    uint32_t (*ms_now)(void);                      /* getMTimeStamp */
    int (*mux_request)(unsigned long request, int *arg);
    int (*play)(const void *pcm, int size);        /* hal_audio_output_play_data */
} LANE_PEERS;
/* A null field keeps the default; nullptr restores them all. */
void lanefind_set_peers(const LANE_PEERS *peers);
/* Back to the state at program start (warning active, calibration off). */
void lanefind_reset_for_test(void);

#endif /* MOBREC_LANEFIND_LANEFIND_H */
