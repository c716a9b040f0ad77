// scenario.h - the scripted world of the simulated board.
//
// A scenario is a plain-text timeline ($BOARD_SCENARIO), one event a line:
//
//     # comment
//     TIME  NAME  [WORD ...] [KEY=VALUE ...]
//
// TIME is in seconds from the board's start (board run), NAME names what
// happens ("impact", "park", "speed", "motion", "card" ...); the device
// models that understand a name document its words and keys.  Lines are
// kept in file order; times must not go backwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace board::sim {

struct ScenarioEvent {
    double time = 0;
    std::string name;
    std::vector<std::string> words;             // bare words after the name
    std::map<std::string, std::string> args;    // KEY=VALUE pairs
    int line = 0;                               // line number in the file

    std::string arg(const std::string &key, const std::string &fallback = "") const;
    double num(const std::string &key, double fallback = 0) const;
};

class Scenario {
public:
    // Parses a scenario text; throws std::runtime_error naming the line on a fault.
    static Scenario parse(const std::string &text);
    static Scenario load_file(const std::string &host_path);

    const std::vector<ScenarioEvent> &events() const { return events_; }
    std::vector<ScenarioEvent> named(const std::string &name) const;
    // The last event of that name at or before time t.
    std::optional<ScenarioEvent> last(const std::string &name, double t) const;

private:
    std::vector<ScenarioEvent> events_;
};

// The scenario of this board run: $BOARD_SCENARIO, or empty.  Loaded once.
const Scenario &scenario();

}  // namespace board::sim
