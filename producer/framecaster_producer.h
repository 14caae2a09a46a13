/* The producer side of a Framecaster channel: opens the command channel that a view
 * created with init(N), owns the image segment, and sends start, render and stop one at a
 * time, each waiting for the view's acknowledgement.
 *
 * Usage: fc_open, fc_create_image, fill the frame, fc_start(width, height, bytes per pixel),
 * then for each frame fill it and fc_render; fc_stop; fc_close. A frame may be rewritten
 * as soon as the render that showed it is acknowledged: the view's render has returned.
 *
 * A command is acknowledged when the command block reads its code with the view's done mark
 * (the top bit), which the view sets once the command's Java method has returned; the
 * acknowledgement event only wakes the wait. So a signal that answers an earlier command
 * (one that timed out, or a killed producer's) is never taken for a later one.
 *
 * Results:
 *   FC_OK           the view acknowledged the command.
 *   FC_TIMEOUT      no acknowledgement came within the timeout and the view has not quit:
 *                   it is busy, or died without unInit. The view may still be carrying the
 *                   command out: the next command first sends a no-op probe and waits,
 *                   within its own timeout, until the view has finished the old one.
 *   FC_CHANNEL_GONE the view has called unInit: its command block holds the quit code 255.
 *                   Close the producer promptly: while its handles are open the channel's
 *                   objects stay alive, and a new view cannot init the same channel.
 *   FC_NO_VIEW      fc_open found no channel objects: no view listens on the channel.
 *   FC_ERROR        a system call failed, or an argument was invalid (the error is then
 *                   ERROR_INVALID_PARAMETER).
 *   FC_IN_USE       fc_open found the channel held by another producer that is still
 *                   running. Nothing was sent to the view: that producer's stream goes on.
 *   FC_CANCELLED    fc_cancel was called before or during the wait. If the command had been
 *                   sent, its acknowledgement is still owed: the view may still be reading
 *                   the frame, so do not write it. The next command waits for that
 *                   command's done mark first, within its own timeout, and only then writes.
 * After FC_NO_VIEW or FC_ERROR the Win32 error code is GetLastError() on the calling
 * thread and, for a producer, also fc_last_error().
 *
 * How "channel gone" is told: the view never acknowledges quit, and the objects do not
 * vanish while this producer holds them, so only the command block tells. Before each
 * command, and at each wake-up and timeout of a wait, the block is read: 255 means gone.
 * The command code replaces the previous one by compare-and-swap, so a quit written by the
 * view while the producer is sending can never be overwritten and lost.
 *
 * The channel has one producer at a time. fc_open takes it by creating the named event
 * "framecaster_producer_N", held until fc_close; a name goes with its last handle, so a
 * producer that ended, even killed, leaves the channel free at once, and the next one's
 * fc_create_image takes over the frame it left in the view.
 *
 * One producer is used from one thread at a time, but for fc_cancel and fc_cancel_clear.
 * Nothing here throws.
 *
 * fork(): a producer belongs to the process that opened it. A child made by fork() (without
 * exec) may only fc_close its copy of the parent's producer, and fc_image_unref references it
 * holds: that frees the child's memory and descriptors, sends nothing, and leaves the
 * parent's stream, frame and hold on the channel as they were. Any other call in the child
 * would interleave with the parent's commands. The child does not hold the channel: once the
 * parent has closed it or ended, another producer may take the channel even while the child
 * lives. A child that is to stream opens a producer of its own after the parent has closed
 * its one. A child that calls exec needs nothing: the SDK's descriptors close on exec. */
#ifndef FRAMECASTER_PRODUCER_H
#define FRAMECASTER_PRODUCER_H

#include <stdint.h>

/* On Windows the SDK is framecaster_producer.dll: FC_API imports each function from it (and
 * exports it while the DLL is built), and FC_CALL fixes the C calling convention, so that a
 * Visual C++ caller compiled with another default (/Gz, /Gr, /Gv) agrees with the DLL.
 * Define FRAMECASTER_PRODUCER_STATIC when linking the static archive instead. Elsewhere both
 * are empty. */
#if defined(_WIN32)
#if defined(FRAMECASTER_PRODUCER_STATIC)
#define FC_API
#elif defined(FRAMECASTER_PRODUCER_BUILD)
#define FC_API __declspec(dllexport)
#else
#define FC_API __declspec(dllimport)
#endif
#define FC_CALL __cdecl
#else
#define FC_API
#define FC_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum fc_result {
    FC_OK = 0,
    FC_TIMEOUT = 1,
    FC_CHANNEL_GONE = 2,
    FC_NO_VIEW = 3,
    FC_ERROR = 4,
    FC_IN_USE = 5,
    FC_CANCELLED = 6
} fc_result;

enum { FC_COMMAND_START = 1, FC_COMMAND_RENDER = 2, FC_COMMAND_STOP = 3, FC_COMMAND_QUIT = 255 };

