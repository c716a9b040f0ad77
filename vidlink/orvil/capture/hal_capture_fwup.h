/* hal_capture_fwup.h - the camera firmware-update request of the tool's
 * hardware layer. */
#ifndef HAL_CAPTURE_FWUP_H
#define HAL_CAPTURE_FWUP_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Sends VIDIOC_SET_CAMERA_FWUP {second, first} to capture device `id`: on
 * the hardware layer's descriptor when the device is open, else on one of
 * its own ("/dev/video<id>", closed afterwards; a device that cannot be
 * opened ends the program with status 1).  0, or -1 when the request fails.
 */
int hal_capture_camera_fwup(int id, unsigned first, unsigned second);

#ifdef __cplusplus
}
#endif

#endif /* HAL_CAPTURE_FWUP_H */
