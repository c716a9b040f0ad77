// The board's device configuration, driver loading and the sysfs helpers.
#include "system_device.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board.h"
#include "lib_file_cfg.h"
#include "mobrec_globals.h"

namespace {

// The one device record behind every function here that takes a channel. It is all zero until
// OpenDeviceConfig fills it, and it has no lock: the setters write to it directly, and
// OpenDeviceConfig and SystemDeviceGetDeviceConfig hand out its address.
QV_DEVICE_INFO s_device_info;

// Being noreturn, it lets callers go on after a failed check without a return of their own:
// OpenDeviceConfig uses f right after its null test. The exit status of 1 tells the parent process
// that start-up failed.
[[noreturn]] void end_process()
{
    fflush(stdout);
    fflush(stderr);
    exit(1);
}

// A missing section is fatal, so the reads that follow it can count on the section being there.
// Call it before the first fcfg_get_value of each section.
void require_section(const char *section, fcfg_file_t *f)
{
    if (!fcfg_check_section(section, f)) {
        printf("ERROR:: no section found! :%s\n", section);
        end_process();
    }
}

// Fills one camera record from its section. The record must be zeroed beforehand, because a
// disabled front camera returns after its first key and leaves all its other fields as they were.
// The rear section is read in full even when disabled, and it alone has loadSenDependBoard. The
// capture paths do not come from the file; SystemDeviceConfigUpdatePath sets them.
void read_camera(const char *section, QV_CAMERA_INFO *cam, bool rear, fcfg_file_t *f)
{
    // The cast keeps the low eight bits, so 1 stays 1 but 256 would become 0 and count as
    // disabled. The same holds for the other one-byte keys, and the 16-bit sizes wrap at 65536.
    cam->enable = (uint8_t)fcfg_get_value(section, "enable", f);
    if (!rear && cam->enable == 0)
        return;
    cam->sensorType = (uint8_t)fcfg_get_value(section, "sensorType", f);
    cam->width = (uint16_t)fcfg_get_value(section, "width", f);
    cam->height = (uint16_t)fcfg_get_value(section, "height", f);
    cam->maxFrameRate = (uint16_t)fcfg_get_value(section, "maxFrameRate", f);
    cam->supportResolution0 = (uint32_t)fcfg_get_value(section, "supportResolution0", f);
    cam->supportResolution1 = (uint32_t)fcfg_get_value(section, "supportResolution1", f);
    cam->supportResolution2 = (uint32_t)fcfg_get_value(section, "supportResolution2", f);
    cam->supportSubstream = (uint8_t)fcfg_get_value(section, "supportSubstream", f);
    cam->subWidth = (uint16_t)fcfg_get_value(section, "subWidth", f);
    cam->subHeight = (uint16_t)fcfg_get_value(section, "subHeight", f);
    cam->sedes = (uint8_t)fcfg_get_value(section, "sedes", f);
    if (rear)
        cam->loadSenDependBoard = (uint8_t)fcfg_get_value(section, "loadSenDependBoard", f);
}

// Channel 0 is the front camera and every other number, negative ones included, is the rear one.
// The result is therefore never null, and the callers need no check.
QV_CAMERA_INFO *camera_of(int channel)
{
    return channel == 0 ? &s_device_info.frontCamera : &s_device_info.rearCamera;
}

void run_command(const char *command)
{
    board_system(command);
}

}  // namespace

// ------------------------------------------------------------------ the device record

