// Events and waits on them.
#include "win32_test_util.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

using namespace w32test;

namespace {

class EventTest : public Win32Test {};

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST_F(EventTest, AnAutoResetEventHoldsOneSetUntilAWaitTakesIt) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    sleepMs(20);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0) << "a set with no waiter stays";
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "and the wait took it";
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 100), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "two sets count as one";
    EXPECT_TRUE(CloseHandle(e));
}

TEST_F(EventTest, AShortTimeoutTimesOutAfterItsTime) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    const int64_t start = monotonicMs();
    EXPECT_EQ(WaitForSingleObject(e, 100), WAIT_TIMEOUT);
    const int64_t took = monotonicMs() - start;
    EXPECT_GE(took, 90);
    EXPECT_LT(took, 5000);
    EXPECT_TRUE(CloseHandle(e));
}

TEST_F(EventTest, InitialStateAppliesToAFreshObjectOnly) {
    HANDLE autoSet = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE manualSet = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(autoSet, nullptr);
    ASSERT_NE(manualSet, nullptr);
    EXPECT_EQ(WaitForSingleObject(autoSet, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoSet, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manualSet, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manualSet, 0), WAIT_OBJECT_0);

    const std::string n = name("initial");
    HANDLE fresh = CreateEventA(nullptr, FALSE, FALSE, n.c_str());
    ASSERT_NE(fresh, nullptr);
    HANDLE existing = CreateEventA(nullptr, TRUE, TRUE, n.c_str());
    ASSERT_NE(existing, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(existing, 0), WAIT_TIMEOUT);
    EXPECT_EQ(readU32(n, 24), 0u) << "still auto-reset";
    for (HANDLE h : {autoSet, manualSet, fresh, existing})
        EXPECT_TRUE(CloseHandle(h));
}

TEST_F(EventTest, OneSetReleasesOneOfTwoWaiters) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    std::atomic<int> woken{0};
    std::atomic<int> timedOut{0};
    auto waiter = [&] {
        DWORD r = WaitForSingleObject(e, 1000);
        if (r == WAIT_OBJECT_0)
            ++woken;
        if (r == WAIT_TIMEOUT)
            ++timedOut;
    };
    std::thread a(waiter), b(waiter);
    sleepMs(100);
    ASSERT_TRUE(SetEvent(e));
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(timedOut.load(), 1);
    EXPECT_TRUE(CloseHandle(e));
}

TEST_F(EventTest, AManualResetSetReleasesEveryWaiterAndStays) {
    const std::string n = name("manual");
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, n.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(readU32(n, 24), 1u);
    std::atomic<int> woken{0};
    auto waiter = [&] {
        if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0)
            ++woken;
    };
    std::thread a(waiter), b(waiter), c(waiter);
    sleepMs(100);
    ASSERT_TRUE(SetEvent(e));
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(e));
}

TEST_F(EventTest, AnInfiniteWaitIsWokenByAnotherThread) {
    for (const char *n : {static_cast<const char *>(nullptr), "named"}) {
        SCOPED_TRACE(n ? n : "unnamed");
        HANDLE e = CreateEventA(nullptr, FALSE, FALSE, n ? name(n).c_str() : nullptr);
        ASSERT_NE(e, nullptr);
        std::thread setter([&] {
            sleepMs(100);
            SetEvent(e);
        });
        EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
        setter.join();
        EXPECT_TRUE(CloseHandle(e));
    }
}

// Either side waits with INFINITE while the other process sets the event.
TEST_F(EventTest, AnInfiniteWaitIsWokenByAnotherProcess) {
    for (bool parentWaits : {true, false}) {
        SCOPED_TRACE(parentWaits ? "parent waits" : "child waits");
        const std::string n = name("proc");
        HANDLE e = CreateEventA(nullptr, FALSE, FALSE, n.c_str());
        ASSERT_NE(e, nullptr);
        Pipe ready = makePipe();
        pid_t child = spawn([&] {
            HANDLE c = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, n.c_str());
            if (!c || !signalPipe(ready))
                return 1;
            if (parentWaits) {
                sleepMs(100);
                return SetEvent(c) ? 0 : 2;
            }
            return WaitForSingleObject(c, INFINITE) == WAIT_OBJECT_0 ? 0 : 3;
        });
        ASSERT_TRUE(awaitPipe(ready));
        if (parentWaits) {
            EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
        } else {
            sleepMs(100);
            EXPECT_TRUE(SetEvent(e));
        }
        EXPECT_TRUE(exitedWith(reap(child), 0));
        EXPECT_TRUE(CloseHandle(e));
        closePipe(&ready);
    }
}

