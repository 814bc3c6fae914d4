/*
 * Exercises the GLib-backed main loop through posted tasks, timers, teardown and clocks. Each test
 * builds a loop of its own, and all but the clock test queue lambdas that change the test's local
 * variables, then wait in runUntil until a condition on those variables holds. The captured locals
 * must therefore outlive the wait.
 */
#include "platform/glib_main_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "platform_test_support.h"

namespace karvona::platform {
namespace {

using testing::runUntil;

TEST(GLibMainLoopTest, TasksPostedFromOtherThreadsRunOnTheMainThreadInTheirOrder) {
    GLibMainLoop loop;
    const auto mainThread = std::this_thread::get_id();
    constexpr int kThreads = 4;
    constexpr int kTasks = 200;
    std::map<int, std::vector<int>> seen;
    int offMainThread = 0;
    int ran = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTasks; ++i)
                loop.post([&, t, i] {
                    if (std::this_thread::get_id() != mainThread) ++offMainThread;
                    seen[t].push_back(i);
                    ++ran;
                });
        });
    }
    for (auto& thread : threads) thread.join();
    // The counters need no lock because the tasks are expected on this thread alone; 4 threads
    // with 200 tasks each make 800 runs. Order is compared per thread, as posts from different
    // threads may interleave.
    ASSERT_TRUE(runUntil([&] { return ran == kThreads * kTasks; }));
    EXPECT_EQ(offMainThread, 0);
    for (int t = 0; t < kThreads; ++t) {
        std::vector<int> expected(kTasks);
        for (int i = 0; i < kTasks; ++i) expected[i] = i;
        EXPECT_EQ(seen[t], expected) << "thread " << t;
    }
}

TEST(GLibMainLoopTest, PostRunsOnALaterTurnAndTasksItPostsRunAfterIt) {
    GLibMainLoop loop;
    std::vector<std::string> order;
    loop.post([&] {
        order.push_back("first");
        loop.post([&] { order.push_back("posted by first"); });
    });
    loop.post([&] { order.push_back("second"); });
    EXPECT_TRUE(order.empty()) << "post must not run the task before returning";
    ASSERT_TRUE(runUntil([&] { return order.size() == 3; }));
    // "second" was queued before "first" ran, so the nested post lands behind it.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "posted by first"}));
}

TEST(GLibMainLoopTest, TimersFireOnceOrRepeatUntilCancelled) {
    GLibMainLoop loop;
    int oneShot = 0;
    int cancelledOneShot = 0;
    int ticks = 0;
    const auto once = loop.postAfter(0.01, [&] { ++oneShot; });
    const auto never = loop.postAfter(0.02, [&] { ++cancelledOneShot; });
    // Declared before the call so that the lambda, which captures it by reference, reads the id
    // assigned afterwards.
    MainLoop::TimerId repeat = 0;
    repeat = loop.repeating(0.005, [&] {
        if (++ticks == 3) loop.cancel(repeat);  // a timer may cancel itself
    });
    EXPECT_NE(once, 0u);
    EXPECT_NE(never, once);
    EXPECT_NE(repeat, never);
    loop.cancel(never);
    loop.cancel(12345);  // unknown ids are ignored

    int lateMarker = 0;
    // At 150 ms the marker lies well past the 20 ms one-shot and three 5 ms ticks, so a surplus
    // firing would show.
    loop.postAfter(0.15, [&] { ++lateMarker; });
    ASSERT_TRUE(runUntil([&] { return lateMarker == 1; }));
    EXPECT_EQ(oneShot, 1);
    EXPECT_EQ(cancelledOneShot, 0);
    EXPECT_EQ(ticks, 3);
    loop.cancel(once);  // already fired: nothing happens
}

TEST(GLibMainLoopTest, DestroyingTheLoopDropsWhatIsStillPending) {
    int ran = 0;
    {
        GLibMainLoop loop;
        loop.post([&] { ++ran; });
        loop.postAfter(0.01, [&] { ++ran; });
        loop.repeating(0.01, [&] { ++ran; });
    }
    bool waited = false;
    // Set directly on GLib, this timer outlives the destroyed loop, and its 100 ms pass the 10 ms
    // timers' due time.
    g_timeout_add(
        100,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &waited);
    ASSERT_TRUE(runUntil([&] { return waited; }));
    EXPECT_EQ(ran, 0);
}

TEST(GLibMainLoopTest, ClocksTellWallTimeAndNeverGoBack) {
    GLibMainLoop loop;
    EXPECT_NEAR(loop.wallClock(), static_cast<double>(std::time(nullptr)), 2.0);
    double previous = loop.monotonic();
    for (int i = 0; i < 1000; ++i) {
        const double now = loop.monotonic();
        // Equal readings are allowed, since two calls can fall within one clock step.
        ASSERT_GE(now, previous);
        previous = now;
    }
}

}  // namespace
}  // namespace karvona::platform