QV_DEVICE_INFO *OpenDeviceConfig(void)
{
    const char *file = DEVICE_CONFIG_FILE;
    QV_DEVICE_INFO *d = &s_device_info;
    // Clearing first makes a repeated call start afresh and gives 0 to the fields the file does
    // not supply, such as the capture paths and subStream. Values stored by the setters are lost
    // here too, and code that kept the pointer sees the record empty while it is being refilled.
    memset(d, 0, sizeof *d);

    printf("%s::%d >> DeviceConfigOpen : filePath : %s\n", __func__, __LINE__, file);
    fcfg_file_t *f = fcfg_open(file, "r");
    if (!f) {
        printf("%s::%d >> There is no Device Config file!\n", __func__, __LINE__);
        end_process();
    }

    require_section("DEVICE_INFO", f);
    d->version = (uint32_t)fcfg_get_value("DEVICE_INFO", "version", f);
    // File versions below 100 are refused: 99 ends the process, 100 is the first that is read. The
    // test comes before any other key, so nothing is taken from a file with an older layout.
    if (d->version <= 99) {
        printf("%s::%d >> ERROR!! DEVICE INFO FILE VERSION MISSMATCH!!\n", __func__, __LINE__);
        end_process();
    }
    int r = fcfg_getString("DEVICE_INFO", "modelName", d->modelName, (int)sizeof d->modelName, f);
    // Unlike a missing section, a missing model name is not fatal. The field is cleared again so
    // that a read that failed halfway leaves an empty name and not part of one.
    if (r != 1) {
        memset(d->modelName, 0, sizeof d->modelName);
        printf("<\"%s:%s:%d\" is not exist!>\n", "DEVICE_INFO", "modelName", r);
    }
    d->mainChip = (uint8_t)fcfg_get_value("DEVICE_INFO", "mainChip", f);
    d->gSensor = (uint8_t)fcfg_get_value("DEVICE_INFO", "gSensor", f);
    d->GPS = (uint8_t)fcfg_get_value("DEVICE_INFO", "GPS", f);
    d->keyPad = (uint8_t)fcfg_get_value("DEVICE_INFO", "keyPad", f);
    d->liveDisplay = (uint8_t)fcfg_get_value("DEVICE_INFO", "liveDisplay", f);
    d->useDetectRearCam = (uint8_t)fcfg_get_value("DEVICE_INFO", "useDetectRearCam", f);
    d->autoBacklightOn = (uint8_t)fcfg_get_value("DEVICE_INFO", "autoBacklightOn", f);

    require_section("FRONT_CAMERA", f);
    read_camera("FRONT_CAMERA", &d->frontCamera, false, f);

    require_section("REAR_CAMERA", f);
    read_camera("REAR_CAMERA", &d->rearCamera, true, f);

    require_section("NETWORK", f);
    d->networkenable = (uint8_t)fcfg_get_value("NETWORK", "enable", f);
    d->networktype = (uint8_t)fcfg_get_value("NETWORK", "networkType", f);

    // This is a count of enabled cameras, 0 to 2, and not the highest channel number: a rear
    // camera alone gives 1, just as a front camera alone does. The global bounds the
    // channel-indexed accessors of KConfig, which accept up to MAX_CAMERA_CHANNEL + 2.
    uint8_t channels = 0;
    if (d->frontCamera.enable)
        channels++;
    if (d->rearCamera.enable)
        channels++;
    MAX_CAMERA_CHANNEL = channels;
    printf("%s:%d ## MAX_CAMERA_CHANNEL : %d ##\n", __func__, __LINE__, (int)channels);
    // The file is closed only here because the earlier failures all end the process.
    fcfg_close(f);
    return d;
}

QV_DEVICE_INFO *SystemDeviceGetDeviceConfig(void)
{
    return &s_device_info;
}

int SystemDeviceGetModelName(char *modelName)
{
    if (!modelName)
        return 0;
    // Only the characters of the name are copied, with no terminator, so a caller that wants a
    // string passes a buffer cleared beforehand and longer than modelName. strnlen stops at the
    // end of the field when the name fills it completely.
    memcpy(modelName, s_device_info.modelName, strnlen(s_device_info.modelName, sizeof s_device_info.modelName));
    return 1;
}

int SystemDeviceGetSupportRes(int channel)
{
    return (int)camera_of(channel)->supportResolution0;
}

int SystemDeviceGetDeviceEnable(int channel)
{
    return camera_of(channel)->enable;
}

int SystemDeviceGetRes(int channel, int *pwidth, int *pheight)
{
    const QV_CAMERA_INFO *cam = camera_of(channel);
    int w = cam->width, h = cam->height;
    if (pwidth)
        *pwidth = w;
    if (pheight)
        *pheight = h;
    if (channel == 0)
        printf(">>>>> Get :: frontCamera %dx%d\n", w, h);
    else
        printf(">>>>> Get :: rearCamera %dx%d\n", w, h);
    return 0;
}

int SystemDeviceGetSubRes(int channel, int *pwidth, int *pheight)
{
    // Sub-streams have their own channel numbers here: 2 is the front camera's and 3 the rear's.
    // Any other channel leaves the outputs untouched and still returns 0, so the caller should set
    // them before the call.
    const QV_CAMERA_INFO *cam = channel == 2 ? &s_device_info.frontCamera
                                : channel == 3 ? &s_device_info.rearCamera
                                               : nullptr;
    if (cam) {
        if (pwidth)
            *pwidth = cam->subWidth;
        if (pheight)
            *pheight = cam->subHeight;
    }
    return 0;
}

