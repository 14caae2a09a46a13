// A view for the producer to talk to, on the same layer as the library: it creates the
// channel's three objects as init does and answers commands from a thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raw_channel.h"
#include "win32.h"

struct ViewCommand {
    uint32_t code;
    int32_t args[3];        // as read from the block for start, else 0
    bool imageMapped;       // start: the image opened and mapped read-only
    uint64_t imageHash;     // render: hash of the mapped bytes
    uint8_t imageHead[16];  // render: the mapped image's first bytes
};

// What the view does after it has carried a command out and recorded it. Like the library,
// it marks the code it has carried out as done before it acknowledges.
enum class Reply {
    ack,
    unmarked,  // acknowledge without the done mark: a signal that answers no command of ours
    hold,      // acknowledge once release() is called
    ignore,    // never acknowledge
    quit,      // as unInit racing the command: write quit, end without acknowledging
};

uint64_t hashBytes(const void *bytes, size_t count);

// The commands' codes, in order.
std::vector<uint32_t> codesOf(const std::vector<ViewCommand> &commands);

// Opens a named mapping and reads its command code; gives false if the name is gone.
bool readCommandCode(int32_t channel, uint32_t *code);

// Whether the view reads each rendered frame into its command's hash and head, or leaves
// the frames unread, as a benchmark's view that must cost the producer nothing.
enum class Frames { read, unread };

class FakeView {
public:
    explicit FakeView(int32_t channel, Frames frames = Frames::read);
    ~FakeView();
    FakeView(const FakeView &) = delete;
    FakeView &operator=(const FakeView &) = delete;

    bool created() const { return created_; }
    // Decides the reply to the command at index (0 = first command received).
    void setPolicy(std::function<Reply(size_t index, uint32_t code)> policy);
    // Runs on the view's thread when a command has been signalled, before the view reads it.
    void setBeforeCommand(std::function<void(size_t index)> hook);
    // Lets one held command, earlier or later, be acknowledged.
    void release();
    // As the library's unInit: writes quit, signals, lets the worker end, closes its objects.
    void unInit();

    bool waitForCommands(size_t count);
    bool waitForAcks(size_t count);
    std::vector<ViewCommand> commands();

private:
    void run();
    void releaseImage();
    void closeObjects();

    int32_t channel_;
    Frames frames_;
    bool created_ = false;
    HANDLE blockMapping_ = nullptr;
    void *block_ = nullptr;
    HANDLE commandEvent_ = nullptr;
    HANDLE ackEvent_ = nullptr;
    HANDLE imageMapping_ = nullptr;
    const void *image_ = nullptr;
    uint32_t imageBytes_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<Reply(size_t, uint32_t)> policy_;
    std::function<void(size_t)> beforeCommand_;
    std::vector<ViewCommand> commands_;
    size_t acks_ = 0;
    size_t holds_ = 0;
    size_t releases_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};
