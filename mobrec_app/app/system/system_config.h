/*
 * system_config.h - the run-time configuration record KConfig and its accessors.
 *
 * One packed record holds every run-time setting and a few live values.  It
 * is written raw as "%s/Configs/config.dat", so its layout is a file format:
 * 3310 bytes in the Varlo260 edition, 3318 in the QLT580 edition (which has
 * gps_signal_avg after gps_speed).  Little-endian, no padding.
 *
 * Locking: one configuration mutex (recursive) guards the record.  The Cfg
 * accessors take it; so do the live-value accessors at the end of this file,
 * which every thread that writes or reads a multi-byte live field (speed,
 * G-sensor and GPS values, frame rates, ACC ...) uses, so that no reader sees
 * a torn value.  Code that changes several fields together may hold it with
 * CfgLock()/CfgUnlock().
 */
#ifndef SYSTEM_CONFIG_H
#define SYSTEM_CONFIG_H

#include <stddef.h>
#include <time.h>

#include "qv_types.h"

#ifndef MOBREC_EDITION_QLT580
#error "MOBREC_EDITION_QLT580 must be 0 or 1"
#endif

/* ------------------------------------------------------------------ records */

struct __attribute__((packed)) KDevice {
    /* VERSION_MAJOR begins straight after these 32 bytes, so code that treats a full-length name
       as a C string would read on into the version bytes. Bound each read by the array size, as
       with strnlen or a "%.32s" format. */
    BYTE MODEL_NAME[32]; /* no terminator when all 32 bytes are used */
    BYTE VERSION_MAJOR;
    BYTE VERSION_MINOR1;
    BYTE VERSION_MINOR2;
    /* Seven DWORDs of 4 bytes fill offsets 35 to 62, which brings the record to its fixed 63
       bytes. A new field here has to be taken out of this space, or nDiskFlag and all that follows
       it in KConfig would move. */
    DWORD reserved[7];
};

struct __attribute__((packed)) QV_GPS_GPRMC {
    BYTE utc_hh;
    BYTE utc_mm;
    BYTE utc_ss;
    BYTE receive_ok;
    /* The FLOATs follow single bytes without padding: latitude_deg is at offset 4, but
       longitude_deg is at 9 and speed at 14. Read them as members or copy their bytes; a plain
       FLOAT pointer to them would assume an alignment they do not have. */
    FLOAT latitude_deg;
    BYTE latitude_dir;
    FLOAT longitude_deg;
    BYTE longitude_dir;
    FLOAT speed;
    BYTE date_dd;
    BYTE date_mm;
    /* One byte cannot hold a four-digit year, so code that needs the full year has to add the
       century itself. */
    BYTE date_yy;
};

struct __attribute__((packed)) KSystem {
    BYTE bPAL;
    BYTE nVideoOut;
    BYTE Password[9];
    BYTE nLanguage;
    DWORD nLogSet;
    WORD nOverspeed;
    BYTE nSpeedometer;
    /* BOOL has to be a one-byte type here: bReverseGear is asserted at 20, directly after this
       field at 19. A four-byte BOOL would fail the layout checks. */
    BOOL bDirIndicator;
    BOOL bReverseGear;
    BYTE gps_data[5];
    FLOAT gsensor_data[3];
    BYTE sync_gps_time;
    /* The whole GPRMC record is stored inside KSystem at offset 39. Within KConfig that is 183 +
       39 = 222 in the Varlo260 edition and 230 in the QLT580 edition. */
    QV_GPS_GPRMC gps_rmc;
};

struct __attribute__((packed)) KColor {
    BYTE nContrast;
    BYTE nBright;
    BYTE nHue;
    BYTE nSaturation;
    BOOL bSharpness;
};

struct __attribute__((packed)) KSense {
    BYTE nSensitivity;
    BYTE nSpatial;
    BYTE nBlackLevel;
    BYTE nWhiteLevel;
};

