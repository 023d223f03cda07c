// Space promised to outputs in flight: counted against each other on one
// file system, given back as it is written and when the output goes.
#include "space_ledger.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using filecrypt::space_promise;

constexpr dev_t disk = 0x7f01, other_disk = 0x7f02;

TEST(SpacePromise, CountsAgainstOthersOnTheSameDiskUntilWrittenOrGone) {
    auto first = std::make_unique<space_promise>();
    EXPECT_EQ(first->take(disk, 1000, 700), 1000u);
    space_promise second;
    EXPECT_EQ(second.take(disk, 1000, 700), 300u) << "the first's 700 bytes are promised";
    EXPECT_EQ(second.take(other_disk, 1000, 700), 1000u) << "another disk owes nothing to the first";
    second.release();

    first->written(500);
    space_promise third;
    EXPECT_EQ(third.take(disk, 1000, 100), 800u) << "what the first wrote is no longer promised";
    third.release();

    first.reset();
    space_promise fourth;
    EXPECT_EQ(fourth.take(disk, 1000, 1000), 1000u) << "a promise goes with its output";
}

TEST(SpacePromise, OneThatDoesNotFitPromisesNothing) {
    space_promise refused;
    EXPECT_EQ(refused.take(disk, 500, 700), 500u);
    space_promise next;
    EXPECT_EQ(next.take(disk, 500, 500), 500u);
}

}  // namespace
