// Words shared by every module of the recorder (the system manager's globals).
#include "mobrec_globals.h"

std::atomic<uint8_t> MAX_CAMERA_CHANNEL{0};
char g_SDCARD_DEV_NAME[SDCARD_DEV_NAME_SIZE];
