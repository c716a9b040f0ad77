// board_testing.h - test helpers for the simulated board.
#pragma once

#include <string>
#include <vector>

#include "sim.h"

namespace board::testing {

// A fresh, empty board root for one test: a new folder under $TMPDIR,
// BOARD_ROOT and BOARD_TRACE pointed at it and the board's environment
// read again.  The folder is removed at destruction unless KEEP_BOARD_ROOT
// is set.
class ScratchRoot {
public:
    ScratchRoot();
    ~ScratchRoot();
    ScratchRoot(const ScratchRoot &) = delete;
    ScratchRoot &operator=(const ScratchRoot &) = delete;

    const std::string &dir() const { return dir_; }
    // Host path of a board path under this root.
    std::string host(const std::string &board_path) const;
    // Writes a file (parents created) at a board path.
    void write_file(const std::string &board_path, const std::string &text) const;
    std::string read_file(const std::string &board_path) const;
    bool exists(const std::string &board_path) const;
    std::vector<board::sim::TraceLine> trace() const;

private:
    std::string dir_;
};

}  // namespace board::testing
