#include "framecaster_producer_testing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#ifndef _WIN32
#include <sched.h>
#endif

#include "win32.h"

struct CommandBlock {
    volatile uint32_t command;
    volatile int32_t startArg1;
    volatile int32_t startArg2;
    volatile int32_t startArg3;
};
static_assert(sizeof(CommandBlock) == 16, "the command block is 16 bytes");

// The frame segment's view, shared by the producer with whoever holds a reference to it.
struct fc_image {
    void *view;
    std::atomic<int> refs;
};

struct fc_producer {
    int32_t channel;
    HANDLE blockMapping;
    CommandBlock *block;
    HANDLE commandEvent;
    HANDLE ackEvent;
    HANDLE imageMapping;
    void *image;
    // "framecaster_producer_N", created by this producer: who holds it has the channel.
    HANDLE ownership;
    // Until its first command, an image the view still holds is another producer's.
    bool commandSent;
    fc_image *imageShare;  // made by the first fc_image_ref; holds the view of image
    DWORD lastError;
    // The round trip that this producer's commands have lately taken, in nanoseconds:
    // what its watch for the next acknowledgement is sized by.
    int64_t typicalRoundTripNs;
    // Set by fc_cancel from any thread, cleared by fc_cancel_clear.
    std::atomic<bool> cancelled;
    // A wait was cancelled before the view acknowledged: the view may still be reading the
    // frame, so the next command waits for that acknowledgement before writing anything.
    bool ackPending;
};

