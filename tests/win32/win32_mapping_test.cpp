// File mappings and their views.
#include "win32_test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace w32test;

namespace {

// Exercises CreateFileMappingA, OpenFileMappingA, MapViewOfFile and UnmapViewOfFile through their
// results, their last-error codes and the bytes that views share. Sections come from the fixture's
// create(), or from a planted sparse object when they pass 4 GiB; some tests then look behind the
// API at the named object with readU32, shmExists or listDir. The last error is set to
// ERROR_SUCCESS before calls expected to fail, so that a code left by an earlier call cannot
// satisfy the check. Work that needs its own limits or its own /dev/shm runs apart from the test
// process and is judged by the result it hands back.
constexpr DWORD kGranularity = 65536;

class MappingTest : public Win32Test {
protected:
    // Splits the size into the two 32-bit words the API takes: 4 GiB + 65536 goes in as high 1,
    // low 65536. INVALID_HANDLE_VALUE asks for a section with no file behind it. The caller closes
    // the handle, and can read the last error of the create straight after.
    HANDLE create(const std::string &n, uint64_t size, DWORD protect = PAGE_READWRITE) {
        return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, protect, DWORD(size >> 32),
                                  DWORD(size), n.c_str());
    }
};

TEST_F(MappingTest, ZeroBytesMapsFromTheOffsetToTheEnd) {
    const std::string n = name("whole");
    // 196731 bytes, deliberately no multiple of a page or of the granularity, so the last byte
    // lies in a partly used page.
    const DWORD size = 3 * kGranularity + 123;
    HANDLE h = create(n, size);
    ASSERT_NE(h, nullptr);
    auto *whole = static_cast<unsigned char *>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    // Zero bytes at offset 65536 means the remaining 131195 bytes, not an empty view.
    auto *tail = static_cast<unsigned char *>(MapViewOfFile(h, FILE_MAP_WRITE, 0, kGranularity, 0));
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(whole[0], 0) << "new data is zero-filled";
    EXPECT_EQ(whole[size - 1], 0);
    whole[size - 1] = 0xA5;
    tail[0] = 0x5A;
    // Both views alias the same memory: whole[196730] is tail[131194], and tail[0] is
    // whole[65536]. The writes go one in each direction.
    EXPECT_EQ(tail[size - 1 - kGranularity], 0xA5);
    EXPECT_EQ(whole[kGranularity], 0x5A);
    EXPECT_TRUE(UnmapViewOfFile(whole));
    EXPECT_TRUE(UnmapViewOfFile(tail));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(MappingTest, ViewsMustFitTheSegmentAndBeAligned) {
    // 131172 bytes. From offset 65536 exactly 65636 remain, so one byte more is refused; offset
    // 131072 still leaves 100 bytes, while 196608 is past the end. Offset 4096 is page-aligned but
    // still refused, since offsets must be multiples of 65536.
    const uint64_t size = 2 * kGranularity + 100;
    struct Case {
        DWORD offset;
        SIZE_T bytes;
        DWORD error;  // ERROR_SUCCESS: the view maps and its last byte can be written
    } cases[] = {
        {0, size, ERROR_SUCCESS},
        {0, size + 1, ERROR_ACCESS_DENIED},
        {kGranularity, size - kGranularity, ERROR_SUCCESS},
        {kGranularity, size - kGranularity + 1, ERROR_ACCESS_DENIED},
        {2 * kGranularity, 0, ERROR_SUCCESS},
        {3 * kGranularity, 0, ERROR_ACCESS_DENIED},
        {3 * kGranularity, 1, ERROR_ACCESS_DENIED},
        {4096, 16, ERROR_MAPPED_ALIGNMENT},
        {1, 0, ERROR_MAPPED_ALIGNMENT},
    };
    HANDLE h = create(name("bounds"), size);
    ASSERT_NE(h, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " bytes " << c.bytes);
        SetLastError(ERROR_SUCCESS);
        auto *v = static_cast<unsigned char *>(
            MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, c.offset, c.bytes));
        if (c.error != ERROR_SUCCESS) {
            EXPECT_EQ(v, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(v, nullptr);
        // A request of 0 bytes has to be turned into the real length first, or the index would
        // wrap around. For offset 131072 that gives 131172 - 131072 - 1 = 99.
        v[(c.bytes ? c.bytes : size - c.offset) - 1] = 1;
        EXPECT_TRUE(UnmapViewOfFile(v));
    }
    EXPECT_TRUE(CloseHandle(h));
}

// Opens a section of 4 GiB and one granule, planted as a sparse file: creating one would
// reserve all of its memory.
void openSectionPastFourGigabytes(const std::string &n, HANDLE *h) {
    // The shift is done in 64 bits; in 32 bits it would overflow.
    const int planted = plantObject(n, 1, (uint64_t(1) << 32) + kGranularity, 0600);
    ASSERT_GE(planted, 0);
    *h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, n.c_str());
    // Closed before the assertion, which returns from this function on failure and would otherwise
    // leak the descriptor. For the same reason callers wrap the call in ASSERT_NO_FATAL_FAILURE: a
    // fatal failure here ends only this helper, not the test.
    close(planted);
    ASSERT_NE(*h, nullptr);
}

