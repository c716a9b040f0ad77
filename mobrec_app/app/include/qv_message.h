/*
 * qv_message.h - the recorder's message bus: the one message record, its
 * types and identifiers.  Shared by the recorder and the user-interface
 * partner program, which talk only through this queue: keep it free of
 * anything edition-dependent.
 *
 * On the wire `msg_type` travels as the System V message type and the 76
 * bytes from `msg_id` to the end are the message text; every send and
 * receive passes exactly QV_MSG_TEXT_SIZE bytes.
 */
#ifndef QV_MESSAGE_H
#define QV_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The bus (all traffic) and the command queue (declared, no traffic). */
#define SYSTEM_MSG_QUEUE_KEY 4753
/* Command records need a queue of their own: their 136-byte text is longer than the 76 bytes a
   receiver on the bus asks for, and msgrcv refuses a longer message by default. */
#define SYSTEM_CMD_QUEUE_KEY 8888
/* The queues are created for the recorder's own account and group. */
#define SYSTEM_MSG_QUEUE_MODE 0660

/* Leaves room for 63 characters and the terminating zero. */
#define QV_MSG_FILENAME_SIZE 64
/* 4 (msg_id) + 64 (filename) + 4 (iValue) + 4 (size) = 76. This is the length to give msgsnd and
   msgrcv, which do not count the type. */
#define QV_MSG_TEXT_SIZE 76         /* sizeof(QV_MESSAGE) less msg_type */
/* Leaves room for 127 characters if the command is zero-terminated. */
#define QV_SYS_CMD_SIZE 128
/* 4 (msg_id) + 128 (cmd) + 4 (size) = 136. */
#define QV_SYS_CMD_TEXT_SIZE 136    /* sizeof(QV_MESSAGE_SYS_CMD) less msg_type */

/* The message record (80 bytes, little-endian, no padding). */
typedef struct QV_MESSAGE {
    /* System V rejects a type of zero or below when sending, and a receiver that asks for a
       positive type gets only messages of that type. The system's own message buffer starts with a
       long, so where long is 64 bits this field cannot serve as that header directly and has to be
       copied into one. */
    int32_t msg_type;                       /* receiving component (__MSG_TYPE__), > 0 */
    /* Not seen by the queue itself: the receiver has to read it after the message has been
       delivered by type. */
    int32_t msg_id;                         /* request or notice (__MSG_ID_SYSTEM__) */
    /* Always travels in full, used or not, since the text length is fixed. Its 64 bytes place
       iValue at 8 + 64 = 72. */
    char filename[QV_MSG_FILENAME_SIZE];    /* zero-terminated path; only MSG_UI_PLAYER_START */
    int32_t iValue;                         /* the integer argument */
    int32_t size;                           /* second argument (record manager: stop now, new mode) */
} QV_MESSAGE;

/* A shell-command record of the command queue (140 bytes). */
typedef struct QV_MESSAGE_SYS_CMD {
    /* The first two fields match QV_MESSAGE, so type and identifier sit at offsets 0 and 4 in both
       records. */
    int32_t msg_type;
    int32_t msg_id;
    char cmd[QV_SYS_CMD_SIZE];
    int32_t size;
} QV_MESSAGE_SYS_CMD;

#ifdef __cplusplus
/* The header is compiled as C and as C++, and the two languages spell the compile-time check
   differently. */
#define QV_MESSAGE_STATIC_ASSERT static_assert
#else
/* This spelling needs C11 or a compiler that offers it as an extension. */
#define QV_MESSAGE_STATIC_ASSERT _Static_assert
#endif
/* Both programs must agree on this layout byte for byte. A change that trips one of these checks
   means rebuilding the recorder and its partner together. */
QV_MESSAGE_STATIC_ASSERT(sizeof(QV_MESSAGE) == 80, "QV_MESSAGE is 80 bytes");
QV_MESSAGE_STATIC_ASSERT(offsetof(QV_MESSAGE, msg_id) == 4, "msg_id at 4");
QV_MESSAGE_STATIC_ASSERT(offsetof(QV_MESSAGE, filename) == 8, "filename at 8");
QV_MESSAGE_STATIC_ASSERT(offsetof(QV_MESSAGE, iValue) == 72, "iValue at 72");
QV_MESSAGE_STATIC_ASSERT(offsetof(QV_MESSAGE, size) == 76, "size at 76");
/* Ties the constant to the record. If filename grew to 128 bytes, the text would be 140 bytes, and
   the build would stop here instead of messages being cut short. */