namespace {

// Where the thread's last fc_open looked for the view's objects, when it found none.
thread_local char t_openText[768];

void channelName(char (&name)[48], const char *prefix, int32_t channel) {
    snprintf(name, sizeof name, "%s%d", prefix, static_cast<int>(channel));
}

uint32_t loadCommand(const CommandBlock *block) {
    return __atomic_load_n(&block->command, __ATOMIC_SEQ_CST);
}

// Replaces the code unless the view has written quit; gives false when it has.
bool swapCommand(CommandBlock *block, uint32_t code) {
    uint32_t current = loadCommand(block);
    while (current != FC_COMMAND_QUIT) {
        if (__atomic_compare_exchange_n(&block->command, &current, code, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            return true;
        }
    }
    return false;
}

fc_result fail(fc_producer *p, DWORD error) {
    p->lastError = error;
    SetLastError(error);
    return FC_ERROR;
}

fc_result invalidArgument() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FC_ERROR;
}

void unrefImage(fc_image *image) {
    if (image->refs.fetch_sub(1) == 1) {
        UnmapViewOfFile(image->view);
        image->~fc_image();
        free(image);
    }
}

// The name goes with the last handle; a view that someone still references stays mapped.
void releaseImage(fc_producer *p) {
    if (p->imageShare) {
        unrefImage(p->imageShare);
        p->imageShare = nullptr;
    } else if (p->image) {
        UnmapViewOfFile(p->image);
    }
    p->image = nullptr;
    if (p->imageMapping) {
        CloseHandle(p->imageMapping);
        p->imageMapping = nullptr;
    }
}

// Keeps the caller's last error: closing may overwrite it.
void releaseAll(fc_producer *p) {
    DWORD error = GetLastError();
    releaseImage(p);
    if (p->block) {
        UnmapViewOfFile(const_cast<CommandBlock *>(p->block));
    }
    // The channel is given up last, once nothing of this producer's is left in it.
    HANDLE handles[] = {p->blockMapping, p->commandEvent, p->ackEvent, p->ownership};
    for (HANDLE handle : handles) {
        if (handle) {
            CloseHandle(handle);
        }
    }
    p->~fc_producer();
    free(p);
    SetLastError(error);
}

// The longest the producer watches for an acknowledgement before it sleeps on the event,
// in microseconds; 0 makes it sleep at once (the benchmarks build the SDK so to compare).
#ifndef FC_ACK_WATCH_MAX_US
#define FC_ACK_WATCH_MAX_US 300
#endif

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Watching only pays while the view's worker can run beside this thread: with one
// processor to run on, the watch would only hold the worker off it.
bool severalProcessors() {
#ifdef _WIN32
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    return GetProcessAffinityMask(GetCurrentProcess(), &process, &system) &&
           (process & (process - 1)) != 0;
#else
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
#endif
}

void pauseBriefly() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// How often a sleeping wait looks whether fc_cancel was called. The layer has no wait on
// two objects, and the acknowledgement event belongs to the view: another thread cannot
// wake the wait without the view taking it for an acknowledgement, so it sleeps in slices.
const DWORD kCancelSliceMs = 10;
// What waitCancellably gives when fc_cancel ended the wait; no Win32 wait result has it.
const DWORD kWaitCancelled = 0xFFFFFFFEu;

// WaitForSingleObject on the acknowledgement event that fc_cancel can end early.
DWORD waitCancellably(fc_producer *p, uint32_t timeoutMs) {
    const int64_t deadline = nowNs() + int64_t(timeoutMs) * 1000000;
    for (;;) {
        if (p->cancelled.load()) {
            return kWaitCancelled;
        }
        DWORD slice = kCancelSliceMs;
        if (timeoutMs != INFINITE) {
            const int64_t left = deadline - nowNs();
            slice = left <= 0 ? 0 : DWORD(std::min<int64_t>((left + 999999) / 1000000, slice));
        }
        DWORD wait = WaitForSingleObject(p->ackEvent, slice);
        if (wait != WAIT_TIMEOUT || (timeoutMs != INFINITE && nowNs() >= deadline)) {
            return wait;
        }
    }
}

// Sends the command and waits for its acknowledgement. A view that answers as fast as it
// did lately is watched for, with polls of the event, for twice its typical round trip
// (never more than FC_ACK_WATCH_MAX_US): its SetEvent then finds no sleeper to wake, and
// this thread need not be woken. A view slower than the watch costs the watch once, then
// the wait sleeps as a plain wait does; a view whose typical round trip is beyond the
// watch is not watched for at all, nor is any when this process may run on one processor.
fc_result awaitAck(fc_producer *p, uint32_t timeoutMs) {
    static const bool watching = FC_ACK_WATCH_MAX_US > 0 && severalProcessors();
    const int64_t maxWatchNs = int64_t(FC_ACK_WATCH_MAX_US) * 1000;
    int64_t watchNs = 0;
    // A zero timeout asks for one look, which the watch must not stretch.
    if (watching && timeoutMs != 0 && p->typicalRoundTripNs <= maxWatchNs) {
        watchNs = std::min(2 * p->typicalRoundTripNs, maxWatchNs);
    }
    const int64_t begin = nowNs();
    p->commandSent = true;
    if (!SetEvent(p->commandEvent)) {
        return fail(p, GetLastError());
    }
    DWORD wait = WAIT_TIMEOUT;
    if (watchNs > 0) {
        const int64_t watchEnd = begin + watchNs;
        while ((wait = WaitForSingleObject(p->ackEvent, 0)) == WAIT_TIMEOUT && nowNs() < watchEnd) {
            pauseBriefly();
        }
    }
    if (wait == WAIT_TIMEOUT) {
        wait = waitCancellably(p, timeoutMs);
    }
    switch (wait) {
    case WAIT_OBJECT_0: {
        // A stall counts as no more than twice the longest watch: one moves the estimate little.
        const int64_t roundTrip = std::min(nowNs() - begin, 2 * maxWatchNs);
        p->typicalRoundTripNs += (roundTrip - p->typicalRoundTripNs) / 8;
        return FC_OK;
    }
    case WAIT_TIMEOUT:
        return loadCommand(p->block) == FC_COMMAND_QUIT ? FC_CHANNEL_GONE : FC_TIMEOUT;
    case kWaitCancelled:
        p->ackPending = true;
        return FC_CANCELLED;
    case WAIT_FAILED:
        return fail(p, GetLastError());
    default:
        return fail(p, ERROR_GEN_FAILURE);
    }
}

// Any acknowledgement already signalled is a late one for a command that timed out.
fc_result discardLateAck(fc_producer *p) {
    DWORD wait = WaitForSingleObject(p->ackEvent, 0);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_TIMEOUT) {
        return FC_OK;
    }
    return fail(p, wait == WAIT_FAILED ? GetLastError() : ERROR_GEN_FAILURE);
}

// Before a command: the acknowledgement of a cancelled one is waited for (the view may still
// be reading the frame), any other that is already signalled is a late one and discarded.
fc_result settlePreviousCommand(fc_producer *p, uint32_t timeoutMs) {
    if (p->cancelled.load()) {
        return FC_CANCELLED;
    }
    if (!p->ackPending) {
        return discardLateAck(p);
    }
    if (loadCommand(p->block) == FC_COMMAND_QUIT) {
        return FC_CHANNEL_GONE;
    }
    switch (waitCancellably(p, timeoutMs)) {
    case WAIT_OBJECT_0:
        p->ackPending = false;
        return FC_OK;
    case WAIT_TIMEOUT:
        return loadCommand(p->block) == FC_COMMAND_QUIT ? FC_CHANNEL_GONE : FC_TIMEOUT;
    case kWaitCancelled:
        return FC_CANCELLED;
    case WAIT_FAILED:
        return fail(p, GetLastError());
    default:
        return fail(p, ERROR_GEN_FAILURE);
    }
}

