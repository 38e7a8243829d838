/*
 * Two threads post numbered work to an executor whose loop runs on the test's own thread. The last
 * piece of work stops the loop, and the test then checks thread and order.
 */
#include "runtime/headless_main_executor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace moravel::runtime {
namespace {

// Work posted from other threads runs on the thread that runs the loop, in order per
// poster, until stop().
TEST(HeadlessMainExecutor, RunsPostedWorkOnTheMainThreadUntilStopped) {
    HeadlessMainExecutor main;
    constexpr int perPoster = 200;
    std::vector<int> seenA, seenB;
    bool allOnMain = true;

    auto poster = [&](std::vector<int>& seen) {
        return std::thread([&] {
            EXPECT_FALSE(main.isMainThread());
            for (int i = 0; i < perPoster; ++i)
                main.post([&, i] {
                    // The vectors and the flag need no lock, because posted work runs on the
                    // loop's thread only.
                    allOnMain = allOnMain && main.isMainThread();
                    seen.push_back(i);
                    // Whichever poster finishes last fills the second vector, so stop comes after
                    // all 400 pieces.
                    if (seenA.size() == perPoster && seenB.size() == perPoster) main.stop();
                });
        });
    };
    auto a = poster(seenA);
    auto b = poster(seenB);
    // Work posted before the loop starts must be kept, or the counts would never be reached.
    main.run();
    a.join();
    b.join();

    EXPECT_TRUE(allOnMain);
    ASSERT_EQ(seenA.size(), static_cast<std::size_t>(perPoster));
    for (int i = 0; i < perPoster; ++i) EXPECT_EQ(seenA[i], i);
    EXPECT_EQ(seenB.size(), static_cast<std::size_t>(perPoster));
    EXPECT_FALSE(main.isMainThread());
}

}  // namespace
}  // namespace moravel::runtime