QV_MESSAGE_STATIC_ASSERT(sizeof(QV_MESSAGE) - offsetof(QV_MESSAGE, msg_id) == QV_MSG_TEXT_SIZE, "76-byte text");
QV_MESSAGE_STATIC_ASSERT(sizeof(QV_MESSAGE_SYS_CMD) == 140, "QV_MESSAGE_SYS_CMD is 140 bytes");
QV_MESSAGE_STATIC_ASSERT(offsetof(QV_MESSAGE_SYS_CMD, cmd) == 8, "cmd at 8");
QV_MESSAGE_STATIC_ASSERT(offsetof(QV_MESSAGE_SYS_CMD, size) == 136, "size at 136");
/* The same tie for the command record: 140 - 4 = 136. */
QV_MESSAGE_STATIC_ASSERT(sizeof(QV_MESSAGE_SYS_CMD) - offsetof(QV_MESSAGE_SYS_CMD, msg_id) == QV_SYS_CMD_TEXT_SIZE,
                         "136-byte text");

/* Message types: the receiving component. */
enum __MSG_TYPE__ {
    /* Types and identifiers are separate number spaces that overlap. For example 200 is
       MSG_TYPE_SYSTEM as a type and MSG_POWER_ON as an identifier, so a value has a meaning only
       together with the field it is in. */
    MSG_TYPE_DISKMANAGER = 100,         /* SD-card manager thread */
    MSG_TYPE_SYSTEM = 200,              /* main control loop */
    MSG_TYPE_EVENT = 300,               /* event manager */
    MSG_TYPE_ENCODER = 400,
    MSG_TYPE_AUDIO_REC = 500,           /* sound capture thread */
    MSG_TYPE_RECORD = 600,              /* record manager */
    MSG_TYPE_WRITE_AVX = 700,
    MSG_TYPE_WRITE_AVX_EV = 800,
    MSG_TYPE_WRITE_AVI = 900,
    MSG_TYPE_WRITE_AVI_EV = 1000,
    MSG_TYPE_NETWORK = 1100,
    MSG_TYPE_LIVE_MENU_DIALOG = 1300,
    /* Lies between two hundreds, and the same number is also the identifier
       MSG_SHOW_SNAPSHOT_PREV_PAGE. */
    MSG_TYPE_SHOW_SNAPSHOT = 1310,
    MSG_TYPE_LIVE_OSD = 1400,
    MSG_TYPE_PLAY = 1500,
    MSG_TYPE_NOTIFY = 1600,
    /* This and the next entry lack the TYPE part in their names but are types, to be put in
       msg_type and not in msg_id. */
    MSG_TOUCH_LIVE_DISPLAY = 1700,
    MSG_TOUCH_LIVE_MENU_DIALOG = 1800,
    MSG_TYPE_AUDIO_SPEAKER = 1900,      /* alert-sound thread */
    /* main sends MSG_UI_RECORDER_INITIALIZE to this type during start-up. */
    MSG_TYPE_UI = 2000,                 /* the user-interface partner program */
    MSG_TYPE_CAP_SNAPSHOT = 2100,
    MSG_TYPE_PB_AV_READY = 3000,
    MSG_TYPE_SYS_CMD_RUN = 4000,
    MSG_TYPE_SYS_CMD_CONFIRM = 5000,
    /* A second type besides MSG_TYPE_UI. A receiver waiting for 2000 does not get messages sent to
       7000. */
    MSG_TYPE_EVENT_TO_UI = 7000,
    MSG_TYPE_SYS_CMD_NOTIFY = 8000,
};

