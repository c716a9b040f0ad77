// The run-time configuration record: defaults, storage and accessors.
#include "system_config.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "default_fps.h"
#include "qv_message.h"
#include "mobrec_globals.h"
#include "system_device.h"

namespace {

// Keeps the one live KConfig record and gives other code access to it. MakeDefaultConfig fills a
// record, the store and load functions move one between memory and a config.dat file, and the
// accessors read or change single fields of the live one. Value accessors copy under the recursive
// s_config_mutex, while pointer accessors hand out addresses inside the record with no lock held,
// so their callers need CfgLock() around the use. LoadSystemConfig installs defaults without
// reading a file; bringing stored data in takes LoadConfigFromStroage and, for a separate buffer,
// SetConfigRunTime.
KConfig s_config_runtime;

// The one configuration mutex.  Recursive, so that code holding CfgLock()
// may still call the accessors; statically initialised and trivially
// destructible (exit() may run while other threads use it).
pthread_mutex_t s_config_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Holds the mutex for a scope, so early returns release it too. Copying is deleted because a copy
// would unlock a second time.
struct Locked {
    Locked() { pthread_mutex_lock(&s_config_mutex); }
    ~Locked() { pthread_mutex_unlock(&s_config_mutex); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

KConfig *cfg() { return &s_config_runtime; }

// Channel rule: 0 .. MAX_CAMERA_CHANNEL + 2, and never past the five records.
bool ch_ok(int ch) { return ch >= 0 && ch <= (int)MAX_CAMERA_CHANNEL + 2 && ch < 5; }

// Packed fields are read and written as whole values under the mutex (the
// compiler copies unaligned ones bytewise).
#define GET(name) ([] { Locked l_; return cfg()->name; }())
#define SET(name, v)          \
    do {                      \
        auto v_ = (v);        \
        Locked l_;            \
        cfg()->name = v_;     \
    } while (0)

const char kTitles[3][9] = {"FRONT", " REAR", " CAM "};

void make_path(char *buf, size_t size, const char *path, const char *suffix)
{
    snprintf(buf, size, "%s/Configs/%s", path, suffix);
}

}  // namespace

// ------------------------------------------------------------------ the record

KConfig *GetConfigRunTime(void)
{
    return &s_config_runtime;
}

void SetConfigRunTime(const KConfig *pConfig)
{
    if (!pConfig)
        return;
    Locked l;
    // Passing the live record back must stop here, since the memset below would wipe the source
    // before the copy.
    if (pConfig == cfg())
        return;
    memset(cfg(), 0, sizeof(KConfig));
    memcpy(cfg(), pConfig, sizeof(KConfig));
}

// The arguments are unused and no file is read. The lock taken here is taken again inside
// MakeDefaultConfig, which works because the mutex is recursive.
KConfig *LoadSystemConfig(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    Locked l;
    memset(cfg(), 0, sizeof(KConfig));
    MakeDefaultConfig(cfg(), 0, 1);
    return cfg();
}

// Fills the record given, which need not be the live one. Fields it does not name keep their old
// content, so both callers here zero the record first. Of the arguments, bPAL goes to the System
// record and SetMaxFPS, and nResol sets the parking resolution alone. Returns -1 for a null
// record, else 0.
int MakeDefaultConfig(KConfig *pConfig, int bPAL, int nResol)
{
    if (!pConfig)
        return -1;
    Locked l;
    KConfig *c = pConfig;

    SystemDeviceGetModelName((char *)c->Device.MODEL_NAME);
    c->Device.VERSION_MAJOR = (BYTE)CfgReadSystemFirmwareVersion_major();
    c->Device.VERSION_MINOR1 = (BYTE)CfgReadSystemFirmwareVersion_minor1();
    c->Device.VERSION_MINOR2 = (BYTE)CfgReadSystemFirmwareVersion_minor2();

    c->nDiskFlag = -1;
    // The five shares add up to 100: 75 + 0 + 20 + 1 + 4. Changing one means adjusting another to
    // keep that sum.
    c->inf_ratio = 75;
    c->prk_ratio = 0;
    c->evt_ratio = 20;
    c->jpg_ratio = 1;
    c->free_ratio = 4;

    c->lcd_bright = 2;
    c->lcd_on_time = 1;
    c->parking_off_vol = 4;
    c->parking_rec_time = 7;
    c->enter_menu = 0;
    c->oSpeakerAudio = 1;
    c->nAudioInputVol = 6;
    c->nAudioOutputVol = 6;
    // 31 sets the five lowest bits; CfgSetTimeDisplay switches bit 0.
    c->nScreenStatus = 31;

    // System settings.
    c->System.bPAL = (BYTE)bPAL;
    SetMaxFPS(bPAL);
    memset(c->System.Password, 0, sizeof c->System.Password);
    c->System.nLanguage = 1;
    c->System.nLogSet = 15;
    c->System.nOverspeed = 100;

    // Cameras 0 (front), 1 (rear) and 2; 3 and 4 are left as they are.
    for (int i = 0; i < 3; i++) {
        KCamera *cam = &c->Camera[i];
        cam->nChannel = (BYTE)i;
        memcpy(cam->Title, kTitles[i], sizeof cam->Title);
        cam->Color.nContrast = cam->Color.nBright = cam->Color.nHue = cam->Color.nSaturation = 50;
        cam->Color.bSharpness = 0;
        cam->Motion.bEnable = 1;
        cam->Motion.Sensitivity.nSensitivity = 1;
        cam->Motion.Sensitivity.nSpatial = 3;
        cam->Motion.Sensitivity.nBlackLevel = 3;
        cam->Motion.Sensitivity.nWhiteLevel = 3;
        memset(cam->Motion.Area, 0, sizeof cam->Motion.Area);
        cam->Motion.nPostEventRecTime = 30;
        cam->Motion.nBuzzerTime = 0;
        cam->Motion.bMotionTrace = 0;
        cam->Record.nFPS = 30;
        cam->Record.nQuality = 2;
        cam->Record.bAudio = 1;
        cam->Record.nSchedule = 1;
        // The recording resolution is asked from the device for each camera, while the parking one
        // below takes the argument.
        cam->Record.nResol = (BYTE)SystemDeviceGetSupportRes(i);
        cam->Parkingmode.nFPS = 30;
        cam->Parkingmode.nQuality = 2;
        cam->Parkingmode.nResol = (BYTE)nResol;
    }

    // G-sensor.
    c->Sensor.nSenseGsensor = 3;
    c->Sensor.bGSensorEvent = 1;
    c->Sensor.nPostEventRecTime = 30;
    c->Sensor.nBuzzerTime = 0;
    c->Sensor.nSenseParkGsensor = 2;

    // Recording.
    memset(c->RecMan.Schedule, 2, sizeof c->RecMan.Schedule);
    c->RecMan.SystemMode = 1;
    // CfgReadRecordRecMode returns the upper four bits, so this default reads back as 3.
    c->RecMan.ReocrdMode = 0x30;
    c->RecMan.AutoParkingMode = 0;
    c->RecMan.bOverWrite = 1;
    c->RecMan.bAuto = 1;
    c->RecMan.bSubStream = 0;
    c->RecMan.bPreEventRec = 1;
    c->RecMan.bAVI = 1;

    // Display channel order.
    int channels = MAX_CAMERA_CHANNEL;
    for (int i = 0; i < channels && i < 16; i++)
        c->DispChan.QUADMode.nChnum[i] = (BYTE)i;

    // Lane detection.
    c->TopHLineYPoint = 136;
    c->BottomHLineYPoint = 206;
    c->lTireXPoint = 200;
    c->rTireXPoint = 300;
    c->setLtireOffset = 5;
    c->setRtireOffset = 5;
    return 0;
}

int CreateDefaultConfig(int bPAL, int nResol)
{
    static KConfig config;   // large: not on the stack
    memset(&config, 0, sizeof config);
    MakeDefaultConfig(&config, bPAL, nResol);
    return StoreConfigToStroage(&config, "/mnt/SD0");
}

int StoreConfigToStroage(const KConfig *p_config, const char *path)
{
    if (!p_config)
        return -1;
    if (!path)
        path = "/nand1";
    char file[512], temp[512];
    make_path(file, sizeof file, path, "config.dat");
    make_path(temp, sizeof temp, path, ".config.dat.tmp");

    // A consistent copy of the record, so that no live value is torn.
    static KConfig snapshot;
    static pthread_mutex_t store_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&store_mutex);
    {
        Locked l;
        memcpy(&snapshot, p_config, sizeof snapshot);
    }

