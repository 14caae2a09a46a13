// A program that takes every pthread key before its first CreateThread, then checks that the
// thread's handle is signalled only after the thread's thread_local destructors have run.
// Exits 0 when they had, 1 when the wait ended first, 2 when the thread could not start.
#include "win32.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> g_destroyed{false};

// Slow to destroy, so that a handle signalled at the routine's return wins the race.
struct SlowToDestroy {
    int touched = 0;
    ~SlowToDestroy() {
        usleep(200000);
        g_destroyed = true;
    }
};
thread_local SlowToDestroy t_slow;

DWORD WINAPI touchThreadLocal(LPVOID) {
    t_slow.touched = 1;
    return 0;
}

}  // namespace

int main() {
    pthread_key_t key;
    while (pthread_key_create(&key, nullptr) == 0) {
    }
    HANDLE t = CreateThread(nullptr, 0, touchThreadLocal, nullptr, 0, nullptr);
    if (!t)
        return 2;
    if (WaitForSingleObject(t, INFINITE) != WAIT_OBJECT_0)
        return 2;
    const bool destroyed = g_destroyed.load();
    CloseHandle(t);
    return destroyed ? 0 : 1;
}
