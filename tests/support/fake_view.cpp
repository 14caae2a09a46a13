#include "fake_view.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

const auto kSafetyTimeout = std::chrono::seconds(10);
using rawchannel::kDoneMark;
using rawchannel::kQuit;

using Block = volatile rawchannel::CommandBlock;

}  // namespace

uint64_t hashBytes(const void *bytes, size_t count) {
    uint64_t hash = 1469598103934665603ull;
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < count; ++i) {
        hash = (hash ^ p[i]) * 1099511628211ull;
    }
    return hash;
}

std::vector<uint32_t> codesOf(const std::vector<ViewCommand> &commands) {
    std::vector<uint32_t> codes;
    codes.reserve(commands.size());
    for (const ViewCommand &c : commands) {
        codes.push_back(c.code);
    }
    return codes;
}

bool readCommandCode(int32_t channel, uint32_t *code) {
    HANDLE mapping =
        OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE,
                         rawchannel::objectName(rawchannel::kCommandSegment, channel).c_str());
    if (!mapping) {
        return false;
    }
    void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(Block));
    if (view) {
        *code = static_cast<Block *>(view)->command;
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return view != nullptr;
}

FakeView::FakeView(int32_t channel, Frames frames) : channel_(channel), frames_(frames) {
    blockMapping_ =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Block),
                           rawchannel::objectName(rawchannel::kCommandSegment, channel).c_str());
    if (blockMapping_ && GetLastError() != ERROR_ALREADY_EXISTS) {
        block_ = MapViewOfFile(blockMapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Block));
    }
    commandEvent_ = CreateEventA(
        nullptr, FALSE, FALSE, rawchannel::objectName(rawchannel::kCommandEvent, channel).c_str());
    ackEvent_ = CreateEventA(nullptr, FALSE, FALSE,
                             rawchannel::objectName(rawchannel::kAckEvent, channel).c_str());
    created_ = block_ && commandEvent_ && ackEvent_;
    if (created_) {
        worker_ = std::thread(&FakeView::run, this);
    }
}

FakeView::~FakeView() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
    closeObjects();
}

void FakeView::setPolicy(std::function<Reply(size_t, uint32_t)> policy) {
    std::lock_guard<std::mutex> lock(mutex_);
    policy_ = std::move(policy);
}

void FakeView::setBeforeCommand(std::function<void(size_t)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    beforeCommand_ = std::move(hook);
}

void FakeView::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++releases_;
    }
    changed_.notify_all();
}

void FakeView::unInit() {
    if (worker_.joinable()) {
        static_cast<Block *>(block_)->command = kQuit;
        SetEvent(commandEvent_);
        worker_.join();
    }
    closeObjects();
}

bool FakeView::waitForCommands(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kSafetyTimeout, [&] { return commands_.size() >= count; });
}

bool FakeView::waitForAcks(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kSafetyTimeout, [&] { return acks_ >= count; });
}

std::vector<ViewCommand> FakeView::commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void FakeView::releaseImage() {
    if (image_) {
        UnmapViewOfFile(image_);
        image_ = nullptr;
    }
    if (imageMapping_) {
        CloseHandle(imageMapping_);
        imageMapping_ = nullptr;
    }
}

void FakeView::closeObjects() {
    releaseImage();
    if (block_) {
        UnmapViewOfFile(block_);
        block_ = nullptr;
    }
    for (HANDLE *handle : {&blockMapping_, &commandEvent_, &ackEvent_}) {
        if (*handle) {
            CloseHandle(*handle);
            *handle = nullptr;
        }
    }
}

void FakeView::run() {
    auto *block = static_cast<Block *>(block_);
    for (size_t index = 0;; ++index) {
        DWORD wait = WAIT_TIMEOUT;
        while (wait == WAIT_TIMEOUT) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) {
                    return;
                }
            }
            wait = WaitForSingleObject(commandEvent_, 20);
        }
        if (wait != WAIT_OBJECT_0) {
            return;
        }
        std::function<void(size_t)> before;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            before = beforeCommand_;
        }
        if (before) {
            before(index);
        }
        // As the library's worker: the code without the done mark is carried out, and the
        // code as read is marked before the acknowledgement unless it changed meanwhile.
        uint32_t read = __atomic_load_n(&block->command, __ATOMIC_SEQ_CST);
        ViewCommand command{read == kQuit ? read : read & ~kDoneMark, {0, 0, 0}, false, 0, {}};
        if (command.code == kQuit) {
            return;
        }
        if (command.code == rawchannel::kStart) {
            command.args[0] = block->startArg1;
            command.args[1] = block->startArg2;
            command.args[2] = block->startArg3;
            releaseImage();
            imageBytes_ = static_cast<uint32_t>(command.args[0]) *
                          static_cast<uint32_t>(command.args[1]) *
                          static_cast<uint32_t>(command.args[2]);
            imageMapping_ = OpenFileMappingA(
                FILE_MAP_ALL_ACCESS, FALSE,
                rawchannel::objectName(rawchannel::kImageSegment, channel_).c_str());
            if (imageMapping_) {
                image_ = MapViewOfFile(imageMapping_, FILE_MAP_READ, 0, 0, imageBytes_);
            }
            command.imageMapped = image_ != nullptr;
        } else if (command.code == rawchannel::kRender && image_ && frames_ == Frames::read) {
            command.imageHash = hashBytes(image_, imageBytes_);
            std::memcpy(command.imageHead, image_,
                        std::min<size_t>(sizeof command.imageHead, imageBytes_));
        }

        Reply reply = Reply::ack;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (policy_) {
                reply = policy_(index, command.code);
            }
            commands_.push_back(command);
            changed_.notify_all();
            if (reply == Reply::hold) {
                size_t wanted = ++holds_;
                changed_.wait(lock, [&] { return stopping_ || releases_ >= wanted; });
                if (stopping_) {
                    return;
                }
            }
        }
        // As the library, which lets go of the frame once Java's stop has returned.
        if (command.code == rawchannel::kStop) {
            releaseImage();
        }
        if (reply == Reply::quit) {
            block->command = kQuit;
            return;
        }
        if (reply == Reply::ignore) {
            continue;
        }
        if (reply != Reply::unmarked) {
            __atomic_compare_exchange_n(&block->command, &read, read | kDoneMark, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        }
        SetEvent(ackEvent_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++acks_;
        }
        changed_.notify_all();
    }
}
