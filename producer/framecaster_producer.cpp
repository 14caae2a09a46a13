#include "framecaster_producer_testing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#ifndef _WIN32
#include <sched.h>
#endif

#include "channel_protocol.h"
#include "win32.h"

using protocol::CommandBlock;
using protocol::kDoneMark;
using protocol::ObjectName;
using protocol::objectName;

// The public header spells the codes for producers in any language.
static_assert(FC_COMMAND_START == protocol::kStartCommand &&
                  FC_COMMAND_RENDER == protocol::kRenderCommand &&
                  FC_COMMAND_STOP == protocol::kStopCommand &&
                  FC_COMMAND_QUIT == protocol::kQuitCommand,
              "the header's codes are the channel's");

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
    // Until its first start, an image the view still holds is another producer's.
    bool startSent;
    fc_image *imageShare;  // made by the first fc_image_ref; holds the view of image
    DWORD lastError;
    // The round trip that this producer's commands have lately taken, in nanoseconds:
    // what its watch for the next acknowledgement is sized by.
    int64_t typicalRoundTripNs;
    // Set by fc_cancel from any thread, cleared by fc_cancel_clear.
    std::atomic<bool> cancelled;
    // A wait was cancelled before the view acknowledged: the view may still be reading the
    // frame, so the next command waits for the mark of owedCode before writing anything.
    bool ackPending;
    uint32_t owedCode;
};

