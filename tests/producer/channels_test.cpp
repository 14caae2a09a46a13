// What the SDK offers scripts and tools beside the stream: waiting for a view, a cancel
// token for that wait, telling a view that has gone, and listing the channels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_view.h"
#include "framecaster_producer.h"

namespace {

struct TokenFree {
    void operator()(fc_cancel_token *token) const { fc_cancel_token_free(token); }
};
using Token = std::unique_ptr<fc_cancel_token, TokenFree>;

// The listed entry of the channel, or one with channel 0 when it is not listed.
fc_channel_info listed(int32_t channel) {
    uint32_t count = 0;
    EXPECT_EQ(fc_list_channels(nullptr, 0, &count), FC_OK);
    // Room for channels that other tests open meanwhile.
    std::vector<fc_channel_info> channels(count + 64);
    EXPECT_EQ(fc_list_channels(channels.data(), uint32_t(channels.size()), &count), FC_OK);
    for (uint32_t i = 0; i < std::min<uint32_t>(count, uint32_t(channels.size())); ++i) {
        if (channels[i].channel == channel) {
            return channels[i];
        }
    }
    return fc_channel_info{};
}

// A view that inits while the producer waits is found; without one the wait ends at its
// time with FC_NO_VIEW, and a zero time is one look.
TEST(ProducerWait, FindsAViewThatComesLaterAndGivesUpAtItsTime) {
    const int32_t channel = rawchannel::freshChannel();
    std::unique_ptr<FakeView> view;
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        view = std::make_unique<FakeView>(channel);
    });
    fc_producer *producer = nullptr;
    EXPECT_EQ(fc_open_wait(channel, 60000, &producer), FC_OK);
    later.join();
    ASSERT_TRUE(view->created());
    ASSERT_NE(producer, nullptr);
    void *frame = nullptr;
    EXPECT_EQ(fc_create_image(producer, 64, &frame), FC_OK);
    EXPECT_EQ(fc_start(producer, 4, 4, 4, 5000), FC_OK);
    EXPECT_EQ(fc_stop(producer, 5000), FC_OK);
    fc_close(producer);

    for (uint32_t timeout : {0u, 50u}) {
        SCOPED_TRACE(timeout);
        producer = reinterpret_cast<fc_producer *>(1);
        EXPECT_EQ(fc_open_wait(rawchannel::freshChannel(), timeout, &producer), FC_NO_VIEW);
        EXPECT_EQ(producer, nullptr);
        EXPECT_EQ(fc_thread_error(), 2u) << "ERROR_FILE_NOT_FOUND, as fc_open gives";
    }
}

// A producer holding the channel is not waited out: the wait says so at once.
TEST(ProducerWait, AChannelInUseIsReportedAtOnce) {
    const int32_t channel = rawchannel::freshChannel();
    FakeView view(channel);
    ASSERT_TRUE(view.created());
    fc_producer *first = nullptr;
    ASSERT_EQ(fc_open(channel, &first), FC_OK);
    fc_producer *second = nullptr;
    EXPECT_EQ(fc_open_wait(channel, INFINITE, &second), FC_IN_USE);
    EXPECT_EQ(second, nullptr);
    fc_close(first);
}

// The token ends an endless wait from another thread, and a set token ends one before it
// begins, until it is cleared.
TEST(ProducerWait, ATokenCancelsTheWait) {
    Token token(fc_cancel_token_new());
    ASSERT_NE(token, nullptr);
    const int32_t channel = rawchannel::freshChannel();
    std::atomic<bool> waiting{false};
    std::thread canceller([&] {
        while (!waiting.load()) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fc_cancel_token_set(token.get());
    });
    fc_producer *producer = nullptr;
    waiting.store(true);
    EXPECT_EQ(fc_open_wait_cancellable(channel, INFINITE, token.get(), &producer), FC_CANCELLED);
    canceller.join();
    EXPECT_EQ(producer, nullptr);

    FakeView view(channel);
    ASSERT_TRUE(view.created());
    EXPECT_EQ(fc_open_wait_cancellable(channel, INFINITE, token.get(), &producer), FC_CANCELLED)
        << "a set token stays set";
    fc_cancel_token_clear(token.get());
    EXPECT_EQ(fc_open_wait_cancellable(channel, 5000, token.get(), &producer), FC_OK);
    fc_close(producer);
}