/* Message identifiers, grouped by hundreds; one meaning on every type. */
enum __MSG_ID_SYSTEM__ {
/* 100-108 */
    MSG_SDCARD_INSERT = 100,
    /* Every identifier has its number written out, so adding one does not shift the others.
       Numbers in use must stay as they are, because both programs have them compiled in. */
    MSG_SDCARD_EJECT = 101,
    MSG_SDCARD_CHECK = 102,
    MSG_DISK_FORMAT = 103,
    MSG_DISK_MAN_CLOSE = 104,
    MSG_SDCARD_NOR_NOTIFY = 105,
    MSG_SDCARD_EVE_NOTIFY = 106,
    MSG_SDCARD_MOT_NOTIFY = 107,
    MSG_SDCARD_JPEG_NOTIFY = 108,
    /* 200-207 */
    MSG_POWER_ON = 200,
    MSG_POWER_OFF = 201,
    MSG_POWER_NORPT_OFF = 202,
    MSG_POWER_RESET = 203,
    MSG_POWER_OFF_ALL = 204,
    MSG_SOC_POWER_OFF = 205,
    /* A value of its own, not a flag on MSG_POWER_OFF_ALL; a receiver has to handle 204 and 206
       separately. */
    MSG_POWER_OFF_ALL_INSTANTLY = 206,
    MSG_POWER_RESET_FACTORY_INIT = 207,
    /* 300-311 */
    MSG_EVENT_GSENSOR_ON = 300,
    MSG_EVENT_GSENSOR_OFF = 301,
    MSG_EVENT_MOTION_ON = 302,
    MSG_EVENT_MOTION_OFF = 303,
    MSG_EVENT_OVERSPEED_ON = 304,
    MSG_EVENT_OVERSPEED_OFF = 305,
    /* Distinct from the pair MSG_EVENT_MOTION_ON (302) and MSG_EVENT_MOTION_OFF (303). */
    MSG_EVENT_MOTION = 306,
    MSG_EVENT_INSENSOR = 307,
    MSG_EVENT_KEYPAD = 308,
    MSG_EVENT_TOUCH = 309,
    MSG_EVENT_MANUAL = 310,
    MSG_EVENT_END = 311,
    /* 400-401 */
    MSG_ENCODER_START = 400,
    MSG_ENCODER_STOP = 401,
    /* 500-502 */
    MSG_AUDIO_REC_START = 500,
    MSG_AUDIO_REC_STOP = 501,
    MSG_AUDIO_REC_CLOSE = 502,
    /* 600-607 */
    MSG_RECORD_READY = 600,
    MSG_RECORD_EVENT_START = 601,
    MSG_RECORD_EVENT_STOP = 602,
    MSG_RECORD_CHANGE_MODE = 603,
    /* Distinct from MSG_RECORD_CHANGE_MODE, so a receiver must test for both. */
    MSG_RECORD_CHANGE_MODE_ONLY = 604,
    MSG_RECORD_CLOSE = 605,
    MSG_RECORD_PREVIEWONLY = 606,
    MSG_RECORD_DEBUGGSENSOR = 607,
    /* 700-714 */
    MSG_OPEN_AVX = 700,
    MSG_CLOSE_AVX = 701,
    MSG_NEXT_FILE_AVX = 702,
    MSG_OPEN_TI = 703,
    MSG_ADD_TI = 704,
    MSG_TI_ADJUST = 705,
    MSG_CLOSE_TI = 706,
    MSG_OPEN_IFI = 707,
    MSG_ADD_IFI = 708,
    MSG_IFI_ADJUST = 709,
    MSG_CLOSE_IFI = 710,
    MSG_OPEN_EI = 711,
    MSG_ADD_EI = 712,
    MSG_EI_ADJUST = 713,
    MSG_CLOSE_EI = 714,
    /* 800-814 */
    MSG_OPEN_AVX_EV = 800,
    /* The group repeats the 700 group with 100 added, in the same order: MSG_CLOSE_AVX is 701 and
       this is 801, up to MSG_CLOSE_EI at 714 and MSG_CLOSE_EI_EV at 814. An addition to one group
       should keep the other in step. */
    MSG_CLOSE_AVX_EV = 801,
    MSG_NEXT_FILE_AVX_EV = 802,
    MSG_OPEN_TI_EV = 803,
    MSG_ADD_TI_EV = 804,
    MSG_TI_ADJUST_EV = 805,
    MSG_CLOSE_TI_EV = 806,
    MSG_OPEN_IFI_EV = 807,
    MSG_ADD_IFI_EV = 808,
    MSG_IFI_ADJUST_EV = 809,
    MSG_CLOSE_IFI_EV = 810,
    MSG_OPEN_EI_EV = 811,
    MSG_ADD_EI_EV = 812,
    MSG_EI_ADJUST_EV = 813,
    MSG_CLOSE_EI_EV = 814,
    /* 900-902 */
    MSG_OPEN_AVI = 900,
    MSG_CLOSE_AVI = 901,
    MSG_NEXT_FILE_AVI = 902,
    /* 1000-1002 */
    MSG_OPEN_AVI_EV = 1000,
    /* Mirrors the 900 group in the same way: 901 becomes 1001. */
    MSG_CLOSE_AVI_EV = 1001,
    MSG_NEXT_FILE_AVI_EV = 1002,
    /* 1300-1314 */
    MSG_DIALOG_TIME = 1300,
    MSG_DIALOG_SOUND = 1301,
    MSG_DIALOG_SENSE = 1302,
    MSG_DIALOG_SYSTEM = 1303,
    MSG_DIALOG_PLAYLIST = 1304,
    /* The numbers jump from 1304 to 1310 here; 1305 to 1309 are unassigned. */
    MSG_SHOW_SNAPSHOT_PREV_PAGE = 1310,
    MSG_SHOW_SNAPSHOT_NEXT_PAGE = 1311,
    MSG_SHOW_SNAPSHOT_PREV = 1312,
    MSG_SHOW_SNAPSHOT_NEXT = 1313,
    MSG_SHOW_SNAPSHOT_END = 1314,
    /* 1400-1402 */
    MSG_LIVE_OSD_SHOW = 1400,
    MSG_LIVE_OSD_HIDE = 1401,
    MSG_LIVE_OSD_KEY = 1402,
    /* 1500-1510 */
    MSG_PLAY_START = 1500,
    MSG_PLAY_STOP = 1501,
    MSG_PLAY_FF = 1502,
    MSG_PLAY_REW = 1503,
    MSG_PLAY_PREV = 1504,
    MSG_PLAY_NEXT = 1505,
    MSG_PLAY_SWITCH = 1506,
    MSG_PLAY_ZOOM_IN = 1507,
    MSG_PLAY_ZOOM_OUT = 1508,
    MSG_PLAY_MOVE_POS = 1509,
    MSG_PLAY_DRAW_OSD = 1510,
    /* 1600-1600 */
    MSG_NOTIFY_WELCOME = 1600,
    /* 1700-1703 */
    MSG_TOUCH_PRESS = 1700,
    MSG_TOUCH_RELEASE = 1701,
    MSG_TOUCH_LONG_PRESS = 1702,
    MSG_TOUCH_LONG_RELEASE = 1703,
    /* 1900-1904 */
    MSG_AUDIO_SPEAKEROUT_START = 1900,
    MSG_AUDIO_SPEAKEROUT_PLAY_LDWS = 1901,
    MSG_AUDIO_SPEAKEROUT_PLAY_FCMA = 1902,
    MSG_AUDIO_SPEAKEROUT_STOP = 1903,
    MSG_AUDIO_SPEAKEROUT_CLOSE = 1904,
    /* 2000-2067 */
    MSG_UI_RUN_MOBREC = 2000,
    /* Sent by main after init_disk_manager and before OpenEncoder, so on its arrival the encoder
       may not be open yet. */
    MSG_UI_RECORDER_INITIALIZE = 2001,
    MSG_UI_SET_ACC = 2002,
    MSG_UI_SET_UTCOFFSET = 2003,
    MSG_UI_ACC_NOTEQUAL = 2004,
    MSG_UI_REC_STOP = 2005,
    /* Here the _CFM identifier is the request's number plus one, but that is no rule:
       MSG_UI_REC_RESTART is 2007 and its _CFM is 2011. Use the names and do not compute one from
       the other. */
    MSG_UI_REC_STOP_CFM = 2006,
    MSG_UI_REC_RESTART = 2007,
    MSG_UI_PARK_START = 2008,
    MSG_UI_DRV_START = 2009,
    MSG_UI_BOOT_PARK_RESTART = 2010,
    MSG_UI_REC_RESTART_CFM = 2011,
    MSG_UI_CLOSED_MOBREC = 2012,
    /* Belongs to this group although its name lacks the UI part, like several of the entries that
       follow. */
    MSG_MOTION_SENSITIVITY = 2013,
    MSG_UI_GSENSOR_SENSITIVITY = 2014,
    MSG_UI_PARK_GSENSOR_SENSITIVITY = 2015,
    MSG_PARKING_RECODE_SET = 2016,
    MSG_SET_FCAM_DFRAME = 2017,
    MSG_SET_FCAM_PFRAME = 2018,
    MSG_SET_RCAM_DFRAME = 2019,
    MSG_SET_RCAM_PFRAME = 2020,
    MSG_SET_GPS_DEBUG = 2021,
    MSG_UI_SET_MEMORYRATIO = 2022,
    MSG_UI_SET_PARK_BITRATE = 2023,
    MSG_UI_SET_ZOOM = 2024,
    MSG_UI_SET_PIP = 2025,
    MSG_UI_SET_DISPLAY_MUX = 2026,
    MSG_UI_SET_ALPHA = 2027,
    MSG_UI_SET_SHORTKEY = 2028,
    MSG_UI_SET_FRONT_MOTION = 2029,
    MSG_UI_SET_MAX_CHANNEL = 2030,
    MSG_UI_SET_UART_OE = 2031,
    MSG_UI_SET_CHROMAKEY = 2032,
    MSG_UI_SET_TVOUT = 2033,
    MSG_UI_SET_TVOUT_CFM = 2034,
    MSG_UI_SWITCH_RECMODE = 2035,
    MSG_UI_SWITCH_RECMODE_RRESTART_PRE = 2036,
    /* The PRE and POST steps each have their own _CFM, 2036 with 2037 and 2038 with 2039, so the
       two answers can be told apart. */
    MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM = 2037,
    MSG_UI_SWITCH_RECMODE_RRESTART_POST = 2038,
    MSG_UI_SWITCH_RECMODE_RRESTART_POST_CFM = 2039,
    MSG_UI_SWITCH_RECMODE_PRESTART = 2040,
    MSG_UI_SWITCH_PARK_CFM = 2041,
    MSG_UI_SWITCH_NOR_CFM = 2042,
    MSG_UI_PLAYER_READY = 2043,
    /* The one identifier whose filename field carries a path; with the others a receiver should
       not read that field. */
    MSG_UI_PLAYER_START = 2044,
    MSG_UI_PLAYER_SWITCH_REQ = 2045,
    MSG_UI_PLAYER_SWITCH_CFM = 2046,
    MSG_UI_PLAYER_STOP = 2047,
    MSG_UI_PLAYER_QUIT = 2048,
    MSG_UI_PLAYER_PAUSE = 2049,
    MSG_UI_PLAYER_GET_POS = 2050,
    MSG_UI_PLAYER_SET_POS = 2051,
    MSG_UI_PLAYER_FPS = 2052,
    MSG_UI_PLAYER_TOTFRAME = 2053,
    MSG_UI_PLAYER_CAPTURE_REQ = 2054,
    MSG_UI_PLAYER_CAPTURE_CFM = 2055,
    MSG_UI_DISK_KEEP = 2056,
    MSG_UI_DISK_READONLY = 2057,
    MSG_UI_REC_READY = 2058,
    MSG_UI_REC_NOR = 2059,
    /* From MSG_UI_REC_NOR on, each identifier is followed by its END partner, from 2059 and 2060
       up to 2065 and 2066. */
    MSG_UI_REC_NOREND = 2060,
    MSG_UI_REC_MOT = 2061,
    MSG_UI_REC_MOTEND = 2062,
    MSG_UI_REC_EVT = 2063,
    MSG_UI_REC_EVTEND = 2064,
    MSG_UI_REC_CAP = 2065,
    MSG_UI_REC_CAPEND = 2066,
    MSG_UI_CAPTURE = 2067,
    /* 2100-2101 */
    MSG_JPEG_CAPTURE_SNAPSHOT = 2100,
    MSG_JPEG_CAPTURE_SNAPSHOT_END = 2101,
    /* 3000-3001 */
    MSG_PB_A_READY = 3000,
    MSG_PB_V_READY = 3001,
    /* 7000-7016 */
    MSG_EVENT_START_NOTIFY = 7000,
    /* Differs from MSG_EVENT_END (311), which is in the 300 group. */
    MSG_EVENT_END_NOTIFY = 7001,
    MSG_LDWS_SET_ENABLE = 7002,
    MSG_LDWS_SET_TOPHLINE = 7003,
    MSG_LDWS_SET_BOTTOMHLINE = 7004,
    MSG_LDWS_SET_LTIRE = 7005,
    MSG_LDWS_SET_RTIRE = 7006,
    MSG_LDWS_SET_LDWS = 7007,
    MSG_LDWS_SET_AUTOCALIBRATION = 7008,
    MSG_LDWS_SET_BEEP = 7009,
    MSG_LDWS_SET_LOFFSET = 7010,
    MSG_LDWS_SET_ROFFSET = 7011,
    /* From here the names start with MSG_UI_ again, so a test for the range 2000 to 2067 does not
       catch every MSG_UI_ identifier. */
    MSG_UI_LDWS_ONOFF = 7012,
    MSG_UI_LDWS_WARNING = 7013,
    MSG_UI_FCMA_WARNING = 7014,
    MSG_UI_DEBUG_GSENSOR = 7015,
    MSG_UI_DEBUG_MOTION = 7016,
};

#ifdef __cplusplus
}
#endif

#endif /* QV_MESSAGE_H */
