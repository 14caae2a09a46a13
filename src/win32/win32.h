// The subset of the Win32 kernel-object API that the library and the producer use.
// On Windows this is <windows.h> itself; elsewhere the posix_*.cpp files beside it provide
// the same calls with Windows semantics over POSIX shared memory, futexes and pthreads.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else

#include <cstddef>
#include <cstdint>

// Fixed at 32 bits, since the unsigned long that Windows uses here is 64 bits wide on 64-bit
// Linux.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef void *HANDLE;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef const char *LPCSTR;
typedef DWORD *LPDWORD;
typedef size_t SIZE_T;
typedef intptr_t LONG_PTR;

#define WINAPI
#define TRUE 1
#define FALSE 0

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;

typedef DWORD(WINAPI *LPTHREAD_START_ROUTINE)(LPVOID);

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFFu

#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u

#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_GEN_FAILURE 31u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_DISK_FULL 112u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_BUSY 170u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_INVALID_ADDRESS 487u
#define ERROR_MAPPED_ALIGNMENT 1132u
#define ERROR_NONE_MAPPED 1332u
#define ERROR_NO_SYSTEM_RESOURCES 1450u

// The size is high * 2^32 + low, so high 1 and low 0 ask for 4 GiB. Size 0 can only open an
// existing name.
HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect,
                          DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName);
HANDLE OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
// Needs the exact address MapViewOfFile returned; a pointer further into the view fails with
// ERROR_INVALID_ADDRESS.
BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);

// If the name exists, both flags are ignored and the event keeps its reset mode and state.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName);
HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);

// A timeout of 0 only polls. A successful wait on an auto-reset event also clears it.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL CloseHandle(HANDLE hObject);

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// Beyond Win32, for tools that look at channels without taking part (Windows offers the same
// through the object manager's directory and NtQueryObject):
// calls visit for each name in the user's directories of names that begins with prefix, until
// it gives false (a name in both is visited twice); ERROR_SUCCESS also while none exists.
typedef bool (*ObjectNameVisitor)(LPCSTR name, void *context);
DWORD listObjectNames(LPCSTR prefix, ObjectNameVisitor visit, void *context);
// How many handles refer to the named object of hObject, its own included: each of this
// process's, and one for each other process that holds any.
DWORD countObjectHandles(HANDLE hObject, DWORD *count);
// The directory of names in which the user's creates make their objects, whether or not it
// exists yet, written into path: ERROR_SUCCESS, else the error that a create fails with.
DWORD objectNamesDirectory(char *path, size_t size);
// A look at a named object that takes no part in it: it holds nothing, so it never keeps a
// name alive past its last holder's close, and it is not counted among the holders. It gives
// how many handles refer to the object, and for a mapping (size > 0) its first size bytes;
// size 0 looks for an event; holders are counted as countObjectHandles does.
// ERROR_FILE_NOT_FOUND when no live object has the name.
DWORD peekNamedObject(LPCSTR name, void *data, DWORD size, DWORD *holders);

#endif

// Beyond Win32. On Linux a name lives in one of two directories of names (docs/linux.md),
// and two processes of one user may not see the same ones. A producer makes its objects
// beside the view's: these create the named object in the directory of the object behind
// beside, as CreateFileMappingA and CreateEventA otherwise do. On Windows, where names have
// one namespace, they are those calls.
HANDLE createFileMappingBeside(HANDLE beside, DWORD flProtect, DWORD dwMaximumSizeHigh,
                               DWORD dwMaximumSizeLow, LPCSTR lpName);
HANDLE createEventBeside(HANDLE beside, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
// Where the calling thread's last create or open of a named object looked for the name and
// what it found in each place, as a phrase for a message; never NULL, empty on Windows.
const char *lastNameLookup();

#ifdef _WIN32
inline HANDLE createFileMappingBeside(HANDLE, DWORD flProtect, DWORD dwMaximumSizeHigh,
                                      DWORD dwMaximumSizeLow, LPCSTR lpName) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, flProtect, dwMaximumSizeHigh,
                              dwMaximumSizeLow, lpName);
}

inline HANDLE createEventBeside(HANDLE, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    return CreateEventA(nullptr, bManualReset, bInitialState, lpName);
}

inline const char *lastNameLookup() {
    return "";
}
#endif
