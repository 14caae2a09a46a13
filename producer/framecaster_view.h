/* The view side of a Framecaster channel, for views that are not Java: the GStreamer source
 * framecastsrc and the tools that look at channels. It does what the library's init, worker
 * and unInit do, so that a producer cannot tell the two apart:
 *
 *   fc_view_open creates the channel's three objects (swt_event_data_N, 16 bytes; the
 *   auto-reset events swt_event_N and swt_ack_N), failing with 183 (ERROR_ALREADY_EXISTS)
 *   when one of them exists, and starts a worker thread that waits for commands;
 *   start opens swt_image_data_N and maps, read-only, the product of the three arguments
 *   (wrapping 32-bit arithmetic; 0 maps the whole segment), after releasing what the last
 *   start held; stop releases the mapping after its callback; every command but quit is
 *   marked done and then acknowledged after its callback has returned;
 *   fc_view_close writes quit (255), signals, waits for the worker and closes everything.
 *
 * The callbacks run on the worker thread, one at a time; the frame they get stays mapped
 * until the stop callback has returned or the next start comes, and may be read only while
 * a callback runs: once it has returned the producer may write the next frame. Internal to
 * the project: not installed, no stable ABI. */
#ifndef FRAMECASTER_VIEW_H
#define FRAMECASTER_VIEW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fc_view fc_view;

typedef struct fc_view_callbacks {
    /* frame is NULL when the segment could not be opened or mapped: error is then the system
     * error (2 when the producer made no segment, for instance); bytes is the product of the
     * arguments as mapped, 0 for a whole segment. */
    void (*start)(void *user, int32_t arg1, int32_t arg2, int32_t arg3, const void *frame,
                  uint32_t bytes, uint32_t error);
    /* frame is what the last start mapped, NULL if it mapped nothing. */
    void (*render)(void *user, const void *frame);
    void (*stop)(void *user);
} fc_view_callbacks;

/* 0 and *out set, or the system error with *out NULL and nothing left behind. Any callback
 * may be NULL. */
uint32_t fc_view_open(int32_t channel, const fc_view_callbacks *callbacks, void *user,
                      fc_view **out);

/* As unInit: quit, then waits for the worker, which ends after the callback it is in has
 * returned; so a callback must not wait for anything that waits for fc_view_close. NULL is
 * allowed. */
void fc_view_close(fc_view *view);

int32_t fc_view_channel(const fc_view *view);

/* The channels of this user where a view listens: their command block exists, in either
 * directory of names, and does not hold quit. Fills up to capacity numbers in increasing
 * order and gives how many there are, which may be more than capacity; -1 with the system
 * error in *error when a directory of names cannot be read (always on Windows, which lists
 * no named objects). Opens each block for a moment and sends nothing. */
int64_t fc_view_list_channels(int32_t *channels, size_t capacity, uint32_t *error);

#ifdef __cplusplus
}
#endif

#endif
