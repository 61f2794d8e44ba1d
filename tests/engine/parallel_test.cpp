// util::parallel_for and util::PipelineOrder: each runs its bodies as tbb
// does, and in a TSan build these tests also fail on any report, so they
// show the fork, the join and the hand-offs are seen. The race test shows
// they are not seen too widely: two bodies writing one variable are still
// reported.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_pipeline.h>

#include "kivpatch/util/parallel.hpp"
#include "kivpatch/util/pipeline.hpp"
#include "kivtest/child_process.hpp"

namespace {

using Range = tbb::blocked_range<std::size_t>;

TEST(ParallelForHandOff, BodiesSeeTheInputAndTheCallerSeesTheirResults) {
    // The pool's threads are started first: a thread started after the
    // input was written would see it through its start alone.
    kivpatch::util::parallel_for(Range(0, 64, 1), [](const Range&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });

    std::vector<std::size_t> in(4000);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = i;
    std::vector<std::size_t> out(in.size(), 0);
    // The caller's own pieces are quick, so a pool thread ends last and
    // nothing of tbb's own orders its writes before the reads below.
    const auto caller = std::this_thread::get_id();
    kivpatch::util::parallel_for(Range(0, in.size(), 1), [&](const Range& r) {
        if (std::this_thread::get_id() != caller) std::this_thread::sleep_for(std::chrono::microseconds(500));
        for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] += 2 * in[i] + 1;
    });
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], 2 * i + 1) << i;
}

TEST(ParallelForHandOff, CancelledContextStopsThePiecesNotStarted) {
    tbb::task_group_context group;
    std::vector<char> ran(1000, 0);
    kivpatch::util::parallel_for(
        Range(0, ran.size(), 1),
        [&](const Range& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                if (group.is_group_execution_cancelled()) return;
                ran[i] = 1;
                if (i == 0) group.cancel_group_execution();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        },
        group);
    EXPECT_EQ(ran[0], 1);
    EXPECT_LT(std::count(ran.begin(), ran.end(), 1), static_cast<std::ptrdiff_t>(ran.size()));
}

// Values cut in order, worked on in parallel, taken in order: the serial
// stages keep plain state from call to call, and the tokens carry what the
// parallel stage wrote.
TEST(PipelineOrderHandOff, TokensArriveInOrderWithTheirWork) {
    constexpr std::size_t count = 2000;
    std::size_t next = 0;
    std::vector<std::size_t> taken;
    kivpatch::util::PipelineOrder order;
    const auto filters = order.make_filter<void, std::size_t*>(tbb::filter_mode::serial_in_order,
                                                               [&](tbb::flow_control& control) -> std::size_t* {
                                                                   if (next == count) {
                                                                       control.stop();
                                                                       return nullptr;
                                                                   }
                                                                   return new std::size_t(next++);
                                                               }) &
                         order.make_filter<std::size_t*, std::size_t*>(tbb::filter_mode::parallel,
                                                                       [](std::size_t* value) {
                                                                           // Slow enough that the pool's
                                                                           // threads take part.
                                                                           std::this_thread::sleep_for(
                                                                               std::chrono::microseconds(100));
                                                                           *value = *value * 3 + 1;
                                                                           return value;
                                                                       }) &
                         order.make_filter<std::size_t*, void>(tbb::filter_mode::serial_in_order,
                                                               [&](std::size_t* value) {
                                                                   taken.push_back(*value);
                                                                   delete value;
                                                               });
    order.fork();
    tbb::parallel_pipeline(8, filters);
    order.joined();
    ASSERT_EQ(taken.size(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(taken[i], i * 3 + 1) << i;
}

// Run only by the test below, in a child: every body bumps one plain
// counter, slowly enough that the pool's threads take part.
TEST(ParallelForRace, DISABLED_BodiesBumpOneCounter) {
    std::size_t counter = 0;
    kivpatch::util::parallel_for(Range(0, 200, 1), [&](const Range& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++counter;
        }
    });
    EXPECT_GT(counter, 0u);
}

TEST(ParallelForRace, RaceBetweenBodiesIsStillReported) {
#if !defined(KIVPATCH_TSAN)
    GTEST_SKIP() << "only a TSan build can tell";
#else
    const auto result = kiv::testing::run({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                           "--gtest_filter=ParallelForRace.DISABLED_BodiesBumpOneCounter"});
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("parallel_test.cpp"), std::string::npos) << result.err;
#endif
}

}  // namespace
