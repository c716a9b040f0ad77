// test_ctrl.h - a controller with no behaviour of its own, for the tests of
// what the base gives every controller.
#pragma once

#include <string>

#include "base_ctrl.h"

class TestCtrl : public BaseCtrl {
public:
    TestCtrl() { name_ = "TestCtrl"; }
    void reservedA() override {}
    void reservedB() override {}
    void runMicomEvent() override {}
    void reservedC() override {}
    void runRecorderEvent(const std::string &, const std::string &) override {}
    bool init() override { return true; }
    bool loadDialog() override { return true; }
    void timeOutAction(int) override {}
    bool queryA() override { return true; }
    bool queryB() override { return true; }
};
