// The sound card's place on the simulated board: its files under the root
// (laid by "board init"), the ALSA configuration the programs use, and the
// "amixer" and "aplay" command lines of the interpreter, served against the
// same card.
#include <alsa/asoundlib.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim.h"
#include "sound.h"
#include "tcc_card.h"

namespace fs = std::filesystem;

#ifndef TCC_ALSA_MODULE
#error "TCC_ALSA_MODULE (the plugin module's path) must be defined"
#endif

namespace board::sim::sound {

// Lays the sound card's files under a board root, points ALSA at the configuration there, and
// carries out the two sound commands inside the calling process. lay_sound writes the
// configuration and the starting mixer values; select_alsa_configuration sets ALSA_CONFIG_PATH,
// which must happen before ALSA reads its configuration, so aplay does it ahead of any playback.
// amixer resolves its words to indexes into the card's control table and reads or writes through
// the one shared card object. aplay turns each file into an Audio record that play pushes through
// ALSA. Both commands return 0 or 1 and report errors on stderr.
const char *plugin_module() { return TCC_ALSA_MODULE; }

namespace {

using tcc::Control;

// Order matters in this text: the system configuration is included first, and the "!" definitions
// after it replace what it set for the same names. The default PCM goes through "plug" because the
// card itself accepts just one format, rate and channel count, so the library has to convert
// everything else. extra comes last and can therefore override any definition above it.
std::string alsa_configuration(const std::string &extra)
{
    // The same module path serves all four type entries. The "hw" entries also name the open
    // function, since ALSA would otherwise derive the symbol from the type name and look for an
    // "hw" one that the module does not define.
    std::string lib = plugin_module();
    return "# ALSA configuration of the simulated board: the system's own configuration,\n"
           "# then the board's sound card \"tcc\" (the simulated board's plugin module).\n"
           "</usr/share/alsa/alsa.conf>\n"
           "\n"
           "pcm_type.tcc { lib \"" + lib + "\" }\n"
           "ctl_type.tcc { lib \"" + lib + "\" }\n"
           "# Every hardware device is the board's card: nothing reaches the host's.\n"
           "pcm_type.hw { lib \"" + lib + "\" open \"_snd_pcm_tcc_open\" }\n"
           "ctl_type.hw { lib \"" + lib + "\" open \"_snd_ctl_tcc_open\" }\n"
           "\n"
           "pcm.!tcc { type tcc }\n"
           "pcm.!default { type plug slave.pcm \"tcc\" }\n"
           "ctl.!tcc { type tcc }\n"
           "ctl.!default { type tcc }\n" +
           extra;
}

// Writes a whole file, replacing earlier content and creating missing parent directories first,
// because ofstream does not create them.
void put(const std::string &host, const std::string &text)
{
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << text;
}

// The capture configurations the bring-up tool copies into place: on this
// board every one of them is the board's own configuration.
const char *const kCaptureConfigs[] = {
    "alsa_8000HZ_1CH_8BITS_PCM.conf",  "alsa_8000HZ_1CH_16BITS_PCM.conf",
    "alsa_16000HZ_1CH_8BITS_PCM.conf", "alsa_16000HZ_1CH_16BITS_PCM.conf",
    "alsa_22050HZ_1CH_16BITS_PCM.conf", "alsa_44100HZ_1CH_16BITS_PCM.conf",
};

}  // namespace

// Writes the sound part of a board root: the configuration, its copies for the capture tool, the
// starting mixer values and the sound directory. Running it again truncates these files, so mixer
// values return to their initial ones. extra goes into the main configuration and not into the
// capture copies.
void lay_sound(const std::string &host_root, const std::string &extra)
{
    put(host_root + kAlsaConfig, alsa_configuration(extra));
    for (const char *c : kCaptureConfigs)
        put(host_root + "/nand1/alsa_conf/" + c, alsa_configuration(""));
    // One line for each control, with the initial value repeated for every channel. A two-channel
    // control named "X" with initial value 5 gives "X=5,5".
    std::string mixer;
    for (auto &c : board_sim_tcc_card()->controls()) {
        mixer += c.name + "=";
        // The comma goes before every value but the first, so no line ends in a separator.
        for (unsigned i = 0; i < c.count; i++)
            mixer += (i ? "," : "") + std::to_string(c.initial);
        mixer += "\n";
    }
    put(host_root + kMixerFile, mixer);
    // Created empty here, so that the directory exists before anything is put into it.
    fs::create_directories(host_root + "/sim/sound");
    std::error_code ec;
    // Only the root this process runs on switches its ALSA configuration; laying out some other
    // root leaves the environment alone. equivalent compares the directories themselves, so two
    // spellings of one path match, and with ec a path that cannot be examined counts as different
    // instead of throwing.
    if (!root().empty() && fs::equivalent(fs::path(host_root), fs::path(root()), ec))
        select_alsa_configuration();
}

// Points ALSA at the board's configuration through the environment, which child processes inherit
// too. Returns false and changes nothing when there is no board root.
bool select_alsa_configuration()
{
    if (root().empty())
        return false;
    // The last argument makes setenv overwrite a value inherited from the caller; otherwise the
    // host's choice of configuration would stay in force.
    setenv("ALSA_CONFIG_PATH", host_path(kAlsaConfig).c_str(), 1);
    return true;
}

// Looks a control up by its exact, case-sensitive name and returns its present values as the card
// reports them. An unknown name gives an empty vector, not an error.
std::vector<long> mixer_values(const std::string &control)
{
    auto &table = board_sim_tcc_card()->controls();
    for (size_t i = 0; i < table.size(); i++)
        if (table[i].name == control) {
            std::vector<long> v;
            board_sim_tcc_card()->read_control(i, &v);
            return v;
        }
    return {};
}

// Appends one line to the fault file, so faults queued by earlier calls stay in place. The caller
// passes the line without its newline.
void inject_fault(const std::string &line)
{
    std::string host = host_path(kFaultFile);
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream out(host, std::ios::app);
    out << line << "\n";
}

// Returns what the speaker file holds after its first 44 bytes, as 16-bit samples in the host's
// byte order. A missing file, or one of 44 bytes or fewer, gives an empty vector.
std::vector<int16_t> speaker_samples()
{
    std::ifstream in(host_path(kSpeakerFile), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out;
    if (data.size() > 44) {
        // Integer division drops an odd last byte: 49 bytes leave 5 after the first 44, which
        // makes 2 samples, and the copy below takes just 4 bytes.
        out.resize((data.size() - 44) / 2);
        memcpy(out.data(), data.data() + 44, out.size() * 2);
    }
    return out;
}

// ------------------------------------------------------------------ amixer

namespace {

const char *type_name(Control::Type t)
{
    switch (t) {
    case Control::Type::integer: return "INTEGER";
    case Control::Type::boolean: return "BOOLEAN";
    case Control::Type::enumerated: return "ENUMERATED";
    }
    // Reached only by a value outside the enumeration; a type added there without a case here
    // would print as "?".
    return "?";
}

// Only booleans get words. Enumerated values stay item numbers here, and the item list printed by
// describe_control tells what they mean.
std::string value_text(const Control &c, long v)
{
    if (c.type == Control::Type::boolean)
        return v ? "on" : "off";
    return std::to_string(v);
}

// Builds the text block that "contents", "cget" and "cset" print for one control. index is the
// zero-based place in the card's table, while the printed numid is one higher; find_control_id
// makes the opposite conversion, so the two must change together.
std::string describe_control(size_t index)
{
    auto *card = board_sim_tcc_card();
    const Control &c = card->controls()[index];
    // The values are read from the card on each call, so after a "cset" the printed block shows
    // what the card holds now and not the text that was typed.
    std::vector<long> v;
    card->read_control(index, &v);
    std::string out = "numid=" + std::to_string(index + 1) + ",iface=MIXER,name='" + c.name + "'\n";
    out += std::string("  ; type=") + type_name(c.type) + ",access=rw------,values=" + std::to_string(c.count);
    if (c.type == Control::Type::integer)
        out += ",min=" + std::to_string(c.min) + ",max=" + std::to_string(c.max) + ",step=0";
    // The item count ends the type line and each item follows on a line of its own; the other
    // types need just the newline that closes the type line.
    if (c.type == Control::Type::enumerated) {
        out += ",items=" + std::to_string(c.items.size()) + "\n";
        for (size_t i = 0; i < c.items.size(); i++)
            out += "  ; Item #" + std::to_string(i) + " '" + c.items[i] + "'\n";
    } else {
        out += "\n";
    }
    out += "  : values=";
    for (size_t i = 0; i < v.size(); i++)
        out += (i ? "," : "") + value_text(c, v[i]);
    return out + "\n";
}

// One value of a control from its text; false when it does not parse.
bool parse_value(const Control &c, const std::string &text, long current, long *out)
{
    // Empty text is refused here. set_control never passes it on, because there an empty text
    // means that the channel keeps its value.
    if (text.empty())
        return false;
    // A boolean accepts only these words, in any letter case. Numbers other than 0 and 1 are
    // refused rather than taken as true.
    if (c.type == Control::Type::boolean) {
        for (const char *t : {"on", "yes", "true", "1", "unmute"})
            if (!strcasecmp(text.c_str(), t))
                return (*out = 1), true;
        for (const char *f : {"off", "no", "false", "0", "mute"})
            if (!strcasecmp(text.c_str(), f))
                return (*out = 0), true;
        // "toggle" depends on the channel's present value, so when a single text is applied to all
        // channels each one flips on its own.
        if (!strcasecmp(text.c_str(), "toggle"))
            return (*out = !current), true;
        return false;
    }
    if (c.type == Control::Type::enumerated) {
        // Item names are tried before numbers, so an item whose name looks like a number wins over
        // the item at that position. Text that matches no name goes on to the numeric rules below.
        for (size_t i = 0; i < c.items.size(); i++)
            if (!strcasecmp(text.c_str(), c.items[i].c_str()))
                return (*out = (long)i), true;
    }
    // A number, a percentage of the range, or a step up or down ("3+", "5%-").
    char *end = nullptr;
    // strtod takes a leading sign as part of the number, so "-5" is the absolute value -5, while a
    // sign after the number, as in "5-", makes a step.
    double n = strtod(text.c_str(), &end);
    if (end == text.c_str())
        return false;
    bool percent = *end == '%';
    if (percent)
        end++;
    // The order is fixed: number, then an optional "%", then an optional "+" or "-". Anything left
    // after that makes the whole text invalid.
    char rel = (*end == '+' || *end == '-') ? *end++ : 0;
    if (*end != '\0')
        return false;
    double span = (double)(c.max - c.min);
    double amount = percent ? n * span / 100.0 : n;
    // With limits 0 to 63 and a present value of 20, "10%+" gives 20 + 6.3 = 26.3, stored as 26;
    // plain "50%" gives 31.5, stored as 32; plain "80" is clamped to 63. Only an absolute
    // percentage adds the minimum, since a step starts from the present value.
    double v = rel == '+' ? current + amount : rel == '-' ? current - amount : percent ? c.min + amount : n;
    *out = std::clamp((long)std::lround(v), c.min, c.max);
    return true;
}

// Sets a control from per-channel texts: one text sets every channel,
// otherwise channels without a text keep their value.
int set_control(size_t index, const std::vector<std::string> &texts)
{
    // The present values are read first because they serve two purposes: they fill the channels
    // that get no text, and they are the base for relative steps and "toggle".
    auto *card = board_sim_tcc_card();
    const Control &c = card->controls()[index];
    std::vector<long> v;
    card->read_control(index, &v);
    // The card's channel count drives the loop, so surplus texts are ignored. For two channels,
    // "10" sets both, while ",10" splits into an empty text and "10" and changes just the second.
    for (size_t ch = 0; ch < v.size(); ch++) {
        const std::string &t = texts.size() == 1 ? texts[0] : ch < texts.size() ? texts[ch] : std::string();
        if (t.empty())
            continue;
        long out;
        // A bad text returns before write_control is reached, so no channel changes even when
        // earlier texts were valid.
        if (!parse_value(c, t, v[ch], &out))
            return -EINVAL;
        v[ch] = out;
    }
    int r = card->write_control(index, v);
    // Positive results from the card are folded into 0, so callers only need to tell negative
    // error codes from success.
    return r < 0 ? r : 0;
}

// Keeps empty fields, since set_control gives them a meaning. getline drops the empty field after
// a final separator, so it is added back: "5," becomes "5" and "", while an empty string gives no
// fields at all.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, sep))
        out.push_back(item);
    if (!s.empty() && s.back() == sep)
        out.push_back("");
    return out;
}

// "numid=17", "name='tccvol'", "iface=MIXER,name='ADC PCM Capture Volume'".
long find_control_id(const std::string &id)
{
    // The result is a zero-based table index, -1 when no control matches, or -2 when the text is
    // not an identifier. The "cget" and "cset" branch prints a different message for each of the
    // two failures.
    auto &table = board_sim_tcc_card()->controls();
    long numid = -1;
    std::string name;
    bool named = false;
    for (auto &part : split(id, ',')) {
        size_t eq = part.find('=');
        std::string key = eq == std::string::npos ? part : part.substr(0, eq);
        std::string val = eq == std::string::npos ? "" : part.substr(eq + 1);
        // strtol gives 0 for text that is not a number, and 0 is no valid numid, so such an
        // identifier falls through to the name search or to -1.
        if (key == "numid")
            numid = strtol(val.c_str(), nullptr, 10);
        else if (key == "name") {
            name = val;
            named = true;
        } else if (key == "iface" || key == "index" || key == "device" || key == "subdevice") {
            continue;
        } else {
            return -2;   // not an identifier
        }
    }
    // A positive numid decides alone. A name given with it must agree with the control at that
    // place, otherwise nothing matches; there is no second try by name.
    if (numid > 0)
        return numid <= (long)table.size() && (!named || table[numid - 1].name == name) ? numid - 1 : -1;
    if (named)
        for (size_t i = 0; i < table.size(); i++)
            if (table[i].name == name)
                return (long)i;
    return -1;
}

// The card controls that make the simple mixer element NAME.
std::vector<size_t> simple_element(const std::string &name)
{
    // Controls belong to one simple element when their names differ only in these endings. For
    // "ADC PCM" this finds "ADC PCM Capture Volume" as well as a control named exactly "ADC PCM".
    // The scontents branch of amixer strips the same endings, so a new one has to be added in both
    // places.
    static const char *const suffixes[] = {"", " Playback Volume", " Capture Volume", " Volume",
                                           " Playback Switch", " Capture Switch", " Switch"};
    auto &table = board_sim_tcc_card()->controls();
    std::vector<size_t> out;
    for (size_t i = 0; i < table.size(); i++)
        for (const char *s : suffixes)
            if (table[i].name == name + s) {
                if (*s == '\0' && table[i].type != Control::Type::enumerated && table[i].name != name)
                    continue;
                out.push_back(i);
            }
    return out;
}

bool is_switch(const Control &c) { return c.type == Control::Type::boolean; }

// Builds the text that the simple-mixer commands print for one element, with a line for each of
// its controls. elem must hold indexes from simple_element for the same name, because the label is
// cut out of the control name by the length of that name.
std::string describe_simple(const std::string &name, const std::vector<size_t> &elem)
{
    auto *card = board_sim_tcc_card();
    std::string out = "Simple mixer control '" + name + "',0\n";
    for (size_t i : elem) {
        const Control &c = card->controls()[i];
        std::vector<long> v;
        card->read_control(i, &v);
        // The extra 1 skips the space between element name and ending: "ADC PCM Capture Volume"
        // under "ADC PCM" is labelled "Capture Volume". A control named exactly like the element
        // has nothing left to cut and is labelled "Item".
        std::string what = c.name.size() > name.size() ? c.name.substr(name.size() + 1) : "Item";
        out += "  " + what + ":";
        for (size_t ch = 0; ch < v.size(); ch++) {
            // An enumerated value past the end of the item list prints as "?" instead of indexing
            // beyond it. For the numeric case further down, a control whose limits are equal shows
            // 0%, which avoids dividing by a zero range.
            if (c.type == Control::Type::enumerated)
                out += " '" + (v[ch] < (long)c.items.size() ? c.items[v[ch]] : std::string("?")) + "'";
            else if (is_switch(c))
                out += std::string(" [") + (v[ch] ? "on" : "off") + "]";
            else
                out += " " + std::to_string(v[ch]) + " [" +
                       std::to_string(c.max > c.min ? (int)std::lround(100.0 * (v[ch] - c.min) / (c.max - c.min)) : 0) +
                       "%]";
        }
        if (c.type == Control::Type::integer)
            out += " (limits " + std::to_string(c.min) + " - " + std::to_string(c.max) + ")";
        out += "\n";
    }
    return out;
}

// "sset NAME[,INDEX] VALUES...": NAME is a simple mixer element.
int amixer_sset(const std::string &element, const std::vector<std::string> &args, bool quiet)
{
    // An element has just index 0 on this card, so any other index is reported as not found. The
    // text after the last comma is the index; with no comma it stays 0.
    std::string name = element;
    long index = 0;
    size_t comma = element.rfind(',');
    if (comma != std::string::npos) {
        name = element.substr(0, comma);
        index = strtol(element.c_str() + comma + 1, nullptr, 10);
    }
    auto elem = index == 0 ? simple_element(name) : std::vector<size_t>();
    if (elem.empty()) {
        fprintf(stderr, "amixer: Unable to find simple control '%s',%ld\n\n", name.c_str(), index);
        return 1;
    }
    auto &table = board_sim_tcc_card()->controls();
    // The arguments are sorted by kind before any control is touched, because one command may
    // address several controls of the element: "80% on" sets the volume and the switch. A later
    // switch word replaces an earlier one, whereas volume texts add up, one for each channel.
    std::vector<std::string> volume_texts, enum_texts;
    std::string switch_text;
    for (auto &a : args) {
        std::string low = a;
        std::transform(low.begin(), low.end(), low.begin(), ::tolower);
        if (low == "on" || low == "off" || low == "mute" || low == "unmute" || low == "toggle" ||
            low == "cap" || low == "nocap") {
            // "cap" and "nocap" are turned into words that parse_value knows for booleans.
            switch_text = low == "cap" ? "on" : low == "nocap" ? "off" : low;
            // "off" may also be an item of an enumerated element.
            enum_texts.push_back(a);
            continue;
        }
        // Direction and channel words are accepted and dropped, so they do not limit which
        // controls are set.
        if (low == "playback" || low == "capture" || low == "front" || low == "rear")
            continue;
        // "50%,60%" and "50% 60%" end up as the same two channel texts.
        for (auto &v : split(a, ','))
            volume_texts.push_back(v);
        enum_texts.push_back(a);
    }
    bool any = false;
    for (size_t i : elem) {
        const Control &c = table[i];
        int r = 0;
        if (c.type == Control::Type::enumerated) {
            // Each control takes only the texts of its own kind and is skipped when there are
            // none, so a bare "off" leaves the element's volume as it is.
            std::vector<std::string> items;
            for (auto &t : enum_texts)
                for (auto &v : split(t, ','))
                    items.push_back(v);
            if (items.empty())
                continue;
            r = set_control(i, items);
        } else if (is_switch(c)) {
            if (switch_text.empty())
                continue;
            r = set_control(i, {switch_text});
        } else {
            if (volume_texts.empty())
                continue;
            r = set_control(i, volume_texts);
        }
        if (r < 0) {
            fprintf(stderr, "amixer: Invalid command!\n");
            return 1;
        }
        any = true;
    }
    // Arguments that applied to no control of the element are an error, for instance a percentage
    // for an element that has only a switch. Without arguments, as in "sget", the function merely
    // prints.
    if (!any && !args.empty()) {
        fprintf(stderr, "amixer: Invalid command!\n");
        return 1;
    }
    if (!quiet)
        fputs(describe_simple(name, elem).c_str(), stdout);
    return 0;
}

int amixer(const CommandCall &call)
{
    const auto &a = call.argv;
    bool quiet = false;
    // Options count only before the command word. The first word that does not begin with "-" ends
    // the loop, and whatever follows belongs to the command.
    size_t i = 1;
    for (; i < a.size() && !a[i].empty() && a[i][0] == '-'; i++) {
        const std::string &o = a[i];
        if (o == "-q" || o == "--quiet") {
            quiet = true;
        } else if (o == "-c" || o == "--card" || o == "-D" || o == "--device") {
            if (i + 1 >= a.size()) {
                fprintf(stderr, "amixer: option requires an argument -- '%c'\n", o[1]);
                return 1;
            }
            const std::string &dev = a[++i];
            // These names all stand for the one simulated card; any other is refused as a missing
            // device.
            bool card0 = dev == "0" || dev == "default" || dev == "hw:0" || dev == "tcc";
            if (!card0) {
                fprintf(stderr, "amixer: Control %s open error: No such device\n", dev.c_str());
                return 1;
            }
        } else {
            fprintf(stderr, "amixer: unknown option %s\n", o.c_str());
            return 1;
        }
    }
    if (root().empty()) {
        fprintf(stderr, "amixer: no board root\n");
        return 1;
    }
    // With no command word the simple elements are listed with their contents.
    std::string cmd = i < a.size() ? a[i++] : "scontents";
    // i starts at 1, so an empty argument list would put the start iterator past the end; the min
    // prevents that.
    std::vector<std::string> rest(a.begin() + (long)std::min(i, a.size()), a.end());
    auto &table = board_sim_tcc_card()->controls();
    std::string out;
    if (cmd == "controls") {
        for (size_t k = 0; k < table.size(); k++)
            out += "numid=" + std::to_string(k + 1) + ",iface=MIXER,name='" + table[k].name + "'\n";
    } else if (cmd == "contents") {
        for (size_t k = 0; k < table.size(); k++)
            out += describe_control(k);
    } else if (cmd == "cget" || cmd == "cset") {
        if (rest.empty() || (cmd == "cset" && rest.size() < 2)) {
            fprintf(stderr, "Specify a full control identifier: [[iface=<iface>,][name='name',][index=<index>,]"
                            "[device=<device>,][subdevice=<subdevice>]]|[numid=<numid>]\n");
            return 1;
        }
        long k = find_control_id(rest[0]);
        if (k == -2) {
            fprintf(stderr, "Wrong control identifier: %s\n", rest[0].c_str());
            return 1;
        }
        if (k < 0) {
            fprintf(stderr, "amixer: Cannot find the given element from control default\n\n");
            return 1;
        }
        if (cmd == "cset") {
            // Separate value words are joined with commas, so "cset numid=3 10 20" does the same
            // as "cset numid=3 10,20".
            std::string joined;
            for (size_t v = 1; v < rest.size(); v++)
                joined += (v > 1 ? "," : "") + rest[v];
            int r = set_control((size_t)k, split(joined, ','));
            if (r < 0) {
                fprintf(stderr, "amixer: Control default element write error: %s\n\n", strerror(-r));
                return 1;
            }
        }
        if (!quiet)
            out = describe_control((size_t)k);
    } else if (cmd == "sset" || cmd == "set" || cmd == "sget" || cmd == "get") {
        if (rest.empty()) {
            fprintf(stderr, "Specify simple control identifier\n");
            return 1;
        }
        bool set = cmd == "sset" || cmd == "set";
        if (set && rest.size() < 2) {
            fprintf(stderr, "Specify what you want to set...\n");
            return 1;
        }
        std::vector<std::string> values(rest.begin() + 1, rest.end());
        // The get forms pass an empty list even if extra words were typed, which makes amixer_sset
        // print without setting anything.
        return amixer_sset(rest[0], set ? values : std::vector<std::string>(), quiet);
    } else if (cmd == "scontrols" || cmd == "scontents") {
        std::vector<std::string> names;
        for (auto &c : table) {
            std::string n = c.name;
            // The longer endings must come before " Volume" and " Switch". Tried the other way
            // round, "ADC PCM Capture Volume" would shrink to "ADC PCM Capture" and form an
            // element of its own.
            for (const char *s : {" Playback Volume", " Capture Volume", " Playback Switch", " Capture Switch",
                                  " Volume", " Switch"}) {
                size_t len = strlen(s);
                if (n.size() > len && n.compare(n.size() - len, len, s) == 0) {
                    n.resize(n.size() - len);
                    break;
                }
            }
            // The volume and the switch of one element reduce to the same name, which is listed
            // once, at the place of its first control in the table.
            if (std::find(names.begin(), names.end(), n) == names.end())
                names.push_back(n);
        }
        for (auto &n : names)
            out += cmd == "scontrols" ? "Simple mixer control '" + n + "',0\n" : describe_simple(n, simple_element(n));
    } else {
        fprintf(stderr, "amixer: Unknown command '%s'...\n", cmd.c_str());
        return 1;
    }
    fputs(out.c_str(), stdout);
    fflush(stdout);
    return 0;
}

// ------------------------------------------------------------------ aplay

struct Audio {
    // These defaults describe raw data when no option says otherwise: unsigned 8-bit, 8000 Hz,
    // mono. A parsed WAV header replaces all three.
    snd_pcm_format_t format = SND_PCM_FORMAT_U8;
    unsigned rate = 8000, channels = 1;
    std::string data;
};

// Walks the chunks that follow the 12-byte RIFF header until it reaches the sample data. Returns
// true only for uncompressed 8-bit or 16-bit data, and fills the record from the file's own
// header, which thereby overrides the command line's format, rate and channels.
bool parse_wav(const std::string &file, Audio *a)
{
    if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 4, "WAVE") != 0)
        return false;
    size_t at = 12;
    bool fmt = false;
    while (at + 8 <= file.size()) {
        uint32_t n;
        // The fields are copied out with memcpy because they may lie at unaligned addresses. No
        // bytes are swapped, so the host has to be little-endian like the file format.
        memcpy(&n, file.data() + at + 4, 4);
        if (file.compare(at, 4, "fmt ") == 0 && n >= 16 && at + 8 + 16 <= file.size()) {
            uint16_t tag, ch, bits;
            uint32_t rate;
            memcpy(&tag, file.data() + at + 8, 2);
            memcpy(&ch, file.data() + at + 10, 2);
            memcpy(&rate, file.data() + at + 12, 4);
            memcpy(&bits, file.data() + at + 22, 2);
            // Format tag 1 is plain PCM; compressed kinds and other sample widths are refused.
            if (tag != 1 || (bits != 8 && bits != 16) || ch == 0)
                return false;
            a->format = bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
            a->channels = ch;
            a->rate = rate;
            fmt = true;
        } else if (file.compare(at, 4, "data") == 0 && fmt) {
            size_t start = at + 8;
            // The length is limited to what the file really contains, so a header that announces
            // more than was stored still plays the samples present.
            a->data = file.substr(start, std::min<size_t>(n, file.size() - start));
            return true;
        }
        at += 8 + n + (n & 1);
    }
    return false;
}

