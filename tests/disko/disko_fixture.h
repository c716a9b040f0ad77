// disko_fixture.h - a board root with the GUI layer's configuration, the
// working directory in it (the front panel runs there), and the layer
// initialised as the front panel does it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board_testing.h"
#include "disko/disko.h"
#include "disko/testing.h"
#include "png_writer.h"
#include "sim.h"

namespace diskotest {

// The front panel's flags: window manager, events, graphics, inputs, theme
// manager, silent, no virtual console.
constexpr unsigned kPanelFlags = 0x33D;

class DiskoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char buf[4096];
        cwd_ = getcwd(buf, sizeof buf) ? buf : "/";
        board::sim::lay_root(root_.dir());
        ASSERT_EQ(chdir(root_.dir().c_str()), 0);
        if (init_on_setup_) {
            ASSERT_TRUE(init());
        }
    }
    void TearDown() override
    {
        disko::testing::shutdown();
        if (scenario_set_) {   // the board's environment is read again only with the layer stopped
            unsetenv("BOARD_SCENARIO");
            board::sim::reload_environment();
        }
        if (chdir(cwd_.c_str()) != 0)
            ADD_FAILURE() << "cannot go back to " << cwd_;
    }

    bool init(unsigned flags = kPanelFlags, const char *config = "./etc/diskorc_arm.xml")
    {
        char arg0[] = "frontend";
        char *argv[] = {arg0, nullptr};
        return disko::init(flags, 1, argv, config, "Quorvane", "Maker");
    }

    // The scenario of this test: set before init (it restarts the board's clock).
    void use_scenario(const std::string &text)
    {
        root_.write_file("/scenario.scn", text);
        setenv("BOARD_SCENARIO", root_.host("/scenario.scn").c_str(), 1);
        board::sim::reload_environment();
        scenario_set_ = true;
    }

    // A dialog file under share/script; returns its relative path.
    std::string dialog(const std::string &name, const std::string &xml)
    {
        root_.write_file("/share/script/" + name, xml);
        return "share/script/" + name;
    }
    // A w x h picture of one colour under share/images; returns its relative path.
    std::string picture(const std::string &name, unsigned w, unsigned h, uint8_t r, uint8_t g, uint8_t b)
    {
        std::vector<uint8_t> rgb((size_t)w * h * 3);
        for (size_t i = 0; i < rgb.size(); i += 3)
            rgb[i] = r, rgb[i + 1] = g, rgb[i + 2] = b;
        root_.write_file("/share/images/" + name, "");
        std::string err;
        EXPECT_TRUE(kstandin::png::write_png(root_.host("/share/images/" + name), rgb.data(), w, h, &err)) << err;
        return "share/images/" + name;
    }
    std::vector<board::sim::TraceLine> disko_trace() const
    {
        std::vector<board::sim::TraceLine> out;
        for (auto &t : root_.trace())
            if (t.node == "disko")
                out.push_back(t);
        return out;
    }

    board::testing::ScratchRoot root_;
    bool init_on_setup_ = true;
    bool scenario_set_ = false;
    std::string cwd_;
};

}  // namespace diskotest
