// Threads, and the per-thread last error.
#include "win32_test_util.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

using namespace w32test;

namespace {

// Lives on the test's stack while the thread uses it, so a test must see the thread end, or done
// set, before it returns.
struct Work {
    HANDLE gate = nullptr;  // the thread waits for it first, when set
    HANDLE done = nullptr;  // set when the work is done
    int delayMs = 0;        // time the work takes
    std::atomic<int> result{0};
};

DWORD WINAPI doWork(LPVOID arg) {
    auto *w = static_cast<Work *>(arg);
    // A failed wait leaves result at 0 and done unset, which the tests then notice.
    if (w->gate && WaitForSingleObject(w->gate, INFINITE) != WAIT_OBJECT_0)
        return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(w->delayMs));
    // Stored before done is set, so whoever waited for done reads 42. After SetEvent the thread
    // does not touch the Work again.
    w->result = 42;
    if (w->done)
        SetEvent(w->done);
    return 0;
}

TEST(ThreadTest, ThreadsRunAtOnceWithDistinctIds) {
    constexpr int kThreads = 4;
    Work work[kThreads];
    HANDLE threads[kThreads];
    std::set<DWORD> ids;
    for (Work &w : work) {
        w.done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(w.done, nullptr);
    }
    for (int i = 0; i < kThreads; ++i) {
        DWORD id = 0;
        threads[i] = CreateThread(nullptr, 0, doWork, &work[i], 0, &id);
        ASSERT_NE(threads[i], nullptr);
        EXPECT_NE(id, 0u);
        ids.insert(id);
    }
    // A set drops duplicates, so four entries mean four different ids.
    EXPECT_EQ(ids.size(), size_t(kThreads));
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(WaitForSingleObject(work[i].done, kSafetyMs), WAIT_OBJECT_0);
        EXPECT_EQ(work[i].result.load(), 42);
        EXPECT_EQ(WaitForSingleObject(threads[i], INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(threads[i], 0), WAIT_OBJECT_0)
            << "an ended thread stays signalled";
        EXPECT_TRUE(CloseHandle(threads[i]));
        EXPECT_TRUE(CloseHandle(work[i].done));
    }
}

// The work outlasts the start of the final wait, so only the thread's end can release it.
TEST(ThreadTest, AWaitOnARunningThreadTimesOutUntilItEnds) {
    Work w;
    w.delayMs = 100;
    w.gate = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(w.gate, nullptr);
    HANDLE t = CreateThread(nullptr, 0, doWork, &w, 0, nullptr);
    ASSERT_NE(t, nullptr);
    // The gate is still closed, so both waits must time out: the first merely polls, the second
    // really blocks for 100 ms.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(t, 100), WAIT_TIMEOUT);
    EXPECT_EQ(w.result.load(), 0);
    ASSERT_TRUE(SetEvent(w.gate));
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(w.result.load(), 42);
    EXPECT_TRUE(CloseHandle(t));
    EXPECT_TRUE(CloseHandle(w.gate));
}

TEST(ThreadTest, ClosingARunningThreadsHandleLeavesItRunning) {
    Work w;
    w.gate = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    w.done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(w.gate, nullptr);
    ASSERT_NE(w.done, nullptr);
    HANDLE t = CreateThread(nullptr, 0, doWork, &w, 0, nullptr);
    ASSERT_NE(t, nullptr);
    // The thread is still held at its gate here, so the handle is closed while the thread is
    // certain to be running.
    EXPECT_TRUE(CloseHandle(t));
    // Cleared so that the error read below must come from the wait on the closed handle.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    ASSERT_TRUE(SetEvent(w.gate));
    // With the thread's handle gone, done is what tells that the thread has finished with w, which
    // is about to leave scope.
    EXPECT_EQ(WaitForSingleObject(w.done, kSafetyMs), WAIT_OBJECT_0);
    EXPECT_EQ(w.result.load(), 42);
    EXPECT_TRUE(CloseHandle(w.gate));
    EXPECT_TRUE(CloseHandle(w.done));
}

TEST(ThreadTest, CreationFlagsAndANullRoutineAreRefused) {
    constexpr DWORD kCreateSuspended = 0x4;
    Work w;
    DWORD id = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateThread(nullptr, 0, doWork, &w, kCreateSuspended, &id), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, &w, 0, &id), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Neither refused call may have written an id.
    EXPECT_EQ(id, 0u);
}

// 48 MiB is 50331648 bytes, or 12288 steps of 4096 in the loop below. The test asks for 64 MiB,
// which leaves 16 MiB for everything else on the stack.
constexpr size_t kBigFrame = size_t(48) << 20;

DWORD WINAPI useABigStack(LPVOID) {
    char frame[kBigFrame];
    // Writing through a volatile pointer keeps the compiler from dropping the accesses, so the
    // stack memory is really used.
    volatile char *p = frame;
    for (size_t i = 0; i < kBigFrame; i += 4096)
        p[i] = 1;
    // The middle index, 25165824, is a multiple of 4096, so the loop has written the byte read
    // here.
    return p[kBigFrame / 2];
}

// 48 MiB of locals overflow a default stack; the requested size must be honoured.
TEST(ThreadTest, ARequestedStackSizeIsHonoured) {
    HANDLE t = CreateThread(nullptr, size_t(64) << 20, useABigStack, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(t));
}

// A global, because the waiter reads it after the thread and its t_slow are gone.
std::atomic<bool> g_threadLocalDestroyed{false};

// Its destructor takes long enough that a wait released at the routine's return would end
// before it.
struct SlowToDestroy {
    int touched = 0;
    ~SlowToDestroy() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        g_threadLocalDestroyed = true;
    }
};
thread_local SlowToDestroy t_slow;

DWORD WINAPI touchThreadLocal(LPVOID) {
    // Without this use the thread need not construct t_slow, and then no destructor would run when
    // it ends.
    t_slow.touched = 1;
    return 0;
}

// On Windows a thread's handle is signalled when the thread has ended, its thread-local
// objects destroyed; a waiter may then free what they use.
TEST(ThreadTest, AThreadIsSignalledAfterItsThreadLocalsAreDestroyed) {
    HANDLE t = CreateThread(nullptr, 0, touchThreadLocal, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(g_threadLocalDestroyed.load());
    EXPECT_TRUE(CloseHandle(t));
}

TEST(LastErrorTest, EachThreadHasItsOwn) {
    // Set before the other thread starts, so a value shared or inherited between threads would
    // show up there as 1234.
    SetLastError(1234);
    // initial starts at 1 so that the expected ERROR_SUCCESS has to come from GetLastError and not
    // from the variable's own start value.
    DWORD initial = 1, afterSet = 0, afterFailure = 0;
    std::thread other([&] {
        initial = GetLastError();
        SetLastError(77);
        afterSet = GetLastError();
        // A failing call must replace the 77 in this thread and leave the main thread's 1234
        // alone.
        OpenEventA(EVENT_ALL_ACCESS, FALSE, "w32t-no-such-event");
        afterFailure = GetLastError();
    });
    other.join();
    EXPECT_EQ(initial, ERROR_SUCCESS);
    EXPECT_EQ(afterSet, 77u);
    EXPECT_EQ(afterFailure, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace
