// sys_ctrl.cpp - the system controller (sys_ctrl.h).
#include "sys_ctrl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "audio_play_ctrl.h"
#include "board.h"
#include "fe_log.h"
#include "popup_ctrl.h"
#include "sd_storage.h"

namespace {

const char *const kM3Port = "/dev/ttyTCC2";
const char *const kCard = "/mnt/SD0";
const char *const kDebugFile = "/mnt/SD0/Configs/debug.xml";
const char *const kMarker = "VARLO260_UPDATE.bin";

// How long the start-up waits for the link thread to run (it polls).
constexpr int kThreadStartWaitMs = 5000;

long long mono_ms()
{
    timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(long long ms)
{
    if (ms <= 0)
        return;
    timespec d{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    board_nanosleep(&d, nullptr);
}

bool file_exists(const char *path)
{
    int fd = board_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    board_close(fd);
    return true;
}

// A command of the firmware writer ran and the writer reported success.
bool writer_ok(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

SysCtrl::SysCtrl() : BaseCtrl(), disko::MMSThread("MMSThread", 0, true)
{
    // 1. the parts, the link's lock, the name and the one event kind
    initLinkLock();

    // 2. the overlay segment
    overlaySegment = get_shm(1577);
    // 3. the theme manager
    if (disko::windowManager())
        g_themeManager = disko::windowManager()->getThemeManager();
    // 4. the link closed and open for sending
    fd = 0;
    txBlocked = 0;
    // 5. the link thread, waited for (bounded), then a second's rest
    start();
    for (long long until = mono_ms() + kThreadStartWaitMs; !isRunning() && mono_ms() < until;)
        board_usleep(1000);
    if (!isRunning())
        FE_LOG(name_.c_str(), "the link thread did not start");
    board_sleep(1);
    // 6. the sound-file player
    g_audioPlayer = new AudioPlayCtrl;
    g_audioPlayer->start();
    // 7., 8.
    if (!loadDialog())
        FE_LOG(name_.c_str(), "%s loadDialog() Error", name_.c_str());
    if (!init())
        FE_LOG(name_.c_str(), "%s init() Error", name_.c_str());
    // 9. theme "Korea", language 1
    setRegion(1);
    // 10. the popups
    g_popupCtrl = new PopupCtrl(&g_popupDialogManager, nullptr);
    // 11. the background by language
    if (mainWindow_) {
        const char *bg = tinyStorage.language == 1   ? "share/images/eng.png"
                         : tinyStorage.language == 2 ? "share/images/jpn.png"
                                                     : "share/images/kor.png";
        mainWindow_->setBackground(bg);
        mainWindow_->refresh();
    }
    // 12. board defaults
    setTouch(true);
    setBacklight(2);
    setVolume(3);
    setModes(0);
    // 13., 14.
    loadDebugConfig();
    systemUpgrade();
    // 15., 16., 17.
    FE_LOG(name_.c_str(), "Creator ... Complete");
    serial_tx(fe::m3::STARTED, 0);
    pause();
}

SysCtrl::SysCtrl(LinkOnly) : BaseCtrl(), disko::MMSThread("MMSThread", 0, true) { initLinkLock(); }

void SysCtrl::initLinkLock()
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&linkLock, &a);
    pthread_mutexattr_destroy(&a);
    name_ = "SysCtrl";
    kinds_[4] = EVENT_SHUTDOWN;
}

SysCtrl::~SysCtrl() { pthread_mutex_destroy(&linkLock); }

bool SysCtrl::loadDialog()
{
    const char *file = "share/script/main.xml";
    mainWindow_ = g_mainDialogManager.loadDialog(file);
    if (!mainWindow_) {
        FE_LOG(name_.c_str(), "(%s) loading XML Error", file);
        return false;
    }
    mainWindow_->setBoolAttribute("focusable", true);
    mainWindow_->show();
    return true;
}

bool SysCtrl::init()
{
    g_controllers.push_back(this);
    signup_ = new disko::MMSEventSignup("SysCtrl");
    signup_->add("KEVOINPUTEVENT");
    signup_->getSignal().connect(sigc::mem_fun(*this, &BaseCtrl::onInputEvent));
    signup_->executeSignup();
    g_displayTimeoutTimer = new disko::MMSTimer;
    g_displayTimeoutTimer->timeOut.connect(sigc::mem_fun(*this, &BaseCtrl::onDisplayTimeout));
    return true;
}

// ------------------------------------------------------------------ the link

int SysCtrl::serial_open(const char *path, struct termios *saved, speed_t speed)
{
    int d = board_open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (d < 0)
        return d;
    board_tcgetattr(d, saved);
    struct termios t;
    memset(&t, 0, sizeof t);
    t.c_cflag = speed | CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 7;
    t.c_cc[VTIME] = 0;
    board_tcflush(d, TCIFLUSH);
    board_tcflush(d, TCIOFLUSH);
    board_tcsetattr(d, TCSANOW, &t);
    FE_LOG(name_.c_str(), "Handle = %d", d);
    return d;
}

void SysCtrl::serial_close(int descriptor, struct termios *saved)
{
    board_tcsetattr(descriptor, TCSANOW, saved);
    FE_LOG(name_.c_str(), "Handle = %d", descriptor);
    if (board_close(descriptor) != 0) {
        FE_LOG(name_.c_str(), "Error Closing M3 Serial : %s\n", strerror(errno));
        return;
    }
    FE_LOG(name_.c_str(), "Close Success");
    fd = 0;
}

void SysCtrl::serial_reopen()
{
    serial_close(fd, &savedTermios);
    for (;;) {
        int d = serial_open(kM3Port, &savedTermios, B19200);
        FE_LOG(name_.c_str(), "Try ReOpen Serial (%s) Port = %d", kM3Port, d);
        if (d > 0) {
            fd = d;
            break;
        }
        if (d == 0)
            board_close(d);
        board_usleep(500 * 1000);
    }
    txBlocked = 0;
}

void SysCtrl::serial_flush()
{
    if (fd > 0) {
        board_tcflush(fd, TCIFLUSH);
        board_tcflush(fd, TCIOFLUSH);
    }
}

void SysCtrl::serial_tx(uint8_t command, uint8_t value)
{
    const int d = fd;
    if (d <= 0 || txBlocked)
        return;
    uint8_t frame[fe::m3::kCommandSize];
    fe::m3::make_command(frame, command, value);
    if (command == fe::m3::STARTED || command == fe::m3::POWER) {
        setVolume(0);
        board_usleep(250 * 1000);
    }
    pthread_mutex_lock(&linkLock);
    memcpy(txFrame, frame, sizeof txFrame);
    for (size_t i = 0; i < sizeof txFrame; i++) {
        ssize_t w = board_write(d, &txFrame[i], 1);
        (void)w;   // write errors are not looked at
        board_usleep(1);
    }
    pthread_mutex_unlock(&linkLock);
}

void SysCtrl::threadMain()
{
    for (;;) {
        int d = serial_open(kM3Port, &savedTermios, B19200);
        FE_LOG(name_.c_str(), "Open Serial (%s) Port = %d", kM3Port, d);
        if (d > 0) {
            fd = d;
            break;
        }
        if (d == 0)
            board_close(d);   // descriptor 0 is no port of ours
        board_usleep(500 * 1000);
    }
    serial_tx(fe::m3::HEARTBEAT, 0);
    for (;;) {
        const long long began = mono_ms();
        bool failed = false;
        struct pollfd p = {fd, POLLIN, 0};
        int r = board_poll(&p, 1, 1000);
        if (r < 0) {
            FE_LOG(name_.c_str(), "SERIAL SELECT ERROR =========================>>>>>");
            txBlocked = 1;
            failed = true;
        } else if (r > 0) {
            uint8_t block[fe::m3::kReportSize] = {};
            pthread_mutex_lock(&linkLock);
            ssize_t n = board_read(fd, block, sizeof block);
            memcpy(rxFrame, block, sizeof rxFrame);
            pthread_mutex_unlock(&linkLock);
            if (n < 0) {
                fprintf(stderr, "%s:%d : read error\n", "threadMain", __LINE__);
                txBlocked = 1;
                failed = true;
            } else if (n != (ssize_t)fe::m3::kReportSize) {
                FE_LOG(name_.c_str(), "Read Size Error:%d.", (int)n);
                txBlocked = 1;
                failed = true;
            }
        }
        serial_tx(fe::m3::HEARTBEAT, 0);
        if (failed)
            sleep_ms(began + 1000 - mono_ms());   // no spinning on a failing port
    }
}

void SysCtrl::raiseMicomEvent()
{
    disko::Event e("KEVOINPUTEVENT.MICOM");
    e.setData("micom", "RX");
    e.raise();
}

// ------------------------------------------------------------------ upgrade, reboot, shutdown

bool SysCtrl::systemUpgrade()
{
    if (!isSdMounted()) {
        FE_LOG(name_.c_str(), "/mnd/SD0:::::::::::::::::::::::::::::::::mount fail.");
        systemReboot();
    }
    FE_LOG(name_.c_str(), "/mnd/SD0:::::::::::::::::::::::::::::::::mount success.");
    char marker[128];
    snprintf(marker, sizeof marker, "%s/%s", kCard, kMarker);
    if (!file_exists(marker)) {
        FE_LOG(name_.c_str(), "File Error (%s)", marker);
        FE_LOG(name_.c_str(), "File Not Exist");
        return true;
    }
    if (g_popupCtrl->isShown())
        g_popupCtrl->showWindow(false);
    g_popupCtrl->popup_firmware_upgrade(120, tinyStorage.language);
    if (mainWindow_) {
        mainWindow_->setBackground("share/images/bg.png");
        mainWindow_->refresh();
    }
    static const struct {
        const char *format, *image;
    } kWrites[] = {
        {"/bin/trs7740_fwup -f %s/%s -t nand1", "VARLO260_FS.bin"},
        {"/bin/trs7740_fwup -f %s/%s -t bootloader", "VARLO260_LOADER.bin"},
        {"/bin/trs7740_fwup -f %s/%s -t mtd", "VARLO260_OS.bin"},
    };
    for (auto &w : kWrites) {
        char cmd[128];
        snprintf(cmd, sizeof cmd, w.format, kCard, w.image);
        int status = board_system(cmd);
        if (!writer_ok(status)) {
            // The images and the marker stay: the next start tries again.
            FE_LOG(name_.c_str(), "===================upgrade fail:%s", cmd);
            return false;
        }
    }
    for (;;) {
        if (!g_popupCtrl->isWaiting())
            break;
        if (g_popupCtrl->progressBarTimeOut()) {
            if (g_popupCtrl->isShown())
                g_popupCtrl->showWindow(false);
            break;
        }
        board_usleep(250 * 1000);
    }
    g_popupCtrl->popup_sys_off(1, tinyStorage.language);
    board_sleep(2);
    printf("SysStat.nodelete: [%d] \n", SysStat.nodelete);
    systemReboot();
}

void SysCtrl::systemReboot()
{
    FE_LOG(name_.c_str(), "systemReboot..nodelete: %d", SysStat.nodelete);
    char cmd[128];
    if (SysStat.nodelete) {
        snprintf(cmd, sizeof cmd, "/bin/touch %s/%s", kCard, "NODELETE.cfg");
        board_system(cmd);
        printf("[%s:%d] %s\n", "src/sys_ctrl", __LINE__, cmd);
    } else {
        snprintf(cmd, sizeof cmd, "/bin/rm -rf /mnt/SD0/VARLO260_*");
        board_system(cmd);
        printf("[%s:%d] %s\n", "src/sys_ctrl", __LINE__, cmd);
    }
    board_system("/bin/sync");
    if (mainWindow_)
        mainWindow_->hide();
    board_sleep(1);
    setBacklight(255);
    for (;;) {
        serial_tx(fe::m3::STARTED, 0);
        board_sleep(1);
        board_system("/sbin/reboot");
        board_sleep(1);
    }
}

void SysCtrl::runShutDownEvent()
{
    FE_LOG(name_.c_str(), "Post System Shutdown");
    serial_tx(fe::m3::STARTED, 0);
    FE_LOG(name_.c_str(), "Post System Shutdown");
}

void SysCtrl::loadDebugConfig()
{
    if (!file_exists(kDebugFile))
        return;
    loadDebugConfigFile(kDebugFile, &SysStat);
}

void SysCtrl::requestReboot()
{
    FE_LOG(name_.c_str(), "requestReboot");
    int r = board_system("/sbin/reboot");
    FE_LOG(name_.c_str(), "requestReboot ret:%d.", r);
    for (;;)
        pause();
}

void rebootNow()
{
    board_system("/sbin/reboot");
    for (;;)
        pause();
}

// ------------------------------------------------------------------ NAND drivers

bool SysCtrl::nandDriverLoadedCheck(const char *module)
{
    int d = board_open("/proc/modules", O_RDONLY | O_CLOEXEC);
    if (d < 0) {
        FE_LOG(name_.c_str(), "Unable to open /proc/modules in checkformodule()");
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = board_read(d, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    board_close(d);
    const size_t len = strlen(module);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, std::min<size_t>(127, (end == std::string::npos ? text.size() : end) - at));
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.size() > len && line.compare(0, len, module) == 0 && line[len] == ' ')
            return true;
    }
    return false;
}

void SysCtrl::nandDriversUnload()
{
    FE_LOG(name_.c_str(), "Unload Nand Drivers");
    printf("\n");
    board_system("/sbin/lsmod");
    printf("\n");
    board_system("/sbin/rmmod tcc_ndd");
    for (int i = 0; i < 5; i++) {
        board_sleep(1);
        if (!nandDriverLoadedCheck("tcc_ndd"))
            break;
    }
    board_system("/sbin/rmmod TCC8920_nand");
    for (int i = 0; i < 5; i++) {
        board_sleep(1);
        if (!nandDriverLoadedCheck("TCC8920_nand"))
            break;
    }
    board_sleep(1);
    printf("\n");
    board_system("/sbin/lsmod");
    printf("\n");
}

void SysCtrl::nandDriversLoad()
{
    FE_LOG(name_.c_str(), "Load Nand Drivers");
    printf("\n\n %s : start\n", "nandDriversLoad");
    board_system("/sbin/lsmod");
    printf("\n");
    board_system("/sbin/insmod /lib/modules/TCC8920_nand.ko");
    for (int i = 0; i < 5; i++) {
        board_sleep(1);
        if (nandDriverLoadedCheck("TCC8920_nand"))
            break;
    }
    board_sleep(1);
    board_system("/sbin/insmod /lib/modules/TCC8920_ndd.ko");
    for (int i = 0; i < 5; i++) {
        board_sleep(1);
        if (nandDriverLoadedCheck("tcc_ndd"))
            break;
    }
    board_sleep(5);
    printf("\n\n %s : confirm\n", "nandDriversLoad");
    board_system("/sbin/lsmod");
    printf("\n");
    board_system("/bin/sync");
}