struct __attribute__((packed)) KMotion {
    BOOL bEnable;
    KSense Sensitivity;
    /* 36 rows of two DWORDs take 36 * 2 * 4 = 288 bytes, so nMaskCount lands at 5 + 288 = 293.
       Changing the row count would resize KMotion, KCamera and the file. */
    DWORD Area[36][2];
    DWORD nMaskCount;
    BYTE nPostEventRecTime;
    BYTE nBuzzerTime;
    BYTE nAlarmTime;
    BOOL bMotionTrace;
};

struct __attribute__((packed)) KRecord {
    BYTE nFPS;
    BYTE nQuality;
    BOOL bAudio;
    BYTE nRecMode;
    BYTE nSchedule;
    BYTE nResol;
};

/* Each camera takes 1 + 9 + 5 + 301 + 6 + 6 = 328 bytes, and KConfig holds five of them in a row.
   One byte added here therefore moves the records behind the array by five bytes. */
struct __attribute__((packed)) KCamera {
    BYTE nChannel;
    BYTE Title[9];
    KColor Color;
    KMotion Motion;
    /* Normal and parking recording each have a full KRecord, at offsets 316 and 322, so frame
       rate, quality, audio and the rest can differ between the two. A field added to KRecord
       counts twice in every camera. */
    KRecord Record;
    KRecord Parkingmode;
};

struct __attribute__((packed)) KSensor {
    BYTE nSensorChannel;
    BYTE nType;
    BYTE nSenseGsensor;
    BOOL bGSensorEvent;
    BYTE nPostEventRecTime;
    BYTE nBuzzerTime;
    BYTE nSenseParkGsensor;
};

struct __attribute__((packed)) KSchedule {
    /* 7 x 24 one-byte cells make 168 bytes. The five schedules in KRecMan take 840 bytes, which is
       why SystemMode is asserted at offset 840. */
    BYTE Sch[7][24];
};

struct __attribute__((packed)) KRecMan {
    KSchedule Schedule[5];
    BYTE SystemMode;
    /* Shift right by four to get the mode: 0x25 holds mode 2. A writer that changes the mode has
       to put the low four bits back as they were, since they are not part of it. */
    BYTE ReocrdMode; /* the high four bits are the record mode */
    BYTE AutoParkingMode;
    BYTE bOverWrite;
    BYTE bAuto;
    BYTE bSubStream;
    BYTE bPreEventRec;
    BYTE bAVI;
};

struct __attribute__((packed)) KDDNS {
    BOOL bEnable;
    BYTE szHostName[65];
    BYTE szID[17];
    BYTE szPW[17];
    BOOL bDSLGateway;
};

struct __attribute__((packed)) KNetwork {
    BYTE nIPMode;
    WORD nPort;
    WORD nPortStream;
    BYTE MAC[6];
    /* The addresses are kept as four separate bytes each, not as a 32-bit number, so the byte
       order of the processor plays no part in them. */
    BYTE IP[4];
    BYTE Netmask[4];
    BYTE Gateway[4];
    BYTE NameServer[4];
    BYTE NameServer2[4];
    KDDNS DDNS;
    BYTE Username[17];
    BYTE Password[17];
};

struct __attribute__((packed)) KQUADmode {
    BYTE nChnum[16];
};

struct __attribute__((packed)) KDispmode {
    KQUADmode QUADMode;
};

struct __attribute__((packed)) KHDDInfo {
    BYTE szSerial[32];
    /* The three bit-fields share the byte at offset 32. Changing one flag reads the byte, alters
       it and writes it back, so two threads that set different flags without the configuration
       mutex could lose one of the changes. */
    BYTE nWorking : 1;
    BYTE nValid : 1;
    BYTE nReserved : 6;
};

