/*
 * Checks that the queue hands texts out in the order pushed and holds four: a fifth push waits in
 * a second thread until a pop makes room.
 */
#include "common/event_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tg
{
namespace
{

TEST(EventQueue, FifoAndBlocksWriterWhenFull)
{
    EventQueue q;
    for (int i = 0; i < 4; ++i)
    {
        q.push(std::to_string(i));
    }
    std::atomic<bool> fifthPushed{false};
    std::thread writer([&] {
        q.push("4");
        fifthPushed = true;
    });
    // The writer cannot finish until a text is taken.
    std::this_thread::yield();
    EXPECT_EQ(q.size(), 4U);
    EXPECT_EQ(q.pop(), "0");
    // After the join the fifth text is in, so the pops below never wait.
    writer.join();
    EXPECT_TRUE(fifthPushed);
    for (int i = 1; i <= 4; ++i)
    {
        EXPECT_EQ(q.pop(), std::to_string(i));
    }
    std::string s;
    EXPECT_FALSE(q.tryPop(s));
}

} // namespace
} // namespace tg