int SystemDeviceGetCapturePathMain(int channel)
{
    if (channel == 0)
        return s_device_info.frontCamera.capturePath;
    if (channel == 1)
        return s_device_info.rearCamera.capturePath;
    // The 0 for an unknown channel equals the front camera's main path as set by
    // SystemDeviceConfigUpdatePath, so the result cannot be used to tell whether the channel was
    // valid.
    return 0;
}

int SystemDeviceGetCapturePathSub(int channel)
{
    if (channel == 0)
        return s_device_info.frontCamera.subCapturePath;
    if (channel == 1)
        return s_device_info.rearCamera.subCapturePath;
    return 0;
}

int SystemDeviceGetNetworkUse(void) { return s_device_info.networkenable; }
int SystemDeviceGetDetectRearcameraUse(void) { return s_device_info.useDetectRearCam; }
int SystemDeviceGetFrontCameraSensorType(void) { return s_device_info.frontCamera.sensorType; }
int SystemDeviceGetRearCameraSensorType(void) { return s_device_info.rearCamera.sensorType; }

int SystemDeviceSetRes(int channel, int width, int height)
{
    QV_CAMERA_INFO *cam = camera_of(channel);
    // Only the record in memory changes, and the next OpenDeviceConfig replaces it with the file's
    // values. Sizes are kept in 16 bits, while the message prints the arguments as they were
    // passed.
    cam->width = (uint16_t)width;
    cam->height = (uint16_t)height;
    printf(channel == 0 ? ">>>>> frontCamera %dx%d\n" : ">>>>> rearCamera %dx%d\n", width, height);
    return 0;
}

// The channel is the camera number here, 0 for front and anything else for rear, and not the
// sub-stream number SystemDeviceGetSubRes takes. A size set with channel 0 is read back with
// channel 2; one set with channel 1 is read back with channel 3.
int SystemDeviceSetDeviceSubRes(int channel, int width, int height)
{
    QV_CAMERA_INFO *cam = camera_of(channel);
    cam->subWidth = (uint16_t)width;
    cam->subHeight = (uint16_t)height;
    printf(channel == 0 ? ">>>>> frontCamera sub %dx%d\n" : ">>>>> rearCamera sub %dx%d\n", width, height);
    return 0;
}

int SystemDeviceSetsupportResolution0(int channel, int res)
{
    camera_of(channel)->supportResolution0 = (uint32_t)res;
    printf(channel == 0 ? ">>>>> frontCamera :supportResolution0 = %d\n" : ">>>>> rearCamera :supportResolution0 = %d\n",
           res);
    return 0;
}

int SystemDeviceSetsupportResolution1(int channel, int res)
{
    camera_of(channel)->supportResolution1 = (uint32_t)res;
    printf(channel == 0 ? ">>>>> frontCamera supportResolution1 = %d\n" : ">>>>> rearCamera supportResolution1 = %d\n",
           res);
    return 0;
}

int SystemDeviceSetDeviceEnable(int channel)
{
    // MAX_CAMERA_CHANNEL is counted in OpenDeviceConfig and does not follow this change.
    camera_of(channel)->enable = 1;
    printf(channel == 0 ? ">>>>> frontCamera enable = 1\n" : ">>>>> rearCamera enable = 1\n");
    return 0;
}

int SystemDeviceConfigUpdatePath(QV_DEVICE_INFO *deviceInfo, int type)
{
    if (!deviceInfo)
        return 0;
    // Each camera has a pair of paths, main then sub: 0 and 1 for the front, 2 and 3 for the rear.
    // Call this after OpenDeviceConfig, which resets them all to 0.
    deviceInfo->frontCamera.capturePath = 0;
    deviceInfo->frontCamera.subCapturePath = 1;
    deviceInfo->rearCamera.capturePath = 2;
    deviceInfo->rearCamera.subCapturePath = 3;
    // Type 1 turns sub-streams on at 800x480 and overrides what the file gave for them. The rear
    // camera gets one only if it is enabled. With any other type the sub-stream fields keep their
    // values.
    if (type == 1) {
        deviceInfo->frontCamera.supportSubstream = 1;
        deviceInfo->frontCamera.subWidth = 800;
        deviceInfo->frontCamera.subHeight = 480;
        if (deviceInfo->rearCamera.enable) {
            deviceInfo->rearCamera.supportSubstream = 1;
            deviceInfo->rearCamera.subWidth = 800;
            deviceInfo->rearCamera.subHeight = 480;
        }
        deviceInfo->subStream = 1;
    }
    return 1;
}

