// Events: SetEvent, and the futex waits of WaitForSingleObject on events and threads.

#include "win32_posix_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace win32_posix {

namespace {

long futex(uint32_t *word, int op, uint32_t value, const timespec *timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// Reads the signal in *word, and for an auto-reset word takes it.
bool takeSignal(uint32_t *word, bool consume) {
    uint32_t v = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    if (!consume)
        return v != 0;
    while (v != 0)
        if (__atomic_compare_exchange_n(word, &v, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    return false;
}

// Blocks in the kernel until *word is signalled or ms pass. *waiters is raised first so that
// a setter who sees it zero knows nobody can be asleep on the word.
DWORD waitForWord(uint32_t *word, uint32_t *waiters, bool consume, bool shared, DWORD ms) {
    if (takeSignal(word, consume))
        return WAIT_OBJECT_0;
    if (ms == 0)
        return WAIT_TIMEOUT;
    const int64_t deadline = monotonicNs() + int64_t(ms) * 1000000;
    const int op = FUTEX_WAIT | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    DWORD result = WAIT_TIMEOUT;
    __atomic_add_fetch(waiters, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        if (takeSignal(word, consume)) {
            result = WAIT_OBJECT_0;
            break;
        }
        timespec relative{};
        const timespec *timeout = nullptr;
        if (ms != INFINITE) {
            int64_t left = deadline - monotonicNs();
            if (left <= 0)
                break;
            relative.tv_sec = time_t(left / 1000000000);
            relative.tv_nsec = long(left % 1000000000);
            timeout = &relative;
        }
        if (futex(word, op, 0, timeout) != 0 && errno != EAGAIN && errno != EINTR &&
            errno != ETIMEDOUT)
            abort();
    }
    __atomic_sub_fetch(waiters, 1, __ATOMIC_SEQ_CST);
    return result;
}

}  // namespace

void wake(uint32_t *word, int count, bool shared) {
    if (futex(word, FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG), uint32_t(count), nullptr) < 0)
        abort();
}

}  // namespace win32_posix

using namespace win32_posix;

namespace {

HANDLE createEvent(HANDLE beside, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    const NewObject fresh{kKindEvent, 0, bManualReset != 0, bInitialState != 0};
    ObjectFile file;
    if (!lpName) {
        void *p = sys.mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return failHandle(errnoToWin32(errno));
        file.header = static_cast<Header *>(p);
        initHeader(file.header, fresh);
        return publishCreated(kKindEvent, file, EVENT_ALL_ACCESS);
    }
    return createNamedHandle(lpName, fresh, EVENT_ALL_ACCESS, beside);
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    return createEvent(nullptr, bManualReset, bInitialState, lpName);
}

HANDLE createEventBeside(HANDLE beside, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    return createEvent(beside, bManualReset, bInitialState, lpName);
}

HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL, LPCSTR lpName) {
    return openNamedHandle(lpName, kKindEvent, dwDesiredAccess);
}

BOOL SetEvent(HANDLE hEvent) {
    Object *o = acquire(hEvent, kKindEvent);
    if (!o)
        return failBool(ERROR_INVALID_HANDLE);
    if (!(o->access & EVENT_MODIFY_STATE)) {
        release(o);
        return failBool(ERROR_ACCESS_DENIED);
    }
    Header *h = o->file.header;
    // Unlike Windows, a set is not handed to a blocked waiter: it only sets the word, which the
    // woken waiter takes once it runs, so a second set before then is absorbed. Two sets with
    // a waiter blocked release it once and leave the event reset, where Windows releases it
    // and leaves the event set. Handing a set over would need to know which waiters are alive
    // (one killed while blocked would take the set with it), and the waiter count is only a
    // hint. For the channel's command event: a quit and a producer's command given while the
    // worker sleeps may wake it once, not twice. While it is busy, two sets count as one here
    // and on Windows alike.
    __atomic_store_n(&h->state, 1, __ATOMIC_SEQ_CST);
    if (load32(&h->waiters) != 0)
        wake(&h->state, load32(&h->manualReset) ? INT_MAX : 1, o->file.fd >= 0);
    release(o);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    Object *o = acquire(hHandle, 0);
    if (!o || o->kind == kKindMapping) {
        if (o)
            release(o);
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    DWORD result;
    if (!(o->access & SYNCHRONIZE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        result = WAIT_FAILED;
    } else if (o->kind == kKindThread) {
        result = waitForWord(&o->finished, &o->waiters, false, false, dwMilliseconds);
    } else {
        Header *h = o->file.header;
        result = waitForWord(&h->state, &h->waiters, load32(&h->manualReset) == 0, o->file.fd >= 0,
                             dwMilliseconds);
    }
    release(o);
    return result;
}
