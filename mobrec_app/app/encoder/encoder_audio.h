/*
 * encoder_audio.h - the microphone capture of the recorder: the capture
 * record, the capture thread t_audio_rec_loop (type 500 on the bus) and the
 * getters of the capture format.
 *
 * The samples are not put into the frame queue here: every 2048-byte block
 * (1024 samples, S16_LE mono 22050 Hz) is handed to the encoder driver,
 * which interleaves them with the video as audio entries of its ring.
 * Only the QLT580 edition starts the capture (OpenSystem, right after the
 * speaker); without a capture record the getters return 0, so the
 * pre-record counts no audio entries and the writers' audio stream has no
 * rate.
 *
 * One capture thread; the getters may be called from any thread.
 */
#ifndef ENCODER_AUDIO_H
#define ENCODER_AUDIO_H

#include <pthread.h>
#include <stdint.h>

#include "qv_message.h"

#define NUM_CHANNELS 1
#define BIT_PER_SAMPLE 2   /* bytes */
#define AUDIO_REC_BLOCK_SIZE (NUM_CHANNELS * BIT_PER_SAMPLE * 1024)   /* 2048 */
#define AUDIO_REC_WORK_BLOCKS 10
#define AUDIO_INPUT_VOLUME_STEPS 10

enum __AUDIO_MODE__ {
    AUDIO_8000HZ_1CH_8BITS_PCM = 0,
    AUDIO_8000HZ_1CH_16BITS_PCM = 1,
    AUDIO_16000HZ_1CH_8BITS_PCM = 2,
    AUDIO_16000HZ_1CH_16BITS_PCM = 3,
    AUDIO_22050HZ_1CH_16BITS_PCM = 4,
    AUDIO_44100HZ_1CH_16BITS_PCM = 5,
};

/* The capture record: one instance, absent until the capture starts. */
typedef struct QV_AUDIO_REC {
    pthread_t p_thread;
    int thr_id;          /* pthread_create's result */
    int status;          /* 1 = recording (microphone unmuted), 0 = stopped; capture thread only */
    int fd;              /* not used */
    int samplesize;      /* bits per sample: 16 */
    int dsp_speed;       /* 22050 */
    int dsp_stereo;      /* 0: mono */
    uint8_t *buf;        /* work buffer of AUDIO_REC_WORK_BLOCKS blocks */
    int buf_size;        /* bytes of one block: 2048 */
    int data_size;       /* not used */
} QV_AUDIO_REC;

/* Input volume by the configured recording volume (0..9). */
extern const int g_audio_input_volume[AUDIO_INPUT_VOLUME_STEPS];
/* Held while a type-500 message is handled; the event side's microphone
 * command only tries it. */
extern pthread_mutex_t g_mutex_voice_rec;

/* Configures the sound input (gain from the settings) and starts the
 * capture thread: 1 when it runs, 0 when the record or its buffer cannot be
 * allocated or the thread cannot be created (nothing is left behind). */
int audio_encoder_init(void);
/* Ends the capture thread (after its current block) and waits 2 s for it:
 * 1, or 0 without a capture record. */
int audio_encoder_destroy(void);

/* The capture format; 0 without a capture record. */
int EncoderAudioGetSampleSize(void);   /* bits per sample */
int EncoderAudioGetSpeed(void);        /* samples per second */
int EncoderAudioIsStereo(void);        /* 0: mono */
int EncoderAudioGetBufSize(void);      /* bytes of one block */
/* The capture mode: AUDIO_22050HZ_1CH_16BITS_PCM. */
int __audio_encoder_get_mode(void);

/* The capture thread. */
void *t_audio_rec_loop(void *arg);

/* ------------------------------------------------------------ tests */

/* What the capture thread calls; a null field keeps the standard one:
 * receive = a non-waiting receive of type 500 (text bytes or -1),
 * read_block = hal_audio_input_get_data, encoder_running =
 * GetEncoderStatus, hand_over = data_queue_push_audio_to_devicedriver,
 * sleep_ms = a real sleep.  Null restores them all. */
typedef struct QV_AUDIO_REC_OPS {
    int (*receive)(QV_MESSAGE *msg);
    int (*read_block)(void *buf);
    int (*encoder_running)(void);
    int (*hand_over)(const void *block, int length);
    void (*sleep_ms)(unsigned int ms);
} QV_AUDIO_REC_OPS;
void EncoderAudioSetOps(const QV_AUDIO_REC_OPS *ops);
/* Handles one type-500 message as the capture thread does: 1 when it
 * changed the status, 0 otherwise (also without a capture record). */
int __audio_rec_handle_msg(const QV_MESSAGE *msg);
/* The status of the capture record (-1 without one). */
int EncoderAudioGetStatus(void);
/* 1 while a capture thread runs. */
int EncoderAudioThreadRunning(void);

#endif /* ENCODER_AUDIO_H */