namespace {

// Where the thread's last fc_open looked for the view's objects, when it found none.
thread_local char t_openText[768];

// The acknowledgement event carries no identity: two signals can merge, and one may answer a
// command of a producer that died. So a command is acknowledged when the block reads its code
// with the view's done mark; the event only wakes the wait.
uint32_t loadCommand(const CommandBlock *block) {
    return block->command.load();
}

// A code the view acknowledges without effect: sent first when the block holds a command
// that may still be inside the view, since the mark of that command would otherwise look
// like the mark of the same code written again.
uint32_t probeFor(uint32_t current) {
    return current == 0 ? 4 : 0;
}

// A fresh block reads 0, which nobody needs to wait for unless it is the code to be sent.
bool needsProbe(uint32_t current, uint32_t code) {
    return (current & kDoneMark) == 0 && current != FC_COMMAND_QUIT && (current != 0 || code == 0);
}

// Replaces the code unless the view has written quit; gives false when it has.
bool swapCommand(CommandBlock *block, uint32_t code) {
    uint32_t current = loadCommand(block);
    while (current != FC_COMMAND_QUIT) {
        if (block->command.compare_exchange_strong(current, code)) {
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
        UnmapViewOfFile(p->block);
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

// The deadline of a wait of timeoutMs begun at begin; INFINITE has none.
int64_t deadlineOf(int64_t begin, uint32_t timeoutMs) {
    return timeoutMs == INFINITE ? INT64_MAX : begin + int64_t(timeoutMs) * 1000000;
}

// WaitForSingleObject on the acknowledgement event until the deadline, which fc_cancel can
// end early.
DWORD waitCancellably(fc_producer *p, int64_t deadline) {
    for (;;) {
        if (p->cancelled.load()) {
            return kWaitCancelled;
        }
        const int64_t left = deadline - nowNs();
        const DWORD slice =
            left <= 0 ? 0 : DWORD(std::min<int64_t>((left + 999999) / 1000000, kCancelSliceMs));
        DWORD wait = WaitForSingleObject(p->ackEvent, slice);
        if (wait != WAIT_TIMEOUT || nowNs() >= deadline) {
            return wait;
        }
    }
}

// Waits until the block reads code with the view's mark, waking on each acknowledgement: one
// after which the block shows no mark of code answered an earlier command and is passed over.
// A mark that shows when the wait ends otherwise counts too: the view's signal follows it. A
// mark that showed before the signal (a code signalled again, or one written with the mark)
// tells nothing: only a signal acknowledges it. Cancelled, the acknowledgement is owed: the
// next command waits for it first.
fc_result awaitMark(fc_producer *p, uint32_t code, int64_t deadline, bool markedBefore) {
    bool signalled = false;
    bool ended = false;
    fc_result ending = FC_TIMEOUT;
    for (;;) {
        const uint32_t current = loadCommand(p->block);
        if (current == FC_COMMAND_QUIT) {
            return FC_CHANNEL_GONE;
        }
        if (current == (code | kDoneMark) && (signalled || !markedBefore)) {
            return FC_OK;
        }
        if (ended) {
            if (ending == FC_CANCELLED) {
                p->ackPending = true;
                p->owedCode = code;
            }
            return ending;
        }
        DWORD wait = waitCancellably(p, deadline);
        signalled = wait == WAIT_OBJECT_0;
        ended = !signalled;
        if (wait == kWaitCancelled) {
            ending = FC_CANCELLED;
        } else if (wait == WAIT_FAILED) {
            ending = fail(p, GetLastError());
        } else if (wait != WAIT_OBJECT_0 && wait != WAIT_TIMEOUT) {
            ending = fail(p, ERROR_GEN_FAILURE);
        }
    }
}

// Signals the command in the block and waits for its mark. A view that answers as fast as it
// did lately is watched for, with polls of the event, for twice its typical round trip (never
// more than FC_ACK_WATCH_MAX_US): its SetEvent then finds no sleeper to wake, and this thread
// need not be woken. A view slower than the watch costs the watch once, then the wait sleeps
// as a plain wait does; a view whose typical round trip is beyond the watch is not watched for
// at all, nor is any when this process may run on one processor.
fc_result signalAndAwait(fc_producer *p, uint32_t code, uint32_t timeoutMs) {
    static const bool watching = FC_ACK_WATCH_MAX_US > 0 && severalProcessors();
    const int64_t maxWatchNs = int64_t(FC_ACK_WATCH_MAX_US) * 1000;
    int64_t watchNs = 0;
    // A zero timeout asks for one look, which the watch must not stretch.
    if (watching && timeoutMs != 0 && p->typicalRoundTripNs <= maxWatchNs) {
        watchNs = std::min(2 * p->typicalRoundTripNs, maxWatchNs);
    }
    const bool markedBefore = loadCommand(p->block) == (code | kDoneMark);
    const int64_t begin = nowNs();
    if (!SetEvent(p->commandEvent)) {
        return fail(p, GetLastError());
    }
    bool acknowledged = false;
    const int64_t watchEnd = begin + watchNs;
    while (nowNs() < watchEnd) {
        DWORD wait = WaitForSingleObject(p->ackEvent, 0);
        if (wait != WAIT_OBJECT_0 && wait != WAIT_TIMEOUT) {
            return fail(p, wait == WAIT_FAILED ? GetLastError() : ERROR_GEN_FAILURE);
        }
        acknowledged = wait == WAIT_OBJECT_0 && loadCommand(p->block) == (code | kDoneMark);
        if (acknowledged) {
            break;
        }
        pauseBriefly();
    }
    fc_result result =
        acknowledged ? FC_OK : awaitMark(p, code, deadlineOf(begin, timeoutMs), markedBefore);
    if (result == FC_OK) {
        // A stall counts as no more than twice the longest watch: one moves the estimate little.
        const int64_t roundTrip = std::min(nowNs() - begin, 2 * maxWatchNs);
        p->typicalRoundTripNs += (roundTrip - p->typicalRoundTripNs) / 8;
    }
    return result;
}

// Before a command: the mark of a cancelled one is waited for, as the view may still be
// reading the frame.
fc_result settlePreviousCommand(fc_producer *p, uint32_t timeoutMs) {
    if (p->cancelled.load()) {
        return FC_CANCELLED;
    }
    if (!p->ackPending) {
        return FC_OK;
    }
    fc_result result = awaitMark(p, p->owedCode, deadlineOf(nowNs(), timeoutMs), false);
    if (result == FC_OK) {
        p->ackPending = false;
    }
    return result;
}

// Writes the arguments and the code, then signals and waits for its mark.
fc_result writeAndAwait(fc_producer *p, uint32_t code, const int32_t *args, uint32_t timeoutMs) {
    if (args) {
        p->block->startArg1 = args[0];
        p->block->startArg2 = args[1];
        p->block->startArg3 = args[2];
    }
    if (!swapCommand(p->block, code)) {
        return FC_CHANNEL_GONE;
    }
    return signalAndAwait(p, code, timeoutMs);
}

fc_result send(fc_producer *p, uint32_t code, const int32_t *args, uint32_t timeoutMs) {
    if (!p) {
        return invalidArgument();
    }
    fc_result result = settlePreviousCommand(p, timeoutMs);
    if (result != FC_OK) {
        return result;
    }
    // A command of an earlier producer, or one of ours that timed out, may still be inside
    // the view: the probe's mark shows that the view has finished it.
    const uint32_t current = loadCommand(p->block);
    if (needsProbe(current, code)) {
        result = writeAndAwait(p, probeFor(current), nullptr, timeoutMs);
        if (result != FC_OK) {
            return result;
        }
    }
    return writeAndAwait(p, code, args, timeoutMs);
}

// Creates the channel's producer name, which nobody but producers uses. A name goes with its
// last handle, so a producer that ends, even killed, frees the channel at once; a name that
// exists is held by a live producer, which must not be disturbed.
fc_result takeChannel(fc_producer *p) {
    const ObjectName name = objectName(protocol::kProducerEventPrefix, p->channel);
    SetLastError(ERROR_SUCCESS);
    // Beside the view's objects: a view that sees only that directory still finds it.
    p->ownership = createEventBeside(p->blockMapping, TRUE, FALSE, name.text);
    if (!p->ownership) {
        return FC_ERROR;
    }
    return GetLastError() == ERROR_ALREADY_EXISTS ? FC_IN_USE : FC_OK;
}

fc_result createImage(fc_producer *p, uint32_t bytes) {
    releaseImage(p);
    const ObjectName name = objectName(protocol::kImageSegmentPrefix, p->channel);
    SetLastError(ERROR_SUCCESS);
    p->imageMapping = createFileMappingBeside(p->blockMapping, PAGE_READWRITE, 0, bytes, name.text);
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

// The start that makes the view let go of whatever segment it holds. Its byte count, -1 as
// a signed number, is never handed to Java: no segment maps that much, and a buffer's
// capacity cannot be negative.
const int32_t kReleasingStart[3] = {-1, 1, 1};

// Stops the stream that a dead producer left in the view, then creates the image. Each step
// is confirmed by its own mark, so a command the dead producer left inside the view (whose
// acknowledgement comes first) is never taken for ours. Once the stop is confirmed, a name
// that still exists is a segment the view keeps open after a failed map: a start lets go of
// it. A name that outlives that start too is held by another process.
fc_result takeOverImage(fc_producer *p, uint32_t bytes, DWORD earlierError) {
    // A stop that a cancel left owed is not sent again: its mark is waited for.
    fc_result result = p->ackPending && p->owedCode == FC_COMMAND_STOP
                           ? settlePreviousCommand(p, FC_TAKEOVER_TIMEOUT_MS)
                           : fc_stop(p, FC_TAKEOVER_TIMEOUT_MS);
    if (result != FC_OK) {
        return result;
    }
    p->lastError = earlierError;
    result = createImage(p, bytes);
    if (!imageExists(p, result)) {
        return result;
    }
    result = send(p, FC_COMMAND_START, kReleasingStart, FC_TAKEOVER_TIMEOUT_MS);
    if (result != FC_OK) {
        return result;
    }
    p->lastError = earlierError;
    return createImage(p, bytes);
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

    p->blockMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE,
                                       objectName(protocol::kCommandSegmentPrefix, channel).text);
    if (p->blockMapping) {
        p->block = static_cast<CommandBlock *>(
            MapViewOfFile(p->blockMapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(CommandBlock)));
        if (!p->block) {
            releaseAll(p);
            return FC_ERROR;
        }
        p->commandEvent = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE,
                                     objectName(protocol::kCommandEventPrefix, channel).text);
    }
    if (p->commandEvent) {
        p->ackEvent = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE,
                                 objectName(protocol::kAckEventPrefix, channel).text);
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
    // The channel is ours, so an image that exists before our first start is what a
    // producer that ended without stop left in the view.
    if (imageExists(p, result) && !p->startSent) {
        result = takeOverImage(p, bytes, earlierError);
    }
    if (result == FC_OK) {
        *frame = p->image;
    }
    return result;
}

fc_result fc_start(fc_producer *p, int32_t arg1, int32_t arg2, int32_t arg3, uint32_t timeout_ms) {
    if (p) {
        p->startSent = true;
    }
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
    // The block's code is written again without its mark, so that the repeat's own mark
    // answers it: a mark already there would be taken by whatever signal came first.
    // Quit, marked or not, is never written.
    const uint32_t current = loadCommand(p->block);
    const uint32_t unmarked = current & ~kDoneMark;
    return send(p, unmarked == FC_COMMAND_QUIT ? current : unmarked, nullptr, timeout_ms);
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

// Waiting for a view, listing the channels, and telling whether a view is still there: what
// scripts and tools need beside the stream itself.

struct fc_cancel_token {
    std::atomic<bool> set;
};

namespace {

void sleepMs(uint32_t ms) {
#ifdef _WIN32
    Sleep(ms);
#else
    timespec pause{time_t(ms / 1000), long(ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
#endif
}

bool tokenSet(const fc_cancel_token *token) {
    return token && token->set.load();
}

// Sleeps ms in slices short enough for a cancel to end it within about kCancelSliceMs;
// false if the token was set.
bool sleepCancellably(uint32_t ms, const fc_cancel_token *token) {
    while (ms > 0) {
        if (tokenSet(token)) {
            return false;
        }
        const uint32_t slice = std::min<uint32_t>(ms, kCancelSliceMs);
        sleepMs(slice);
        ms -= slice;
    }
    return !tokenSet(token);
}

#ifndef _WIN32
// The channel number that follows prefix in name, if the rest is exactly one.
bool channelOfName(const char *name, const char *prefix, int32_t *channel) {
    const char *digits = name + strlen(prefix);
    char *end = nullptr;
    errno = 0;
    const long number = strtol(digits, &end, 10);
    if (errno != 0 || end == digits || *end != '\0' || number < INT32_MIN || number > INT32_MAX) {
        return false;
    }
    if (strcmp(objectName(prefix, int32_t(number)).text, name) != 0) {
        return false;
    }
    *channel = int32_t(number);
    return true;
}

struct ChannelNumbers {
    int32_t *numbers;
    size_t count;
    size_t capacity;
    const char *prefix;
    bool full;
};

bool collectChannel(LPCSTR name, void *context) {
    auto *numbers = static_cast<ChannelNumbers *>(context);
    int32_t channel = 0;
    if (!channelOfName(name, numbers->prefix, &channel)) {
        return true;
    }
    if (numbers->count == numbers->capacity) {
        const size_t capacity = numbers->capacity ? numbers->capacity * 2 : 64;
        void *grown = realloc(numbers->numbers, capacity * sizeof(int32_t));
        if (!grown) {
            numbers->full = true;
            return false;
        }
        numbers->numbers = static_cast<int32_t *>(grown);
        numbers->capacity = capacity;
    }
    numbers->numbers[numbers->count++] = channel;
    return true;
}

// How many handles to the named object h refers to are held by others than the caller's h.
bool othersHold(HANDLE h, DWORD own, bool *held) {
    DWORD count = 0;
    if (countObjectHandles(h, &count) != ERROR_SUCCESS) {
        return false;
    }
    *held = count > own;
    return true;
}

// What can be seen of a channel without taking part in it: the look holds none of its
// objects, so it neither keeps a name alive that its last holder closes (a new view or
// producer would get 183 for it) nor looks like a view to fc_view_present.
void lookAtChannel(int32_t channel, fc_channel_info *info) {
    *info = fc_channel_info{};
    info->channel = channel;
    DWORD holders = 0;
    info->producer = peekNamedObject(objectName(protocol::kProducerEventPrefix, channel).text,
                                     nullptr, 0, &holders) == ERROR_SUCCESS
                         ? 1
                         : 0;
    CommandBlock block;
    if (peekNamedObject(objectName(protocol::kCommandSegmentPrefix, channel).text, &block,
                        sizeof block, &holders) != ERROR_SUCCESS) {
        return;
    }
    // The view's mark of a command carried out is not part of the code.
    const uint32_t code = loadCommand(&block);
    info->command = code == FC_COMMAND_QUIT ? code : code & ~kDoneMark;
    info->width = block.startArg1;
    info->height = block.startArg2;
    info->bytes_per_pixel = block.startArg3;
    info->view = info->command == FC_COMMAND_QUIT ? FC_VIEW_GONE : FC_VIEW_LISTENING;
    // A view holds its acknowledgement event while it listens; so does a producer.
    if (peekNamedObject(objectName(protocol::kAckEventPrefix, channel).text, nullptr, 0,
                        &holders) != ERROR_SUCCESS ||
        holders <= DWORD(info->producer)) {
        info->view = FC_VIEW_GONE;
    }
}
#endif

}  // namespace

extern "C" {

fc_result fc_open_wait(int32_t channel, uint32_t timeout_ms, fc_producer **out) {
    return fc_open_wait_cancellable(channel, timeout_ms, nullptr, out);
}

fc_result fc_open_wait_cancellable(int32_t channel, uint32_t timeout_ms,
                                   const fc_cancel_token *token, fc_producer **out) {
    if (!out) {
        return invalidArgument();
    }
    *out = nullptr;
    const int64_t deadline = nowNs() + int64_t(timeout_ms) * 1000000;
    uint32_t pause = 1;
    for (;;) {
        if (tokenSet(token)) {
            return FC_CANCELLED;
        }
        const fc_result result = fc_open(channel, out);
        if (result != FC_NO_VIEW && result != FC_CHANNEL_GONE) {
            return result;
        }
        // The view's objects appear as it calls init: looking again, less often as the wait
        // goes on, costs a failed open of a name each time.
        uint32_t sleep = pause;
        if (timeout_ms != INFINITE) {
            const int64_t left = deadline - nowNs();
            if (left <= 0) {
                return result;
            }
            sleep = uint32_t(std::min<int64_t>(sleep, (left + 999999) / 1000000));
        }
        const DWORD error = GetLastError();
        if (!sleepCancellably(sleep, token)) {
            return FC_CANCELLED;
        }
        SetLastError(error);
        pause = std::min<uint32_t>(pause * 2, FC_OPEN_WAIT_MAX_PAUSE_MS);
    }
}

fc_cancel_token *fc_cancel_token_new(void) {
    void *memory = malloc(sizeof(fc_cancel_token));
    if (!memory) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return new (memory) fc_cancel_token{{false}};
}

void fc_cancel_token_set(fc_cancel_token *token) {
    if (token) {
        token->set.store(true);
    }
}

void fc_cancel_token_clear(fc_cancel_token *token) {
    if (token) {
        token->set.store(false);
    }
}

void fc_cancel_token_free(fc_cancel_token *token) {
    if (token) {
        token->~fc_cancel_token();
        free(token);
    }
}

fc_result fc_view_present(fc_producer *p) {
    if (!p) {
        return invalidArgument();
    }
    if (loadCommand(p->block) == FC_COMMAND_QUIT) {
        return FC_CHANNEL_GONE;
    }
#ifdef _WIN32
    return fail(p, ERROR_NOT_SUPPORTED);
#else
    bool held = true;
    if (!othersHold(p->ackEvent, 1, &held)) {
        return fail(p, GetLastError() ? GetLastError() : ERROR_GEN_FAILURE);
    }
    return held ? FC_OK : FC_CHANNEL_GONE;
#endif
}

fc_result fc_list_channels(fc_channel_info *channels, uint32_t capacity, uint32_t *count) {
    if (!count || (capacity > 0 && !channels)) {
        return invalidArgument();
    }
    *count = 0;
#ifdef _WIN32
    SetLastError(ERROR_NOT_SUPPORTED);
    return FC_ERROR;
#else
    ChannelNumbers numbers{nullptr, 0, 0, protocol::kCommandSegmentPrefix, false};
    DWORD error = listObjectNames(numbers.prefix, collectChannel, &numbers);
    if (error == ERROR_SUCCESS && !numbers.full) {
        numbers.prefix = protocol::kProducerEventPrefix;
        error = listObjectNames(numbers.prefix, collectChannel, &numbers);
    }
    if (error == ERROR_SUCCESS && numbers.full) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (error != ERROR_SUCCESS) {
        free(numbers.numbers);
        SetLastError(error);
        return FC_ERROR;
    }
    std::sort(numbers.numbers, numbers.numbers + numbers.count);
    const size_t distinct =
        size_t(std::unique(numbers.numbers, numbers.numbers + numbers.count) - numbers.numbers);
    uint32_t seen = 0;
    for (size_t i = 0; i < distinct; ++i) {
        fc_channel_info info;
        lookAtChannel(numbers.numbers[i], &info);
        // A name that went between the listing and the look (a stale one, swept) is no channel.
        if (info.view == FC_VIEW_NONE && !info.producer) {
            continue;
        }
        if (seen < capacity) {
            channels[seen] = info;
        }
        ++seen;
    }
    free(numbers.numbers);
    *count = seen;
    SetLastError(ERROR_SUCCESS);
    return FC_OK;
#endif
}

}  // extern "C"