fc_result send(fc_producer *p, uint32_t code, const int32_t *args, uint32_t timeoutMs) {
    if (!p) {
        return invalidArgument();
    }
    fc_result result = settlePreviousCommand(p, timeoutMs);
    if (result != FC_OK) {
        return result;
    }
    if (args) {
        p->block->startArg1 = args[0];
        p->block->startArg2 = args[1];
        p->block->startArg3 = args[2];
    }
    if (!swapCommand(p->block, code)) {
        return FC_CHANNEL_GONE;
    }
    return awaitAck(p, timeoutMs);
}

// Creates the channel's producer name, which nobody but producers uses. A name goes with its
// last handle, so a producer that ends, even killed, frees the channel at once; a name that
// exists is held by a live producer, which must not be disturbed.
fc_result takeChannel(fc_producer *p) {
    char name[48];
    channelName(name, "framecaster_producer_", p->channel);
    SetLastError(ERROR_SUCCESS);
    // Beside the view's objects: a view that sees only that directory still finds it.
    p->ownership = createEventBeside(p->blockMapping, TRUE, FALSE, name);
    if (!p->ownership) {
        return FC_ERROR;
    }
    return GetLastError() == ERROR_ALREADY_EXISTS ? FC_IN_USE : FC_OK;
}

fc_result createImage(fc_producer *p, uint32_t bytes) {
    releaseImage(p);
    char name[48];
    channelName(name, "swt_image_data_", p->channel);
    SetLastError(ERROR_SUCCESS);
    p->imageMapping = createFileMappingBeside(p->blockMapping, PAGE_READWRITE, 0, bytes, name);
    DWORD error = GetLastError();
    if (!p->imageMapping) {
        return fail(p, error);
    }
    // An existing segment has its own size, perhaps smaller, and is not ours.
    if (error == ERROR_ALREADY_EXISTS) {
        releaseImage(p);
        return fail(p, error);
    }
    p->image = MapViewOfFile(p->imageMapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
    if (!p->image) {
        error = GetLastError();
        releaseImage(p);
        return fail(p, error);
    }
    return FC_OK;
}

bool imageExists(const fc_producer *p, fc_result result) {
    return result == FC_ERROR && p->lastError == ERROR_ALREADY_EXISTS;
}

// Stops the stream that a dead producer left in the view, then creates the image. The dead
// producer may have died with a command in the view: the acknowledgement that ends the stop
// is then that command's, and the view carries the stop out only afterwards, releasing the
// frame just before the stop's own acknowledgement. So while the frame is still there, that
// acknowledgement is waited for; and once the frame has gone during such a wait, it is taken
// too, so that no later command mistakes it for its own.
fc_result takeOverImage(fc_producer *p, uint32_t bytes, DWORD earlierError) {
    fc_result result = fc_stop(p, FC_TAKEOVER_TIMEOUT_MS);
    if (result != FC_OK) {
        return result;
    }
    const int64_t deadline = nowNs() + int64_t(FC_TAKEOVER_TIMEOUT_MS) * 1000000;
    bool ackOwed = false;
    for (;;) {
        p->lastError = earlierError;
        result = createImage(p, bytes);
        const bool exists = imageExists(p, result);
        const int64_t left = deadline - nowNs();
        // A frame still there when the time is up is one that no stop releases: one the view
        // keeps open after a failed map.
        if ((!exists && !ackOwed) || left <= 0) {
            return result;
        }
        ackOwed = true;
        DWORD wait = waitCancellably(p, exists ? kCancelSliceMs : DWORD((left + 999999) / 1000000));
        if (wait == kWaitCancelled) {
            releaseImage(p);
            p->ackPending = true;
            return FC_CANCELLED;
        }
        if (wait == WAIT_FAILED) {
            releaseImage(p);
            return fail(p, GetLastError());
        }
        if (!exists) {
            return result;
        }
        if (wait == WAIT_OBJECT_0) {
            ackOwed = false;
        }
    }
}

}  // namespace

extern "C" {

fc_result fc_open(int32_t channel, fc_producer **out) {
    if (!out) {
        return invalidArgument();
    }
    *out = nullptr;
    t_openText[0] = '\0';
    void *memory = malloc(sizeof(fc_producer));
    if (!memory) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FC_ERROR;
    }
    fc_producer *p = new (memory) fc_producer{};
    p->channel = channel;

    char name[48];
    channelName(name, "swt_event_data_", channel);
    p->blockMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (p->blockMapping) {
        p->block = static_cast<CommandBlock *>(
            MapViewOfFile(p->blockMapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(CommandBlock)));
        if (!p->block) {
            releaseAll(p);
            return FC_ERROR;
        }
        channelName(name, "swt_event_", channel);
        p->commandEvent = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name);
    }
    if (p->commandEvent) {
        channelName(name, "swt_ack_", channel);
        p->ackEvent = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name);
    }
    if (!p->ackEvent) {
        const DWORD error = GetLastError();
        snprintf(t_openText, sizeof t_openText, "%s", lastNameLookup());
        releaseAll(p);
        SetLastError(error);
        return error == ERROR_FILE_NOT_FOUND ? FC_NO_VIEW : FC_ERROR;
    }
    if (loadCommand(p->block) == FC_COMMAND_QUIT) {
        releaseAll(p);
        return FC_CHANNEL_GONE;
    }
    fc_result owned = takeChannel(p);
    if (owned != FC_OK) {
        releaseAll(p);
        return owned;
    }
    *out = p;
    return FC_OK;
}