// Both 32-bit halves of a view's offset count. A created section's memory is reserved at
// once, so the section of 4 GiB here is a sparse file made by hand; the size's high word is
// shown where creation reserves it (ASectionThatDoesNotFitFailsToCreate).
TEST_F(MappingTest, OffsetsUseBothWords) {
    const std::string n = name("big");
    HANDLE h = nullptr;
    ASSERT_NO_FATAL_FAILURE(openSectionPastFourGigabytes(n, &h));
    // High word 1 and low word 0 put the view at 4 GiB, where exactly one granule is left, so it
    // just fits. With the high word dropped it would map the start of the section instead.
    auto *v = static_cast<uint32_t *>(MapViewOfFile(h, FILE_MAP_WRITE, 1, 0, kGranularity));
    ASSERT_NE(v, nullptr);
    v[0] = 0xC0FFEEu;
    // Read back through the object itself, where the section's data starts kHeaderSize bytes in.
    // This shows that the write landed at 4 GiB and not at a truncated offset.
    EXPECT_EQ(readU32(n, off_t(kHeaderSize + (uint64_t(1) << 32))), 0xC0FFEEu);
    SetLastError(ERROR_SUCCESS);
    // One byte more than the granule that remains.
    EXPECT_EQ(MapViewOfFile(h, FILE_MAP_WRITE, 1, 0, kGranularity + 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(UnmapViewOfFile(v));
    EXPECT_TRUE(CloseHandle(h));
}

// A view of the rest of a section of 4 GiB or more cannot fit a 32-bit address space:
// refused there, as on Windows, where a view of the size cut to 32 bits would let writes
// run past it. With 64-bit addresses it maps whole.
TEST_F(MappingTest, AWholeViewOfFourGigabytesFitsOnlyA64BitAddressSpace) {
    const std::string n = name("whole4g");
    const uint64_t size = (uint64_t(1) << 32) + kGranularity;
    HANDLE h = nullptr;
    ASSERT_NO_FATAL_FAILURE(openSectionPastFourGigabytes(n, &h));
    SetLastError(ERROR_SUCCESS);
    auto *v = static_cast<unsigned char *>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    if (sizeof(void *) < 8) {
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    } else {
        ASSERT_NE(v, nullptr);
        v[size - 1] = 0x77;
        // Reads the four bytes that end with the one just written. On a little-endian machine the
        // last byte is the most significant, so 0x77 after three zero bytes reads as 0x77000000.
        EXPECT_EQ(readU32(n, off_t(kHeaderSize + size - 4)), 0x77000000u);
        EXPECT_TRUE(UnmapViewOfFile(v));
    }
    // The header in front of the data must be untouched, whichever branch ran.
    EXPECT_EQ(readU32(n, 0), kMagic);
    EXPECT_TRUE(CloseHandle(h));
}

// tmpfs allocates a page at its first touch and raises SIGBUS when it has none left; the
// section's memory is reserved at creation instead, and a section that does not fit fails
// to be created, leaving nothing, as Windows fails a section it cannot commit.
TEST_F(MappingTest, ASectionThatDoesNotFitFailsToCreate) {
    const PrivateRun run = inPrivateShm(1024, [&] {
        // One section is made and closed before the baseline is taken, so anything that a first
        // create leaves in place is already counted in it.
        HANDLE first = create(name("first"), kGranularity);
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(CloseHandle(first));
        const uint64_t before = usedBytes("/dev/shm");
        // The high word counts: dropped, the second would fit.
        for (uint64_t size : {uint64_t(2) << 20, (uint64_t(1) << 32) + kGranularity}) {
            SCOPED_TRACE(size);
            const std::string n = name("toobig");
            SetLastError(ERROR_SUCCESS);
            EXPECT_EQ(create(n, size), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
            // A failed create has to undo everything: no name left in the directory and no memory
            // still reserved.
            EXPECT_EQ(listDir(shmDir()), std::vector<std::string>{});
            EXPECT_EQ(usedBytes("/dev/shm"), before);
        }
        // Filled up section by section, then with events: every page of every section that
        // was created can be written.
        std::vector<HANDLE> held;
        // Sections of 128 KiB go first, until one fails; the break leaves only the inner loop, so
        // events then use up space too small for another section. The bound of 1000 keeps the loop
        // finite if creation never fails.
        for (bool events : {false, true}) {
            for (int i = 0; i < 1000; ++i) {
                const std::string n = name("fill");
                HANDLE h = events ? CreateEventA(nullptr, FALSE, FALSE, n.c_str())
                                  : create(n, uint64_t(2) * kGranularity);
                if (!h) {
                    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
                    break;
                }
                held.push_back(h);
                if (events)
                    continue;
                // Volatile keeps the compiler from dropping stores that nothing reads. One store
                // per 4096 bytes touches each page, 32 in all, and a page without memory behind it
                // would raise SIGBUS here.
                auto *v = static_cast<volatile char *>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
                ASSERT_NE(v, nullptr);
                for (DWORD at = 0; at < 2 * kGranularity; at += 4096)
                    v[at] = 1;
                UnmapViewOfFile(const_cast<char *>(v));
            }
        }
        // Guards against an empty pass, where creation failed almost at once and hardly any page
        // was tried.
        EXPECT_GT(held.size(), 5u);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(create(name("full"), 4096), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        // An unnamed section lives in no directory, so a full /dev/shm does not stop it.
        HANDLE unnamed =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
        EXPECT_NE(unnamed, nullptr);
        EXPECT_TRUE(CloseHandle(unnamed));
        for (HANDLE h : held)
            EXPECT_TRUE(CloseHandle(h));
        // Closing the handles must give back the names and the memory, down to the baseline.
        EXPECT_EQ(listDir(shmDir()), std::vector<std::string>{});
        EXPECT_EQ(usedBytes("/dev/shm"), before);
    });
    // A missing privilege is a property of the machine and not a failure, so it skips.
    if (run == PrivateRun::Unavailable)
        GTEST_SKIP() << "needs root and a mount namespace of its own";
    EXPECT_EQ(run, PrivateRun::Passed);
}

// A section past the file-size limit fails to be created: the SIGXFSZ that the kernel sends
// must not end the process, nor stay pending for it.
TEST_F(MappingTest, AFileSizeLimitFailsTheCreateAndSparesTheProcess) {
    const std::string big = name("limited");
    const std::string small = name("small");
    // The limit applies to a whole process, so it is set in a child. Exit code 10 means the setup
    // failed; 1 to 5 tell which check did.
    pid_t child = spawn([&] {
        // The default action of SIGXFSZ ends the process. Restoring it makes an escaped signal
        // visible, where an inherited "ignore" would hide it.
        signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{rlim_t(1) << 20, rlim_t(1) << 20};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 10;
        SetLastError(ERROR_SUCCESS);
        // 2 MiB against a limit of 1 MiB. The expected code differs from the ERROR_DISK_FULL of a
        // full /dev/shm.
        if (create(big, uint64_t(2) << 20) || GetLastError() != ERROR_NOT_ENOUGH_MEMORY)
            return 1;
        if (shmExists(big))
            return 2;
        // 64 KiB is within the limit, so creation must still work after the failure. The last
        // error is not reset first, so this also checks that a successful create of a new name
        // leaves ERROR_SUCCESS.
        HANDLE h = create(small, kGranularity);
        if (!h || GetLastError() != ERROR_SUCCESS)
            return 3;
        sigset_t pending;
        // A signal that was blocked during the create and never consumed would show up here. A
        // sigismember error (-1) counts as a failure too.
        if (sigpending(&pending) != 0 || sigismember(&pending, SIGXFSZ))
            return 4;
        return CloseHandle(h) ? 0 : 5;
    });
    const int status = reap(child);
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(exitedWith(status, 0)) << status;
}

TEST_F(MappingTest, AReadViewIsReallyReadOnly) {
    HANDLE h = create(name("ro"), kGranularity);
    ASSERT_NE(h, nullptr);
    // Volatile forces real loads and stores, so the value is fetched through ro after the write
    // through rw.
    auto *rw = static_cast<volatile char *>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto *ro = static_cast<volatile char *>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(rw, nullptr);
    ASSERT_NE(ro, nullptr);
    rw[10] = 'x';
    EXPECT_EQ(ro[10], 'x');
    // EXPECT_EXIT runs the store in a child process, so the fault ends that child and the test
    // goes on.
    EXPECT_EXIT(ro[10] = 'y', ::testing::KilledBySignal(SIGSEGV), "");
    // The pages are shared with that child, so a store that had got through would be seen here.
    EXPECT_EQ(rw[10], 'x');
    EXPECT_TRUE(UnmapViewOfFile(const_cast<char *>(rw)));
    EXPECT_TRUE(UnmapViewOfFile(const_cast<char *>(ro)));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(MappingTest, AReadOnlyHandleGivesNoWritableView) {
    const std::string n = name("rohandle");
    HANDLE readOnlyCreated = create(n, kGranularity, PAGE_READONLY);
    ASSERT_NE(readOnlyCreated, nullptr);
    HANDLE readOnlyOpened = OpenFileMappingA(FILE_MAP_READ, FALSE, n.c_str());
    ASSERT_NE(readOnlyOpened, nullptr);
    // Read-only rights come from the protection at creation or from the access asked for at
    // opening. Both handles must refuse writable views and still give a read view.
    for (HANDLE h : {readOnlyCreated, readOnlyOpened}) {
        for (DWORD access : {DWORD(FILE_MAP_WRITE), DWORD(FILE_MAP_ALL_ACCESS)}) {
            SetLastError(ERROR_SUCCESS);
            EXPECT_EQ(MapViewOfFile(h, access, 0, 0, 0), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        void *v = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
        EXPECT_NE(v, nullptr);
        EXPECT_TRUE(UnmapViewOfFile(v));
    }
    EXPECT_TRUE(CloseHandle(readOnlyCreated));
    EXPECT_TRUE(CloseHandle(readOnlyOpened));
}

TEST_F(MappingTest, OnlyALiveViewsAddressUnmaps) {
    HANDLE h = create(name("unmap"), kGranularity);
    ASSERT_NE(h, nullptr);
    auto *v = static_cast<char *>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    int onStack = 0;
    // The last two addresses lie inside the live view, one of them page-aligned: only the base
    // that MapViewOfFile returned is accepted. The unmap after the loop shows that the refused
    // calls left the view in place.
    const void *notViews[] = {nullptr, &onStack, v + 1, v + 4096};
    for (const void *p : notViews) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(UnmapViewOfFile(p));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    }
    EXPECT_TRUE(UnmapViewOfFile(v));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(UnmapViewOfFile(v)) << "a second unmap";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(MappingTest, AViewOutlivesItsHandleAndName) {
    const std::string n = name("outlive");
    HANDLE h = create(n, kGranularity);
    ASSERT_NE(h, nullptr);
    auto *v = static_cast<char *>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    strcpy(v, "before close");
    EXPECT_TRUE(CloseHandle(h));
    // The last handle takes the name with it, but the view keeps the memory alive and writable.
    EXPECT_FALSE(shmExists(n));
    EXPECT_STREQ(v, "before close");
    strcpy(v, "after close");
    HANDLE fresh = create(n, kGranularity);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the name went with the last handle";
    auto *w = static_cast<char *>(MapViewOfFile(fresh, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(w, nullptr);
    // Zero here and the old text still in v show that the reused name got new memory, not the old
    // section's pages.
    EXPECT_EQ(w[0], 0);
    EXPECT_STREQ(v, "after close");
    EXPECT_TRUE(UnmapViewOfFile(v));
    EXPECT_TRUE(UnmapViewOfFile(w));
    EXPECT_TRUE(CloseHandle(fresh));
}

TEST_F(MappingTest, ExistingSizeWinsOverTheRequestedOne) {
    const std::string n = name("size");
    HANDLE first = create(n, kGranularity);
    ASSERT_NE(first, nullptr);
    // Size 0 is refused for a new object but accepted for an existing one. The first handle stays
    // open throughout, so the name exists in every round.
    for (uint64_t requested : {uint64_t(0), uint64_t(2) * kGranularity, uint64_t(1)}) {
        HANDLE again = create(n, requested);
        ASSERT_NE(again, nullptr) << requested;
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        // The whole 65536 bytes map even when 1 was requested, and one byte more is refused even
        // when 131072 was.
        void *v = MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, kGranularity);
        EXPECT_NE(v, nullptr);
        EXPECT_TRUE(UnmapViewOfFile(v));
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, kGranularity + 1), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(CloseHandle(again));
    }
    EXPECT_TRUE(CloseHandle(first));
}

TEST_F(MappingTest, BadCreateArgumentsAreRefused) {
    const std::string n = name("args");
    // A valid handle of the wrong kind, to stand in the file argument.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    struct Case {
        const char *what;
        HANDLE file;
        DWORD protect;
        uint64_t size;
    } cases[] = {
        {"a file handle", event, PAGE_READWRITE, kGranularity},
        {"a NULL file handle", nullptr, PAGE_READWRITE, kGranularity},
        {"an unknown protection", INVALID_HANDLE_VALUE, 0x40, kGranularity},
        {"no protection", INVALID_HANDLE_VALUE, 0, kGranularity},
        {"size 0 for a new object", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0},
    };
    // Each row spoils one argument and leaves the others valid, so the refusal can be traced to
    // it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateFileMappingA(c.file, nullptr, c.protect, DWORD(c.size >> 32), DWORD(c.size),
                                     n.c_str()),
                  nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // Besides being a leak, a leftover object would spoil later rows: size 0 is accepted once
        // the name exists.
        EXPECT_FALSE(shmExists(n));
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(MappingTest, ViewsNeedAMappingHandleAndAValidAccess) {
    HANDLE mapping = create(name("access"), kGranularity);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE closed = create(name("closed"), kGranularity);
    ASSERT_NE(mapping, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(closed, nullptr);
    // Nothing is created between this close and the loop, so the stale value cannot have been
    // given to a new object.
    ASSERT_TRUE(CloseHandle(closed));
    for (HANDLE h : {event, closed, HANDLE(nullptr), INVALID_HANDLE_VALUE, HANDLE(12345),
                     HANDLE(uintptr_t(1) << 20)}) {
        SCOPED_TRACE(h);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // These are tried on a good mapping handle, so only the access value can cause the refusal.
    for (DWORD access : {DWORD(0), DWORD(0x20), DWORD(0x80000000)}) {
        SCOPED_TRACE(access);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(MapViewOfFile(mapping, access, 0, 0, 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(CloseHandle(mapping));
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(MappingTest, TwoProcessesShareTheData) {
    const std::string n = name("shared");
    HANDLE h = create(n, kGranularity);
    ASSERT_NE(h, nullptr);
    auto *v = static_cast<char *>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    strcpy(v, "from parent");
    // The child opens the section by name and maps its own view, so the test does not rest on a
    // mapping inherited from the parent.
    pid_t child = spawn([&] {
        HANDLE c = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, n.c_str());
        auto *cv = c ? static_cast<char *>(MapViewOfFile(c, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
        if (!cv || strcmp(cv, "from parent") != 0)
            return 1;
        // Offset 100 is clear of the parent's 12-byte string, so neither text overwrites the
        // other.
        strcpy(cv + 100, "from child");
        return 0;
    });
    // Waiting for the child comes first: it orders the child's write before the read below.
    EXPECT_TRUE(exitedWith(reap(child), 0));
    EXPECT_STREQ(v + 100, "from child");
    EXPECT_TRUE(UnmapViewOfFile(v));
    EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