// A view that quit is gone; one that still holds its objects is there, however slow.
TEST(ProducerViewPresent, AQuitViewIsGoneAndASlowOneIsThere) {
    const int32_t channel = rawchannel::freshChannel();
    FakeView view(channel);
    ASSERT_TRUE(view.created());
    view.setPolicy([](size_t index, uint32_t) { return index == 1 ? Reply::ignore : Reply::ack; });
    fc_producer *producer = nullptr;
    ASSERT_EQ(fc_open(channel, &producer), FC_OK);
    void *frame = nullptr;
    ASSERT_EQ(fc_create_image(producer, 64, &frame), FC_OK);
    ASSERT_EQ(fc_start(producer, 4, 4, 4, 5000), FC_OK);
    EXPECT_EQ(fc_render(producer, 50), FC_TIMEOUT);
    EXPECT_EQ(fc_view_present(producer), FC_OK);
    view.unInit();
    EXPECT_EQ(fc_view_present(producer), FC_CHANNEL_GONE);
    fc_close(producer);
}

// A view whose process was killed leaves its objects to the producer. Tools listing the
// channel meanwhile take no part in it: they never make the dead view look alive.
TEST(ProducerViewPresent, AKilledViewIsGoneWhileOthersListTheChannel) {
    const int32_t channel = rawchannel::freshChannel();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FakeView view(channel);
        const char created = view.created() ? 'y' : 'n';
        (void)!write(ready[1], &created, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char created = 0;
    EXPECT_EQ(read(ready[0], &created, 1), 1);
    close(ready[0]);
    fc_producer *producer = nullptr;
    const fc_result opened = created == 'y' ? fc_open(channel, &producer) : FC_ERROR;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(opened, FC_OK);

    std::atomic<bool> done{false};
    std::atomic<int> looks{0};
    std::thread lister([&] {
        while (!done.load()) {
            EXPECT_EQ(listed(channel).view, FC_VIEW_GONE);
            looks.fetch_add(1);
        }
    });
    int alive = 0;
    for (int i = 0; i < 2000 || looks.load() < 20; ++i) {
        alive += fc_view_present(producer) == FC_OK ? 1 : 0;
    }
    done.store(true);
    lister.join();
    EXPECT_EQ(alive, 0) << "of the looks at the dead view while " << looks.load()
                        << " listings ran beside them";
    fc_close(producer);
}

// The listing shows each state as it is, and a channel with neither a view nor a producer
// is not there.
TEST(ProducerList, ShowsTheViewTheProducerAndTheStreamingSize) {
    const int32_t channel = rawchannel::freshChannel();
    EXPECT_EQ(listed(channel).channel, 0);

    FakeView view(channel);
    ASSERT_TRUE(view.created());
    fc_channel_info info = listed(channel);
    EXPECT_EQ(info.channel, channel);
    EXPECT_EQ(info.view, FC_VIEW_LISTENING);
    EXPECT_EQ(info.producer, 0);
    EXPECT_EQ(info.command, 0u);

    fc_producer *producer = nullptr;
    ASSERT_EQ(fc_open(channel, &producer), FC_OK);
    void *frame = nullptr;
    ASSERT_EQ(fc_create_image(producer, 24 * 10 * 4, &frame), FC_OK);
    ASSERT_EQ(fc_start(producer, 24, 10, 4, 5000), FC_OK);
    ASSERT_EQ(fc_render(producer, 5000), FC_OK);
    info = listed(channel);
    EXPECT_EQ(info.view, FC_VIEW_LISTENING);
    EXPECT_EQ(info.producer, 1);
    EXPECT_EQ(info.command, uint32_t(FC_COMMAND_RENDER));
    EXPECT_EQ(info.width, 24);
    EXPECT_EQ(info.height, 10);
    EXPECT_EQ(info.bytes_per_pixel, 4);
    // Looking took nothing: the stream goes on.
    EXPECT_EQ(fc_render(producer, 5000), FC_OK);

    view.unInit();
    info = listed(channel);
    EXPECT_EQ(info.view, FC_VIEW_GONE);
    EXPECT_EQ(info.command, uint32_t(FC_COMMAND_QUIT));
    fc_close(producer);
    EXPECT_EQ(listed(channel).channel, 0);
}

TEST(ProducerList, CountsWhatItCannotHold) {
    std::vector<std::unique_ptr<FakeView>> views;
    for (int i = 0; i < 3; ++i) {
        views.push_back(std::make_unique<FakeView>(rawchannel::freshChannel()));
        ASSERT_TRUE(views.back()->created());
    }
    fc_channel_info one{};
    uint32_t count = 0;
    ASSERT_EQ(fc_list_channels(&one, 1, &count), FC_OK);
    EXPECT_GE(count, 3u);
    EXPECT_EQ(fc_list_channels(nullptr, 1, &count), FC_ERROR);
    EXPECT_EQ(fc_list_channels(&one, 1, nullptr), FC_ERROR);
}

}  // namespace