fc_result fc_create_image(fc_producer *p, uint32_t bytes, void **frame) {
    if (!p || !frame) {
        return invalidArgument();
    }
    *frame = nullptr;
    const DWORD earlierError = p->lastError;
    fc_result result = createImage(p, bytes);
    // The channel is ours, so an image that exists before our first command is what a
    // producer that ended without stop left mapped in the view: a stop releases it.
    if (result == FC_ERROR && p->lastError == ERROR_ALREADY_EXISTS && !p->commandSent) {
        result = takeOverImage(p, bytes, earlierError);
    }
    if (result == FC_OK) {
        *frame = p->image;
    }
    return result;
}

fc_result fc_start(fc_producer *p, int32_t arg1, int32_t arg2, int32_t arg3, uint32_t timeout_ms) {
    const int32_t args[3] = {arg1, arg2, arg3};
    return send(p, FC_COMMAND_START, args, timeout_ms);
}

fc_result fc_render(fc_producer *p, uint32_t timeout_ms) {
    return send(p, FC_COMMAND_RENDER, nullptr, timeout_ms);
}

fc_result fc_stop(fc_producer *p, uint32_t timeout_ms) {
    return send(p, FC_COMMAND_STOP, nullptr, timeout_ms);
}

fc_result fc_command(fc_producer *p, uint32_t code, uint32_t timeout_ms) {
    return send(p, code, nullptr, timeout_ms);
}

fc_result fc_signal_only(fc_producer *p, uint32_t timeout_ms) {
    if (!p) {
        return invalidArgument();
    }
    fc_result result = settlePreviousCommand(p, timeout_ms);
    if (result != FC_OK) {
        return result;
    }
    if (loadCommand(p->block) == FC_COMMAND_QUIT) {
        return FC_CHANNEL_GONE;
    }
    return awaitAck(p, timeout_ms);
}

fc_image *fc_image_ref(fc_producer *p) {
    if (!p || !p->image) {
        return nullptr;
    }
    if (!p->imageShare) {
        void *memory = malloc(sizeof(fc_image));
        if (!memory) {
            return nullptr;
        }
        p->imageShare = new (memory) fc_image{p->image, {1}};
    }
    p->imageShare->refs.fetch_add(1);
    return p->imageShare;
}

void *fc_image_data(const fc_image *image) {
    return image ? image->view : nullptr;
}

void fc_image_unref(fc_image *image) {
    if (image) {
        unrefImage(image);
    }
}

fc_result fc_wait_pending(fc_producer *p, uint32_t timeout_ms) {
    if (!p) {
        return invalidArgument();
    }
    return settlePreviousCommand(p, timeout_ms);
}

void fc_cancel(fc_producer *p) {
    if (p) {
        p->cancelled.store(true);
    }
}

void fc_cancel_clear(fc_producer *p) {
    if (p) {
        p->cancelled.store(false);
    }
}

uint32_t fc_last_error(const fc_producer *p) {
    return p ? p->lastError : 0;
}

uint32_t fc_thread_error() {
    return GetLastError();
}

int32_t fc_channel(const fc_producer *p) {
    return p ? p->channel : 0;
}

void fc_close(fc_producer *p) {
    if (p) {
        releaseAll(p);
    }
}

const char *fc_thread_error_text(void) {
    return t_openText;
}

const char *fc_result_text(fc_result result) {
    switch (result) {
    case FC_OK:
        return "acknowledged";
    case FC_TIMEOUT:
        return "acknowledgement timed out";
    case FC_CHANNEL_GONE:
        return "channel closed by the view";
    case FC_NO_VIEW:
        return "no view listens on the channel";
    case FC_ERROR:
        return "system call failed";
    case FC_IN_USE:
        return "channel in use by another producer";
    case FC_CANCELLED:
        return "wait cancelled";
    }
    return "unknown result";
}

// The header's numbers, so the library reports the version it was built as.
#define FC_TEXT(number) #number
#define FC_NUMBER_TEXT(macro) FC_TEXT(macro)

const char *fc_version(void) {
    return FC_NUMBER_TEXT(FC_VERSION_MAJOR) "." FC_NUMBER_TEXT(FC_VERSION_MINOR) "." FC_NUMBER_TEXT(
        FC_VERSION_PATCH);
}

}  // extern "C"