namespace {
void print_camera(const QV_CAMERA_INFO &c)
{
    printf("  enable             : %d\n", c.enable);
    printf("  sensorType         : %d\n", c.sensorType);
    printf("  width x height     : %d x %d\n", c.width, c.height);
    printf("  maxFrameRate       : %d\n", c.maxFrameRate);
    printf("  capturePath        : %d\n", c.capturePath);
    printf("  supportResolution0 : %u\n", (unsigned)c.supportResolution0);
    printf("  supportResolution1 : %u\n", (unsigned)c.supportResolution1);
    printf("  supportResolution2 : %u\n", (unsigned)c.supportResolution2);
    printf("  supportSubstream   : %d\n", c.supportSubstream);
    printf("  sub width x height : %d x %d\n", c.subWidth, c.subHeight);
    printf("  subMaxFrameRate    : %d\n", c.subMaxFrameRate);
    printf("  subCapturePath     : %d\n", c.subCapturePath);
    printf("  fpscontrol         : %d\n", c.fpscontrol);
    printf("  sedes              : %d\n", c.sedes);
    printf("  loadSenDependBoard : %d\n", c.loadSenDependBoard);
}
}  // namespace

int DeviceConfigPrint(const QV_DEVICE_INFO *deviceInfo)
{
    // A null pointer selects the module's own record, so the current configuration can be printed
    // without fetching it first. SystemDeviceOpenDrivers treats null the same way.
    const QV_DEVICE_INFO &d = deviceInfo ? *deviceInfo : s_device_info;
    const char *eq = "==================================================";
    const char *dash = "--------------------------------------------------";
    printf("%s\n Device Config\n%s\n", eq, eq);
    printf("  version            : %u\n", (unsigned)d.version);
    // The precision stops the output after 32 characters, so a name that fills its field without a
    // terminator is not read past that point.
    printf("  modelName          : %.32s\n", d.modelName);
    printf("  mainChip           : %d\n", d.mainChip);
    printf("  language           : %d\n", d.language);
    printf("  gSensor            : %d\n", d.gSensor);
    printf("  GPS                : %d\n", d.GPS);
    printf("  keyPad             : %d\n", d.keyPad);
    printf("  liveDisplay        : %d\n", d.liveDisplay);
    printf("  parkingMode        : %d\n", d.parkingMode);
    printf("  playBack           : %d\n", d.playBack);
    printf("  snapShot           : %d\n", d.snapShot);
    printf("  subStream          : %d\n", d.subStream);
    printf("  continuePostRecTime: %d\n", d.continuePostRecTime);
    printf("  lafal              : %d\n", d.lafal);
    printf("  networkenable      : %d\n", d.networkenable);
    printf("  networktype        : %d\n", d.networktype);
    printf("  useDetectRearCam   : %d\n", d.useDetectRearCam);
    printf("  autoBacklightOn    : %d\n", d.autoBacklightOn);
    printf("%s\n Front Camera\n%s\n", dash, dash);
    print_camera(d.frontCamera);
    printf("%s\n Rear Camera\n%s\n", dash, dash);
    print_camera(d.rearCamera);
    printf("%s\n", eq);
    return 0;
}

// ------------------------------------------------------------------ driver loading