struct __attribute__((packed)) KConfig {
    KDevice Device;
    int nDiskFlag;
    int pip;
    int inf_ratio;
    int prk_ratio;
    int evt_ratio;
    int jpg_ratio;
    int free_ratio;
    /* It starts at offset 91, which is not a multiple of eight, and a 32-bit processor may move a
       double in two steps. Other threads therefore go through CfgGetGpsSpeed and CfgSetGpsSpeed,
       which hold the mutex, and not through a double pointer into the record. */
    double gps_speed;
#if MOBREC_EDITION_QLT580
    /* The field exists in this edition only and pushes everything after it eight bytes on:
       gps_fixed is at 99 without it and at 107 with it. A config.dat of one edition therefore does
       not fit the record of the other. */
    double gps_signal_avg; /* mean signal strength of the satellites in use */
#endif
    int gps_fixed;
    int gps_insert;
    int gps_aging_set;
    int gsensor_x;
    int gsensor_y;
    int gsensor_z;
    int gsensor_overlay_x;
    int gsensor_overlay_y;
    int gsensor_overlay_z;
    int ACC;
    int productPreview;
    int debugGsensor;
    int utcOffset;
    int f_DriveFrame;
    int f_ParkFrame;
    int r_DriveFrame;
    int r_ParkFrame;
    int parkingOneChannel;
    BYTE nStatus;
    /* This and the next five settings have four bits each, two to a byte, so each holds 0 to 15.
       Assigning 16 would keep only the low four bits and read back as 0. The two halves of a byte
       are written together, so a change needs the mutex even though the field is small. */
    BYTE lcd_bright : 4;
    BYTE lcd_on_time : 4;
    BYTE parking_off_vol : 4;
    BYTE parking_rec_time : 4;
    BYTE enter_menu : 4;
    BYTE oSpeakerAudio : 4;
    BYTE nAudioInputVol;
    BYTE nAudioOutputVol;
    WORD fIspStatus;
    WORD nScreenStatus;
    WORD nAbnormal;
    KSystem System;
    KCamera Camera[5];
    KSensor Sensor;
    KRecMan RecMan;
    KNetwork Network;
    KDispmode DispChan;
    KHDDInfo HDDInfo[10];
    /* From here to the end come fifteen 4-byte words, which CFG_READ_INT and CFG_WRITE_INT can
       reach by name. */
    int setLDWSEnable;
    int setldws;
    int autoCalibration;
    int TopHLineYPoint;
    int BottomHLineYPoint;
    int lTireXPoint;
    int rTireXPoint;
    int setLDWSalarm;
    int setFCMAlert;
    int setBeep;
    int setLtireOffset;
    int setRtireOffset;
    int Complete;
    int debugEvent;
    int debugMotion;
};

/* The layout is a file format: every size and offset is fixed. */
static_assert(sizeof(KDevice) == 63 && offsetof(KDevice, VERSION_MAJOR) == 32 &&
                  offsetof(KDevice, VERSION_MINOR1) == 33 && offsetof(KDevice, VERSION_MINOR2) == 34 &&
                  offsetof(KDevice, reserved) == 35,
              "KDevice layout");
/* The sum is 4 single bytes, 4 + 1 for latitude, 4 + 1 for longitude, 4 for speed and 3 for the
   date: 21. */
static_assert(sizeof(QV_GPS_GPRMC) == 21 && offsetof(QV_GPS_GPRMC, receive_ok) == 3 &&
                  offsetof(QV_GPS_GPRMC, latitude_deg) == 4 && offsetof(QV_GPS_GPRMC, latitude_dir) == 8 &&
                  offsetof(QV_GPS_GPRMC, longitude_deg) == 9 && offsetof(QV_GPS_GPRMC, longitude_dir) == 13 &&
                  offsetof(QV_GPS_GPRMC, speed) == 14 && offsetof(QV_GPS_GPRMC, date_dd) == 18 &&
                  offsetof(QV_GPS_GPRMC, date_yy) == 20,
              "QV_GPS_GPRMC layout");
