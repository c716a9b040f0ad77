// What a freshly formatted card and the board itself hold, laid by
// "board init" (and by the test fixtures) before the device models add
// theirs: the card's folders, the driver files in NAND, and the kernel's
// proc and sysfs nodes with the values a booted board shows.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim.h"

namespace fs = std::filesystem;

namespace board::sim {

// The kernel modules in /nand1/driver_files, in the order the recorder and
// the bring-up tool load them.
const std::vector<std::string> &core_module_files()
{
    static const std::vector<std::string> files = {
        "qv_sensor_front_PO2210N_drv.ko", "qv_sensor_rear_HM0435_drv.ko",
        "qv_capture0_drv.ko", "qv_capture1_drv.ko", "qv_capture2_drv.ko", "qv_capture3_drv.ko",
        "vpu_manager.ko", "vpu_encoder.ko", "vpu_decoder.ko",
        "qv_mux_drv.ko",
    };
    return files;
}

namespace {

void put(const std::string &host_root, const std::string &board_path, const std::string &text)
{
    fs::path p = host_root + board_path;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

void lay_core_root(const std::string &host_root)
{
    for (const char *dir : {"/mnt/SD0/Configs", "/mnt/SD0/log", "/nand1/driver_files", "/dev", "/tmp",
                            "/etc"})
        fs::create_directories(host_root + dir);

    for (auto &m : core_module_files())
        put(host_root, "/nand1/driver_files/" + m,
            "simulated kernel module " + m.substr(0, m.size() - 3) + "\n");

    // Block devices: the NAND and the card (one FAT partition).
    put(host_root, "/proc/partitions",
        "major minor  #blocks  name\n"
        "\n"
        " 250        0    3932160 ndda\n"
        " 250        1    3670016 ndda1\n"
        " 179        0    7761920 mmcblk0\n"
        " 179        1    7757824 mmcblk0p1\n");
    put(host_root, "/proc/mounts",
        "rootfs / rootfs rw 0 0\n"
        "proc /proc proc rw,relatime 0 0\n"
        "sysfs /sys sysfs rw,relatime 0 0\n"
        "tmpfs /dev tmpfs rw,relatime,mode=755 0 0\n"
        "/dev/ndda1 /nand1 ext4 rw,relatime,barrier=1,data=ordered 0 0\n"
        "/dev/mmcblk0p1 /mnt/SD0 vfat rw,relatime,fmask=0022,dmask=0022,codepage=cp437,"
        "iocharset=iso8859-1,shortname=mixed,errors=remount-ro 0 0\n");

    // Kernel tunings at their boot values.
    const std::pair<const char *, const char *> vm[] = {
        {"vfs_cache_pressure", "100"},   {"dirty_expire_centisecs", "3000"},
        {"dirty_writeback_centisecs", "500"}, {"min_free_kbytes", "2048"},
        {"dirty_background_ratio", "10"}, {"dirty_ratio", "20"},
        {"overcommit_ratio", "50"},       {"drop_caches", "0"},
    };
    for (auto &[name, value] : vm)
        put(host_root, std::string("/proc/sys/vm/") + name, std::string(value) + "\n");
    put(host_root, "/proc/sys/kernel/hung_task_timeout_secs", "120\n");
    put(host_root, "/sys/block/mmcblk0/queue/scheduler", "noop deadline [cfq]\n");

    // Board control nodes: rear camera (I2C 0x44) presence and power,
    // the I2C device at 0x77, the GPIO block, the serial link chip (0x60),
    // the GPS fix report and the touch controller.
    const std::pair<const char *, const char *> nodes[] = {
        {"/sys/devices/platform/i2c-gpio.2/i2c-2/2-0044/check", "1"},
        {"/sys/devices/platform/i2c-gpio.2/i2c-2/2-0044/disable", "0"},
        {"/sys/devices/platform/i2c-gpio.2/i2c-2/2-0077/disable", "0"},
        {"/sys/devices/platform/i2c-gpio.2/i2c-2/2-0077/write", "0"},
        {"/sys/devices/platform/kevo-gpio/rcamenable", "1"},
        {"/sys/devices/platform/kevo-gpio/gpsenable", "1"},
        {"/sys/devices/platform/kevo-gpio/backlight", "5000"},
        {"/sys/devices/platform/kevo-gpio/mode", "0"},
        {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mode", "0"},
        {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check", "1"},
        {"/sys/bus/i2c/drivers/sedes/2-0060/enable", "0"},
        {"/sys/devices/platform/report/gps", "1"},
        {"/proc/ak4184", "i"},
    };
    for (auto &[path, value] : nodes)
        put(host_root, path, std::string(value) + "\n");
}

}  // namespace board::sim