/* The third start argument is the bytes per pixel, and it names the frame's format. Rows
 * are packed: the stride is width * format bytes. Gray 16-bit is little-endian; x is
 * ignored. */
enum { FC_FORMAT_GRAY8 = 1, FC_FORMAT_GRAY16 = 2, FC_FORMAT_BGR = 3, FC_FORMAT_BGRX = 4 };

/* The frame's byte count, width * height * format: the size to give fc_create_image and the
 * bytes a render shows. 0 when width or height is below 1, the format is not one of the
 * four, or the count passes 2^31 - 1, which no view can take. */
static inline uint32_t fc_frame_bytes(int32_t width, int32_t height, int32_t format) {
    if (width < 1 || height < 1 || format < FC_FORMAT_GRAY8 || format > FC_FORMAT_BGRX) {
        return 0;
    }
    const uint64_t bytes = (uint64_t)width * (uint64_t)height * (uint64_t)format;
    return bytes > 0x7FFFFFFFu ? 0 : (uint32_t)bytes;
}

typedef struct fc_producer fc_producer;

/* Opens "swt_event_data_N", "swt_event_N" and "swt_ack_N" and takes the channel. On success
 * *out is a new producer; otherwise *out is NULL. FC_CHANNEL_GONE if the view has already
 * quit; FC_IN_USE if another producer holds the channel. */
FC_API fc_result FC_CALL fc_open(int32_t channel, fc_producer **out);

/* Creates "swt_image_data_N" of the given size, mapped read-write, replacing the producer's
 * earlier image. *frame receives its address. While a view keeps a started image open the
 * name still exists: the call then fails with FC_ERROR and ERROR_ALREADY_EXISTS. A stop
 * releases an image the view has mapped; one whose start failed to map it (too small for
 * the start's byte count) the view keeps open until the next start.
 * Before the producer's first start such an image was left by a producer that ended
 * without stop: the call takes it over. It sends stop (after a probe when the block shows
 * that the earlier producer's command may still be inside the view) and creates the image
 * again; if the name is still there, it sends a start that only makes the view let go of
 * the segment (arguments -1, 1, 1) and creates it once more. Each of these commands waits
 * up to FC_TAKEOVER_TIMEOUT_MS for its own done mark, counted from its signal. A command
 * that fails gives its result (FC_TIMEOUT, FC_CHANNEL_GONE, FC_CANCELLED: the next call
 * waits for the owed mark first and does not send the stop again). A name that survives
 * it all is held by another process: FC_ERROR with ERROR_ALREADY_EXISTS. */
enum { FC_TAKEOVER_TIMEOUT_MS = 2000 };
FC_API fc_result FC_CALL fc_create_image(fc_producer *producer, uint32_t bytes, void **frame);

/* A reference to the producer's current frame segment that keeps it mapped, at the same
 * address, after the producer has replaced it or been closed: for memory handed to others
 * that may outlive the stream. The segment's name goes with the producer's handle as
 * before. NULL without a segment (or memory). fc_image_unref may be called from any
 * thread; NULL is allowed. */
typedef struct fc_image fc_image;
FC_API fc_image *FC_CALL fc_image_ref(fc_producer *producer);
FC_API void *FC_CALL fc_image_data(const fc_image *image);
FC_API void FC_CALL fc_image_unref(fc_image *image);

/* Writes the three start arguments and sends start. The view maps their product (32-bit,
 * wrapping) bytes of the image segment, which must exist and be at least that large; any
 * three values are sent as they are. */
FC_API fc_result FC_CALL fc_start(fc_producer *producer, int32_t arg1, int32_t arg2, int32_t arg3,
                                  uint32_t timeout_ms);
FC_API fc_result FC_CALL fc_render(fc_producer *producer, uint32_t timeout_ms);
FC_API fc_result FC_CALL fc_stop(fc_producer *producer, uint32_t timeout_ms);

/* Makes the wait of any fc_* call in progress on the producer, and of every later one, end
 * with FC_CANCELLED (within about 10 ms) until fc_cancel_clear. The only functions that
 * may be called from another thread while the producer is in use; as a video sink's
 * unlock and unlock_stop. NULL is allowed. */
FC_API void FC_CALL fc_cancel(fc_producer *producer);
FC_API void FC_CALL fc_cancel_clear(fc_producer *producer);

/* Waits for the acknowledgement that a cancelled command still owes (its done mark), so
 * that the frame may be written again: FC_OK once it came, or at once when none is owed.
 * Results as for a command, FC_TIMEOUT while the view is still busy with the old one. */
FC_API fc_result FC_CALL fc_wait_pending(fc_producer *producer, uint32_t timeout_ms);

/* Where the calling thread's last fc_open looked for the view's objects and what it found,
 * when it gave FC_NO_VIEW, or FC_ERROR on opening them; empty after other results. On Linux
 * it names each directory of names searched, and why one could not be searched:
 * "swt_event_data_7: not in /dev/shm/w32o-1000; /run/user/1000 does not exist". Empty on
 * Windows, where names have one namespace. Never NULL; kept until the thread's next fc_open. */
