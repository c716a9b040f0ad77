/*
 * encoder_video.h - the recorder's video encoder control: the settings turned
 * into the per-channel encoder table, the encoder, capture and frame-queue
 * start, the rate change between driving and parking, the shutdown, and the
 * rear-camera monitor and sub-stream loop (offered, not started).
 *
 * Calls run on their caller's thread (main thread, control loop, record
 * manager) and are not locked against each other; the running mark and the
 * front-camera status are atomics read by other threads.
 */
#ifndef ENCODER_VIDEO_H
#define ENCODER_VIDEO_H

#include <pthread.h>

#include "enc_temp_param.h"
#include "qv_types.h"
#include "qv_vpu_ioctl.h"

#define MAX_RES 7

/* Columns of the bit-rate table. */
enum __QUALITY__ {
    QUALITY_LOW = 0,
    QUALITY_NORMAL = 1,
    QUALITY_HIGH = 2,
    QUALITY_COUNT = 3,
};

/* The recorder's encoder table: entries 0 and 1 the front and rear main
 * streams, 2 and 3 their sub-streams.  Recomputed at open and at every rate
 * change; read by the record threads, the overlay and the writers. */
extern ENC_TEMP_PARAM enc_temp_param;

/* The recorder's mode bits (the record manager's status word). */
#ifndef SYSTEM_MODE_NORMAL
#define SYSTEM_MODE_NORMAL 0x10000000
#define SYSTEM_MODE_PARKING 0x20000000
#endif

/* ------------------------------------------------------------ tables */

/* The encoded size of a resolution code: 1 and the rectangle at (0, 0); an
 * unknown code zeroes the rectangle and gives 0. */
int EncoderVideoGetEncSize(HAL_RECT *rect, int nResol, int isPal);
/* Quantiser limits of a resolution code (always 1). */
int EncoderVideoGetQuant(int res, int *pinit, int *pmin, int *pmax);
/* The bit rate (kbit/s) of a resolution and quality; 0 outside the table. */
int EncoderVideoGetBitRate(int nResol, int nQuality);

/* ------------------------------------------------------------ parameters */

/* Fills entries 0 to 3 from the settings.  1, or 0 when a main stream's
 * resolution code is unknown (its sizes are then zero). */
int GetEncoderVideoInfo(ENC_TEMP_PARAM *p_enc_param);
/* The request of a rate change without sending it (what the rate change
 * sends after recomputing the table). */
void EncoderVideoBuildChangeParam(int mode, const ENC_TEMP_PARAM *p_enc_param, encoder_change_param *out);
/* Mode 1 applies the driving rates, mode 0 the parking rates, any other mode
 * sends an all-zero request; 0.  Blocks its caller about 2 s. */
int EncoderVideoSetInformation(int mode);
/* The rate change of EncoderVideoSetInformation(mode) as if the front and
 * rear cameras recorded at resolution code `res` in that mode (their driving
 * records for mode 1, their parking records for mode 0): the control loop's
 * programming at a temporary resolution.  The settings and enc_temp_param
 * stay as they are, so that no other thread (a file being opened, the
 * overlay) meets the temporary resolution.  0. */
int EncoderVideoSetInformationAt(int mode, int res);

/* The reader of the recorder's mode bits for the bit-rate halving of the
 * table (the frame rates of the parking mode while they hold
 * SYSTEM_MODE_PARKING, else the driving ones): the record manager's
 * get_record_system_mode unless replaced (tests); null restores it. */
void EncoderVideoSetModeSource(int (*get_mode)(void));

/* ------------------------------------------------------------ open and close */

/* Encoder, capture and display start; the frame queue (with the device
 * configuration's network use and 5 s of pre-record); marks the encoder
 * running.  Ends the program with status 1 after "ERROR: Init data queue."
 * when the frame queue cannot be set up.  Returns 1. */
int OpenEncoder(void);
/* Stops the captures and the encoder; marks the encoder stopped.  1. */
int CloseEncoder(void);
/* The encoder descriptor from the hardware layer's initialisation (0 when
 * the encoder could not be set up). */
int OpenEncoderVideo(void);
int CloseEncoderVideo(void);
/* Start or stop the captures of one camera channel; 1. */
int EncoderVideoStart(int channel);
int EncoderVideoStop(int channel);

void ChangeEncoderVideoStatus(int mode);
int IsitpossibleEncoderFunctions(void);
/* 1 when capture 0 is streaming. */
int GetEncoderStatus(void);
void Encoder_set_front_camera_status(int status);
int Encoder_get_front_camera_status(void);

/* Stubs: the overlay text is stamped by the overlay module. */
int OpenEncoderVideoOSD(void);
int EncoderVideoForceIntra(int channel);
int EncoderOsdOpen(void);
int EncoderOsdClose(void);
int EncoderOsdPrint(int channel);
int EncoderOsdPrintExt(int channel);

/* ------------------------------------------------------------ rear-camera monitor */

/* Only `callback` is used. */
typedef struct QV_DETECT_REAR_CAMERA {
    int flag;
    int count;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    void (*callback)(int channel, int status);
} QV_DETECT_REAR_CAMERA;

int OpenEncoderDetectRearCamera(void);
int CloseEncoderDetectRearCamera(void);
/* Hands one presence result (0 present, -1 absent) to the monitor's callback. */
void SetEncoderDetectRearCamera_Status(int channel, int status);
void EncoderDetectRearCameraProcCallBack(int channel, int status);

/* ------------------------------------------------------------ sub-stream loop */

#define ENCODER_SUBSTREAM_LOOP_PERIOD_MS 100
/* Thread body: a sub-stream capture of capture 2 through the multiplexer
 * every ENCODER_SUBSTREAM_LOOP_PERIOD_MS, until EncoderSubstreamLoopStop. */
void *t_capture_substream_loop(void *arg);
void EncoderSubstreamLoopStop(void);

/* ------------------------------------------------------------ tests */

/* Every pause of this module goes through this (tests replace it). */
void EncoderVideoSetSleepFn(void (*sleep_ms)(unsigned int ms));
/* Back to the state at program start. */
void EncoderVideoResetState(void);

#endif /* ENCODER_VIDEO_H */
