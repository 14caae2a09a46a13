// Errors: the table of the system calls that can fail, errno translated to Win32 in one place,
// and the thread's last error.

#include "win32_posix_internal.h"

#include <cerrno>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

namespace win32_posix {

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

// openat is variadic: the table holds a call of fixed arguments.
int openatFile(int dirFd, const char *path, int flags, mode_t mode) {
    return ::openat(dirFd, path, flags, mode);
}

}  // namespace

SysCalls sys = {
    {"openat", openatFile, openatFile},                      // object files
    {"fallocate", ::fallocate, ::fallocate},                 // a section's memory
    {"mmap", ::mmap, ::mmap},                                // headers and views
    {"linkat", ::linkat, ::linkat},                          // naming a built object
    {"flock", ::flock, ::flock},                             // holders and last closers
    {"pthread_create", ::pthread_create, ::pthread_create},  // CreateThread
};

void resetSysCalls() {
    sys.openat.call = sys.openat.real;
    sys.fallocate.call = sys.fallocate.real;
    sys.mmap.call = sys.mmap.real;
    sys.linkat.call = sys.linkat.real;
    sys.flock.call = sys.flock.real;
    sys.pthread_create.call = sys.pthread_create.real;
}

DWORD errnoToWin32(int err) {
    switch (err) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case EFBIG:  // past RLIMIT_FSIZE: the section cannot be committed
        return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EROFS:  // the directory of names on a read-only mount
        return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case EWOULDBLOCK:
        return ERROR_BUSY;
    case EOPNOTSUPP:  // no O_TMPFILE on the file system, or no /proc to reach descriptors by
        return ERROR_NOT_SUPPORTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

HANDLE failHandle(DWORD code) {
    t_lastError = code;
    return nullptr;
}

BOOL failBool(DWORD code) {
    t_lastError = code;
    return FALSE;
}

}  // namespace win32_posix

DWORD GetLastError() {
    return win32_posix::t_lastError;
}

void SetLastError(DWORD dwErrCode) {
    win32_posix::t_lastError = dwErrCode;
}
