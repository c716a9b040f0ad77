// A fresh board root for each settings test, with the working directory in
// it (the recorder reads "./etc/DEV_TRS7740_FHD4D1.cfg" from there).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "board_testing.h"
#include "mobrec_globals.h"
#include "sim.h"
#include "system_config.h"
#include "system_device.h"

#ifndef STANDARD_DEVCONFIG
#error "STANDARD_DEVCONFIG names the shipped device configuration"
#endif

inline const char *edition_name() { return MOBREC_EDITION_QLT580 ? "qlt580" : "varlo260"; }

inline std::string read_host_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string standard_devconfig() { return read_host_file(STANDARD_DEVCONFIG); }

// The text with the first occurrence of from replaced by to (from must occur).
inline std::string replace_once(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The text with the first occurrence of from replaced, after the first
// occurrence of the section header.
inline std::string replace_in_section(std::string text, const std::string &section, const std::string &from,
                                      const std::string &to)
{
    size_t s = text.find("[" + section + "]");
    EXPECT_NE(s, std::string::npos) << section;
    size_t at = text.find(from, s);
    EXPECT_NE(at, std::string::npos) << from;
    if (s != std::string::npos && at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
        root_ = std::make_unique<board::testing::ScratchRoot>();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(chdir(root_->dir().c_str()), 0);
        MAX_CAMERA_CHANNEL = 0;
        memset(GetConfigRunTime(), 0, sizeof(KConfig));
        memset(SystemDeviceGetDeviceConfig(), 0, sizeof(QV_DEVICE_INFO));
    }

    void TearDown() override
    {
        board::sim::unload_all_drivers();
        if (!old_cwd_.empty()) {
            EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        }
    }

    void write_devconfig(const std::string &text) { root_->write_file("/etc/DEV_TRS7740_FHD4D1.cfg", text); }

    // Reads a device configuration through OpenDeviceConfig (its lines kept quiet).
    QV_DEVICE_INFO *open_devconfig(const std::string &text, std::string *out = nullptr)
    {
        write_devconfig(text);
        ::testing::internal::CaptureStdout();
        QV_DEVICE_INFO *d = OpenDeviceConfig();
        std::string o = ::testing::internal::GetCapturedStdout();
        if (out)
            *out = o;
        return d;
    }

    std::unique_ptr<board::testing::ScratchRoot> root_;
    std::string old_cwd_;
};
