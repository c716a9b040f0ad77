#include "board_testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace board::testing {

ScratchRoot::ScratchRoot()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/board-root-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    setenv("BOARD_ROOT", dir_.c_str(), 1);
    setenv("BOARD_TRACE", (dir_ + "/trace.log").c_str(), 1);
    board::sim::reload_environment();
}

ScratchRoot::~ScratchRoot()
{
    if (!getenv("KEEP_BOARD_ROOT")) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

std::string ScratchRoot::host(const std::string &board_path) const
{
    return board_path.empty() || board_path[0] != '/' ? dir_ + "/" + board_path : dir_ + board_path;
}

void ScratchRoot::write_file(const std::string &board_path, const std::string &text) const
{
    fs::path p = host(board_path);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ScratchRoot::read_file(const std::string &board_path) const
{
    std::ifstream in(host(board_path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool ScratchRoot::exists(const std::string &board_path) const
{
    return fs::exists(host(board_path));
}

std::vector<board::sim::TraceLine> ScratchRoot::trace() const
{
    return board::sim::read_trace(dir_ + "/trace.log");
}

}  // namespace board::testing
