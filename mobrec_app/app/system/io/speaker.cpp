// The speaker start-up and the voice-prompt table.
#include "io/speaker.h"

const int g_audio_output_volume[AUDIO_OUTPUT_VOLUME_LEVELS] = {0, 15, 17, 19, 21, 23, 25, 27, 29, 31};

const char *const p_audio_file[AUDIO_FILE_MAX - AUDIO_FILE_WELCOM] = {
    "welcome.raw",
    "no_memory_card.raw",
    "check_sdcard.raw",
    "start_recording.raw",
    "stop_recording.raw",
    "start_manual_recording.raw",
    "parking_record_mode.raw",
    "normal_record_mode.raw",
    "over_speed.raw",
    "ringing_tone.raw",
    "stop_manual_recording.raw",
    "voice_recording_on.raw",
    "voice_recording_off.raw",
    "muteoff.raw",
    "muteon.raw",
    "firmware_upgrade_start.raw",
    "memory_format.raw",
    "request_memory_format.raw",
    "out_of_battery.raw",
    "dc_power_off.raw",
    "please_wait.raw",
    "process_done.raw",
    "byebye.raw",
    "snapshot.raw",
    "button.raw",
    "playback_normal.raw",
    "playback_event.raw",
    "playback_parking.raw",
    "playback_manual.raw",
    "changed_config.raw",
    "changing_config_value.raw",
    "enter_lcd_protect_mode.raw",
    "error_memory_card.raw",
    "find_new_firmware.raw",
    "inserted_rear_camera.raw",
    "isolation_high_temp.raw",
    "notused_front_camera.raw",
    "reboot_system.raw",
    "removed_rear_camera.raw",
    "running_lcd_protect_mode.raw",
    "start_battery_protect_mode.raw",
};
static_assert(sizeof(p_audio_file) / sizeof(p_audio_file[0]) == 41, "one file per prompt 1600..1640");

int speaker_volume_level(int index)
{
    if (index < 0)
        index = 0;
    if (index >= AUDIO_OUTPUT_VOLUME_LEVELS)
        index = AUDIO_OUTPUT_VOLUME_LEVELS - 1;
    return g_audio_output_volume[index];
}

const char *audio_notify_file(int message_id)
{
    if (message_id < AUDIO_FILE_WELCOM || message_id >= AUDIO_FILE_MAX)
        return nullptr;
    return p_audio_file[message_id - AUDIO_FILE_WELCOM];
}

int play_audio_notify(int message_id, int flag)
{
    (void)message_id;
    (void)flag;
    return 1;
}

int play_audio_notify_data(void)
{
    return 1;
}
