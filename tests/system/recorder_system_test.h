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

#include <memory>
#include <ostream>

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

    partner::Bus bus_;
    std::unique_ptr<partner::Session> session_;
};

}  // namespace recordertest
