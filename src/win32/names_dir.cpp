// framecaster-names-dir: prints the directory in which this user's named objects are made, by
// the layer's own rule, for the scripts and the tests in other languages that look at the
// objects' files. Exits 1, with the layer's error, when no create could make one.
#include <cstdio>

#include "win32.h"

int main() {
    char path[256];
    const DWORD error = objectNamesDirectory(path, sizeof path);
    if (error != ERROR_SUCCESS) {
        fprintf(stderr, "framecaster-names-dir: no directory of names (error %u)\n",
                static_cast<unsigned>(error));
        return 1;
    }
    puts(path);
    return 0;
}
