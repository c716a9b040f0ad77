// The speaker start-up and the voice-prompt table.
#include "io/speaker.h"

#include <stdio.h>

#include "hal_audio_output.h"
#include "qv_types.h"
#include "system_config.h"

// Maps volume indexes to output levels and prompt identifiers to file names, and brings the sound
// output up at start. hal_speaker_init reads the stored volume and channel setting, clamps the
// volume index, then passes the level and mute state to the audio output layer. The lookups only
// read constant tables, so they need no start-up call first. The two play functions merely return
// 1.
const int g_audio_output_volume[AUDIO_OUTPUT_VOLUME_LEVELS] = {0, 15, 17, 19, 21, 23, 25, 27, 29, 31};

// Entries stand in the order of the enum, because audio_notify_file subtracts 1600 and indexes
// directly: 1608 gives entry 8, over_speed.raw. A new prompt needs its name at the same place in
// both.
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

int speaker_volume_index(int index)
{
    if (index < 0)
        return 0;
    if (index >= AUDIO_OUTPUT_VOLUME_LEVELS)
        return AUDIO_OUTPUT_VOLUME_LEVELS - 1;
    return index;
}

int speaker_volume_level(int index)
{
    return g_audio_output_volume[speaker_volume_index(index)];
}

const char *audio_notify_file(int message_id)
{
    if (message_id < AUDIO_FILE_WELCOM || message_id >= AUDIO_FILE_MAX)
        return nullptr;
    return p_audio_file[message_id - AUDIO_FILE_WELCOM];
}

int hal_speaker_init(void)
{
    hal_audio_output_init();
    int v = CfgGetSpeakerAudioVolume();
    const int on = CfgGetSpeakerAudioChannel();
    hal_audio_output_set_mute_status(on);
    v = speaker_volume_index(v);
    const int volume = g_audio_output_volume[v];
    hal_audio_output_set_volume_only_value(volume);
    // Only the value 1 unmutes; any other setting mutes.
    if (on == 1)
        hal_audio_output_mute_off(volume);
    else
        hal_audio_output_mute_on(volume);
    // Prints the clamped index, not the level: a stored 12 shows as 9 while the output gets 31.
    printf(">>>>> [%s:%d] audio Output status : mute:%s, volume:%d <<<<<\n", QV_SRC_FILE, __LINE__,
           on == 1 ? "OFF" : "ON", v);
    return 0;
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