static_assert(sizeof(KSystem) == 60 && offsetof(KSystem, nVideoOut) == 1 && offsetof(KSystem, Password) == 2 &&
                  offsetof(KSystem, nLanguage) == 11 && offsetof(KSystem, nLogSet) == 12 &&
                  offsetof(KSystem, nOverspeed) == 16 && offsetof(KSystem, nSpeedometer) == 18 &&
                  offsetof(KSystem, bDirIndicator) == 19 && offsetof(KSystem, bReverseGear) == 20 &&
                  offsetof(KSystem, gps_data) == 21 && offsetof(KSystem, gsensor_data) == 26 &&
                  offsetof(KSystem, sync_gps_time) == 38 && offsetof(KSystem, gps_rmc) == 39,
              "KSystem layout");
static_assert(sizeof(KColor) == 5 && sizeof(KSense) == 4 && sizeof(KRecord) == 6, "small records");
static_assert(sizeof(KMotion) == 301 && offsetof(KMotion, Sensitivity) == 1 && offsetof(KMotion, Area) == 5 &&
                  offsetof(KMotion, nMaskCount) == 293 && offsetof(KMotion, nPostEventRecTime) == 297 &&
                  offsetof(KMotion, nBuzzerTime) == 298 && offsetof(KMotion, nAlarmTime) == 299 &&
                  offsetof(KMotion, bMotionTrace) == 300,
              "KMotion layout");
static_assert(sizeof(KCamera) == 328 && offsetof(KCamera, Title) == 1 && offsetof(KCamera, Color) == 10 &&
                  offsetof(KCamera, Motion) == 15 && offsetof(KCamera, Record) == 316 &&
                  offsetof(KCamera, Parkingmode) == 322,
              "KCamera layout");
static_assert(sizeof(KSensor) == 7, "KSensor layout");
static_assert(sizeof(KSchedule) == 168 && sizeof(KRecMan) == 848 && offsetof(KRecMan, SystemMode) == 840 &&
                  offsetof(KRecMan, ReocrdMode) == 841 && offsetof(KRecMan, bAVI) == 847,
              "KRecMan layout");
static_assert(sizeof(KDDNS) == 101 && offsetof(KDDNS, szHostName) == 1 && offsetof(KDDNS, szID) == 66 &&
                  offsetof(KDDNS, szPW) == 83 && offsetof(KDDNS, bDSLGateway) == 100,
              "KDDNS layout");
static_assert(sizeof(KNetwork) == 166 && offsetof(KNetwork, nPort) == 1 && offsetof(KNetwork, nPortStream) == 3 &&
                  offsetof(KNetwork, MAC) == 5 && offsetof(KNetwork, IP) == 11 && offsetof(KNetwork, Netmask) == 15 &&
                  offsetof(KNetwork, Gateway) == 19 && offsetof(KNetwork, NameServer) == 23 &&
                  offsetof(KNetwork, NameServer2) == 27 && offsetof(KNetwork, DDNS) == 31 &&
                  offsetof(KNetwork, Username) == 132 && offsetof(KNetwork, Password) == 149,
              "KNetwork layout");
static_assert(sizeof(KDispmode) == 16 && sizeof(KHDDInfo) == 33, "KDispmode, KHDDInfo layout");

/* Offsets after gps_speed move by the QLT580 edition's extra double. */
#define KCONFIG_SHIFT (MOBREC_EDITION_QLT580 ? 8 : 0)
/* The last fifteen words start at 3250 and take 60 bytes, which gives 3310; the extra double makes
   it 3318. A failure here alone, with the offsets still right, points to something added after
   debugMotion. */
static_assert(sizeof(KConfig) == 3310 + KCONFIG_SHIFT, "KConfig size");
static_assert(offsetof(KConfig, nDiskFlag) == 63 && offsetof(KConfig, pip) == 67 &&
                  offsetof(KConfig, inf_ratio) == 71 && offsetof(KConfig, prk_ratio) == 75 &&
                  offsetof(KConfig, evt_ratio) == 79 && offsetof(KConfig, jpg_ratio) == 83 &&
                  offsetof(KConfig, free_ratio) == 87 && offsetof(KConfig, gps_speed) == 91,
              "KConfig layout before gps_speed");
