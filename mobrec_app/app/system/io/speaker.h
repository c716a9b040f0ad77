/*
 * speaker - the speaker start-up and the voice-prompt table.
 *
 * The speaker volume index (KConfig nAudioOutputVol) selects one of ten
 * output levels; an index outside 0..9 is taken as the nearest end.  No
 * voice prompt is played in this system: play_audio_notify only accepts the
 * request.
 */
#ifndef SYSTEM_IO_SPEAKER_H
#define SYSTEM_IO_SPEAKER_H

#define AUDIO_OUTPUT_VOLUME_LEVELS 10
#define AUDIO_FILE_FOLDER "/nand1/audio_data/"

/* The voice prompts; the table index is the identifier minus 1600. */
enum __AUDIO_FILE_INDEX__ {
    AUDIO_FILE_WELCOM = 1600,
    AUDIO_FILE_NO_SDCARD,
    AUDIO_FILE_CHECK_SDCARD,
    AUDIO_FILE_START_RECORD,
    AUDIO_FILE_END_RECORD,
    AUDIO_FILE_START_MANUAL,
    AUDIO_FILE_START_PARKING,
    AUDIO_FILE_START_NORMAL_RECORD,
    AUDIO_FILE_OVERSPEED,
    AUDIO_FILE_TING_DONG,
    AUDIO_FILE_STOP_MANUAL_RECORD,   /* 1610 */
    AUDIO_FILE_VOICE_RECORD_ON,
    AUDIO_FILE_VOICE_RECORD_OFF,
    AUDIO_FILE_SPEAKER_MUTE_OFF,
    AUDIO_FILE_SPEAKER_MUTE_ON,
    AUDIO_FILE_FIRMUP_START,
    AUDIO_FILE_FORMAT_MEMORY,
    AUDIO_FILE_REQUEST_MEMORY_FORMAT,
    AUDIO_FILE_OUT_OF_BATTERY,
    AUDIO_FILE_DC_POWER_OFF,
    AUDIO_FILE_PLEASE_WAIT,          /* 1620 */
    AUDIO_FILE_PROCESS_DONE,
    AUDIO_FILE_BYEBYE,
    AUDIO_FILE_SNAPSHOT,
    AUDIO_FILE_BUTTON,
    AUDIO_FILE_NORMAL_PLAYBACK,
    AUDIO_FILE_EVENT_PLAYBACK,
    AUDIO_FILE_PARKING_PLAYBACK,
    AUDIO_FILE_MANUAL_PLAYBACK,
    AUDIO_FILE_CHANGED_CONFIG,
    AUDIO_FILE_CHANGING_CONFIG_VALUE,   /* 1630 */
    AUDIO_FILE_ENTER_LCD_PROTECT_MODE,
    AUDIO_FILE_ERROR_MEMORY_CARD,
    AUDIO_FILE_FIND_NEW_FIRMWARE,
    AUDIO_FILE_INSERTED_REAR_CAMERA,
    AUDIO_FILE_ISOLATION_HIGH_TEMP,
    AUDIO_FILE_NOTUSED_FRONT_CAMERA,
    AUDIO_FILE_REBOOT_SYSTEM,
    AUDIO_FILE_REMOVED_REAR_CAMERA,
    AUDIO_FILE_RUNNING_LCD_PROTECT_MODE,
    AUDIO_FILE_START_BATTERY_PROTECT_MODE,   /* 1640 */
    AUDIO_FILE_MAX,                          /* 1641 */
};

/* Output levels by volume index 0..9. */
extern const int g_audio_output_volume[AUDIO_OUTPUT_VOLUME_LEVELS];
/* Prompt file names (in AUDIO_FILE_FOLDER) by identifier minus 1600. */
extern const char *const p_audio_file[AUDIO_FILE_MAX - AUDIO_FILE_WELCOM];

/* A volume index clamped to 0..9, and its output level. */
int speaker_volume_index(int index);
int speaker_volume_level(int index);
/* The prompt's file name, or NULL outside 1600..1640. */
const char *audio_notify_file(int message_id);

/* Opens the sound output and sets its mute state and volume from KConfig; 0. */
int hal_speaker_init(void);
/* Plays nothing; 1. */
int play_audio_notify(int message_id, int flag);
int play_audio_notify_data(void);

#endif /* SYSTEM_IO_SPEAKER_H */
