// Producer channels and the directories of names: how many a process can hold, and a view
// that sees fewer directories than its producer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_view.h"
#include "framecaster_producer.h"

namespace {

constexpr int kSafetyMs = 10000;
constexpr int kUnavailable = 77;

// Runs body in a forked child (killed with its parent, and after 60 s at most); its exit
// status.
int inChild(const std::function<int()> &body) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        alarm(60);
        _exit(body());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    bool signal() const {
        char c = 1;
        return write(fds[1], &c, 1) == 1;
    }
    bool await() const {
        pollfd pfd{fds[0], POLLIN, 0};
        char c = 0;
        return poll(&pfd, 1, kSafetyMs) == 1 && read(fds[0], &c, 1) == 1;
    }
};

// The view's objects of a channel, as init makes them, and nothing that answers.
bool createChannel(int32_t channel, std::vector<HANDLE> *held) {
    HANDLE block = CreateFileMappingA(
        INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(rawchannel::CommandBlock),
        rawchannel::objectName(rawchannel::kCommandSegment, channel).c_str());
    HANDLE command = CreateEventA(
        nullptr, FALSE, FALSE, rawchannel::objectName(rawchannel::kCommandEvent, channel).c_str());
    HANDLE ack = CreateEventA(nullptr, FALSE, FALSE,
                              rawchannel::objectName(rawchannel::kAckEvent, channel).c_str());
    held->insert(held->end(), {block, command, ack});
    return block && command && ack;
}

// Each handle holds one descriptor of its own, and a process one of each directory of names
// for all of them: at the usual limit of 1024 descriptors a process holds 180 producers, each
// with its frame (five handles). With a directory descriptor per handle it held 102.
TEST(ProducerChannels, ManyFitInTheDefaultDescriptorLimit) {
    constexpr int kChannels = 180;
    std::vector<int32_t> channels;
    for (int i = 0; i < kChannels; ++i) {
        channels.push_back(rawchannel::freshChannel());
    }
    Pipe made;
    Pipe done;
    const pid_t views = fork();
    if (views == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        alarm(60);
        std::vector<HANDLE> held;
        for (int32_t channel : channels) {
            if (!createChannel(channel, &held)) {
                _exit(1);
            }
        }
        _exit(made.signal() && done.await() ? 0 : 2);
    }
    ASSERT_TRUE(made.await());
    const int status = inChild([&] {
        const rlimit limit{1024, 1024};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return 10;
        }
        std::vector<fc_producer *> producers;
        for (int32_t channel : channels) {
            fc_producer *p = nullptr;
            const fc_result opened = fc_open(channel, &p);
            void *frame = nullptr;
            if (opened != FC_OK || fc_create_image(p, 4096, &frame) != FC_OK) {
                fprintf(stderr, "channel %zu of %d: %s, error %u\n", producers.size() + 1,
                        kChannels, fc_result_text(opened),
                        p ? fc_last_error(p) : fc_thread_error());
                return 1;
            }
            producers.push_back(p);
        }
        for (fc_producer *p : producers) {
            fc_close(p);
        }
        return 0;
    });
    EXPECT_EQ(exitCode(status), 0);
    done.signal();
    int viewStatus = 0;
    waitpid(views, &viewStatus, 0);
    EXPECT_EQ(exitCode(viewStatus), 0);
}

// A view whose /run/user is empty (a container that shares /dev/shm, a service with
// ProtectHome=tmpfs) makes its channel in /dev/shm. A producer that has a runtime directory
// finds it there, and makes its frame and its claim on the channel beside it, where the view
// can open the frame.
TEST(ProducerDirectories, AProducerMakesItsObjectsBesideTheView) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root and mount namespaces";
    }
    const int32_t channel = rawchannel::freshChannel();
    const int status = inChild([&] {
        struct stat st {};
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=1777") != 0 ||
            (stat("/run/user", &st) != 0 &&
             mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) ||
            mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            return kUnavailable;
        }
        const std::string runtime = "/run/user/" + std::to_string(geteuid());
        if (mkdir(runtime.c_str(), 0700) != 0) {
            return 20;
        }
        uint8_t frame[64];
        for (size_t i = 0; i < sizeof frame; ++i) {
            frame[i] = uint8_t(i * 7 + 1);
        }
        Pipe ready;
        const pid_t view = fork();
        if (view == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (unshare(CLONE_NEWNS) != 0 ||
                mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
                _exit(kUnavailable);
            }
            FakeView fake(channel);
            if (!fake.created() || !ready.signal() || !fake.waitForAcks(2)) {
                _exit(30);
            }
            const std::vector<ViewCommand> seen = fake.commands();
            _exit(seen[0].code == rawchannel::kStart && seen[0].imageMapped &&
                          seen[1].code == rawchannel::kRender &&
                          seen[1].imageHash == hashBytes(frame, sizeof frame)
                      ? 0
                      : 31);
        }
        if (!ready.await()) {
            return 21;
        }
        fc_producer *p = nullptr;
        if (fc_open(channel, &p) != FC_OK) {
            return 22;
        }
        void *image = nullptr;
        int code = fc_create_image(p, sizeof frame, &image) == FC_OK ? 0 : 23;
        if (code == 0) {
            memcpy(image, frame, sizeof frame);
            code = fc_start(p, 4, 4, 4, 2000) == FC_OK && fc_render(p, 2000) == FC_OK ? 0 : 24;
        }
        const std::string shared = "/dev/shm/w32o-" + std::to_string(geteuid()) + "/";
        for (const char *prefix : {rawchannel::kImageSegment, rawchannel::kProducerEvent}) {
            if (code == 0 &&
                access((shared + prefix + std::to_string(channel)).c_str(), F_OK) != 0) {
                code = 25;
            }
        }
        int viewStatus = 0;
        waitpid(view, &viewStatus, 0);
        fc_close(p);
        return code != 0 ? code : exitCode(viewStatus);
    });
    if (exitCode(status) == kUnavailable) {
        GTEST_SKIP() << "needs mount namespaces of its own";
    }
    EXPECT_EQ(exitCode(status), 0)
        << "2x: the producer failed at a step, 25: its objects are not beside the view's, "
           "30 and 31: the view did not see the frame";
}

}  // namespace