FC_API const char *FC_CALL fc_thread_error_text(void);

/* Waiting for the view, so that a producer may start before it: fc_open tried again until a
 * view listens on the channel, for up to timeout_ms (INFINITE, 0xFFFFFFFF: no limit; 0: one
 * try). Between tries it sleeps, from 1 ms doubling up to FC_OPEN_WAIT_MAX_PAUSE_MS, so a view
 * is found within about that pause of its init. Results as for fc_open: FC_IN_USE and
 * FC_ERROR at once; FC_NO_VIEW, or FC_CHANNEL_GONE while the objects of a view that quit are
 * still held, once the time is up. */
enum { FC_OPEN_WAIT_MAX_PAUSE_MS = 20 };
FC_API fc_result FC_CALL fc_open_wait(int32_t channel, uint32_t timeout_ms, fc_producer **out);

/* A cancel token ends a wait that has no producer yet for fc_cancel to reach:
 * fc_open_wait_cancellable gives FC_CANCELLED within about 10 ms of fc_cancel_token_set,
 * and at once while the token is set. Setting and clearing are single atomic stores, safe
 * from any thread and from a signal handler. fc_cancel_token_new gives NULL without memory;
 * NULL is allowed everywhere else (a NULL token is never set). */
typedef struct fc_cancel_token fc_cancel_token;
FC_API fc_cancel_token *FC_CALL fc_cancel_token_new(void);
FC_API void FC_CALL fc_cancel_token_set(fc_cancel_token *token);
FC_API void FC_CALL fc_cancel_token_clear(fc_cancel_token *token);
FC_API void FC_CALL fc_cancel_token_free(fc_cancel_token *token);
FC_API fc_result FC_CALL fc_open_wait_cancellable(int32_t channel, uint32_t timeout_ms,
                                                  const fc_cancel_token *token, fc_producer **out);

/* Whether the view is still there, to tell a dead view from a slow one after FC_TIMEOUT:
 * FC_OK while it holds the channel's objects, FC_CHANNEL_GONE once it quit (255) or ended
 * without unInit (its process was killed: no one but producers holds the objects any more).
 * FC_ERROR where the platform cannot tell, with ERROR_NOT_SUPPORTED (Windows). Sends
 * nothing. */
FC_API fc_result FC_CALL fc_view_present(fc_producer *producer);

/* Listing the channels of this user, for tools that only look: each channel whose command
 * block or producer's name exists, in channel order. A listing opens each channel's objects
 * for a moment and sends nothing: it takes no channel and disturbs no stream. */
enum { FC_VIEW_NONE = 0, FC_VIEW_LISTENING = 1, FC_VIEW_GONE = 2 };
typedef struct fc_channel_info {
    int32_t channel;
    int32_t view;     /* FC_VIEW_LISTENING; FC_VIEW_GONE: its block holds quit, or no view holds
                         it any more; FC_VIEW_NONE: no block */
    int32_t producer; /* 1 while a producer holds the channel */
    uint32_t command; /* the block's last code: 0 before any, 1 start, 2 render, 3 stop, 255 */
    int32_t width;    /* the last start's three arguments: width, height, bytes per pixel */
    int32_t height;
    int32_t bytes_per_pixel;
} fc_channel_info;
/* Fills up to capacity entries and sets *count to the number of channels, which may be more
 * than capacity: call again with room for them. FC_ERROR if the directory of names cannot be
 * read, or on Windows (ERROR_NOT_SUPPORTED), which has no listing of named objects here. */
FC_API fc_result FC_CALL fc_list_channels(fc_channel_info *channels, uint32_t capacity,
                                          uint32_t *count);

/* The Win32 error of the producer's last FC_ERROR, or 0. */
FC_API uint32_t FC_CALL fc_last_error(const fc_producer *producer);

/* GetLastError() of the calling thread: the error of an fc_open that gave no producer, for
 * callers of the shared library, which exports nothing of the platform layer. */
FC_API uint32_t FC_CALL fc_thread_error(void);

FC_API int32_t FC_CALL fc_channel(const fc_producer *producer);

/* Unmaps and closes everything, the image segment included. Sends nothing. NULL is allowed. */
FC_API void FC_CALL fc_close(fc_producer *producer);

/* A short lower-case phrase for a result; never NULL. */
FC_API const char *FC_CALL fc_result_text(fc_result result);

/* The version: FC_VERSION_MAJOR, _MINOR and _PATCH of these headers, and fc_version() of
 * the library linked or loaded, as "MAJOR.MINOR.PATCH"; never NULL. */
#include "framecaster_version.h"
FC_API const char *FC_CALL fc_version(void);

#ifdef __cplusplus
}
#endif

#endif
