// The drive (tools/drive.py) of scenarios/drive-events.scn at the board
// clock's rate 1 and at rate 4, both editions: the same folders, the same
// count of files in each, the same durations (within a second), every file
// decoded cleanly by ffmpeg, and the fast run in a fraction of the time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "avi_test_util.h"
#include "board_testing.h"

namespace {

struct Drive {
    int status = -1;
    std::string out;
    std::map<std::string, std::vector<double>> seconds;   // per folder, in name order
    int unclean = 0;
    double host_seconds = 0;
};

// The drive's summary: "Normal: 2 file(s)", then a line per recording
// ("  NAME  SIZE MB  SECONDS s  video frames A+B  ...  clean").
Drive parse(int status, const std::string &out)
{
    Drive d;
    d.status = status;
    d.out = out;
    const std::regex folder("^(\\w+): (\\d+) file\\(s\\)$");
    const std::regex recording("^  \\S+\\.avi +[0-9.]+ MB +([0-9.]+) s .*$");
    const std::regex run("after ([0-9.]+) s of the host at rate");
    std::istringstream in(out);
    std::string line, current;
    bool in_recordings = false;
    std::smatch m;
    while (std::getline(in, line)) {
        if (line == "== recordings")
            in_recordings = true;
        else if (line.rfind("== ", 0) == 0)
            in_recordings = false;
        if (std::regex_search(line, m, run))
            d.host_seconds = std::stod(m[1]);
        if (!in_recordings)
            continue;
        if (std::regex_match(line, m, folder)) {
            current = m[1];
            d.seconds[current];
        } else if (std::regex_match(line, m, recording)) {
            d.seconds[current].push_back(std::stod(m[1]));
            d.unclean += line.size() < 5 || line.compare(line.size() - 5, 5, "clean") != 0;
        }
    }
    return d;
}

class DriveRate : public ::testing::TestWithParam<std::string> {
protected:
    Drive drive(double rate)
    {
        char name[32];
        snprintf(name, sizeof name, "/rate%g", rate);
        avitest::RunResult r = avitest::run({"python3", DRIVE_PY, "--build", BUILD_DIR, "--root",
                                             root_.dir() + name, "--edition", GetParam(), "--check", "--rate",
                                             std::to_string(rate), "--scenario",
                                             std::string(SCENARIOS) + "/drive-events.scn"});
        return parse(r.status, r.out + r.err);
    }

    board::testing::ScratchRoot root_;
};

TEST_P(DriveRate, AtRateFourTheDriveGivesTheSameRecordingsInAFractionOfTheTime)
{
    const Drive one = drive(1), four = drive(4);
    ASSERT_EQ(one.status, 0) << one.out;
    ASSERT_EQ(four.status, 0) << four.out;
    ASSERT_FALSE(one.seconds.empty()) << one.out;
    // The same folders with the same counts of files.
    std::map<std::string, size_t> count_one, count_four;
    for (auto &[f, v] : one.seconds)
        count_one[f] = v.size();
    for (auto &[f, v] : four.seconds)
        count_four[f] = v.size();
    ASSERT_EQ(count_one, count_four) << one.out << "\n---- at rate 4:\n" << four.out;
    // The same durations, file by file in name order, within a second.
    for (auto &[f, v] : one.seconds)
        for (size_t i = 0; i < v.size(); i++)
            EXPECT_NEAR(four.seconds.at(f)[i], v[i], 1.0) << f << " file " << i << "\n" << four.out;
    EXPECT_EQ(one.unclean, 0) << one.out;
    EXPECT_EQ(four.unclean, 0) << four.out;
    // The run itself: about a quarter of the host's time (the start of the
    // programs does not scale), well under half.
    ASSERT_GT(one.host_seconds, 0) << one.out;
    ASSERT_GT(four.host_seconds, 0) << four.out;
    RecordProperty("host_seconds_rate_1", std::to_string(one.host_seconds));
    RecordProperty("host_seconds_rate_4", std::to_string(four.host_seconds));
    EXPECT_LT(four.host_seconds, one.host_seconds / 2) << one.host_seconds << " s against " << four.host_seconds;
}

INSTANTIATE_TEST_SUITE_P(Editions, DriveRate, ::testing::Values("varlo260", "qlt580"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace
