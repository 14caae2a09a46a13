// Helpers shared by the win32 layer's tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "win32.h"

namespace w32test {

constexpr size_t kHeaderSize = 4096;
constexpr uint32_t kMagic = 0x4F323357u;
constexpr int kSafetyMs = 10000;

// The effective user's directory of object files, and a name's file in it.
std::string shmDir();
std::string shmPath(const std::string &name);
bool shmExists(const std::string &name);
// Writes an object file of our own making: a valid header of kind and dataSize, the file
// sparse at its full length, with mode. Returns a descriptor that holds it as a handle would
// (a file nobody holds is removed as stale), or -1.
int plantObject(const std::string &name, uint32_t kind, uint64_t dataSize, mode_t mode);
// The same in the directory dir, which it makes when missing.
int plantObjectIn(const std::string &dir, const std::string &name, uint32_t kind, uint64_t dataSize,
                  mode_t mode);
// The names in a directory, "." and ".." left out.
std::vector<std::string> listDir(const std::string &dir);
// Bytes in use on the file system of path.
uint64_t usedBytes(const std::string &path);
// The object file's bytes at offset, read as a producer in another language would.
uint32_t readU32(const std::string &name, off_t offset);
uint64_t readU64(const std::string &name, off_t offset);
int64_t monotonicMs();
int openFdCount();

// Runs body in a forked child that exits with body's result (killed after 30 s at most).
pid_t spawn(const std::function<int()> &body);
// The child's wait status.
int reap(pid_t pid);
bool exitedWith(int status, int code);

enum class PrivateRun { Passed, Failed, Unavailable };
// Runs body in a forked child that has a tmpfs of sizeKb of its own mounted over /dev/shm
// (needs root and mount namespaces). The child's failures print as usual; Failed reports them.
PrivateRun inPrivateShm(size_t sizeKb, const std::function<void()> &body);
void PrintTo(PrivateRun run, std::ostream *os);

// A one-way pipe for telling another process "go".
struct Pipe {
    int readFd = -1;
    int writeFd = -1;
};
Pipe makePipe();
void closePipe(Pipe *p);
bool signalPipe(const Pipe &p);
// False when nothing arrived within kSafetyMs.
bool awaitPipe(const Pipe &p);

// Gives each test unique object names and removes whatever a failing test left behind.
class Win32Test : public ::testing::Test {
protected:
    // A fresh name, padded to padTo characters when given.
    std::string name(const char *tag, size_t padTo = 0);
    void TearDown() override;

private:
    std::vector<std::string> names_;
};

// A kind of named object, for tests that hold for both.
struct KindOps {
    const char *label;
    uint32_t code;      // the kind word in the header
    uint64_t dataSize;  // the size create() asks for
    HANDLE (*create)(const char *name);
    HANDLE (*open)(const char *name);
    // Changes the object through a and expects to see the change through b.
    void (*expectShared)(HANDLE a, HANDLE b);
};
extern const KindOps kMappingOps;
extern const KindOps kEventOps;
const KindOps &otherKind(const KindOps &ops);
// Names test parameters after their kind.
void PrintTo(const KindOps *ops, std::ostream *os);

}  // namespace w32test
