// board_fb.cpp - the board's additions to the GUI layer's framebuffer
// classes: the framebuffer object's device, and the board's request 9.
#include "board.h"
#include "disko/mmsfb.h"

namespace disko {

MMSFBDev *MMSFB::getFBDev() { return fbdev_; }

int MMSFBDev::issueBoardIoctl()
{
    if (fd_ < 0)
        return -1;
    return board_ioctl(fd_, 9, nullptr);
}

}  // namespace disko
