/*
 * system_manager - the recorder's opening and its three ends: OpenSystem
 * with the model, channel and memory set-up, the power status word, the
 * orderly closes (with and without a notice to the user interface), the
 * clean-up after a signal, and the QLT580 edition's start-up hand-shake.
 *
 * The closes wait for the record manager through the recording probe (its
 * is_recording) in bounded sleeps; they end the process with status 0.
 */
#ifndef SYSTEM_MANAGER_H
#define SYSTEM_MANAGER_H

#include <stdint.h>

#include "system_config.h"
#include "system_device.h"

/* The waits of the closes: CloseSystem and the signal clean-up sleep at
 * most 6000 x 1 ms, CloseSystemNotReporting 60 x 100 ms. */
#define CLOSE_SYSTEM_WAIT_TRIES 6000
#define CLOSE_SYSTEM_WAIT_MS 1
#define CLOSE_NOREPORT_WAIT_TRIES 60
#define CLOSE_NOREPORT_WAIT_MS 100

/* Version print, speaker, watched sections, debug channels, bus, device and
 * run-time configuration, drivers, model and channel set-up, memory tuning.
 * Ends the process with status 1 when the configuration cannot be built.
 * Returns 1. */
int OpenSystem(int argc, char **argv);
void PrintVersionInfo(void);
/* Capture frames, sub-streams, frame rates and resolutions of the model; 0. */
int SetDeviceOfModel(const QV_DEVICE_INFO *deviceInfo, KConfig *pConfig);
/* The channel count (MAX_CAMERA_CHANNEL) and the frame-rate copy:
 * booting != 0, or one != 1, or parkingOneChannel != 0: 2 with the rear
 * camera present, else 1; otherwise (a parking start with one channel) 1
 * without asking. */
void setSystemChannelAndFps(int booting, int one);
/* The kernel memory tuning in force while the recorder runs; 1. */
int SystemSetVirtualMemory(void);

/* The power status word: 1 from load until a shutdown path stores 0. */
void SetPowerStatus(int mode);
int GetPowerStatus(void);

/* The record manager's is_recording, polled by the closes; none (until the
 * record manager gives it) means that nothing records. */
void SystemSetRecordingProbe(int (*is_recording)(void));
/* What a close calls when recording is still on after its wait (the
 * record manager's record_close_files_now): the files are closed then, not
 * left open at the exit. */
void SystemSetRecordingCloser(void (*close_now)(void));
/* The sleep of the closes' waits (msleep; tests give their own clock). */
void SystemSetCloseSleep(int (*sleep_ms)(unsigned int ms));
/* The probe's value now (0 without a probe). */
int SystemRecordingState(void);
/* Sleeps sleep_ms while the probe reports recording, at most `tries`
 * times; returns the number of sleeps. */
int SystemWaitWhileRecording(int tries, unsigned int sleep_ms);

/* The orderly close on {200, 201}, with the notice {2000, 2012}. */
[[noreturn]] void CloseSystem(int nFlag);
/* The close on {200, 202}: no notice, the rear camera stays powered. */
[[noreturn]] void CloseSystemNotReporting(int nFlag);
/* The clean-up after the signal handler's lines and backtrace. */
[[noreturn]] void SystemSignalHandlerCallBack(void);

/* QLT580 start-up hand-shake: resets part of KConfig, sends {2000, 2000}
 * and applies the partner's settings (type 200) until {200, 2000}. */
void SystemWaitingCfgComplete(void);


#endif /* SYSTEM_MANAGER_H */
