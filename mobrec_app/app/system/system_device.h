/*
 * system_device.h - the board's device configuration, driver loading and
 * the sysfs helpers.
 *
 * The device configuration "./etc/DEV_TRS7740_FHD4D1.cfg" (relative to the
 * working directory) is read once at start into one QV_DEVICE_INFO record;
 * afterwards the record is only read.
 */
#ifndef SYSTEM_DEVICE_H
#define SYSTEM_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#include "qv_types.h"

#define DEVICE_CONFIG_FILE "./etc/DEV_TRS7740_FHD4D1.cfg"
#define DEV_CAMERA_TVP5150 5

struct __attribute__((packed)) QV_CAMERA_INFO {
    uint8_t enable;
    uint8_t sensorType; /* a camera type code; 5 = DEV_CAMERA_TVP5150 */
    uint16_t width;
    uint16_t height;
    uint16_t maxFrameRate;
    uint16_t capturePath;
    uint32_t supportResolution0; /* resolution code */
    uint32_t supportResolution1;
    uint32_t supportResolution2;
    uint8_t supportSubstream;
    uint16_t subWidth;
    uint16_t subHeight;
    uint16_t subMaxFrameRate;
    uint16_t subCapturePath;
    uint8_t reserved1;
    uint8_t fpscontrol;
    uint8_t sedes;
    uint8_t loadSenDependBoard;
    uint8_t reserved5;
};

struct __attribute__((packed)) QV_DEVICE_INFO {
    uint32_t version;
    char modelName[32]; /* no terminator when all 32 characters are used */
    uint8_t mainChip;
    uint8_t language;
    uint8_t gSensor;
    uint8_t GPS;
    uint8_t keyPad;
    uint8_t liveDisplay; /* 4 = TV output only, with the user interface on TV */
    uint8_t parkingMode;
    uint8_t playBack;
    uint8_t snapShot;
    uint8_t subStream;
    uint8_t continuePostRecTime;
    uint8_t lafal;
    QV_CAMERA_INFO frontCamera;
    QV_CAMERA_INFO rearCamera;
    uint8_t networkenable; /* 1 = streaming segment, 2 or 3 = second streaming queue */
    uint8_t networktype;
    uint8_t useDetectRearCam;
    uint8_t autoBacklightOn;
};

static_assert(sizeof(QV_CAMERA_INFO) == 36 && offsetof(QV_CAMERA_INFO, sensorType) == 1 &&
                  offsetof(QV_CAMERA_INFO, width) == 2 && offsetof(QV_CAMERA_INFO, height) == 4 &&
                  offsetof(QV_CAMERA_INFO, maxFrameRate) == 6 && offsetof(QV_CAMERA_INFO, capturePath) == 8 &&
                  offsetof(QV_CAMERA_INFO, supportResolution0) == 10 &&
                  offsetof(QV_CAMERA_INFO, supportResolution1) == 14 &&
                  offsetof(QV_CAMERA_INFO, supportResolution2) == 18 &&
                  offsetof(QV_CAMERA_INFO, supportSubstream) == 22 && offsetof(QV_CAMERA_INFO, subWidth) == 23 &&
                  offsetof(QV_CAMERA_INFO, subHeight) == 25 && offsetof(QV_CAMERA_INFO, subMaxFrameRate) == 27 &&
                  offsetof(QV_CAMERA_INFO, subCapturePath) == 29 && offsetof(QV_CAMERA_INFO, reserved1) == 31 &&
                  offsetof(QV_CAMERA_INFO, fpscontrol) == 32 && offsetof(QV_CAMERA_INFO, sedes) == 33 &&
                  offsetof(QV_CAMERA_INFO, loadSenDependBoard) == 34 && offsetof(QV_CAMERA_INFO, reserved5) == 35,
              "QV_CAMERA_INFO layout");
static_assert(sizeof(QV_DEVICE_INFO) == 124 && offsetof(QV_DEVICE_INFO, modelName) == 4 &&
                  offsetof(QV_DEVICE_INFO, mainChip) == 36 && offsetof(QV_DEVICE_INFO, language) == 37 &&
                  offsetof(QV_DEVICE_INFO, gSensor) == 38 && offsetof(QV_DEVICE_INFO, GPS) == 39 &&
                  offsetof(QV_DEVICE_INFO, keyPad) == 40 && offsetof(QV_DEVICE_INFO, liveDisplay) == 41 &&
                  offsetof(QV_DEVICE_INFO, parkingMode) == 42 && offsetof(QV_DEVICE_INFO, lafal) == 47 &&
                  offsetof(QV_DEVICE_INFO, frontCamera) == 48 && offsetof(QV_DEVICE_INFO, rearCamera) == 84 &&
                  offsetof(QV_DEVICE_INFO, networkenable) == 120 && offsetof(QV_DEVICE_INFO, networktype) == 121 &&
                  offsetof(QV_DEVICE_INFO, useDetectRearCam) == 122 &&
                  offsetof(QV_DEVICE_INFO, autoBacklightOn) == 123,
              "QV_DEVICE_INFO layout");

/* Reads the device configuration into the record and sets
 * MAX_CAMERA_CHANNEL; a missing file or section, or a version below 100,
 * ends the process with status 1. */
QV_DEVICE_INFO *OpenDeviceConfig(void);
QV_DEVICE_INFO *SystemDeviceGetDeviceConfig(void);
/* Copies the model name's characters (at most 32, no terminator); 1, or 0
 * for a missing buffer. */
int SystemDeviceGetModelName(char *modelName);
int SystemDeviceGetSupportRes(int channel);
int SystemDeviceGetDeviceEnable(int channel);
int SystemDeviceGetRes(int channel, int *pwidth, int *pheight);
int SystemDeviceGetSubRes(int channel, int *pwidth, int *pheight);
int SystemDeviceGetCapturePathMain(int channel);
int SystemDeviceGetCapturePathSub(int channel);
int SystemDeviceGetNetworkUse(void);
int SystemDeviceGetDetectRearcameraUse(void);
int SystemDeviceGetFrontCameraSensorType(void);
int SystemDeviceGetRearCameraSensorType(void);
int SystemDeviceSetRes(int channel, int width, int height);
int SystemDeviceSetDeviceSubRes(int channel, int width, int height);
int SystemDeviceSetsupportResolution0(int channel, int res);
int SystemDeviceSetsupportResolution1(int channel, int res);
int SystemDeviceSetDeviceEnable(int channel);
int SystemDeviceConfigUpdatePath(QV_DEVICE_INFO *deviceInfo, int type);
int DeviceConfigPrint(const QV_DEVICE_INFO *deviceInfo);
/* Loads the ten kernel modules, the display multiplexer last; 1. */
int SystemDeviceOpenDrivers(const QV_DEVICE_INFO *deviceInfo);

/* Sysfs helpers (board paths; live nodes are served by the board). */
int sysfs_read(const char *path, char *s, int num_bytes);
int sysfs_write(const char *sysfile, const char *value);
int sysfs_exists(const char *sysfile);

#endif /* SYSTEM_DEVICE_H */
