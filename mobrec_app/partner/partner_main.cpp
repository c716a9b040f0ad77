// mobrec_partner - the user-interface partner on the command line.
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "board_wait.h"
#include "board.h"
#include "partner.h"

namespace {

// Runs one command, a script or a listening session from the command line. main() strips the
// leading options, checks a single command before it opens the queue, then hands the work to a
// Session. A script is read in full and checked line by line before its first command runs. The
// signal handler only sets the shared g_interrupted flag, which the waiting loops poll. Exit codes
// are 0 for done, 1 for a failure while running and 2 for a wrong command line.
void on_signal(int)
{
    partner::g_interrupted = true;
}

int usage_error(const std::string &why)
{
    fprintf(stderr, "mobrec_partner: %s (see --help)\n", why.c_str());
    return 2;
}

// A single dash means standard input; another name goes through board_path() first. The whole text
// is collected before it is split, so a script typed or piped in starts only after its input has
// ended.
bool read_script(const std::string &file, std::vector<std::string> *lines, std::string *why)
{
    std::stringstream text;
    if (file == "-") {
        text << std::cin.rdbuf();
    } else {
        std::ifstream in(board_path(file.c_str()));
        if (!in) {
            *why = "cannot read the script " + file;
            return false;
        }
        text << in.rdbuf();
    }
    std::string line;
    while (std::getline(text, line))
        lines->push_back(line);
    return true;
}

int run_script(partner::Session &s, const std::vector<std::string> &lines)
{
    // Every line is checked before anything is sent.
    for (size_t i = 0; i < lines.size(); i++) {
        const auto words = partner::split_line(lines[i]);
        std::string err;
        if (words.empty())
            continue;
        // These two verbs belong to main(); check_command() would report them as unknown commands.
        if (words[0] == "listen" || words[0] == "script")
            return usage_error("script line " + std::to_string(i + 1) + ": " + words[0] + " is not a script command");
        if (!partner::check_command(words, &err))
            return usage_error("script line " + std::to_string(i + 1) + ": " + err);
    }
    for (size_t i = 0; i < lines.size(); i++) {
        const auto words = partner::split_line(lines[i]);
        if (words.empty())
            continue;
        std::string err;
        const int rc = partner::run_command(s, words, &err);
        if (rc != 0) {
            fprintf(stderr, "mobrec_partner: script line %zu: %s\n", i + 1,
                    err.empty() ? "failed" : err.c_str());
            return rc;
        }
        // A command can succeed although a signal came in meanwhile, so the flag is also looked at
        // between lines.
        if (partner::g_interrupted.load())
            return 1;
    }
    return 0;
}

// Finds the flag at any position, stores its seconds and removes both words, so later parsing does
// not meet them. Without the flag it returns true and leaves out alone, which keeps the default of
// the caller.
bool take_seconds(std::vector<std::string> &args, const char *flag, double *out, std::string *err)
{
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] != flag)
            continue;
        if (i + 1 >= args.size()) {
            *err = std::string(flag) + " needs seconds";
            return false;
        }
        char *end = nullptr;
        *out = strtod(args[i + 1].c_str(), &end);
        if (*end != '\0' || *out < 0) {
            *err = std::string(flag) + " needs seconds";
            return false;
        }
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        return true;
    }
    return true;
}

bool take_flag(std::vector<std::string> &args, const char *flag)
{
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == flag) {
            args.erase(args.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

// Listens until interrupted, or for `seconds` when not negative.
void listen_for(double seconds)
{
    const auto end = board::mono_clock::now() + std::chrono::duration<double>(seconds);
    while (!partner::g_interrupted.load() && (seconds < 0 || board::mono_clock::now() < end))
        board::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    partner::Edition edition = partner::Edition::varlo260;
    bool answering = true;
    // Options for the program itself end at the first word without two dashes. In --no-answer
    // start --park only the first is taken here; --park is left for the start command.
    while (!args.empty() && args[0].rfind("--", 0) == 0) {
        if (args[0] == "--help" || args[0] == "-h") {
            fputs(partner::usage().c_str(), stdout);
            return 0;
        }
        if (args[0] == "--edition") {
            auto e = args.size() > 1 ? partner::parse_edition(args[1]) : std::nullopt;
            if (!e)
                return usage_error("--edition varlo260|qlt580");
            edition = *e;
            args.erase(args.begin(), args.begin() + 2);
        } else if (args[0] == "--no-answer") {
            answering = false;
            args.erase(args.begin());
        } else {
            return usage_error("unknown option " + args[0]);
        }
    }
    if (args.empty())
        return usage_error("no command");
    const std::string verb = args[0];

    if (verb == "help") {
        fputs(partner::usage().c_str(), stdout);
        return 0;
    }
    if (verb == "names") {
        for (const auto &t : partner::msg_types())
            printf("type %d %s\n", t.value, t.name);
        for (const auto &i : partner::msg_ids())
            printf("id %d %s\n", i.value, i.name);
        return 0;
    }

    // Options of listening commands.
    double for_seconds = -1;
    std::string err;
    bool exit_after = false;
    if (verb == "listen" || verb == "start") {
        // Taken out before the checks below, because parse_start_options() knows neither --for nor
        // --exit and would refuse them.
        if (!take_seconds(args, "--for", &for_seconds, &err))
            return usage_error(err);
        exit_after = verb == "start" && take_flag(args, "--exit");
    }
    std::vector<std::string> script;
    if (verb == "script") {
        if (args.size() != 2)
            return usage_error("script FILE|-");
        if (!read_script(args[1], &script, &err)) {
            fprintf(stderr, "mobrec_partner: %s\n", err.c_str());
            return 1;
        }
    } else if (verb == "listen") {
        if (args.size() != 1)
            return usage_error("listen [--for S]");
    } else if (!partner::check_command(args, &err)) {
        return usage_error(err);
    }

    // Installed before the queue is opened, so that from then on SIGINT and SIGTERM set the flag
    // and let the loops end in order instead of killing the process.
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    partner::Bus bus;
    if (!bus.open()) {
        fprintf(stderr, "mobrec_partner: cannot open the message queue %d: %s\n", SYSTEM_MSG_QUEUE_KEY,
                strerror(errno));
        return 1;
    }
    partner::Session session(bus, edition, stdout);
    session.set_answering(answering);

    if (verb == "listen") {
        session.listen();
        listen_for(for_seconds);
        return 0;
    }
    if (verb == "script") {
        session.listen();
        return run_script(session, script);
    }
    if (verb == "start") {
        partner::StartOptions o;
        // Parsed a second time because check_command() above keeps only the verdict, not the
        // options.
        if (!partner::parse_start_options(args, 1, &o, &err))
            return usage_error(err);
        session.set_start_options(o);
        if (!session.start(o))
            return 1;
        if (exit_after) {
            // With --exit only this edition stays for the hand-shake: 60 s by default, or the time
            // from --for, so --for 5 waits 5000 ms. The other edition leaves as soon as start()
            // has succeeded.
            if (edition == partner::Edition::qlt580 &&
                !session.wait_handshake(static_cast<int>((for_seconds < 0 ? 60 : for_seconds) * 1000))) {
                fprintf(stderr, "mobrec_partner: the recorder did not ask for the hand-shake\n");
                return 1;
            }
            return 0;
        }
        listen_for(for_seconds);
        return 0;
    }
    // One message (or segments, lane): no listening.
    const int rc = partner::run_command(session, args, &err);
    if (rc != 0)
        fprintf(stderr, "mobrec_partner: %s\n", err.empty() ? "failed" : err.c_str());
    return rc;
}