// A producer written in another language sees only the file: it stores 1 in the state word
// and wakes the futex when the waiter count says someone sleeps.
TEST_F(EventTest, AProducerUsingOnlyTheFileLayoutWakesAWaiter) {
    const std::string n = name("raw");
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, n.c_str());
    ASSERT_NE(e, nullptr);
    int fd = open(shmPath(n).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void *page = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(page, MAP_FAILED);
    auto *words = static_cast<uint32_t *>(page);
    uint32_t *state = &words[16 / 4];
    uint32_t *waiters = &words[20 / 4];
    std::atomic<bool> sawWaiter{false};
    std::thread producer([&] {
        const int64_t deadline = monotonicMs() + kSafetyMs;
        while (__atomic_load_n(waiters, __ATOMIC_SEQ_CST) == 0 && monotonicMs() < deadline)
            sleepMs(1);
        sawWaiter = __atomic_load_n(waiters, __ATOMIC_SEQ_CST) != 0;
        __atomic_store_n(state, 1, __ATOMIC_SEQ_CST);
        syscall(SYS_futex, state, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    });
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    producer.join();
    EXPECT_TRUE(sawWaiter.load());
    EXPECT_EQ(__atomic_load_n(state, __ATOMIC_SEQ_CST), 0u) << "the wait took the set";
    EXPECT_EQ(__atomic_load_n(waiters, __ATOMIC_SEQ_CST), 0u);
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(__atomic_load_n(state, __ATOMIC_SEQ_CST), 1u);
    munmap(page, kHeaderSize);
    EXPECT_TRUE(CloseHandle(e));
}

TEST_F(EventTest, OnlyEventAndThreadHandlesCanBeWaitedOn) {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    HANDLE closed = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE live = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(mapping, nullptr);
    ASSERT_NE(closed, nullptr);
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    const HANDLE beside = HANDLE(uintptr_t(live) + 1);
    for (HANDLE h : {mapping, closed, beside, HANDLE(nullptr), INVALID_HANDLE_VALUE, HANDLE(12345),
                     HANDLE(uintptr_t(1) << 20), HANDLE(~uintptr_t(3))}) {
        SCOPED_TRACE(h);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        if (h == mapping)
            continue;
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(WaitForSingleObject(live, 0), WAIT_OBJECT_0) << "untouched by the bad values";
    EXPECT_TRUE(CloseHandle(live));
    EXPECT_TRUE(CloseHandle(mapping));
}

TEST_F(EventTest, OpenedHandlesHaveOnlyTheRightsAskedFor) {
    const std::string n = name("rights");
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, n.c_str());
    HANDLE waitOnly = OpenEventA(SYNCHRONIZE, FALSE, n.c_str());
    HANDLE setOnly = OpenEventA(EVENT_MODIFY_STATE, FALSE, n.c_str());
    ASSERT_NE(e, nullptr);
    ASSERT_NE(waitOnly, nullptr);
    ASSERT_NE(setOnly, nullptr);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetEvent(waitOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(setOnly, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(SetEvent(setOnly));
    EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WAIT_OBJECT_0);
    for (HANDLE h : {e, waitOnly, setOnly})
        EXPECT_TRUE(CloseHandle(h));
}

// The handle goes while another thread waits on it; the object must stay usable until the
// wait ends, and a set through a second handle still reaches the waiter.
TEST_F(EventTest, ClosingAHandleDuringAWaitKeepsTheObjectAlive) {
    const std::string n = name("closewait");
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, n.c_str());
    HANDLE other = OpenEventA(EVENT_ALL_ACCESS, FALSE, n.c_str());
    ASSERT_NE(e, nullptr);
    ASSERT_NE(other, nullptr);
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForSingleObject(e, kSafetyMs); });
    sleepMs(100);
    EXPECT_TRUE(CloseHandle(e));
    HANDLE reuse = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_TRUE(SetEvent(other));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(reuse));
    EXPECT_TRUE(CloseHandle(other));
}

double cpuMs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000 + double(ts.tv_nsec) / 1e6;
}

DWORD WINAPI awaitGate(LPVOID gate) {
    return WaitForSingleObject(static_cast<HANDLE>(gate), INFINITE);
}

TEST_F(EventTest, ABlockedWaitUsesNoCpu) {
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(gate, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, awaitGate, gate, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    HANDLE unset = CreateEventA(nullptr, FALSE, FALSE, name("cpu").c_str());
    ASSERT_NE(unset, nullptr);
    for (HANDLE h : {unset, thread}) {
        const double cpuBefore = cpuMs();
        const int64_t start = monotonicMs();
        EXPECT_EQ(WaitForSingleObject(h, 300), WAIT_TIMEOUT);
        const int64_t took = monotonicMs() - start;
        EXPECT_LT(cpuMs() - cpuBefore, 50.0);
        EXPECT_GE(took, 290);
        EXPECT_LT(took, 5000);
    }
    EXPECT_TRUE(SetEvent(gate));
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    for (HANDLE h : {gate, thread, unset})
        EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