    // The whole record goes to a temporary file in the same folder, which
    // replaces config.dat only once it is complete and on the card.
    // Neither the folder nor the temporary name may be a link (a card can
    // hold one): the record is written into a new regular file only.
    char dir[512];
    snprintf(dir, sizeof dir, "%s/Configs", path);
    struct stat dst;
    if (lstat(board_path(dir), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
        printf("%s::%d >> ERROR File open : %s\n", QV_SRC_FILE, __LINE__, file);
        pthread_mutex_unlock(&store_mutex);
        return -1;
    }
    unlink(board_path(temp));
    int fd = board_open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0) {
        printf("%s::%d >> ERROR File open : %s\n", QV_SRC_FILE, __LINE__, file);
        pthread_mutex_unlock(&store_mutex);
        return -1;
    }
    ssize_t w = board_write(fd, &snapshot, sizeof snapshot);
    if (w != (ssize_t)sizeof snapshot) {
        if (w >= 0)
            errno = ENOSPC;
        perror("write p_config file\n");
        board_close(fd);
        unlink(board_path(temp));
        pthread_mutex_unlock(&store_mutex);
        return -1;
    }
    if (fsync(fd) != 0) {
        perror("write p_config file\n");
        board_close(fd);
        unlink(board_path(temp));
        pthread_mutex_unlock(&store_mutex);
        return -1;
    }
    board_close(fd);
    char host_temp[4096], host_file[4096];
    if (!board_path_r(temp, host_temp, sizeof host_temp) || !board_path_r(file, host_file, sizeof host_file) ||
        rename(host_temp, host_file) != 0) {
        perror("write p_config file\n");
        unlink(board_path(temp));
        pthread_mutex_unlock(&store_mutex);
        return -1;
    }
    // The rename itself reaches the card with the folder.
    int dfd = board_open(dir, O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        fsync(dfd);
        board_close(dfd);
    }
    pthread_mutex_unlock(&store_mutex);
    return 0;
}

// Reads a stored record and accepts it when its model name fits this device. On -1 the content of
// p_config depends on the stage: untouched for a null path, zeros when the file cannot be opened
// or gives no data, and the loaded bytes when the model differs. Callers must therefore check the
// result before using it.
int LoadConfigFromStroage(KConfig *p_config, const char *path)
{
    if (!path) {
        printf("[%s:%d] Unsupported config FILE PATH (%s)\n", QV_SRC_FILE, __LINE__, "(null)");
        return -1;
    }
    if (!p_config)
        return -1;
    {
        Locked l;
        memset(p_config, 0, sizeof(KConfig));
    }
    char file[512];
    make_path(file, sizeof file, path, "config.dat");
    printf("[%s:%d] Load config FILE PATH = %s\n", QV_SRC_FILE, __LINE__, file);

    int fd = board_open(file, O_RDWR);
    if (fd < 0) {
        printf("[%s:%d] ERROR. open : %s/Configs : %s\n", QV_SRC_FILE, __LINE__, path, strerror(errno));
        return -1;
    }
    static KConfig buffer;
    static pthread_mutex_t load_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&load_mutex);
    memset(&buffer, 0, sizeof buffer);
    size_t got = 0;
    // A read may deliver less than asked, so the loop goes on until the buffer is full. EINTR is
    // retried; end of file or another error stops it with what has arrived.
    while (got < sizeof buffer) {
        ssize_t r = board_read(fd, (char *)&buffer + got, sizeof buffer - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    board_close(fd);
    if (got == 0) {
        pthread_mutex_unlock(&load_mutex);
        printf("read p_config file from SDcard\n");
        return -1;
    }
    {
        Locked l;
        // A file shorter than the record fills just its first part: with 100 bytes read, bytes 0
        // to 99 come from the file and the rest stay zero from the clearing above.
        memcpy(p_config, &buffer, got);
    }
    pthread_mutex_unlock(&load_mutex);
    printf("[%s:%d] Read Config file size = %d:%d\n", QV_SRC_FILE, __LINE__, (int)got, (int)sizeof(KConfig));

    // The model names are 32 bytes without a terminator when full.
    const QV_DEVICE_INFO *dev = SystemDeviceGetDeviceConfig();
    // n is the length of the device's own name, and the comparison covers those n bytes. A device
    // name "AB" thus accepts a stored "AB" or "ABC" but not "AC".
    size_t n = strnlen(dev->modelName, sizeof dev->modelName);
    char stored[33];
    {
        Locked l;
        memcpy(stored, p_config->Device.MODEL_NAME, 32);
    }
    stored[32] = '\0';
    if (memcmp(stored, dev->modelName, n) != 0) {
        printf("[%s:%d] Not Equal Model Name(\"%s\" : \"%.32s\") \n", QV_SRC_FILE, __LINE__, stored,
               dev->modelName);
        return -1;
    }
    printf("[%s:%d]LoadConfigFromStroage : %s, size:%d\n", QV_SRC_FILE, __LINE__, file, (int)sizeof(KConfig));
    return 0;
}

// Tells whether the stored record differs from the live one, byte for byte; the live one is not
// changed. Values such as the GPS fields are part of the record and count as differences. 0 also
// means that the file could not be loaded.
int CheckConfigFromStroage(void)
{
    static KConfig loaded;
    static KConfig current;
    if (LoadConfigFromStroage(&loaded, "/mnt/SD0") != 0)
        return 0;
    {
        Locked l;
        memcpy(&current, cfg(), sizeof current);
    }
    if (memcmp(&loaded, &current, sizeof current) != 0) {
        printf("%s::%d >> config data will be update\n", __func__, __LINE__);
        return 1;
    }
    return 0;
}

void CfgSaveToStorageAndSDcard(void) {}

// The text is built from constants, with the last three numbers padded to two digits so that 3
// becomes 03. The leading 2, 3, 3 are written again in the _major, _minor1 and _minor2 functions
// below and must change together with them. A short buffer gets a cut but terminated text.
int CfgReadSystemFirmwareVersion(char *pszVersion, size_t size)
{
    if (!pszVersion || size == 0)
        return -1;
    snprintf(pszVersion, size, "%d.%d.%d/%02d%02d%02d", 2, 3, 3, 14, 3, 13);
    printf("Firmware Version = %s\n", pszVersion);
    return 0;
}

time_t CfgReadSystemTime(void)
{
    return board_time(nullptr);
}

// Prints from a private copy, so the values belong to one moment and the mutex is not held during
// console output.
int PrintConfig(const KConfig *pConfig)
{
    if (!pConfig)
        return -1;
    static KConfig c;
    {
        Locked l;
        memcpy(&c, pConfig, sizeof c);
    }
    const char *line = "==========================================================";
    int v[5] = {c.inf_ratio, c.prk_ratio, c.evt_ratio, c.jpg_ratio, c.free_ratio};
    printf("%s\n", line);
    printf(" Model : %.32s  Version : %d.%d.%d\n", (const char *)c.Device.MODEL_NAME, c.Device.VERSION_MAJOR,
           c.Device.VERSION_MINOR1, c.Device.VERSION_MINOR2);
    printf(" Storage ratio : normal %d, parking %d, event %d, snapshot %d, free %d\n", v[0], v[1], v[2], v[3],
           v[4]);
    for (int i = 0; i < 5; i++) {
        const KCamera &cam = c.Camera[i];
        printf(" Camera %d : title \"%.9s\"\n", i, (const char *)cam.Title);
        printf("   color : contrast %d, bright %d, hue %d, saturation %d, sharpness %d\n", cam.Color.nContrast,
               cam.Color.nBright, cam.Color.nHue, cam.Color.nSaturation, cam.Color.bSharpness);
        printf("   motion : enable %d, sensitivity %d, spatial %d, black %d, white %d, post %d, buzzer %d, "
               "alarm %d, trace %d\n",
               cam.Motion.bEnable, cam.Motion.Sensitivity.nSensitivity, cam.Motion.Sensitivity.nSpatial,
               cam.Motion.Sensitivity.nBlackLevel, cam.Motion.Sensitivity.nWhiteLevel, cam.Motion.nPostEventRecTime,
               cam.Motion.nBuzzerTime, cam.Motion.nAlarmTime, cam.Motion.bMotionTrace);
        printf("   record : fps %d, quality %d, audio %d, mode %d, schedule %d, resolution %d\n", cam.Record.nFPS,
               cam.Record.nQuality, cam.Record.bAudio, cam.Record.nRecMode, cam.Record.nSchedule,
               cam.Record.nResol);
        printf("   parking : fps %d, quality %d, audio %d, mode %d, schedule %d, resolution %d\n",
               cam.Parkingmode.nFPS, cam.Parkingmode.nQuality, cam.Parkingmode.bAudio, cam.Parkingmode.nRecMode,
               cam.Parkingmode.nSchedule, cam.Parkingmode.nResol);
    }
    printf(" RecMan : system mode %d, record mode 0x%02x, auto parking %d, overwrite %d, auto %d, sub-stream %d, "
           "pre-event %d, avi %d\n",
           c.RecMan.SystemMode, c.RecMan.ReocrdMode, c.RecMan.AutoParkingMode, c.RecMan.bOverWrite, c.RecMan.bAuto,
           c.RecMan.bSubStream, c.RecMan.bPreEventRec, c.RecMan.bAVI);
    printf(" Sensor : channel %d, type %d, sensitivity %d, event %d, post %d, buzzer %d, parking %d\n",
           c.Sensor.nSensorChannel, c.Sensor.nType, c.Sensor.nSenseGsensor, c.Sensor.bGSensorEvent,
           c.Sensor.nPostEventRecTime, c.Sensor.nBuzzerTime, c.Sensor.nSenseParkGsensor);
    DWORD logset = c.System.nLogSet;
    WORD overspeed = c.System.nOverspeed;
    printf(" System : pal %d, video out %d, language %d, log %u, overspeed %u, speedometer %d, "
           "direction %d, reverse %d\n",
           c.System.bPAL, c.System.nVideoOut, c.System.nLanguage, (unsigned)logset, (unsigned)overspeed,
           c.System.nSpeedometer, c.System.bDirIndicator, c.System.bReverseGear);
    printf("%s\n", line);
    return 0;
}

void PrintUsing(const char *programe_name)
{
    const char *line = "==========================================================";
    if (!programe_name)
        programe_name = "";
    printf("%s\n", line);
    printf("\n");
    printf("  Invalid arguments for default setting.\n");
    printf("  Usage : %s default {ntsc|pal} {cif|hd1|d1}\n", programe_name);
    printf("     ex : %s default pal hd1\n", programe_name);
    printf("\n");
    printf("%s\n", line);
    board_sleep(3);
    fflush(stdout);
    exit(0);
}

// ------------------------------------------------------------------ camera accessors

KCamera *CfgReadCamera(int ch)
{
    // The address points into the live record and no lock is held on return, so a caller wraps its
    // reads and writes in CfgLock() and CfgUnlock(). A channel outside ch_ok gives null. The
    // colour, title and motion pointers below follow the same rule.
    return ch_ok(ch) ? &cfg()->Camera[ch] : nullptr;
}

KColor *CfgReadCameraColor(int ch)
{
    return ch_ok(ch) ? &cfg()->Camera[ch].Color : nullptr;
}

BYTE *CfgReadCameraTitle(int ch)
{
    return ch_ok(ch) ? cfg()->Camera[ch].Title : nullptr;
}

namespace {

// Shared body of the camera getters: checks the channel, then runs f on the camera with the mutex
// held. The result is an int by value, so nothing refers to the record after the unlock.
template <typename F> int cam_read(int ch, int fallback, F f)
{
    if (!ch_ok(ch))
        return fallback;
    Locked l;
    return f(cfg()->Camera[ch]);
}

// Counterpart for the setters: -1 for a bad channel, with f not called, otherwise 0.
template <typename F> int cam_write(int ch, F f)
{
    if (!ch_ok(ch))
        return -1;
    Locked l;
    f(cfg()->Camera[ch]);
    return 0;
}

}  // namespace

int CfgReadRecordResolution(int ch)
{
    // A bad channel gives 255 here, where the other cam_read getters give 0.
    return cam_read(ch, 255, [](KCamera &c) { return (int)c.Record.nResol; });
}

int CfgReadRecordScheduleIndex(int ch)
{
    return cam_read(ch, 0, [](KCamera &c) { return (int)c.Record.nSchedule; });
}

int CfgReadRecordFPS(int ch)
{
    return cam_read(ch, 0, [](KCamera &c) { return (int)c.Record.nFPS; });
}

// The low byte is stored but the full argument is returned: 300 stores 44 and returns 300. The
// other camera setters built on cam_write do the same, except CfgSetMotionSensitityValue.
int CfgSetRecordFPS(int ch, int nFPS)
{
    return cam_write(ch, [&](KCamera &c) { c.Record.nFPS = (BYTE)nFPS; }) < 0 ? -1 : nFPS;
}

int CfgReadParkingFPS(int ch)
{
    return cam_read(ch, 0, [](KCamera &c) { return (int)c.Parkingmode.nFPS; });
}

int CfgSetParkingFPS(int ch, int nFPS)
{
    return cam_write(ch, [&](KCamera &c) { c.Parkingmode.nFPS = (BYTE)nFPS; }) < 0 ? -1 : nFPS;
}

int CfgReadRecordQuality(int ch)
{
    return cam_read(ch, 0, [](KCamera &c) { return (int)c.Record.nQuality; });
}

int CfgSetRecordQuality(int ch, int nValue)
{
    return cam_write(ch, [&](KCamera &c) { c.Record.nQuality = (BYTE)nValue; }) < 0 ? -1 : nValue;
}

int CfgReadRecordAudioChannel(int ch)
{
    return cam_read(ch, 0, [](KCamera &c) { return (int)c.Record.bAudio; });
}

int CfgSetRecordAudioChannel(int ch, int nAudio)
{
    return cam_write(ch, [&](KCamera &c) { c.Record.bAudio = (BYTE)nAudio; }) < 0 ? -1 : nAudio;
}

// The mode is one setting for all cameras, kept in the upper four bits of a byte; ch is merely
// checked. 0x30 >> 4 gives 3, and 255 marks a bad channel.
int CfgReadRecordRecMode(int ch)
{
    if (!ch_ok(ch))
        return 255;
    Locked l;
    return (cfg()->RecMan.ReocrdMode >> 4) & 0x0f;
}

// Narrower than the function it calls: channels from MAX_CAMERA_CHANNEL up give 0, not 255,
// although ch_ok may let the next ones pass.
int CfgReadCurrentRecordMode(int ch)
{
    if (ch >= 0 && ch < (int)MAX_CAMERA_CHANNEL)
        return CfgReadRecordRecMode(ch);
    return 0;
}

int CfgReadRecordAutoParkingMode(int ch)
{
    if (!ch_ok(ch))
        return 0;
    Locked l;
    return cfg()->RecMan.AutoParkingMode;
}

KMotion *CfgReadMotion(int ch)
{
    return ch_ok(ch) ? &cfg()->Camera[ch].Motion : nullptr;
}

KSense *CfgReadMotionSensitity(int ch)
{
    return ch_ok(ch) ? &cfg()->Camera[ch].Motion.Sensitivity : nullptr;
}

void *CfgReadMotionArea(int ch)
{
    return ch_ok(ch) ? (void *)cfg()->Camera[ch].Motion.Area : nullptr;
}

int CfgReadMotionEnable(int ch)
{
    return cam_read(ch, 0, [](KCamera &c) { return (int)c.Motion.bEnable; });
}

int CfgReadMotionSensitityValue(int ch)
{
    return cam_read(ch, 0, [](KCamera &c) { return (int)c.Motion.Sensitivity.nSensitivity; });
}

int CfgSetMotionSensitityValue(int ch, int value)
{
    // Returns the byte as stored, so 300 gives 44 and an argument of -1 gives 255, which leaves -1
    // to mean a bad channel.
    return cam_write(ch, [&](KCamera &c) { c.Motion.Sensitivity.nSensitivity = (BYTE)value; }) < 0
               ? -1
               : (value & 0xff);
}

int CfgReadMotionPostRecTime(int ch)
{
    return cam_read(ch, 0, [](KCamera &c) { return (int)c.Motion.nPostEventRecTime; });
}

int CfgReadMotionBuzzerTime(int ch)
{
    return cam_read(ch, 0, [](KCamera &c) { return (int)c.Motion.nBuzzerTime; });
}

int CfgReadMotionAlarmOutTime(int ch)
{
    return cam_read(ch, 0, [](KCamera &c) { return (int)c.Motion.nAlarmTime; });
}

int CfgReadMotionTrace(int ch)
{
    return cam_read(ch, 0, [](KCamera &c) { return (int)c.Motion.bMotionTrace; });
}

int UpdateMotonTraceInfo(int ch, int value)
{
    return cam_write(ch, [&](KCamera &c) { c.Motion.bMotionTrace = (BYTE)value; }) < 0 ? -1 : value;
}

// Checks against the five records instead of ch_ok. With MAX_CAMERA_CHANNEL at 1, ch_ok ends at
// channel 3, while this function also answers for 4.
int CfgReadMotionDetectEnable(int ch)
{
    if (ch < 0 || ch >= 5)
        return 0;
    Locked l;
    return cfg()->Camera[ch].Motion.bEnable;
}

int CfgReadMotionTraceEnable(int ch)
{
    if (ch < 0 || ch >= 5)
        return 0;
    Locked l;
    return cfg()->Camera[ch].Motion.bMotionTrace;
}

// ------------------------------------------------------------------ recording, sound, sensor

#define BYTE_READER(fn, expr) \
    int fn(void)              \
    {                         \
        Locked l;             \
        return (int)(expr);   \
    }

// These lines expand to functions that copy one field under the mutex and return it as int.
// CfgReadRecordOverWrite and CfgReadSystemOverWrite read the same field, so a change shows in
// both.
BYTE_READER(CfgReadRecordPreRecord, cfg()->RecMan.bPreEventRec)
BYTE_READER(CfgReadRecordOverWrite, cfg()->RecMan.bOverWrite)
BYTE_READER(CfgReadSystemOverWrite, cfg()->RecMan.bOverWrite)
BYTE_READER(CfgReadRecordFPSAuto, cfg()->RecMan.bAuto)
BYTE_READER(CfgReadRecordSubStream, cfg()->RecMan.bSubStream)
BYTE_READER(CfgReadRecordFileType, cfg()->RecMan.bAVI)
BYTE_READER(CfgGetSpeakerAudioChannel, cfg()->oSpeakerAudio)
BYTE_READER(CfgGetRecordAudioVolume, cfg()->nAudioInputVol)
BYTE_READER(CfgGetSpeakerAudioVolume, cfg()->nAudioOutputVol)
BYTE_READER(CfgReadEnterMenuinfo, cfg()->enter_menu)
BYTE_READER(CfgReadSensorSelectEvent, cfg()->Sensor.bGSensorEvent)
BYTE_READER(CfgReadSensorGsensor, cfg()->Sensor.nSenseGsensor)
BYTE_READER(CfgReadSensorParkGsensor, cfg()->Sensor.nSenseParkGsensor)
BYTE_READER(CfgReadSensorPostRecTime, cfg()->Sensor.nPostEventRecTime)
BYTE_READER(CfgReadSensorBuzzerTime, cfg()->Sensor.nBuzzerTime)
BYTE_READER(CfgReadSystemVideoFormat, cfg()->System.bPAL)
BYTE_READER(CfgReadSystemVideoOutPath, cfg()->System.nVideoOut)
BYTE_READER(CfgReadSystemLanguage, cfg()->System.nLanguage)
BYTE_READER(CfgReadSystemDirIndicator, cfg()->System.bDirIndicator)
BYTE_READER(CfgReadSystemReverseGear, cfg()->System.bReverseGear)
BYTE_READER(CfgReadSystemSpeedometer, cfg()->System.nSpeedometer)

KSchedule *CfgReadRecordSchedule(int n)
{
    return n >= 0 && n < 5 ? &cfg()->RecMan.Schedule[n] : nullptr;
}

// One setting for the whole device, so ch is ignored. The low four bits are stored but the
// argument comes back whole: 0x11 stores 1 and returns 0x11.
int CfgSetSpeakerAudioChannel(int ch, int on_off)
{
    (void)ch;
    Locked l;
    cfg()->oSpeakerAudio = (BYTE)(on_off & 0x0f);
    return on_off;
}

int CfgSetRecordAudioVolume(int ch, int volume)
{
    (void)ch;
    Locked l;
    cfg()->nAudioInputVol = (BYTE)volume;
    return volume;
}

int CfgSetSpeakerAudioVolume(int ch, int volume)
{
    (void)ch;
    Locked l;
    cfg()->nAudioOutputVol = (BYTE)volume;
    return volume;
}

KSensor *CfgReadSensor(void)
{
    return &cfg()->Sensor;
}

void CfgSetSensorGsensor(int value)
{
    Locked l;
    cfg()->Sensor.nSenseGsensor = (BYTE)value;
}

void CfgSetSensorParkGsensor(int value)
{
    Locked l;
    cfg()->Sensor.nSenseParkGsensor = (BYTE)value;
}

// ------------------------------------------------------------------ system settings

BYTE *CfgReadSystemPassword(void)
{
    return cfg()->System.Password;
}

void ClearSystemPassword(void)
{
    Locked l;
    memset(cfg()->System.Password, 0, sizeof cfg()->System.Password);
}

int CfgSetSystemVideoFormat(int v)
{
    Locked l;
    cfg()->System.bPAL = (BYTE)v;
    return v;
}

int WriteSystemVideoSystem(int v)
{
    return CfgSetSystemVideoFormat(v);
}

int SetSystemVideoOutPath(int out_path)
{
    Locked l;
    cfg()->System.nVideoOut = (BYTE)out_path;
    return out_path;
}

int CfgReadSystemLogSet(void)
{
    return (int)GET(System.nLogSet);
}

int CfgSetSystemLanguage(int v)
{
    Locked l;
    cfg()->System.nLanguage = (BYTE)v;
    return v;
}

int CfgReadSystemOverspeed(void)
{
    return (int)GET(System.nOverspeed);
}

KDispmode *CfgReadDisplayChannelMode(void)
{
    return &cfg()->DispChan;
}

KHDDInfo *CfgReadHDDInfo(void)
{
    return cfg()->HDDInfo;
}

int CfgReadDiskFlag(void)
{
    return GET(nDiskFlag);
}

// Values are taken as unsigned: a negative one is above every limit.
int CfgSetLCDBright(int v)
{
    // Accepts 0 to 2. -1 becomes 4294967295 as unsigned and is refused like 3; a refused value
    // leaves the setting as it was.
    if ((unsigned)v > 2)
        return -1;
    Locked l;
    cfg()->lcd_bright = (BYTE)v;
    return 0;
}

int CfgSetLCDOnTime(int v)
{
    if ((unsigned)v > 5)
        return -1;
    Locked l;
    cfg()->lcd_on_time = (BYTE)v;
    return 0;
}

int CfgSetParkingOffVoltage(int v)
{
    if ((unsigned)v > 7)
        return -1;
    Locked l;
    cfg()->parking_off_vol = (BYTE)v;
    return 0;
}

int CfgSetParkingRecTime(int v)
{
    if ((unsigned)v > 7)
        return -1;
    Locked l;
    cfg()->parking_rec_time = (BYTE)v;
    return 0;
}

int CfgSetTimeDisplay(int on)
{
    Locked l;
    // Read, change and write happen under one lock so that a concurrent change of another bit is
    // not lost. From the default 31, off gives 30 and on gives 31 again.
    WORD s = cfg()->nScreenStatus;
    cfg()->nScreenStatus = (WORD)(on ? (s | 1u) : (s & ~1u));
    return 0;
}

int CfgReadSystemFirmwareVersion_major(void) { return 2; }
int CfgReadSystemFirmwareVersion_minor1(void) { return 3; }
int CfgReadSystemFirmwareVersion_minor2(void) { return 3; }
int CfgReadSystemIMicomVersion_major(void) { return 0; }
int CfgReadSystemIMicomVersion_minor1(void) { return 1; }
int CfgReadSystemIMicomVersion_minor2(void) { return 5; }

// Bit (15 - v) for each camera channel whose audio value v is not 255;
// values above 15 have no bit of their own in the 16-bit mask.
int ReadAudioEnableInfo(void)
{
    int mask = 0;
    int channels = MAX_CAMERA_CHANNEL;
    Locked l;
    for (int i = 0; i < channels && i < 5; i++) {
        int v = cfg()->Camera[i].Record.bAudio;
        // The limit keeps the shift count from going negative. Audio value 0 sets 0x8000 and 1
        // sets 0x4000; two channels with the same value share one bit.
        if (v != 255 && v <= 15)
            mask |= 1 << (15 - v);
    }
    return mask & 0xffff;
}

// 255 is the off value, so a camera at 0 counts as on. The first camera with another value settles
// the answer; with no channels the result is 1.
int IsAllAudioOff(void)
{
    int channels = MAX_CAMERA_CHANNEL;
    Locked l;
    for (int i = 0; i < channels && i < 5; i++)
        if (cfg()->Camera[i].Record.bAudio != 255)
            return 0;
    return 1;
}

// ------------------------------------------------------------------ locked live values

void CfgLock(void)
{
    // The mutex is recursive, so one thread may nest calls, but it needs as many CfgUnlock calls
    // as locks before another thread gets in.
    pthread_mutex_lock(&s_config_mutex);
}

void CfgUnlock(void)
{
    pthread_mutex_unlock(&s_config_mutex);
}

// Copies raw bytes from the live record, which lets callers reach a packed field of any alignment.
// A null dst does nothing; a range outside the record fills dst with zeros, so the caller does not
// see old memory.
void CfgReadBytes(size_t offset, void *dst, size_t n)
{
    if (!dst)
        return;
    // Comparing n with the space left avoids offset + n, which could wrap around. In a record of
    // 1000 bytes, offset 990 leaves 10, so n = 20 is refused.
    if (offset > sizeof(KConfig) || n > sizeof(KConfig) - offset) {
        memset(dst, 0, n);
        return;
    }
    Locked l;
    memcpy(dst, (const char *)cfg() + offset, n);
}

void CfgWriteBytes(size_t offset, const void *src, size_t n)
{
    // A range that does not fit is dropped whole, with no partial write and no error.
    if (!src || offset > sizeof(KConfig) || n > sizeof(KConfig) - offset)
        return;
    Locked l;
    memcpy((char *)cfg() + offset, src, n);
}

int CfgReadInt(size_t offset)
{
    int v;
    CfgReadBytes(offset, &v, sizeof v);
    return v;
}

void CfgWriteInt(size_t offset, int value)
{
    CfgWriteBytes(offset, &value, sizeof value);
}

double CfgReadDouble(size_t offset)
{
    double v;
    CfgReadBytes(offset, &v, sizeof v);
    return v;
}

void CfgWriteDouble(size_t offset, double value)
{
    CfgWriteBytes(offset, &value, sizeof value);
}

double CfgGetGpsSpeed(void) { return GET(gps_speed); }
void CfgSetGpsSpeed(double kmh) { SET(gps_speed, kmh); }

double CfgGetGpsSignalAvg(void)
{
#if MOBREC_EDITION_QLT580
    // This edition stores the average; in other builds the getter gives 0 and the setter drops its
    // value, so callers need no switch of their own.
    return GET(gps_signal_avg);
#else
    return 0;
#endif
}

void CfgSetGpsSignalAvg(double avg)
{
#if MOBREC_EDITION_QLT580
    SET(gps_signal_avg, avg);
#else
    (void)avg;
#endif
}

int CfgGetGpsFixed(void) { return GET(gps_fixed); }
void CfgSetGpsFixed(int fixed) { SET(gps_fixed, fixed); }
int CfgGetGpsInsert(void) { return GET(gps_insert); }
void CfgSetGpsInsert(int insert) { SET(gps_insert, insert); }
int CfgGetGpsAgingSet(void) { return GET(gps_aging_set); }
void CfgSetGpsAgingSet(int on) { SET(gps_aging_set, on); }

// The offset of the nested record is the sum of both offsetof values. The whole structure is
// copied under one lock, so its fields come from the same CfgSetGpsRmc call; a null out is
// ignored.
void CfgGetGpsRmc(QV_GPS_GPRMC *out)
{
    if (out)
        CfgReadBytes(offsetof(KConfig, System) + offsetof(KSystem, gps_rmc), out, sizeof *out);
}

void CfgSetGpsRmc(const QV_GPS_GPRMC *in)
{
    if (in)
        CfgWriteBytes(offsetof(KConfig, System) + offsetof(KSystem, gps_rmc), in, sizeof *in);
}

namespace {
// Reads three ints lying side by side from offset on, in one locked copy so that they belong
// together. Callers pass the offset of x, so y and z must follow it directly in KConfig. A null
// pointer skips that value.
void get3(size_t offset, int *x, int *y, int *z)
{
    int v[3];
    CfgReadBytes(offset, v, sizeof v);
    if (x)
        *x = v[0];
    if (y)
        *y = v[1];
    if (z)
        *z = v[2];
}

// Writes the three under one lock; the same layout rule applies as in get3.
void set3(size_t offset, int x, int y, int z)
{
    int v[3] = {x, y, z};
    CfgWriteBytes(offset, v, sizeof v);
}
}  // namespace

void CfgGetGsensorDelta(int *x, int *y, int *z) { get3(offsetof(KConfig, gsensor_x), x, y, z); }
void CfgSetGsensorDelta(int x, int y, int z) { set3(offsetof(KConfig, gsensor_x), x, y, z); }
void CfgGetGsensorOverlay(int *x, int *y, int *z) { get3(offsetof(KConfig, gsensor_overlay_x), x, y, z); }
void CfgSetGsensorOverlay(int x, int y, int z) { set3(offsetof(KConfig, gsensor_overlay_x), x, y, z); }

// These pairs use GET and SET, so a value is copied under the mutex and stored without a range
// check.
int CfgGetFrontDriveFrame(void) { return GET(f_DriveFrame); }
void CfgSetFrontDriveFrame(int fps) { SET(f_DriveFrame, fps); }
int CfgGetFrontParkFrame(void) { return GET(f_ParkFrame); }
void CfgSetFrontParkFrame(int fps) { SET(f_ParkFrame, fps); }
int CfgGetRearDriveFrame(void) { return GET(r_DriveFrame); }
void CfgSetRearDriveFrame(int fps) { SET(r_DriveFrame, fps); }
int CfgGetRearParkFrame(void) { return GET(r_ParkFrame); }
void CfgSetRearParkFrame(int fps) { SET(r_ParkFrame, fps); }
int CfgGetACC(void) { return GET(ACC); }
void CfgSetACC(int acc) { SET(ACC, acc); }

namespace {

bool usable_rate(int fps) { return fps >= CFG_FRAME_RATE_MIN && fps <= CFG_FRAME_RATE_MAX; }

}  // namespace

int CfgStoreFrameRateSetting(int msg_id, int fps)
{
    void (*store)(int) = nullptr;
    int (*old)(void) = nullptr;
    switch (msg_id) {
    case MSG_SET_FCAM_DFRAME: store = CfgSetFrontDriveFrame; old = CfgGetFrontDriveFrame; break;
    case MSG_SET_FCAM_PFRAME: store = CfgSetFrontParkFrame; old = CfgGetFrontParkFrame; break;
    case MSG_SET_RCAM_DFRAME: store = CfgSetRearDriveFrame; old = CfgGetRearDriveFrame; break;
    case MSG_SET_RCAM_PFRAME: store = CfgSetRearParkFrame; old = CfgGetRearParkFrame; break;
    default: return 0;
    }
    if (!usable_rate(fps)) {
        printf("[%s:%d] frame rate %d (%d) refused: %d to %d, %d kept\n", QV_SRC_FILE, __LINE__, fps, msg_id,
               CFG_FRAME_RATE_MIN, CFG_FRAME_RATE_MAX, old());
        return 0;
    }
    store(fps);
    return 1;
}

int CfgStoreACC(int acc)
{
    if (acc != 0 && acc != 1) {
        printf("[%s:%d] ACC %d refused: 0 or 1, %d kept\n", QV_SRC_FILE, __LINE__, acc, CfgGetACC());
        return 0;
    }
    CfgSetACC(acc);
    return 1;
}

int CfgUsableFrameRate(int fps, const char *what)
{
    if (usable_rate(fps))
        return fps;
    printf("[%s:%d] %s frame rate %d unusable: %d used\n", QV_SRC_FILE, __LINE__, what, fps, CFG_FRAME_RATE_DEFAULT);
    return CFG_FRAME_RATE_DEFAULT;
}
