// The names of the bus's types and identifiers, made from the protocol
// header's own enumerators, so that a name can never disagree with its value.
#include <charconv>

#include "partner.h"

namespace partner {

// One token gives both parts: #x turns the argument into text without expanding it, so
// N(MSG_POWER_ON) becomes NamedValue{MSG_POWER_ON, "MSG_POWER_ON"}, and a misspelt enumerator
// fails to compile instead of giving a wrong name. The text is a string literal, so a name pointer
// taken from a table stays valid for the whole run. The #undef after the second table keeps so
// short a macro name from replacing an N further down.
#define N(x) NamedValue{x, #x}

// The list is kept by hand: an enumerator added to the protocol header must be added here too, or
// msg_id_name() returns null for it and parse_msg_id() rejects its name, although its number still
// parses. Searches go from front to back, so if two entries shared a value, the earlier one would
// supply the printed name, while both names would still parse.
const std::vector<NamedValue> &msg_ids()
{
    // Built on the first call and constant afterwards. C++ lets one thread run the initialisation
    // of a local static while others wait, so the session's listener thread and a sending thread
    // can both look up names without a lock.
    static const std::vector<NamedValue> ids = {
        // 100-108
        N(MSG_SDCARD_INSERT),
        N(MSG_SDCARD_EJECT),
        N(MSG_SDCARD_CHECK),
        N(MSG_DISK_FORMAT),
        N(MSG_DISK_MAN_CLOSE),
        N(MSG_SDCARD_NOR_NOTIFY),
        N(MSG_SDCARD_EVE_NOTIFY),
        N(MSG_SDCARD_MOT_NOTIFY),
        N(MSG_SDCARD_JPEG_NOTIFY),
        // 200-207
        N(MSG_POWER_ON),
        N(MSG_POWER_OFF),
        N(MSG_POWER_NORPT_OFF),
        N(MSG_POWER_RESET),
        N(MSG_POWER_OFF_ALL),
        N(MSG_SOC_POWER_OFF),
        N(MSG_POWER_OFF_ALL_INSTANTLY),
        N(MSG_POWER_RESET_FACTORY_INIT),
        // 300-311
        N(MSG_EVENT_GSENSOR_ON),
        N(MSG_EVENT_GSENSOR_OFF),
        N(MSG_EVENT_MOTION_ON),
        N(MSG_EVENT_MOTION_OFF),
        N(MSG_EVENT_OVERSPEED_ON),
        N(MSG_EVENT_OVERSPEED_OFF),
        N(MSG_EVENT_MOTION),
        N(MSG_EVENT_INSENSOR),
        N(MSG_EVENT_KEYPAD),
        N(MSG_EVENT_TOUCH),
        N(MSG_EVENT_MANUAL),
        N(MSG_EVENT_END),
        // 400-401
        N(MSG_ENCODER_START),
        N(MSG_ENCODER_STOP),
        // 500-502
        N(MSG_AUDIO_REC_START),
        N(MSG_AUDIO_REC_STOP),
        N(MSG_AUDIO_REC_CLOSE),
        // 600-607
        N(MSG_RECORD_READY),
        N(MSG_RECORD_EVENT_START),
        N(MSG_RECORD_EVENT_STOP),
        N(MSG_RECORD_CHANGE_MODE),
        N(MSG_RECORD_CHANGE_MODE_ONLY),
        N(MSG_RECORD_CLOSE),
        N(MSG_RECORD_PREVIEWONLY),
        N(MSG_RECORD_DEBUGGSENSOR),
        // 700-714
        N(MSG_OPEN_AVX),
        N(MSG_CLOSE_AVX),
        N(MSG_NEXT_FILE_AVX),
        N(MSG_OPEN_TI),
        N(MSG_ADD_TI),
        N(MSG_TI_ADJUST),
        N(MSG_CLOSE_TI),
        N(MSG_OPEN_IFI),
        N(MSG_ADD_IFI),
        N(MSG_IFI_ADJUST),
        N(MSG_CLOSE_IFI),
        N(MSG_OPEN_EI),
        N(MSG_ADD_EI),
        N(MSG_EI_ADJUST),
        N(MSG_CLOSE_EI),
        // 800-814
        N(MSG_OPEN_AVX_EV),
        N(MSG_CLOSE_AVX_EV),
        N(MSG_NEXT_FILE_AVX_EV),
        N(MSG_OPEN_TI_EV),
        N(MSG_ADD_TI_EV),
        N(MSG_TI_ADJUST_EV),
        N(MSG_CLOSE_TI_EV),
        N(MSG_OPEN_IFI_EV),
        N(MSG_ADD_IFI_EV),
        N(MSG_IFI_ADJUST_EV),
        N(MSG_CLOSE_IFI_EV),
        N(MSG_OPEN_EI_EV),
        N(MSG_ADD_EI_EV),
        N(MSG_EI_ADJUST_EV),
        N(MSG_CLOSE_EI_EV),
        // 900-902
        N(MSG_OPEN_AVI),
        N(MSG_CLOSE_AVI),
        N(MSG_NEXT_FILE_AVI),
        // 1000-1002
        N(MSG_OPEN_AVI_EV),
        N(MSG_CLOSE_AVI_EV),
        N(MSG_NEXT_FILE_AVI_EV),
        // 1300-1314
        N(MSG_DIALOG_TIME),
        N(MSG_DIALOG_SOUND),
        N(MSG_DIALOG_SENSE),
        N(MSG_DIALOG_SYSTEM),
        N(MSG_DIALOG_PLAYLIST),
        N(MSG_SHOW_SNAPSHOT_PREV_PAGE),
        N(MSG_SHOW_SNAPSHOT_NEXT_PAGE),
        N(MSG_SHOW_SNAPSHOT_PREV),
        N(MSG_SHOW_SNAPSHOT_NEXT),
        N(MSG_SHOW_SNAPSHOT_END),
        // 1400-1402
        N(MSG_LIVE_OSD_SHOW),
        N(MSG_LIVE_OSD_HIDE),
        N(MSG_LIVE_OSD_KEY),
        // 1500-1510
        N(MSG_PLAY_START),
        N(MSG_PLAY_STOP),
        N(MSG_PLAY_FF),
        N(MSG_PLAY_REW),
        N(MSG_PLAY_PREV),
        N(MSG_PLAY_NEXT),
        N(MSG_PLAY_SWITCH),
        N(MSG_PLAY_ZOOM_IN),
        N(MSG_PLAY_ZOOM_OUT),
        N(MSG_PLAY_MOVE_POS),
        N(MSG_PLAY_DRAW_OSD),
        // 1600-1600
        N(MSG_NOTIFY_WELCOME),
        // 1700-1703
        N(MSG_TOUCH_PRESS),
        N(MSG_TOUCH_RELEASE),
        N(MSG_TOUCH_LONG_PRESS),
        N(MSG_TOUCH_LONG_RELEASE),
        // 1900-1904
        N(MSG_AUDIO_SPEAKEROUT_START),
        N(MSG_AUDIO_SPEAKEROUT_PLAY_LDWS),
        N(MSG_AUDIO_SPEAKEROUT_PLAY_FCMA),
        N(MSG_AUDIO_SPEAKEROUT_STOP),
        N(MSG_AUDIO_SPEAKEROUT_CLOSE),
        // 2000-2067
        N(MSG_UI_RUN_MOBREC),
        N(MSG_UI_RECORDER_INITIALIZE),
        N(MSG_UI_SET_ACC),
        N(MSG_UI_SET_UTCOFFSET),
        N(MSG_UI_ACC_NOTEQUAL),
        N(MSG_UI_REC_STOP),
        N(MSG_UI_REC_STOP_CFM),
        N(MSG_UI_REC_RESTART),
        N(MSG_UI_PARK_START),
        N(MSG_UI_DRV_START),
        N(MSG_UI_BOOT_PARK_RESTART),
        N(MSG_UI_REC_RESTART_CFM),
        N(MSG_UI_CLOSED_MOBREC),
        N(MSG_MOTION_SENSITIVITY),
        N(MSG_UI_GSENSOR_SENSITIVITY),
        N(MSG_UI_PARK_GSENSOR_SENSITIVITY),
        N(MSG_PARKING_RECODE_SET),
        N(MSG_SET_FCAM_DFRAME),
        N(MSG_SET_FCAM_PFRAME),
        N(MSG_SET_RCAM_DFRAME),
        N(MSG_SET_RCAM_PFRAME),
        N(MSG_SET_GPS_DEBUG),
        N(MSG_UI_SET_MEMORYRATIO),
        N(MSG_UI_SET_PARK_BITRATE),
        N(MSG_UI_SET_ZOOM),
        N(MSG_UI_SET_PIP),
        N(MSG_UI_SET_DISPLAY_MUX),
        N(MSG_UI_SET_ALPHA),
        N(MSG_UI_SET_SHORTKEY),
        N(MSG_UI_SET_FRONT_MOTION),
        N(MSG_UI_SET_MAX_CHANNEL),
        N(MSG_UI_SET_UART_OE),
        N(MSG_UI_SET_CHROMAKEY),
        N(MSG_UI_SET_TVOUT),
        N(MSG_UI_SET_TVOUT_CFM),
        N(MSG_UI_SWITCH_RECMODE),
        N(MSG_UI_SWITCH_RECMODE_RRESTART_PRE),
        N(MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM),
        N(MSG_UI_SWITCH_RECMODE_RRESTART_POST),
        N(MSG_UI_SWITCH_RECMODE_RRESTART_POST_CFM),
        N(MSG_UI_SWITCH_RECMODE_PRESTART),
        N(MSG_UI_SWITCH_PARK_CFM),
        N(MSG_UI_SWITCH_NOR_CFM),
        N(MSG_UI_PLAYER_READY),
        N(MSG_UI_PLAYER_START),
        N(MSG_UI_PLAYER_SWITCH_REQ),
        N(MSG_UI_PLAYER_SWITCH_CFM),
        N(MSG_UI_PLAYER_STOP),
        N(MSG_UI_PLAYER_QUIT),
        N(MSG_UI_PLAYER_PAUSE),
        N(MSG_UI_PLAYER_GET_POS),
        N(MSG_UI_PLAYER_SET_POS),
        N(MSG_UI_PLAYER_FPS),
        N(MSG_UI_PLAYER_TOTFRAME),
        N(MSG_UI_PLAYER_CAPTURE_REQ),
        N(MSG_UI_PLAYER_CAPTURE_CFM),
        N(MSG_UI_DISK_KEEP),
        N(MSG_UI_DISK_READONLY),
        N(MSG_UI_REC_READY),
        N(MSG_UI_REC_NOR),
        N(MSG_UI_REC_NOREND),
        N(MSG_UI_REC_MOT),
        N(MSG_UI_REC_MOTEND),
        N(MSG_UI_REC_EVT),
        N(MSG_UI_REC_EVTEND),
        N(MSG_UI_REC_CAP),
        N(MSG_UI_REC_CAPEND),
        N(MSG_UI_CAPTURE),
        // 2100-2101
        N(MSG_JPEG_CAPTURE_SNAPSHOT),
        N(MSG_JPEG_CAPTURE_SNAPSHOT_END),
        // 3000-3001
        N(MSG_PB_A_READY),
        N(MSG_PB_V_READY),
        // 7000-7016
        N(MSG_EVENT_START_NOTIFY),
        N(MSG_EVENT_END_NOTIFY),
        N(MSG_LDWS_SET_ENABLE),
        N(MSG_LDWS_SET_TOPHLINE),
        N(MSG_LDWS_SET_BOTTOMHLINE),
        N(MSG_LDWS_SET_LTIRE),
        N(MSG_LDWS_SET_RTIRE),
        N(MSG_LDWS_SET_LDWS),
        N(MSG_LDWS_SET_AUTOCALIBRATION),
        N(MSG_LDWS_SET_BEEP),
        N(MSG_LDWS_SET_LOFFSET),
        N(MSG_LDWS_SET_ROFFSET),
        N(MSG_UI_LDWS_ONOFF),
        N(MSG_UI_LDWS_WARNING),
        N(MSG_UI_FCMA_WARNING),
        N(MSG_UI_DEBUG_GSENSOR),
        N(MSG_UI_DEBUG_MOTION),
    };
    return ids;
}

// Types have a table of their own because the numbers overlap: 2000 is the type of the recorder's
// notices and also the identifier MSG_UI_RUN_MOBREC, so one shared table could not tell which name
// is meant. parse_msg_id() does not search this table, so a type's name is not accepted where an
// identifier is expected.
const std::vector<NamedValue> &msg_types()
{
    static const std::vector<NamedValue> types = {
        N(MSG_TYPE_DISKMANAGER),
        N(MSG_TYPE_SYSTEM),
        N(MSG_TYPE_EVENT),
        N(MSG_TYPE_ENCODER),
        N(MSG_TYPE_AUDIO_REC),
        N(MSG_TYPE_RECORD),
        N(MSG_TYPE_WRITE_AVX),
        N(MSG_TYPE_WRITE_AVX_EV),
        N(MSG_TYPE_WRITE_AVI),
        N(MSG_TYPE_WRITE_AVI_EV),
        N(MSG_TYPE_NETWORK),
        N(MSG_TYPE_LIVE_MENU_DIALOG),
        N(MSG_TYPE_SHOW_SNAPSHOT),
        N(MSG_TYPE_LIVE_OSD),
        N(MSG_TYPE_PLAY),
        N(MSG_TYPE_NOTIFY),
        N(MSG_TOUCH_LIVE_DISPLAY),
        N(MSG_TOUCH_LIVE_MENU_DIALOG),
        N(MSG_TYPE_AUDIO_SPEAKER),
        N(MSG_TYPE_UI),
        N(MSG_TYPE_CAP_SNAPSHOT),
        N(MSG_TYPE_PB_AV_READY),
        N(MSG_TYPE_SYS_CMD_RUN),
        N(MSG_TYPE_SYS_CMD_CONFIRM),
        N(MSG_TYPE_EVENT_TO_UI),
        N(MSG_TYPE_SYS_CMD_NOTIFY),
    };
    return types;
}

#undef N

namespace {

// A linear scan that returns the first entry with the value. The result points at a string
// literal, so the caller must not free it.
const char *lookup(const std::vector<NamedValue> &table, int value)
{
    for (const NamedValue &nv : table)
        if (nv.value == value)
            return nv.name;
    // Null means that the value is not in the table. It is an ordinary result, since any integer
    // may be looked up.
    return nullptr;
}

}  // namespace

// Null for an unlisted identifier, so check the result before giving it to %s or to a std::string;
// name_of() in the session does this and puts "?" in its place.
const char *msg_id_name(int id)
{
    return lookup(msg_ids(), id);
}

// Follows the same rule as msg_id_name(): null when the type is not listed.
const char *msg_type_name(int type)
{
    return lookup(msg_types(), type);
}

// Accepts the text only if the whole of it is one decimal int: "+5" gives 5 and "-12" gives -12,
// while "", "+", " 7", "12x" and "0x10" give nullopt. An optional is used because 0 and negative
// numbers are valid results and could not double as an error mark.
std::optional<int> parse_int(std::string_view text)
{
    int value = 0;
    // A string_view need not end in a zero byte, so the end is carried as a pointer and not
    // searched for.
    const char *first = text.data(), *last = text.data() + text.size();
    // from_chars takes a leading minus but not a plus, so the plus is skipped here. The first test
    // keeps the dereference away from an empty view.
    if (first != last && *first == '+')
        first++;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // The error code covers text without digits and numbers outside int, such as 2147483648. The
    // pointer test catches what is left behind the digits: for "12x" parsing stops at the x, so
    // ptr is not last.
    if (ec != std::errc() || ptr != last || first == last)
        return std::nullopt;
    return value;
}

// Takes a number or the exact, case-sensitive name of an identifier: "2000" and
// "MSG_UI_RUN_MOBREC" both give 2000. A number is not checked against the table, so identifiers
// without a name can still be used.
std::optional<int> parse_msg_id(std::string_view text)
{
    // This tests whether there is a number, not whether it is non-zero, so "0" is returned as 0
    // and does not fall through to the names.
    if (auto v = parse_int(text))
        return v;
    for (const NamedValue &nv : msg_ids())
        if (text == nv.name)
            return nv.value;
    return std::nullopt;
}

}  // namespace partner
