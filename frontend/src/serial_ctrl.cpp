// serial_ctrl.cpp - the checking link (serial_ctrl.h).
#include "serial_ctrl.h"

#include <fcntl.h>
#include <poll.h>

#include <cstdio>
#include <cstring>

#include "board.h"
#include "fe_log.h"

SerialCtrl::SerialCtrl() : disko::MMSThread("MMSThread", 0, true)
{
    pthread_cond_init(&reportSignal_, nullptr);
    pthread_mutex_init(&mutex_, nullptr);
}

SerialCtrl::~SerialCtrl()
{
    pthread_cond_destroy(&reportSignal_);
    pthread_mutex_destroy(&mutex_);
}

void SerialCtrl::threadMain()
{
    int d = 0;
    while (!stop_) {
        d = board_open("/dev/ttyTCC2", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (d > 0)
            break;
        if (d == 0)
            board_close(d);
        board_usleep(500 * 1000);
    }
    if (d <= 0)
        return;
    board_tcgetattr(d, &savedTermios_);
    struct termios t;
    memset(&t, 0, sizeof t);
    t.c_cflag = B19200 | CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    t.c_cc[VMIN] = 7;
    t.c_cc[VTIME] = 0;
    board_tcflush(d, TCIFLUSH);
    board_tcflush(d, TCIOFLUSH);
    board_tcsetattr(d, TCSANOW, &t);
    fd_ = d;
    while (!stop_) {
        struct pollfd p = {d, POLLIN, 0};
        int r = board_poll(&p, 1, 1000);
        if (r < 0) {
            FE_LOG(name_.c_str(), "SERIAL SELECT ERROR =========================>>>>>");
            board_usleep(100 * 1000);
            continue;
        }
        if (r == 0)
            continue;
        memset(rx_, 0, sizeof rx_);
        ssize_t n = board_read(d, rx_, sizeof rx_);
        if (n < 0) {
            fprintf(stderr, "%s:%d : read error\n", "threadMain", __LINE__);
            board_usleep(100 * 1000);
        } else if (n == (ssize_t)sizeof rx_) {
            serial_rx(rx_);
        }
    }
    board_tcsetattr(d, TCSANOW, &savedTermios_);
    fd_ = 0;
    board_close(d);
    FE_LOG(name_.c_str(), "Quit");
}

void SerialCtrl::serial_rx(const uint8_t f[fe::m3::kReportSize])
{
    fe::m3::ReportCheck c = fe::m3::check_report(f);
    if (c == fe::m3::ReportCheck::ok) {
        valid_++;
        pthread_cond_signal(&reportSignal_);
        return;
    }
    int d = fd_;
    if (d > 0) {
        board_tcflush(d, TCIFLUSH);
        board_tcflush(d, TCIOFLUSH);
    }
    FE_LOG(name_.c_str(), "%s",
           c == fe::m3::ReportCheck::bad_id ? "M3-COMMUNICATION : ID ERROR" : "M3-COMMUNICATION : CHECKSUM ERROR");
    printf("[0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X]\n", f[0], f[1], f[2], f[3], f[4], f[5],
           f[6]);
}

void SerialCtrl::serial_tx(uint8_t command, uint8_t value)
{
    int d = fd_;
    if (d <= 0)
        return;
    fe::m3::make_command(tx_, command, value);
    for (size_t i = 0; i < sizeof tx_; i++) {
        ssize_t w = board_write(d, &tx_[i], 1);
        (void)w;
        board_usleep(5);
    }
}

void SerialCtrl::stopLink() { stop_ = true; }
