/*
 * mobrec_globals.h - words shared by every module of the recorder.
 */
#ifndef MOBREC_GLOBALS_H
#define MOBREC_GLOBALS_H

#include <atomic>
#include <cstdint>

/*
 * The number of camera channels recorded now, 1 or 2 (0 until the device
 * configuration is read).  Set by OpenDeviceConfig, recomputed by the system
 * manager's channel set-up; read by every thread.  It is an atomic byte:
 * use it in arithmetic as it is, pass (int)MAX_CAMERA_CHANNEL to printf.
 */
extern std::atomic<uint8_t> MAX_CAMERA_CHANNEL;

/* The SD card's block device name, filled once at start by the disk
 * manager (nothing reads it afterwards). */
#define SDCARD_DEV_NAME_SIZE 256
extern char g_SDCARD_DEV_NAME[SDCARD_DEV_NAME_SIZE];

#endif /* MOBREC_GLOBALS_H */
