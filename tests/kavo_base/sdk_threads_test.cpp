// The base services' threads carry their names while they run: the common
// module, the system timer and the two work-queue workers; none is left
// with the name of the thread that started it.
#include <gtest/gtest.h>

#include "kavo_test_helpers.h"
#include "module.h"
#include "sys_timer.h"
#include "thread_names.h"
#include "work_queue.h"

namespace {

using namespace test_threads;

TEST(SdkThreads, BaseServicesThreadsAreNamed)
{
    ASSERT_EQ(0, cmmod_init());  // starts the system timer too
    ASSERT_EQ(0, kx_work_queue_init());
    std::vector<Task> tasks;
    EXPECT_TRUE(WaitFor(
        [&] {
            tasks = OtherThreads();
            return CountNamed(tasks, "cmmod") == 1 && CountNamed(tasks, "sys_timer") == 1 &&
                   CountNamed(tasks, "wk_th-0") == 1 && CountNamed(tasks, "wk_th-1") == 1;
        },
        10000))
        << Describe(tasks);
    const std::vector<Task> unnamed = UnnamedThreads();
    EXPECT_TRUE(unnamed.empty()) << Describe(unnamed);
}

}  // namespace