#if MOBREC_EDITION_QLT580
static_assert(offsetof(KConfig, gps_signal_avg) == 99, "KConfig gps_signal_avg");
#endif
/* nStatus at 171 and nAudioInputVol at 175 leave three bytes between them, and those hold the six
   four-bit settings. Neither offsetof nor sizeof can be applied to a bit-field, so this gap is the
   only check on them. */
static_assert(offsetof(KConfig, gps_fixed) == 99 + KCONFIG_SHIFT &&
                  offsetof(KConfig, gps_insert) == 103 + KCONFIG_SHIFT &&
                  offsetof(KConfig, gps_aging_set) == 107 + KCONFIG_SHIFT &&
                  offsetof(KConfig, gsensor_x) == 111 + KCONFIG_SHIFT &&
                  offsetof(KConfig, gsensor_overlay_x) == 123 + KCONFIG_SHIFT &&
                  offsetof(KConfig, ACC) == 135 + KCONFIG_SHIFT &&
                  offsetof(KConfig, productPreview) == 139 + KCONFIG_SHIFT &&
                  offsetof(KConfig, debugGsensor) == 143 + KCONFIG_SHIFT &&
                  offsetof(KConfig, utcOffset) == 147 + KCONFIG_SHIFT &&
                  offsetof(KConfig, f_DriveFrame) == 151 + KCONFIG_SHIFT &&
                  offsetof(KConfig, f_ParkFrame) == 155 + KCONFIG_SHIFT &&
                  offsetof(KConfig, r_DriveFrame) == 159 + KCONFIG_SHIFT &&
                  offsetof(KConfig, r_ParkFrame) == 163 + KCONFIG_SHIFT &&
                  offsetof(KConfig, parkingOneChannel) == 167 + KCONFIG_SHIFT &&
                  offsetof(KConfig, nStatus) == 171 + KCONFIG_SHIFT &&
                  offsetof(KConfig, nAudioInputVol) == 175 + KCONFIG_SHIFT &&
                  offsetof(KConfig, nAudioOutputVol) == 176 + KCONFIG_SHIFT &&
                  offsetof(KConfig, fIspStatus) == 177 + KCONFIG_SHIFT &&
                  offsetof(KConfig, nScreenStatus) == 179 + KCONFIG_SHIFT &&
                  offsetof(KConfig, nAbnormal) == 181 + KCONFIG_SHIFT,
              "KConfig layout of the live values and flags");
/* Each offset is the one before plus the size of the record there: 243 + 5 * 328 = 1883, + 7 =
   1890, + 848 = 2738, + 166 = 2904, + 16 = 2920. The first assertion that fails thus shows which
   sub-record changed size. */
static_assert(offsetof(KConfig, System) == 183 + KCONFIG_SHIFT && offsetof(KConfig, Camera) == 243 + KCONFIG_SHIFT &&
                  offsetof(KConfig, Sensor) == 1883 + KCONFIG_SHIFT &&
                  offsetof(KConfig, RecMan) == 1890 + KCONFIG_SHIFT &&
                  offsetof(KConfig, Network) == 2738 + KCONFIG_SHIFT &&
                  offsetof(KConfig, DispChan) == 2904 + KCONFIG_SHIFT &&
                  offsetof(KConfig, HDDInfo) == 2920 + KCONFIG_SHIFT,
              "KConfig layout of the sub-records");
