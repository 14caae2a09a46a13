#include "framecaster_view.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "channel_protocol.h"
#include "win32.h"

using protocol::CommandBlock;
using protocol::kDoneMark;
using protocol::kQuitCommand;
using protocol::objectName;

namespace {

// As the library's worker: the timeout only bounds each wait.
const DWORD kCommandWaitMs = 10000;
// How long close waits for the worker before it writes quit again, in case a producer that
// stores its codes without a compare-and-swap put a command over it.
const DWORD kQuitRetryMs = 1000;

}  // namespace

struct fc_view {
    int32_t channel = 0;
    fc_view_callbacks callbacks{};
    void *user = nullptr;
    HANDLE blockMapping = nullptr;
    CommandBlock *block = nullptr;
    HANDLE commandEvent = nullptr;
    HANDLE ackEvent = nullptr;
    HANDLE thread = nullptr;
    // Written by the worker alone while it runs.
    HANDLE imageMapping = nullptr;
    const void *image = nullptr;
};

namespace {

// A fresh object or none: an existing name belongs to another view, or to a producer that
// came first, and is refused with 183 as the library's init refuses it.
DWORD createEvent(const char *prefix, int32_t channel, HANDLE *out) {
    SetLastError(0);
    *out = CreateEventA(nullptr, FALSE, FALSE, objectName(prefix, channel).text);
    DWORD error = GetLastError();
    if (*out == nullptr) {
        return error != 0 ? error : ERROR_GEN_FAILURE;
    }
    return error == ERROR_ALREADY_EXISTS ? error : 0;
}

DWORD createBlock(fc_view *view) {
    SetLastError(0);
    view->blockMapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(CommandBlock),
                           objectName(protocol::kCommandSegmentPrefix, view->channel).text);
    DWORD error = GetLastError();
    if (view->blockMapping == nullptr) {
        return error != 0 ? error : ERROR_GEN_FAILURE;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        return error;
    }
    view->block = static_cast<CommandBlock *>(
        MapViewOfFile(view->blockMapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(CommandBlock)));
    if (view->block == nullptr) {
        error = GetLastError();
        return error != 0 ? error : ERROR_GEN_FAILURE;
    }
    return 0;
}

void releaseImage(fc_view *view) {
    if (view->image != nullptr) {
        UnmapViewOfFile(view->image);
        view->image = nullptr;
    }
    if (view->imageMapping != nullptr) {
        CloseHandle(view->imageMapping);
        view->imageMapping = nullptr;
    }
}

void closeObjects(fc_view *view) {
    releaseImage(view);
    if (view->block != nullptr) {
        UnmapViewOfFile(view->block);
    }
    for (HANDLE handle : {view->blockMapping, view->commandEvent, view->ackEvent}) {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
}

// The whole segment stays open after a map that failed, until the next start, as the library
// keeps it: a producer taking the channel over relies on that.
void startStream(fc_view *view, int32_t arg1, int32_t arg2, int32_t arg3) {
    uint32_t bytes =
        static_cast<uint32_t>(arg1) * static_cast<uint32_t>(arg2) * static_cast<uint32_t>(arg3);
    releaseImage(view);
    DWORD error = 0;
    view->imageMapping = OpenFileMappingA(
        FILE_MAP_ALL_ACCESS, FALSE, objectName(protocol::kImageSegmentPrefix, view->channel).text);
    if (view->imageMapping == nullptr) {
        error = GetLastError();
    } else {
        view->image = MapViewOfFile(view->imageMapping, FILE_MAP_READ, 0, 0, bytes);
        if (view->image == nullptr) {
            error = GetLastError();
        }
    }
    if (view->callbacks.start != nullptr) {
        view->callbacks.start(view->user, arg1, arg2, arg3, view->image, bytes,
                              view->image != nullptr ? 0
                                                     : (error != 0 ? error : ERROR_GEN_FAILURE));
    }
}

void runCommand(fc_view *view, uint32_t command) {
    switch (command) {
    case protocol::kStartCommand: {
        int32_t arg1 = view->block->startArg1;
        int32_t arg2 = view->block->startArg2;
        int32_t arg3 = view->block->startArg3;
        startStream(view, arg1, arg2, arg3);
        break;
    }
    case protocol::kRenderCommand:
        if (view->callbacks.render != nullptr) {
            view->callbacks.render(view->user, view->image);
        }
        break;
    case protocol::kStopCommand:
        if (view->callbacks.stop != nullptr) {
            view->callbacks.stop(view->user);
        }
        // Only a mapped frame goes; a segment left open by a failed map stays until a start.
        if (view->image != nullptr) {
            releaseImage(view);
        }
        break;
    default:
        break;
    }
}

DWORD WINAPI viewLoop(LPVOID parameter) {
    auto *view = static_cast<fc_view *>(parameter);
    for (;;) {
        DWORD wait = WaitForSingleObject(view->commandEvent, kCommandWaitMs);
        if (wait == WAIT_FAILED) {
            return 0;
        }
        if (wait != WAIT_OBJECT_0) {
            continue;
        }
        uint32_t command = view->block->command.load();
        if (command == kQuitCommand) {
            return 0;
        }
        runCommand(view, command & ~kDoneMark);
        // The producer takes the mark as the answer. A code written meanwhile (quit, or the
        // next command) makes the swap fail and stays as it is.
        view->block->command.compare_exchange_strong(command, command | kDoneMark);
        SetEvent(view->ackEvent);
    }
}

}  // namespace

