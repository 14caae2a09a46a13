/* Entry points of the SDK that only the tests use, to play a producer that breaks the
 * protocol. They are in the static archive, not in the shared library's or the DLL's
 * exports, and this header is not installed. */
#ifndef FRAMECASTER_PRODUCER_TESTING_H
#define FRAMECASTER_PRODUCER_TESTING_H

#include "framecaster_producer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sends any command code without touching the arguments. Quit (255) is never acknowledged:
 * it ends in FC_CHANNEL_GONE after the timeout. A code with the done mark (the top bit)
 * reads as done already: it is acknowledged by the next signal, whichever command that
 * answers. */
fc_result FC_CALL fc_command(fc_producer *producer, uint32_t code, uint32_t timeout_ms);

/* Has the view carry out the block's command again, its arguments as they are: writes the
 * code without its done mark (so that the repeat's own mark answers it) and sends it as
 * fc_command does. */
fc_result FC_CALL fc_signal_only(fc_producer *producer, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
