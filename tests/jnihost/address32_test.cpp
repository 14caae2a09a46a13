// Built for 32-bit x86 in every build, so that the main suite sees the library widen a 32-bit
// record address with its sign: an address with its top bit set reaches Java as a negative
// long, and unInit finds the record through it. Records made on new threads come from their
// own malloc arenas, mapped high in a 32-bit process, as in a 32-bit JVM.
// Exits 0 when every check held, 1 otherwise, naming each failed check.

#include <cstdint>
#include <cstdio>
#include <thread>

#include "jnihost.h"
#include "natives.h"

namespace {

using namespace jnihost;

static_assert(sizeof(void *) == 4, "build this test for 32-bit x86 (-m32)");

const int kViews = 32;

int failures = 0;

void check(bool ok, const char *what, long long value) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s (0x%llx)\n", what, value);
        ++failures;
    }
}

// init and unInit of one view on a new thread; gives the long that init stored.
jlong bindOnNewThread(Host *host) {
    jlong stored = 0;
    std::thread thread([&] {
        Object *view = new_view(host);
        Thrown thrown = callInit(host, view, freshChannel());
        check(!thrown.any, "init raised an exception", 0);
        stored = view_stored(host, view);
        thrown = callUnInit(host, view);
        check(!thrown.any, "unInit did not find the record through the stored long", stored);
        check(view_stored(host, view) == 0, "unInit left the long stored", view_stored(host, view));
    });
    thread.join();
    return stored;
}

}  // namespace

int main() {
    Host *host = create_host();
    int negative = 0;
    for (int i = 0; i < kViews; ++i) {
        jlong stored = bindOnNewThread(host);
        check(stored != 0, "init stored no address", stored);
        check(stored == static_cast<jlong>(static_cast<int32_t>(static_cast<uint32_t>(stored))),
              "the address was not widened with its sign", stored);
        negative += stored < 0 ? 1 : 0;
    }
    check(negative > 0, "no record address had its top bit set", 0);
    check(wait_for_settled(host, 5000), "a global reference or an attached thread is left", 0);
    Report r = report(host);
    check(r.callsWhilePending.empty() && r.violations.empty(), "the library misused JNI", 0);
    destroy_host(host);
    printf("%d views, %d with the top bit of the record address set, %d failed checks\n", kViews,
           negative, failures);
    return failures == 0 ? 0 : 1;
}