uint32_t fc_view_open(int32_t channel, const fc_view_callbacks *callbacks, void *user,
                      fc_view **out) {
    *out = nullptr;
    auto *view = new (std::nothrow) fc_view;
    if (view == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    view->channel = channel;
    if (callbacks != nullptr) {
        view->callbacks = *callbacks;
    }
    view->user = user;
    DWORD error = createBlock(view);
    if (error == 0) {
        error = createEvent(protocol::kCommandEventPrefix, channel, &view->commandEvent);
    }
    if (error == 0) {
        error = createEvent(protocol::kAckEventPrefix, channel, &view->ackEvent);
    }
    if (error == 0) {
        view->thread = CreateThread(nullptr, 0, viewLoop, view, 0, nullptr);
        if (view->thread == nullptr) {
            error = GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE;
        }
    }
    if (error != 0) {
        closeObjects(view);
        delete view;
        return error;
    }
    *out = view;
    return 0;
}

void fc_view_close(fc_view *view) {
    if (view == nullptr) {
        return;
    }
    do {
        view->block->command.store(kQuitCommand);
        SetEvent(view->commandEvent);
    } while (WaitForSingleObject(view->thread, kQuitRetryMs) == WAIT_TIMEOUT);
    CloseHandle(view->thread);
    closeObjects(view);
    delete view;
}

int32_t fc_view_channel(const fc_view *view) {
    return view->channel;
}

#ifdef _WIN32

int64_t fc_view_list_channels(int32_t *, size_t, uint32_t *error) {
    *error = ERROR_NOT_SUPPORTED;
    return -1;
}

#else

namespace {

// The layer's two directories of names for this user (docs/linux.md, "Files"): the one
// in the runtime directory, used only when /run/user/UID is the user's own and closed to
// others, and the one in /dev/shm. A name may be in either.
std::vector<std::string> namesDirectories() {
    const std::string uid = std::to_string(geteuid());
    const std::string runtime = "/run/user/" + uid;
    std::vector<std::string> directories;
    struct stat st {};
    if (lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        directories.push_back(runtime + "/w32o");
    }
    directories.push_back("/dev/shm/w32o-" + uid);
    return directories;
}

bool parseChannel(const char *digits, int32_t *channel) {
    if (*digits == '\0') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(digits, &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    // Names are written without leading zeros or a plus sign: only the canonical spelling is
    // a channel's.
    *channel = static_cast<int32_t>(value);
    return objectName("", *channel).text == std::string_view(digits);
}

// A peek, which holds nothing: a listing never keeps a closed view's names alive.
bool viewListens(int32_t channel) {
    CommandBlock block;
    DWORD holders = 0;
    return peekNamedObject(objectName(protocol::kCommandSegmentPrefix, channel).text, &block,
                           sizeof block, &holders) == ERROR_SUCCESS &&
           block.command.load() != kQuitCommand;
}

}  // namespace

int64_t fc_view_list_channels(int32_t *channels, size_t capacity, uint32_t *error) {
    *error = 0;
    const std::string_view prefix = protocol::kCommandSegmentPrefix;
    std::vector<int32_t> found;
    for (const std::string &directory : namesDirectories()) {
        DIR *names = opendir(directory.c_str());
        if (names == nullptr) {
            if (errno == ENOENT || errno == ENOTDIR) {
                continue;  // nothing was ever made there
            }
            *error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE;
            return -1;
        }
        while (const dirent *entry = readdir(names)) {
            std::string_view name = entry->d_name;
            int32_t channel = 0;
            if (name.substr(0, prefix.size()) == prefix &&
                parseChannel(entry->d_name + prefix.size(), &channel)) {
                found.push_back(channel);
            }
        }
        closedir(names);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    // The open looks in both directories, as a producer's does.
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](int32_t channel) { return !viewListens(channel); }),
                found.end());
    std::copy_n(found.begin(), std::min(capacity, found.size()), channels);
    return static_cast<int64_t>(found.size());
}

#endif
