// Threads: CreateThread, and a thread's handle signalled once the thread has ended.

#include "win32_posix_internal.h"

#include <atomic>
#include <climits>
#include <new>

#include <pthread.h>
#include <unistd.h>

using namespace win32_posix;

namespace {

void endThread(Object *t) {
    __atomic_store_n(&t->finished, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&t->waiters, __ATOMIC_SEQ_CST) != 0)
        wake(&t->finished, INT_MAX, false);
    release(t);
}

// Windows signals a thread's handle once the thread has ended. thread_local objects are
// destroyed in the reverse order of their construction, so this one, made first thing in the
// thread, goes after every other the routine made: waiters find those done too. Unlike a
// pthread key it needs no resource the process may have run out of, and it also sees a
// routine that ends the thread with pthread_exit.
struct ThreadEnd {
    Object *thread = nullptr;
    ~ThreadEnd() {
        if (thread)
            endThread(thread);
    }
};
thread_local ThreadEnd t_threadEnd;

void *threadMain(void *arg) {
    Object *t = static_cast<Object *>(arg);
    t_threadEnd.thread = t;
    t->routine(t->param);
    return nullptr;
}

// Unique within the process only; Windows thread ids are unique system-wide.
DWORD nextThreadId() {
    static std::atomic<DWORD> next{0};
    DWORD id;
    do
        id = next.fetch_add(1) + 1;
    while (id == 0);
    return id;
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (!lpStartAddress || dwCreationFlags != 0)
        return failHandle(ERROR_INVALID_PARAMETER);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Windows reserves at least its default stack and treats a smaller size as a commit hint.
    size_t defaultStack = 0;
    pthread_attr_getstacksize(&attr, &defaultStack);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    if (dwStackSize > defaultStack &&
        pthread_attr_setstacksize(&attr, (dwStackSize + page - 1) / page * page) != 0) {
        pthread_attr_destroy(&attr);
        return failHandle(ERROR_INVALID_PARAMETER);
    }
    Object *t = new (std::nothrow) Object;
    if (!t) {
        pthread_attr_destroy(&attr);
        return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
    t->kind = kKindThread;
    t->access = SYNCHRONIZE;
    t->routine = lpStartAddress;
    t->param = lpParameter;
    t->refs.store(2);  // the handle's and the running thread's
    HANDLE h = insertHandle(t);
    if (!h) {
        pthread_attr_destroy(&attr);
        delete t;
        return failHandle(ERROR_NO_SYSTEM_RESOURCES);
    }
    pthread_t thread;
    const int rc = sys.pthread_create(&thread, &attr, threadMain, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        Object *o = removeHandle(h);
        if (o)
            release(o);
        release(t);
        return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (lpThreadId)
        *lpThreadId = nextThreadId();
    return h;
}