int SystemDeviceOpenDrivers(const QV_DEVICE_INFO *deviceInfo)
{
    const QV_DEVICE_INFO *d = deviceInfo ? deviceInfo : &s_device_info;

    // insmod, unlike modprobe, does not load what a module depends on, so the order of these
    // commands matters: a module that uses symbols of another has to come after it. Both sensor
    // drivers are loaded whatever the record says about the cameras.
    run_command("insmod /nand1/driver_files/qv_sensor_front_PO2210N_drv.ko");
    printf(">>>>> [%s:%d] Load sensor PO2210N[front] <<<<<\n", QV_SRC_FILE, __LINE__);
    run_command("insmod /nand1/driver_files/qv_sensor_rear_HM0435_drv.ko");
    printf(">>>>> [%s:%d] Load sensor HM0435[rear] <<<<<\n", QV_SRC_FILE, __LINE__);

    run_command("insmod /nand1/driver_files/qv_capture0_drv.ko");
    run_command("insmod /nand1/driver_files/qv_capture1_drv.ko");
    run_command("insmod /nand1/driver_files/qv_capture2_drv.ko");
    run_command("insmod /nand1/driver_files/qv_capture3_drv.ko");

    run_command("insmod /nand1/driver_files/vpu_manager.ko");
    run_command("insmod /nand1/driver_files/vpu_encoder.ko");
    run_command("insmod /nand1/driver_files/vpu_decoder.ko");

    // Of the whole record only liveDisplay has a say in the loading. The value 4 passes cvbs_gui=1
    // to the mux driver as a module parameter at load time.
    if (d->liveDisplay == 4) {
        run_command("insmod /nand1/driver_files/qv_mux_drv.ko cvbs_gui=1");
        printf(">>>>> [%s:%d] Only CVBS on/off and CVBS GUI <<<<<\n", QV_SRC_FILE, __LINE__);
    } else {
        run_command("insmod /nand1/driver_files/qv_mux_drv.ko");
        printf(">>>>> [%s:%d] LCD on/off and LCD GUI and CVBS on/off and Not CVBS GUI <<<<<\n", QV_SRC_FILE,
               __LINE__);
    }
    printf(">>>>> There are drivers in NAND dir [%s:%d] load drivers.\n", QV_SRC_FILE, __LINE__);
    // The result says that the commands were issued, not that every module loaded, since
    // run_command passes no status back.
    return 1;
}

// ------------------------------------------------------------------ sysfs helpers

int sysfs_read(const char *path, char *s, int num_bytes)
{
    // At least one byte is needed for the terminator. A size of 1 is valid and gives an empty
    // string.
    if (!path || !s || num_bytes < 1)
        return -1;
    int fd = board_open(path, O_RDONLY);
    if (fd < 0) {
        printf("Error opening %s: %s\n", path, strerror(errno));
        return -1;
    }
    // One byte is held back for the terminator: with num_bytes 8, up to 7 bytes are read and s[7]
    // is the last place the '\0' can go. There is a single read, so longer content is cut off, and
    // a trailing newline from the node stays in the string.
    ssize_t n = board_read(fd, s, (size_t)num_bytes - 1);
    if (n < 0) {
        // errno is saved at once because a later library call may change it before the message is
        // built.
        int e = errno;
        printf("Error writing to %s: %s\n", path, strerror(e));
        board_close(fd);
        return -1;
    }
    s[n] = '\0';
    board_close(fd);
    return 0;
}

// Success is 1 and failure 0, the opposite sense to sysfs_read, which gives 0 for success and -1
// for failure. Check the two results differently.
int sysfs_write(const char *sysfile, const char *value)
{
    if (!sysfile || !value)
        return 0;
    // Without O_CREAT a missing node makes the open fail; no ordinary file is created in its
    // place.
    int fd = board_open(sysfile, O_WRONLY | O_TRUNC);
    if (fd < 0) {
        fprintf(stderr, "FAILED: Cannot open %s for writing: %m\n", sysfile);
        return 0;
    }
    size_t len = strlen(value);
    ssize_t w = board_write(fd, value, len);
    // A short write counts as a failure, because the node may have acted on part of the value. It
    // does not set errno, so EIO is put there for %m to print: 3 bytes written of 5 is reported as
    // an I/O error and not as some earlier one.
    if (w != (ssize_t)len) {
        if (w >= 0)
            errno = EIO;
        fprintf(stderr, "FAILED: Error writing %s to %s: %m\n", value, sysfile);
        board_close(fd);
        return 0;
    }
    board_close(fd);
    return 1;
}

int sysfs_exists(const char *sysfile)
{
    if (!sysfile)
        return 0;
    // The cheap test comes first: access with F_OK asks only whether the file exists, not whether
    // it can be read. A null or absent host path is not yet a no, and the open below decides.
    const char *host = board_path(sysfile);
    if (host && access(host, F_OK) == 0)
        return 1;
    // A node the board serves from code has no file of its own.
    int fd = board_open(sysfile, O_RDONLY);
    if (fd < 0)
        return 0;
    // The open was only a probe, so the descriptor is closed at once without reading.
    board_close(fd);
    return 1;
}
