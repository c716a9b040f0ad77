// serial_ctrl.h - a link to the M3 micro-controller that checks its reports
// (identifier and checksum); offered for screen controllers.
#pragma once

#include <pthread.h>
#include <termios.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "disko/disko.h"
#include "m3_frame.h"

class SerialCtrl : public disko::MMSThread {
public:
    SerialCtrl();
    ~SerialCtrl() override;

    void threadMain() override;
    // Checks a report: a bad one is logged and the port's queues dropped.
    void serial_rx(const uint8_t frame[fe::m3::kReportSize]);
    void serial_tx(uint8_t command, uint8_t value);
    // Asks the thread to end; the thread restores the port and closes it.
    void stopLink();
    uint64_t validReports() const { return valid_; }

private:
    std::string name_ = "SerialCtrl";
    std::atomic<bool> stop_{false};
    std::atomic<int> fd_{0};
    struct termios savedTermios_ {};
    uint8_t rx_[fe::m3::kReportSize] = {};
    uint8_t tx_[fe::m3::kCommandSize] = {};
    pthread_cond_t reportSignal_;
    pthread_mutex_t mutex_;
    std::atomic<uint64_t> valid_{0};
};