const char *format_text(snd_pcm_format_t f)
{
    switch (f) {
    case SND_PCM_FORMAT_U8: return "Unsigned 8 bit";
    case SND_PCM_FORMAT_S8: return "Signed 8 bit";
    case SND_PCM_FORMAT_S16_LE: return "Signed 16 bit Little Endian";
    case SND_PCM_FORMAT_S16_BE: return "Signed 16 bit Big Endian";
    default: return "?";
    }
}

int play(const std::string &device, const std::string &name, const Audio &a, bool mmap, bool quiet,
         bool wav)
{
    if (!quiet)
        fprintf(stderr, "Playing %s '%s' : %s, Rate %u Hz, %s\n", wav ? "WAVE" : "raw data", name.c_str(),
                format_text(a.format), a.rate, a.channels == 1 ? "Mono" : "Stereo");
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        fprintf(stderr, "aplay: main:831: audio open error: %s\n", snd_strerror(err));
        return 1;
    }
    err = snd_pcm_set_params(pcm, a.format,
                             mmap ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED,
                             a.channels, a.rate, 1, 500000);
    if (err < 0) {
        fprintf(stderr, "aplay: set_params:1343: Unable to install hw params: %s\n", snd_strerror(err));
        snd_pcm_close(pcm);
        return 1;
    }
    ssize_t frame = snd_pcm_format_physical_width(a.format) / 8 * (ssize_t)a.channels;
    snd_pcm_uframes_t frames = a.data.size() / (size_t)frame, done = 0;
    int code = 0;
    while (done < frames) {
        const char *p = a.data.data() + done * (size_t)frame;
        snd_pcm_sframes_t n = mmap ? snd_pcm_mmap_writei(pcm, p, frames - done) : snd_pcm_writei(pcm, p, frames - done);
        if (n == -EPIPE || n == -ESTRPIPE || n == -EAGAIN) {
            if (n == -EPIPE && !quiet)
                fprintf(stderr, "underrun!!! (at least 0.000 ms long)\n");
            if (n == -ESTRPIPE)
                while ((err = snd_pcm_resume(pcm)) == -EAGAIN)
                    board::sim::sleep_for(std::chrono::milliseconds(100));
            if (n != -EAGAIN && snd_pcm_prepare(pcm) < 0) {
                code = 1;
                break;
            }
            if (n == -EAGAIN)
                snd_pcm_wait(pcm, 100);
            continue;
        }
        if (n < 0) {
            fprintf(stderr, "aplay: pcm_write:2061: write error: %s\n", snd_strerror((int)n));
            code = 1;
            break;
        }
        done += (snd_pcm_uframes_t)n;
    }
    if (code == 0)
        snd_pcm_drain(pcm);
    snd_pcm_close(pcm);
    return code;
}

