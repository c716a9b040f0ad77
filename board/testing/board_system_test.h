// board_system_test.h - the GoogleTest fixture for whole programs on the
// simulated board: a fresh, laid board root and a private IPC namespace per
// test (see BoardSystem in board_testing.h).
//
//   class MyTest : public board::testing::BoardSystemTest {};
//   TEST_F(MyTest, Starts) {
//       auto &p = board().start({program_path, "arg"});
//       ASSERT_TRUE(p.wait_for_line("ready", 20));
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "board_testing.h"

namespace board::testing {

class BoardSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board_ = std::make_unique<BoardSystem>();
        if (!board_->ready())
            GTEST_SKIP() << board_->why();
    }
    void TearDown() override
    {
        if (board_ && HasFailure())
            fprintf(stderr, "%s", board_->report().c_str());
        board_.reset();
    }
    BoardSystem &board() { return *board_; }

private:
    std::unique_ptr<BoardSystem> board_;
};

}  // namespace board::testing
