#!/usr/bin/env python3
"""Lays the expected default run-time configuration image (config.dat) byte
by byte from the record's offset table, independently of the recorder's code.

usage: make_default_config.py EDITION MODEL FRONT_RES REAR_RES CHANNELS OUT
  EDITION   varlo260 (3310 bytes) or qlt580 (3318 bytes, gps_signal_avg at 99)
  MODEL     the device configuration's model name (at most 32 bytes used)
  FRONT_RES the front camera's supportResolution0
  REAR_RES  the rear camera's supportResolution0
  CHANNELS  the recorded camera channels (MAX_CAMERA_CHANNEL)
"""
import struct
import sys


def main():
    edition, model, front_res, rear_res, channels, out = sys.argv[1:7]
    front_res, rear_res, channels = int(front_res), int(rear_res), int(channels)
    qlt = edition == "qlt580"
    size = 3318 if qlt else 3310
    img = bytearray(size)

    def at(offset):
        # Offsets after gps_speed (91, 8 bytes) move by the extra double.
        return offset + 8 if (qlt and offset >= 99) else offset

    def put(offset, fmt, *values):
        data = struct.pack("<" + fmt, *values)
        o = at(offset)
        img[o:o + len(data)] = data

    # KDevice at 0: MODEL_NAME[32], versions 2.3.3, reserved stays 0.
    name = model.encode()[:32]
    img[0:len(name)] = name
    put(32, "BBB", 2, 3, 3)

    put(63, "i", -1)          # nDiskFlag
    put(67, "i", 0)           # pip
    put(71, "i", 75)          # inf_ratio
    put(75, "i", 0)           # prk_ratio
    put(79, "i", 20)          # evt_ratio
    put(83, "i", 1)           # jpg_ratio
    put(87, "i", 4)           # free_ratio
    # 91 gps_speed .. 167 parkingOneChannel, 171 nStatus: all 0.
    put(172, "B", 2 | (1 << 4))   # lcd_bright 2, lcd_on_time 1
    put(173, "B", 4 | (7 << 4))   # parking_off_vol 4, parking_rec_time 7
    put(174, "B", 0 | (1 << 4))   # enter_menu 0, oSpeakerAudio 1
    put(175, "B", 6)              # nAudioInputVol
    put(176, "B", 6)              # nAudioOutputVol
    put(179, "H", 31)             # nScreenStatus

    # KSystem at 183.
    system = 183
    put(system + 0, "B", 0)       # bPAL: NTSC
    put(system + 11, "B", 1)      # nLanguage
    put(system + 12, "I", 15)     # nLogSet
    put(system + 16, "H", 100)    # nOverspeed

    # KCamera[5] at 243, 328 bytes each; cameras 3 and 4 stay 0.
    titles = [b"FRONT", b" REAR", b" CAM "]
    for i in range(3):
        cam = 243 + 328 * i
        put(cam + 0, "B", i)                       # nChannel
        put(cam + 1, "9s", titles[i])              # Title, zero padded
        put(cam + 10, "BBBBB", 50, 50, 50, 50, 0)  # KColor
        motion = cam + 15
        put(motion + 0, "B", 1)                    # bEnable
        put(motion + 1, "BBBB", 1, 3, 3, 3)        # KSense
        put(motion + 297, "B", 30)                 # nPostEventRecTime
        res = front_res if i == 0 else rear_res
        # KRecord: nFPS, nQuality, bAudio, nRecMode, nSchedule, nResol
        put(cam + 316, "BBBBBB", 30, 2, 1, 0, 1, res & 0xff)
        put(cam + 322, "BBBBBB", 30, 2, 0, 0, 0, 1)

    # KSensor at 1883.
    put(1883, "BBBBBBB", 0, 0, 3, 1, 30, 0, 2)

    # KRecMan at 1890: five schedules of 7x24 bytes of 2, then the flags.
    for k in range(840):
        put(1890 + k, "B", 2)
    put(1890 + 840, "BBBBBBBB", 1, 0x30, 0, 1, 1, 0, 1, 1)

    # KNetwork at 2738 stays 0.  KDispmode at 2904.
    for i in range(min(channels, 16)):
        put(2904 + i, "B", i)
    # KHDDInfo[10] at 2920 stays 0.

    put(3262, "i", 136)   # TopHLineYPoint
    put(3266, "i", 206)   # BottomHLineYPoint
    put(3270, "i", 200)   # lTireXPoint
    put(3274, "i", 300)   # rTireXPoint
    put(3290, "i", 5)     # setLtireOffset
    put(3294, "i", 5)     # setRtireOffset

    with open(out, "wb") as f:
        f.write(img)


if __name__ == "__main__":
    main()