// Matches without regard to letter case and leaves *out untouched for an unknown name. "cd" and
// "dat" yield only the sample format here; aplay adds their rate and channels.
bool parse_format(const std::string &f, snd_pcm_format_t *out)
{
    static const std::pair<const char *, snd_pcm_format_t> names[] = {
        {"U8", SND_PCM_FORMAT_U8},       {"S8", SND_PCM_FORMAT_S8},        {"S16_LE", SND_PCM_FORMAT_S16_LE},
        {"S16_BE", SND_PCM_FORMAT_S16_BE}, {"cd", SND_PCM_FORMAT_S16_LE}, {"dat", SND_PCM_FORMAT_S16_LE},
    };
    for (auto &[n, fmt] : names)
        if (!strcasecmp(f.c_str(), n)) {
            *out = fmt;
            return true;
        }
    return false;
}

int aplay(const CommandCall &call)
{
    const auto &a = call.argv;
    std::string device = "default", type;
    Audio fmt;
    bool quiet = false, mmap = false, rate_set = false, channels_set = false;
    std::vector<std::string> files;
    for (size_t i = 1; i < a.size(); i++) {
        std::string o = a[i];
        // Fetches an option's value from the same word or from the next one. In the second case it
        // advances i, so the loop does not take the value for a file name. A missing value comes
        // back as an empty string.
        auto value = [&](const std::string &opt) -> std::string {
            // "-Dplug:tcc", "-D plug:tcc", "--device=plug:tcc"
            if (o.size() > opt.size())
                return o.substr(opt.size() + (o[opt.size()] == '=' ? 1 : 0));
            return i + 1 < a.size() ? a[++i] : std::string();
        };
        if (o.empty() || o[0] != '-' || o == "-") {
            files.push_back(o);
        } else if (o.rfind("-D", 0) == 0 || o.rfind("--device", 0) == 0) {
            device = value(o.rfind("-D", 0) == 0 ? "-D" : "--device");
        } else if (o.rfind("-t", 0) == 0 || o.rfind("--file-type", 0) == 0) {
            type = value(o.rfind("-t", 0) == 0 ? "-t" : "--file-type");
        } else if (o.rfind("-r", 0) == 0 || o.rfind("--rate", 0) == 0) {
            fmt.rate = (unsigned)atoi(value(o.rfind("-r", 0) == 0 ? "-r" : "--rate").c_str());
            rate_set = true;
        } else if (o.rfind("-c", 0) == 0 || o.rfind("--channels", 0) == 0) {
            fmt.channels = (unsigned)atoi(value(o.rfind("-c", 0) == 0 ? "-c" : "--channels").c_str());
            channels_set = true;
        } else if (o.rfind("-f", 0) == 0 || o.rfind("--format", 0) == 0) {
            std::string f = value(o.rfind("-f", 0) == 0 ? "-f" : "--format");
            if (!parse_format(f, &fmt.format)) {
                fprintf(stderr, "aplay: main:611: wrong extended format '%s'\n", f.c_str());
                return 1;
            }
            // The shorthands set rate and channels as well: "cd" is 44100 Hz and "dat" 48000 Hz,
            // both stereo. Options apply in the order given, so a later "-r" overrides the
            // shorthand's rate.
            if (!strcasecmp(f.c_str(), "cd") || !strcasecmp(f.c_str(), "dat")) {
                fmt.rate = strcasecmp(f.c_str(), "cd") ? 48000 : 44100;
                fmt.channels = 2;
                rate_set = channels_set = true;
            }
        } else if (o == "-q" || o == "--quiet") {
            quiet = true;
        } else if (o == "-M" || o == "--mmap") {
            mmap = true;
        } else if (o == "-N" || o == "--nonblock") {
            continue;
        } else {
            fprintf(stderr, "aplay: unknown option %s\n", o.c_str());
            return 1;
        }
    }
    // Only the board's own devices (every one of them is the card "tcc").
    static const char *const devices[] = {"default", "plug:tcc", "tcc", "plug:default", "hw:0", "plughw:0",
                                          "hw:0,0", "plughw:0,0"};
    if (std::find_if(std::begin(devices), std::end(devices), [&](const char *d) { return device == d; }) ==
        std::end(devices)) {
        fprintf(stderr, "aplay: main:831: audio open error: No such file or directory\n");
        return 1;
    }
    if (root().empty() || !select_alsa_configuration()) {
        fprintf(stderr, "aplay: no board root\n");
        return 1;
    }
    if (files.empty()) {
        fprintf(stderr, "aplay: standard input is not available on the simulated board\n");
        return 1;
    }
    for (auto &f : files) {
        if (f == "-") {
            fprintf(stderr, "aplay: standard input is not available on the simulated board\n");
            return 1;
        }
        // An absolute name is a path on the board and is mapped below the root; a relative one is
        // opened as it stands, from the process's working directory.
        std::ifstream in(f[0] == '/' ? host_path(f) : f, std::ios::binary);
        if (!in) {
            fprintf(stderr, "%s: No such file or directory\n", f.c_str());
            return 1;
        }
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Every file starts from a fresh copy of the command-line settings, so the header of one
        // WAV file does not carry over to the next.
        Audio audio = fmt;
        bool wav = false;
        // Type "raw" skips the header check. Without it a file that is not an accepted WAV is
        // played whole as raw samples, unless "wav" was asked for, in which case it is an error.
        if (type != "raw" && parse_wav(data, &audio)) {
            wav = true;
            (void)rate_set;
            (void)channels_set;
        } else {
            if (type == "wav") {
                fprintf(stderr, "aplay: playback:2843: read error\n");
                return 1;
            }
            audio.data = std::move(data);
        }
        // The first file that fails ends the command, and the files after it are not played.
        int r = play(device, f, audio, mmap, quiet, wav);
        if (r != 0)
            return r;
    }
    return 0;
}

}  // namespace

}  // namespace board::sim::sound

// Board programs use the board's ALSA configuration from their first ALSA
// call on -- only when they run on a board root.
BOARD_SIM_REGISTER(
    if (getenv("BOARD_ROOT") && *getenv("BOARD_ROOT"))
        board::sim::sound::select_alsa_configuration();
    board::sim::register_layout_step("sound", [](const std::string &host_root) {
        // The extra configuration text is left at its declared default here.
        board::sim::sound::lay_sound(host_root);
    });
    board::sim::register_command("amixer", board::sim::sound::amixer);
    board::sim::register_command("aplay", board::sim::sound::aplay));
