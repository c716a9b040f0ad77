// mmsfb.h - the framebuffer the layer draws into.
//
// MMSFBDev is the framebuffer device ("/dev/fb0" as the configuration
// names it): opened through the board seam, its screen information read,
// all its pages mapped, its pan offset (the first line the panel scans out)
// asked for at every redraw.  MMSFB is the layer's framebuffer object: the
// GUI's screen (the configuration's size, turned onto the panel by its
// rotation) on that device.
//
// MMSFB::getFBDev and MMSFBDev::issueBoardIoctl are declared here and
// defined by the program that needs them (the board's additions of the
// front panel); the layer itself never calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace disko {

class MMSFBDev {
public:
    MMSFBDev() = default;
    ~MMSFBDev();
    MMSFBDev(const MMSFBDev &) = delete;
    MMSFBDev &operator=(const MMSFBDev &) = delete;

    // Opens the device read-write, reads its screen information and maps
    // its memory (every page); false with *why.
    bool openDevice(const std::string &device, std::string *why);
    void closeDevice();
    bool isOpen() const { return fd_ >= 0; }

    unsigned getWidth() const { return width_; }     // the panel's pixels
    unsigned getHeight() const { return height_; }
    unsigned getBitsPerPixel() const { return bpp_; }
    unsigned getLineLength() const { return line_; }
    unsigned getPages() const { return pages_; }
    // The pan offset (in lines) the device reports now; -1 on failure.
    int getPanOffset();
    // Pans the display to a line offset (FBIOPAN_DISPLAY).
    bool panDisplay(unsigned yoffset);
    uint8_t *getMemory() const { return mem_; }
    size_t getMemorySize() const { return size_; }

    // The board's addition: request 9 with argument 0 on the open
    // descriptor; the request's result.
    int issueBoardIoctl();

private:
    int fd_ = -1;
    unsigned width_ = 0, height_ = 0, bpp_ = 0, line_ = 0, pages_ = 0;
    uint8_t *mem_ = nullptr;
    size_t size_ = 0;
};

class MMSFB {
public:
    // The board's addition: the framebuffer object's device object.
    MMSFBDev *getFBDev();

    // The GUI's screen, in its own coordinates.
    unsigned getWidth() const { return width_; }
    unsigned getHeight() const { return height_; }
    // How the GUI lies on the panel: 0, or 90 (turned clockwise).
    int getRotation() const { return rotation_; }

private:
    friend struct ScreenOps;
    MMSFBDev *fbdev_ = nullptr;
    unsigned width_ = 0, height_ = 0;
    int rotation_ = 0;
};

// The layer's framebuffer object: null until an initialisation with the
// graphics flag has opened the device.
MMSFB *getFramebuffer();

}  // namespace disko
