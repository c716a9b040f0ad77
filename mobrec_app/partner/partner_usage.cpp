// The partner's usage text.
#include <cstring>

#include "partner.h"

namespace partner {

std::string usage()
{
    std::string u =
        "usage: mobrec_partner [--edition varlo260|qlt580] [--no-answer] COMMAND [ARGS...]\n"
        "\n"
        "Drives a running recorder over its message bus (queue 4753): commands and\n"
        "settings on type 200, card messages on type 100; the recorder's notices on\n"
        "type 2000 are printed by name (\"notice ID NAME value V\").  While it listens\n"
        "the partner answers MSG_UI_SWITCH_PARK_CFM / MSG_UI_SWITCH_NOR_CFM with the\n"
        "same confirmation and, in the QLT580 edition, the recorder's start-up\n"
        "hand-shake {2000, 2000} with the start settings and {200, 2000}.  Run one\n"
        "listening partner at a time: listeners share the notices between them.\n"
        "\n"
        "options:\n"
        "  --edition E      the recorder's edition (default varlo260): the overlay\n"
        "                   record's size (40 or 48 bytes) and the start sequence\n"
        "  --no-answer      do not answer confirmations or the hand-shake\n"
        "\n"
        "commands:\n"
        "  send NAME|NUMBER [VALUE]   a command or setting (table below; also any\n"
        "                             MSG_ name or number) on type 200\n"
        "  set NAME|NUMBER VALUE      the same, for settings\n"
        "  play FILE                  MSG_UI_PLAYER_START with a board path (at most 63 characters)\n"
        "  card insert|eject|ratio N|keep [N]\n"
        "                             the SD-card manager's messages on type 100\n"
        "  post TYPE ID [VALUE [SIZE]]\n"
        "                             any message on any type (for tests)\n"
        "  start [START OPTIONS]      the segments, then what the edition's recorder\n"
        "                             needs before it records, then listens (until\n"
        "                             stopped, or --for S; --exit returns at once, in\n"
        "                             the QLT580 edition after the hand-shake)\n"
        "  segments [--no-overlay]    creates the lane segment 1588 (372 bytes) and\n"
        "                             the overlay segment 1577 (the edition's size)\n"
        "  lane                       prints the lane record of segment 1588\n"
        "  overlay [--create] [NAME=VALUE...]\n"
        "                             writes the user-interface fields of the overlay\n"
        "                             record (gps, model, country, major, minor,\n"
        "                             voltage, mic, channel; kept by a listening\n"
        "                             partner) and prints the record; --create first\n"
        "                             makes segment 1577 as the front panel does\n"
        "                             (the edition's size, cleared)\n"
        "  listen [--for S]           prints notices and answers, until stopped or S seconds\n"
        "  script FILE|-              runs a script (one command a line; FILE is a\n"
        "                             board path, - reads standard input) while listening\n"
        "  names                      lists every message type and identifier\n"
        "  --help                     this text\n"
        "\n"
        "script lines (and commands of their own):\n"
        "  any command above but listen and script; '#' starts a comment\n"
        "  wait S | sleep S           pauses S seconds\n"
        "  wait for notice N [S]      waits (default 60 s) for a notice N (name or\n"
        "                             number) received since the script began and not\n"
        "  wait-for N [S]             yet waited for; the script fails without it\n"
        "  answer on|off              answering confirmations on or off\n"
        "\n"
        "start options:\n"
        "  --drive | --park           the mode to start in (default driving)\n"
        "  --fps FD,FP,RD,RP          frame rates: front drive, front park, rear drive,\n"
        "                             rear park (2017-2020; default 30,30,30,30)\n"
        "  --motion N                 motion level (2013; default 3)\n"
        "  --parking-cameras 1|2      cameras while parked (2016 = 0 or 1; default 2)\n"
        "  --gsensor N, --park-gsensor N, --utc-offset N\n"
        "                             sent too when given (2014, 2015, 2003)\n"
        "  --lane-band TOP BOTTOM     QLT580 hand-shake band (7003, 7004; default 136 206)\n"
        "  --gps-debug N              QLT580 hand-shake: the GPS simulation mode (2021)\n"
        "  --no-overlay               a front panel makes segment 1577\n"
        "  --gps 0|1, --mic 0|1, --channels 1|2\n"
        "                             overlay fields (default GPS present, mic on, 2)\n"
        "  Varlo260: sends 2017-2020, 2013, 2016 (and the chosen extras), then\n"
        "  MSG_UI_DRV_START (or MSG_UI_PARK_START) with 1.  QLT580: answers the\n"
        "  hand-shake with 2002 (ACC), 2013-2020, 7003, 7004 and 2000.\n"
        "\n"
        "names of commands and settings:\n";
    for (const Command &c : commands()) {
        std::string left = "  " + std::string(c.name);
        switch (c.arg) {
        case Arg::value: left += " V"; break;
        case Arg::optional_value: left += " [V]"; break;
        case Arg::file: left += " FILE"; break;
        case Arg::none: break;
        }
        if (left.size() < 26)
            left.resize(26, ' ');
        else
            left += ' ';
        char id[32];
        snprintf(id, sizeof id, "%d.%d ", c.type, c.id);
        u += left + id + c.help + "\n";
    }
    u += "\n"
         "exit status: 0 done, 1 failed (bus, segment, refused message, missing\n"
         "notice), 2 not understood.\n";
    return u;
}

}  // namespace partner
