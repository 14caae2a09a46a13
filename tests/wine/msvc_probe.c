/* A Visual C++ caller of the SDK's DLL, with no C runtime: tests/wine/run-wine-tests.sh
 * builds it with clang for Microsoft's ABI and links it with lld-link against
 * framecaster_producer.lib. It opens a channel that no view has made. Exits with 0 when
 * fc_open gives FC_NO_VIEW, no producer and ERROR_FILE_NOT_FOUND and fc_result_text has
 * words for it; otherwise with the number of the check that failed. */
#include <framecaster_producer.h>

unsigned long __stdcall start(void *environment) {
    (void)environment;
    fc_producer *producer = (fc_producer *)&environment;
    if (fc_open(-7999, &producer) != FC_NO_VIEW) {
        return 1;
    }
    if (producer != 0) {
        return 2;
    }
    if (fc_thread_error() != 2) {
        return 3;
    }
    const char *text = fc_result_text(FC_NO_VIEW);
    return text && text[0] ? 0 : 4;
}
