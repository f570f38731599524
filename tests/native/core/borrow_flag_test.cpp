/*
 * Checks BorrowFlag's shared counter word: 0 is free, each shared borrow adds one, and an
 * exclusive borrow sets it to -1, so each kind is refused while the other is held. A second test
 * has eight threads take both kinds at once to show an exclusive borrow never overlaps any other
 * borrow.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/borrow_flag.hpp"

using qn::BorrowFlag;

TEST(BorrowFlag, StateMachine) {
    std::atomic<BorrowFlag::Word> flag{0};
    ASSERT_TRUE(BorrowFlag::try_shared(flag));
    ASSERT_TRUE(BorrowFlag::try_shared(flag));
    EXPECT_EQ(flag.load(), 2);
    EXPECT_FALSE(BorrowFlag::try_exclusive(flag));  // "Already borrowed"
    BorrowFlag::release_shared(flag);
    BorrowFlag::release_shared(flag);
    ASSERT_TRUE(BorrowFlag::try_exclusive(flag));
    EXPECT_EQ(flag.load(), -1);
    EXPECT_FALSE(BorrowFlag::try_shared(flag));     // "Already mutably borrowed"
    EXPECT_FALSE(BorrowFlag::try_exclusive(flag));
    BorrowFlag::release_exclusive(flag);
    EXPECT_EQ(flag.load(), 0);
}

// Many threads take shared and exclusive borrows at once: an exclusive holder never overlaps a
// shared one or another exclusive one, and the flag ends free.
TEST(BorrowFlag, ExclusionUnderThreads) {
    std::atomic<BorrowFlag::Word> flag{0};
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> violation{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                // Offsetting by t makes about a third of each thread's attempts exclusive while
                // keeping the threads out of step with one another.
                if ((i + t) % 3 == 0) {
                    if (BorrowFlag::try_exclusive(flag)) {
                        // fetch_add returns the previous count, so a nonzero result means another
                        // exclusive holder is inside at the same moment.
                        if (writers.fetch_add(1) != 0 || readers.load() != 0) violation = true;
                        writers.fetch_sub(1);
                        BorrowFlag::release_exclusive(flag);
                    }
                } else if (BorrowFlag::try_shared(flag)) {
                    readers.fetch_add(1);
                    if (writers.load() != 0) violation = true;
                    readers.fetch_sub(1);
                    BorrowFlag::release_shared(flag);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(violation.load());
    // Every successful borrow was released, so the word must be back at 0.
    EXPECT_EQ(flag.load(), 0);
}