/* The ten disk records end at 2920 + 10 * 33 = 3250, where the lane settings begin. */
static_assert(offsetof(KConfig, setLDWSEnable) == 3250 + KCONFIG_SHIFT &&
                  offsetof(KConfig, setldws) == 3254 + KCONFIG_SHIFT &&
                  offsetof(KConfig, autoCalibration) == 3258 + KCONFIG_SHIFT &&
                  offsetof(KConfig, TopHLineYPoint) == 3262 + KCONFIG_SHIFT &&
                  offsetof(KConfig, BottomHLineYPoint) == 3266 + KCONFIG_SHIFT &&
                  offsetof(KConfig, lTireXPoint) == 3270 + KCONFIG_SHIFT &&
                  offsetof(KConfig, rTireXPoint) == 3274 + KCONFIG_SHIFT &&
                  offsetof(KConfig, setLDWSalarm) == 3278 + KCONFIG_SHIFT &&
                  offsetof(KConfig, setFCMAlert) == 3282 + KCONFIG_SHIFT &&
                  offsetof(KConfig, setBeep) == 3286 + KCONFIG_SHIFT &&
                  offsetof(KConfig, setLtireOffset) == 3290 + KCONFIG_SHIFT &&
                  offsetof(KConfig, setRtireOffset) == 3294 + KCONFIG_SHIFT &&
                  offsetof(KConfig, Complete) == 3298 + KCONFIG_SHIFT &&
                  offsetof(KConfig, debugEvent) == 3302 + KCONFIG_SHIFT &&
                  offsetof(KConfig, debugMotion) == 3306 + KCONFIG_SHIFT,
              "KConfig layout of the lane and debug words");

/* Size of the buffer CfgReadSystemFirmwareVersion fills by default. */
#define CFG_FIRMWARE_VERSION_SIZE 32

/* ------------------------------------------------------------------ the record */

KConfig *GetConfigRunTime(void);
void SetConfigRunTime(const KConfig *pConfig);
KConfig *LoadSystemConfig(int argc, char **argv);
int MakeDefaultConfig(KConfig *pConfig, int bPAL, int nResol);
int CreateDefaultConfig(int bPAL, int nResol);
int StoreConfigToStroage(const KConfig *p_config, const char *path);
/* The file carries the raw record, so its bytes mean something only to a build with the same
   layout. A 3318-byte file laid over the 3310-byte record would be eight bytes off for every field
   after gps_speed. */
int LoadConfigFromStroage(KConfig *p_config, const char *path);
int CheckConfigFromStroage(void);
void CfgSaveToStorageAndSDcard(void);
/* Writes "2.3.3/140313" (bounded to size, always terminated); -1 for no buffer. */
int CfgReadSystemFirmwareVersion(char *pszVersion, size_t size = CFG_FIRMWARE_VERSION_SIZE);
time_t CfgReadSystemTime(void);
int PrintConfig(const KConfig *pConfig);
void PrintUsing(const char *programe_name);

/* ------------------------------------------------------------------ Cfg accessors
 * Channel-indexed accessors accept 0 .. MAX_CAMERA_CHANNEL + 2 within the
 * five camera records; outside it a reader gives its fall-back value (or
 * nullptr) and a writer changes nothing and returns -1. */

KCamera *CfgReadCamera(int ch);
/* The accepted range follows the number of enabled cameras: with MAX_CAMERA_CHANNEL at 1, channels
   0 to 3 pass and 4 is refused although Camera[4] exists; with 2, channels 0 to 4 pass. The count
   is set by OpenDeviceConfig, so call that before using channel accessors. */
KColor *CfgReadCameraColor(int ch);
BYTE *CfgReadCameraTitle(int ch);
int CfgReadRecordResolution(int ch);      /* 255 when refused */
int CfgReadRecordScheduleIndex(int ch);
int CfgReadRecordFPS(int ch);
int CfgSetRecordFPS(int ch, int nFPS);
int CfgReadParkingFPS(int ch);
int CfgSetParkingFPS(int ch, int nFPS);
int CfgReadRecordQuality(int ch);
int CfgSetRecordQuality(int ch, int nValue);
int CfgReadRecordAudioChannel(int ch);
int CfgSetRecordAudioChannel(int ch, int nAudio);
int CfgReadRecordRecMode(int ch);         /* 255 when refused */
int CfgReadCurrentRecordMode(int ch);
int CfgReadRecordAutoParkingMode(int ch);
/* The accessor's own locking covers the call, not what the caller later does with the pointer. To
   read or change several fields through it as one step, hold CfgLock() from before the call until
   the last use, and test for nullptr first. */
