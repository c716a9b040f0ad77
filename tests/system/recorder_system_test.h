// recorder_system_test.h - shared pieces of the whole-recorder tests on the
// simulated board: the two editions' programs with the partner's edition,
// the card's groups, and a fixture with the partner's bus opened.
//
// A test target includes it with ${CMAKE_SOURCE_DIR}/tests/system on its
// include path and both programs in system_test(... PROGRAMS
// mobrec_app_varlo260 mobrec_app_qlt580).
//
//   class MyTest : public RecorderSystemTest, public ::testing::WithParamInterface<Edition> {};
//   INSTANTIATE_TEST_SUITE_P(Editions, MyTest, ::testing::ValuesIn(kEditions),
//                            [](const auto &i) { return std::string(i.param.name); });
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "board_system_test.h"
#include "partner.h"

namespace recordertest {

// One edition of the recorder: its gtest parameter name, its program and
// the partner's edition that speaks to it.
struct Edition {
    const char *name;
    const char *program;
    partner::Edition edition;
    bool qlt580() const { return edition == partner::Edition::qlt580; }
};

inline const Edition kEditions[] = {
    {"varlo260", PROGRAM_mobrec_app_varlo260, partner::Edition::varlo260},
    {"qlt580", PROGRAM_mobrec_app_qlt580, partner::Edition::qlt580},
};

inline void PrintTo(const Edition &e, std::ostream *os) { *os << e.name; }

using board::testing::exit_code;

// The group folders of a recorder's card.
inline const char *const kGroups[] = {"Normal", "Event", "Parking", "Motion", "Camcorder", "Myfolder"};

// A board with the partner's bus opened; the partner's session (made by the
// test) is ended before the board goes.
class RecorderSystemTest : public board::testing::BoardSystemTest {
protected:
    void SetUp() override
    {
        BoardSystemTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(bus_.open(1));
    }
    void TearDown() override
    {
        session_.reset();
        BoardSystemTest::TearDown();
    }

    std::string host(const std::string &board_path) { return board().root().host(board_path); }

    // Starts the edition's recorder with the partner's start (the QLT580
    // hand-shake, the Varlo260 drive start) and waits until the record
    // manager is ready; the partner's session of an earlier run and the
    // notices nobody read go first.
    board::testing::Program &start_recorder(const Edition &ed, const partner::StartOptions &o = {})
    {
        session_.reset();
        while (bus_.receive(MSG_TYPE_UI, 0))
            ;
        board::testing::Program &p = board().start({ed.program});
        session_ = std::make_unique<partner::Session>(bus_, ed.edition, nullptr);
        EXPECT_TRUE(session_->start(o));
        EXPECT_TRUE(session_->wait_for(MSG_UI_REC_READY, 40000)) << p.out();
        return p;
    }

    // Every file of the card's group folders, by board path, sorted.
    std::vector<std::string> recordings()
    {
        std::vector<std::string> v;
        for (const char *g : kGroups) {
            std::error_code ec;
            const std::string dir = std::string("/mnt/SD0/") + g;
            for (const auto &e : std::filesystem::directory_iterator(host(dir), ec))
                if (e.is_regular_file())
                    v.push_back(dir + "/" + e.path().filename().string());
        }
        std::sort(v.begin(), v.end());
        return v;
    }

    // A recording still being written (its open name holds the 'T').
    static bool open_name(const std::string &board_path)
    {
        return std::filesystem::path(board_path).filename().string().find('T') != std::string::npos;
    }

    partner::Bus bus_;
    std::unique_ptr<partner::Session> session_;
};

}  // namespace recordertest
