/* The SDK header's format helper compiled as C, which is how most producers include it. */
#include "framecaster_producer.h"

uint32_t frameBytesFromC(int32_t width, int32_t height, int32_t format) {
    return fc_frame_bytes(width, height, format);
}