KMotion *CfgReadMotion(int ch);
KSense *CfgReadMotionSensitity(int ch);
/* It returns void * because a DWORD pointer would promise an alignment the data lacks: for camera
   0 in the Varlo260 edition the area is at 243 + 15 + 5 = 263. Copy the 288 bytes out with memcpy
   before working on them as DWORDs. */
void *CfgReadMotionArea(int ch);          /* DWORD[36][2], unaligned */
int CfgReadMotionEnable(int ch);
int CfgReadMotionSensitityValue(int ch);
int CfgSetMotionSensitityValue(int ch, int value);
int CfgReadMotionPostRecTime(int ch);
int CfgReadMotionBuzzerTime(int ch);
int CfgReadMotionAlarmOutTime(int ch);
int CfgReadMotionTrace(int ch);
int UpdateMotonTraceInfo(int ch, int value);
int CfgReadMotionDetectEnable(int ch);    /* 0 outside the five records */
int CfgReadMotionTraceEnable(int ch);     /* 0 outside the five records */

int CfgReadRecordPreRecord(void);
int CfgReadRecordOverWrite(void);
int CfgReadSystemOverWrite(void);
int CfgReadRecordFPSAuto(void);
int CfgReadRecordSubStream(void);
int CfgReadRecordFileType(void);
KSchedule *CfgReadRecordSchedule(int n);  /* nullptr outside 0..4 */

int CfgGetSpeakerAudioChannel(void);
int CfgSetSpeakerAudioChannel(int ch, int on_off);
int CfgGetRecordAudioVolume(void);
int CfgSetRecordAudioVolume(int ch, int volume);
int CfgGetSpeakerAudioVolume(void);
int CfgSetSpeakerAudioVolume(int ch, int volume);
int CfgReadEnterMenuinfo(void);

KSensor *CfgReadSensor(void);
int CfgReadSensorSelectEvent(void);
int CfgReadSensorGsensor(void);
int CfgReadSensorParkGsensor(void);
int CfgReadSensorPostRecTime(void);
int CfgReadSensorBuzzerTime(void);
void CfgSetSensorGsensor(int value);
void CfgSetSensorParkGsensor(int value);

BYTE *CfgReadSystemPassword(void);
void ClearSystemPassword(void);
int CfgReadSystemVideoFormat(void);
int CfgSetSystemVideoFormat(int v);
int WriteSystemVideoSystem(int v);
int CfgReadSystemVideoOutPath(void);
int SetSystemVideoOutPath(int out_path);
int CfgReadSystemLogSet(void);
int CfgReadSystemLanguage(void);
int CfgSetSystemLanguage(int v);
int CfgReadSystemDirIndicator(void);
int CfgReadSystemReverseGear(void);
int CfgReadSystemSpeedometer(void);
int CfgReadSystemOverspeed(void);
KDispmode *CfgReadDisplayChannelMode(void);
KHDDInfo *CfgReadHDDInfo(void);
int CfgReadDiskFlag(void);

int CfgSetLCDBright(int v);
int CfgSetLCDOnTime(int v);
int CfgSetParkingOffVoltage(int v);
int CfgSetParkingRecTime(int v);
int CfgSetTimeDisplay(int on);

int CfgReadSystemFirmwareVersion_major(void);
int CfgReadSystemFirmwareVersion_minor1(void);
int CfgReadSystemFirmwareVersion_minor2(void);
int CfgReadSystemIMicomVersion_major(void);
int CfgReadSystemIMicomVersion_minor1(void);
int CfgReadSystemIMicomVersion_minor2(void);

int ReadAudioEnableInfo(void);
int IsAllAudioOff(void);

/* ------------------------------------------------------------------ locked live values
 * The one configuration mutex (recursive: an accessor may be called while
 * holding it). */
void CfgLock(void);
/* The mutex is recursive, so each CfgLock() needs its own CfgUnlock() from the same thread.
   Leaving out one on an early return keeps every other thread's accessors waiting. */
void CfgUnlock(void);

/* Any field by its offset in KConfig; reads outside the record give 0 and
 * writes outside it change nothing. */
int CfgReadInt(size_t offset);
/* The write covers four bytes from the offset, so use it for 32-bit fields only. Given the offset
   of nAudioInputVol, 175 in the Varlo260 edition, it would also overwrite nAudioOutputVol at 176
   and fIspStatus at 177 and 178. */
void CfgWriteInt(size_t offset, int value);
double CfgReadDouble(size_t offset);
void CfgWriteDouble(size_t offset, double value);
void CfgReadBytes(size_t offset, void *dst, size_t n);
/* This is the way to write fields that are neither an int nor a double, such as single bytes,
   WORDs and whole sub-records. For a field inside a sub-record, add the two offsets: that of
   System in KConfig and that of the field in KSystem. */
void CfgWriteBytes(size_t offset, const void *src, size_t n);

/* CFG_READ_INT(ACC), CFG_WRITE_INT(setLDWSEnable, 1): a 32-bit field by name. */
#define CFG_READ_INT(field) \
    (static_cast<void>(sizeof(char[sizeof(KConfig::field) == 4 ? 1 : -1])), CfgReadInt(offsetof(KConfig, field)))
/* An array of length -1 does not compile, so naming a field that is not four bytes wide, such as
   gps_speed or nAbnormal, stops the build. Only the width is checked, not the type. The sizeof is
   never evaluated at run time, and the comma operator leaves the call as the result. */
#define CFG_WRITE_INT(field, value) \
    (static_cast<void>(sizeof(char[sizeof(KConfig::field) == 4 ? 1 : -1])), \
     CfgWriteInt(offsetof(KConfig, field), (value)))

double CfgGetGpsSpeed(void);
void CfgSetGpsSpeed(double kmh);
/* QLT580 edition only; the Varlo260 edition reads 0 and stores nothing. */
double CfgGetGpsSignalAvg(void);
void CfgSetGpsSignalAvg(double avg);
int CfgGetGpsFixed(void);
void CfgSetGpsFixed(int fixed);
int CfgGetGpsInsert(void);
void CfgSetGpsInsert(int insert);
int CfgGetGpsAgingSet(void);
void CfgSetGpsAgingSet(int on);
void CfgGetGpsRmc(QV_GPS_GPRMC *out);
void CfgSetGpsRmc(const QV_GPS_GPRMC *in);
/* gsensor_x/y/z: the latest change of each axis against its filtered value. */
void CfgGetGsensorDelta(int *x, int *y, int *z);
void CfgSetGsensorDelta(int x, int y, int z);
/* gsensor_overlay_x/y/z: the latest raw values. */
void CfgGetGsensorOverlay(int *x, int *y, int *z);
void CfgSetGsensorOverlay(int x, int y, int z);
int CfgGetFrontDriveFrame(void);
void CfgSetFrontDriveFrame(int fps);
int CfgGetFrontParkFrame(void);
void CfgSetFrontParkFrame(int fps);
int CfgGetRearDriveFrame(void);
void CfgSetRearDriveFrame(int fps);
int CfgGetRearParkFrame(void);
void CfgSetRearParkFrame(int fps);
int CfgGetACC(void);
void CfgSetACC(int acc);

/* Frame rates the encoder and the writers can use, and the default of a
 * camera record. */
#define CFG_FRAME_RATE_MIN 1
#define CFG_FRAME_RATE_MAX 30
#define CFG_FRAME_RATE_DEFAULT 30
/* A partner's frame rate (msg_id 2017 to 2020) or ACC (0 or 1): stored when
 * usable, else refused with a log line and the old value kept; 1 when
 * stored, 0 when refused. */
int CfgStoreFrameRateSetting(int msg_id, int fps);
int CfgStoreACC(int acc);
/* A stored rate about to reach a camera record: the rate, or the default
 * with a log line when it cannot be used. */
int CfgUsableFrameRate(int fps, const char *what);

#endif /* SYSTEM_CONFIG_H */
