#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_view_fixture.h"
#include "framecaster_producer_testing.h"

namespace {

// unique_ptr skips its deleter when it holds null, so a failed open never leads to
// fc_close(nullptr) from here.
struct ProducerCloser {
    void operator()(fc_producer *p) const { fc_close(p); }
};
using Producer = std::unique_ptr<fc_producer, ProducerCloser>;

// EXPECT is used because a fatal ASSERT cannot return from a function with a result. After a
// failure the pointer may be null, so callers assert it before going on.
Producer openProducer(int32_t channel) {
    fc_producer *p = nullptr;
    EXPECT_EQ(fc_open(channel, &p), FC_OK);
    return Producer(p);
}

// A producer that has started the view on a frame of 4x4 pixels of 4 bytes.
Producer startedProducer(int32_t channel) {
    Producer p = openProducer(channel);
    void *frame = nullptr;
    EXPECT_EQ(fc_create_image(p.get(), 64, &frame), FC_OK);
    EXPECT_EQ(fc_start(p.get(), 4, 4, 4, 2000), FC_OK);
    return p;
}

bool nameExists(const char *prefix, int32_t channel) {
    HANDLE h =
        OpenFileMappingA(FILE_MAP_READ, FALSE, rawchannel::objectName(prefix, channel).c_str());
    if (h) {
        CloseHandle(h);
    }
    return h != nullptr;
}

// Waits, within a safety bound, until the block no longer reads code: a producer has written
// the next one.
void waitWhileCommandIs(int32_t channel, uint32_t code) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t current = code;
    while (readCommandCode(channel, &current) && current == code &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The handshake on negative channels, whose names keep the minus sign.
class ProducerHandshake : public FakeViewTest {
protected:
    ProducerHandshake() : FakeViewTest(-rawchannel::freshChannel()) {}
};
class ProducerImage : public FakeViewTest {};
class ProducerOwnership : public FakeViewTest {};
class ProducerMark : public FakeViewTest {};
class ProducerCancel : public FakeViewTest {};
class ProducerFork : public FakeViewTest {};

// A view part-way through init has only some of the objects: none of these is a channel.
TEST(ProducerOpen, IncompleteChannelIsNoView) {
    struct Case {
        bool block;
        bool commandEvent;
    } cases[] = {{false, false}, {true, false}, {true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << " command " << c.commandEvent);
        int32_t channel = rawchannel::freshChannel();
        HANDLE block =
            c.block ? CreateFileMappingA(
                          INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                          sizeof(rawchannel::CommandBlock),
                          rawchannel::objectName(rawchannel::kCommandSegment, channel).c_str())
                    : nullptr;
        HANDLE command =
            c.commandEvent
                ? CreateEventA(nullptr, FALSE, FALSE,
                               rawchannel::objectName(rawchannel::kCommandEvent, channel).c_str())
                : nullptr;
        fc_producer *p = reinterpret_cast<fc_producer *>(1);
        EXPECT_EQ(fc_open(channel, &p), FC_NO_VIEW);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(p, nullptr);
        // The text names the object missing and the directory searched.
        const char *missing = !c.block          ? rawchannel::kCommandSegment
                              : !c.commandEvent ? rawchannel::kCommandEvent
                                                : rawchannel::kAckEvent;
        const std::string text = fc_thread_error_text();
        EXPECT_EQ(text.rfind(rawchannel::objectName(missing, channel) + ": ", 0), 0u) << text;
        EXPECT_NE(text.find(rawchannel::objectDirectory()), std::string::npos) << text;
        for (HANDLE h : {block, command}) {
            if (h) {
                CloseHandle(h);
            }
        }
    }
}

// A command block that the layer refuses to open (its file grants others access) is no
// missing view: fc_open fails with the layer's error, which fc_thread_error gives.
TEST(ProducerOpen, RefusedCommandBlockGivesItsErrorToTheThread) {
    const int32_t channel = rawchannel::freshChannel();
    // Creating any object makes the user's directory of names.
    HANDLE directoryMaker = CreateEventA(
        nullptr, FALSE, FALSE, rawchannel::objectName("producer_test_dir_", channel).c_str());
    ASSERT_NE(directoryMaker, nullptr);
    const std::string path =
        rawchannel::objectPath(rawchannel::objectName(rawchannel::kCommandSegment, channel));
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    // The umask may have cleared bits; the layer checks the mode, which root does not bypass.
    ASSERT_EQ(fchmod(fd, 0644), 0);
    close(fd);

    SetLastError(ERROR_SUCCESS);
    fc_producer *p = reinterpret_cast<fc_producer *>(1);
    EXPECT_EQ(fc_open(channel, &p), FC_ERROR);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(fc_thread_error(), ERROR_ACCESS_DENIED);
    unlink(path.c_str());
    CloseHandle(directoryMaker);
}

// A negative channel keeps its minus sign in every name, the image's included.
TEST_F(ProducerHandshake, CommandsArgumentsAndFramesReachTheView) {
    Producer p = openProducer(channel);
    ASSERT_TRUE(p);

    const int w = 8, h = 4;
    void *frame = nullptr;
    ASSERT_EQ(fc_create_image(p.get(), w * h * 4, &frame), FC_OK);
    ASSERT_NE(frame, nullptr);
    auto *bytes = static_cast<uint8_t *>(frame);
    for (int i = 0; i < w * h * 4; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7);
    }
    const uint64_t firstHash = hashBytes(bytes, w * h * 4);

    ASSERT_EQ(fc_start(p.get(), w, h, 4, 2000), FC_OK);
    ASSERT_EQ(fc_render(p.get(), 2000), FC_OK);
    std::memset(bytes, 0xA5, w * h * 4);
    ASSERT_EQ(fc_render(p.get(), 2000), FC_OK);
    ASSERT_EQ(fc_stop(p.get(), 2000), FC_OK);
    ASSERT_EQ(fc_start(p.get(), -5, 7, 0, 2000), FC_OK);
    ASSERT_EQ(fc_command(p.get(), 77, 2000), FC_OK);
    ASSERT_EQ(fc_signal_only(p.get(), 2000), FC_OK);

    std::vector<ViewCommand> seen = view.commands();
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0].code, 1u);
    EXPECT_EQ(seen[0].args[0], w);
    EXPECT_EQ(seen[0].args[1], h);
    EXPECT_EQ(seen[0].args[2], 4);
    EXPECT_TRUE(seen[0].imageMapped);
    EXPECT_EQ(seen[1].code, 2u);
    EXPECT_EQ(seen[1].imageHash, firstHash);
    EXPECT_EQ(seen[2].code, 2u);
    EXPECT_EQ(seen[2].imageHash, hashBytes(bytes, w * h * 4));
    EXPECT_EQ(seen[3].code, 3u);
    EXPECT_EQ(seen[4].code, 1u);
    EXPECT_EQ(seen[4].args[0], -5);
    EXPECT_EQ(seen[4].args[1], 7);
    EXPECT_EQ(seen[4].args[2], 0);
    EXPECT_EQ(seen[5].code, 77u);
    // Signalling again leaves the block as the last command wrote it.
    EXPECT_EQ(seen[6].code, 77u);
}

TEST_F(ProducerHandshake, UnacknowledgedCommandTimesOut) {
    view.setPolicy([](size_t, uint32_t) { return Reply::ignore; });
    Producer p = openProducer(channel);
    ASSERT_TRUE(p);

    EXPECT_EQ(fc_render(p.get(), 100), FC_TIMEOUT);
    uint32_t code = 0;
    ASSERT_TRUE(readCommandCode(channel, &code));
    EXPECT_EQ(code, 2u);
}

// The producer watches for an acknowledgement as long as the quick ones before took; one
// that comes long after that watch is still taken, by the wait that sleeps, and the quick
// ones after it are too.
TEST_F(ProducerHandshake, SlowAcknowledgementAmongQuickOnesIsTaken) {
    const size_t quick = 200;
    view.setPolicy(
        [quick](size_t index, uint32_t) { return index == quick ? Reply::hold : Reply::ack; });
    Producer p = openProducer(channel);
    ASSERT_TRUE(p);

    for (size_t i = 0; i < quick; ++i) {
        ASSERT_EQ(fc_render(p.get(), 2000), FC_OK) << "render " << i;
    }
    std::thread releaser([this, quick] {
        view.waitForCommands(quick + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        view.release();
    });
    EXPECT_EQ(fc_render(p.get(), 5000), FC_OK);
    releaser.join();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(fc_render(p.get(), 2000), FC_OK) << "render after the slow one " << i;
    }
    EXPECT_EQ(view.commands().size(), quick + 21);
}

// A zero timeout asks for one look at the acknowledgement event, which the watch for quick
// acknowledgements must not stretch: an acknowledgement that comes 100 µs after the command,
// well inside that watch, is not taken by the zero-timeout render but left for the next
// command to discard.
TEST_F(ProducerHandshake, ZeroTimeoutTakesOneLook) {
    view.setPolicy([](size_t, uint32_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return Reply::ack;
    });
    Producer p = openProducer(channel);
    ASSERT_TRUE(p);
    // The producer learns that this view answers in about 100 µs.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(fc_render(p.get(), 2000), FC_OK);
    }
    const int looks = 20;
    int taken = 0;
    for (int i = 0; i < looks; ++i) {
        fc_result result = fc_render(p.get(), 0);
        ASSERT_TRUE(result == FC_OK || result == FC_TIMEOUT) << fc_result_text(result);
        taken += result == FC_OK;
        ASSERT_TRUE(view.waitForAcks(51 + i));
    }
    // One look right after the signal finds the acknowledgement only if this thread was held
    // off for the whole 100 µs; a watch would find nearly every one.
    EXPECT_LE(taken, looks / 4);
    // The late acknowledgements were all discarded: each command gets its own.
    EXPECT_EQ(fc_render(p.get(), 2000), FC_OK);
    EXPECT_EQ(view.commands().size(), 50u + looks + 1);
}

// The late acknowledgement of a timed-out render must not pass for the stop's.
TEST_F(ProducerHandshake, LateAcknowledgementIsNotTakenForTheNextCommand) {
    view.setPolicy([](size_t, uint32_t) { return Reply::hold; });
    Producer p = openProducer(channel);
    ASSERT_TRUE(p);

    ASSERT_EQ(fc_render(p.get(), 100), FC_TIMEOUT);
    view.release();
    ASSERT_TRUE(view.waitForAcks(1));
    EXPECT_EQ(fc_stop(p.get(), 200), FC_TIMEOUT);
    ASSERT_TRUE(view.waitForCommands(2));
    EXPECT_EQ(view.commands()[1].code, 3u);
    view.release();
    ASSERT_TRUE(view.waitForAcks(2));
    view.setPolicy([](size_t, uint32_t) { return Reply::ack; });
    EXPECT_EQ(fc_render(p.get(), 2000), FC_OK);
}

enum class Quit { betweenCommands, insteadOfAck };

class ProducerChannelGone : public FakeViewTest, public testing::WithParamInterface<Quit> {};

// Either way the quit code stays in the block: the producer never overwrites it.
TEST_P(ProducerChannelGone, QuitByTheViewIsReported) {
    Producer p = openProducer(channel);
    ASSERT_TRUE(p);
    ASSERT_EQ(fc_render(p.get(), 2000), FC_OK);

    if (GetParam() == Quit::betweenCommands) {
        view.unInit();
    } else {
        view.setPolicy([](size_t, uint32_t) { return Reply::quit; });
    }
    EXPECT_EQ(fc_render(p.get(), 300), FC_CHANNEL_GONE);
    EXPECT_EQ(fc_render(p.get(), 300), FC_CHANNEL_GONE);
    uint32_t code = 0;
    ASSERT_TRUE(readCommandCode(channel, &code));
    EXPECT_EQ(code, rawchannel::kQuit);

    // The first producer keeps the objects alive; a new one still learns the view is gone.
    fc_producer *second = nullptr;
    EXPECT_EQ(fc_open(channel, &second), FC_CHANNEL_GONE);
    EXPECT_EQ(Producer(second), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Quits, ProducerChannelGone,
                         testing::Values(Quit::betweenCommands, Quit::insteadOfAck),
                         [](const testing::TestParamInfo<Quit> &info) {
                             return info.param == Quit::betweenCommands ? "BetweenCommands"
                                                                        : "InsteadOfAck";
                         });

// Closing releases every object: once the view has gone too, the names are gone.
TEST(ProducerClose, ReleasesTheChannelAndTheImage) {
    const int32_t channel = rawchannel::freshChannel();
    Producer p;
    {
        FakeView view(channel);
        ASSERT_TRUE(view.created());
        p = openProducer(channel);
        ASSERT_TRUE(p);
        void *frame = nullptr;
        ASSERT_EQ(fc_create_image(p.get(), 64, &frame), FC_OK);
        ASSERT_EQ(fc_create_image(p.get(), 4096, &frame), FC_OK);
        ASSERT_TRUE(nameExists(rawchannel::kImageSegment, channel));
        view.unInit();
    }
    ASSERT_TRUE(nameExists(rawchannel::kCommandSegment, channel));
    p.reset();
    EXPECT_FALSE(nameExists(rawchannel::kCommandSegment, channel));
    EXPECT_FALSE(nameExists(rawchannel::kImageSegment, channel));
    fc_producer *again = nullptr;
    EXPECT_EQ(fc_open(channel, &again), FC_NO_VIEW);
}

// A started view holds the image: it cannot be replaced until a stop releases it.
TEST_F(ProducerImage, ReplacedOnlyAfterTheViewReleasesIt) {
    Producer p = openProducer(channel);
    ASSERT_TRUE(p);
    void *frame = nullptr;
    ASSERT_EQ(fc_create_image(p.get(), 16, &frame), FC_OK);
    ASSERT_EQ(fc_start(p.get(), 4, 4, 1, 2000), FC_OK);

    EXPECT_EQ(fc_create_image(p.get(), 1024, &frame), FC_ERROR);
    EXPECT_EQ(fc_last_error(p.get()), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(frame, nullptr);

    ASSERT_EQ(fc_stop(p.get(), 2000), FC_OK);
    ASSERT_EQ(fc_create_image(p.get(), 1024, &frame), FC_OK);
    std::memset(frame, 0x3C, 1024);
    ASSERT_EQ(fc_start(p.get(), 32, 32, 1, 2000), FC_OK);
    ASSERT_EQ(fc_render(p.get(), 2000), FC_OK);
    std::vector<ViewCommand> seen = view.commands();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[2].imageMapped);
    EXPECT_EQ(seen[3].imageHash, hashBytes(frame, 1024));
}

// ---- Who has the channel --------------------------------------------------------------

// A second producer on a live channel gets FC_IN_USE and sends nothing; once the first
// closes, the channel is free.
TEST_F(ProducerOwnership, NewcomerOnALiveChannelIsRefusedAndSendsNothing) {
    Producer live = startedProducer(channel);
    ASSERT_TRUE(live);

    fc_producer *intruder = reinterpret_cast<fc_producer *>(1);
    EXPECT_EQ(fc_open(channel, &intruder), FC_IN_USE);
    EXPECT_EQ(intruder, nullptr);
    EXPECT_STREQ(fc_result_text(FC_IN_USE), "channel in use by another producer");
    EXPECT_EQ(view.commands().size(), 1u);
    ASSERT_EQ(fc_render(live.get(), 2000), FC_OK);
    ASSERT_EQ(fc_stop(live.get(), 2000), FC_OK);
    live.reset();

    Producer next = openProducer(channel);
    EXPECT_TRUE(next);
    EXPECT_EQ(codesOf(view.commands()), std::vector<uint32_t>({1, 2, 3}));
}

// A producer that closed without stop leaves its frame mapped by the view: the next one's
// first image takes it over with a stop. Later images of a producer are its own business:
// one the view still maps is refused, as ever, and nothing is sent for it. With a view that
// answers at once the take-over takes a few round trips, nowhere near its time-out, which
// a take-over that waits out a fixed time would reach.
TEST_F(ProducerOwnership, FirstImageTakesOverAFrameLeftInTheView) {
    ASSERT_TRUE(startedProducer(channel));
    Producer p = openProducer(channel);
    ASSERT_TRUE(p);
    void *frame = nullptr;
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(fc_create_image(p.get(), 256, &frame), FC_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - begin,
              std::chrono::milliseconds(FC_TAKEOVER_TIMEOUT_MS));
    EXPECT_EQ(fc_last_error(p.get()), 0u);
    std::memset(frame, 0x5A, 256);
    ASSERT_EQ(fc_start(p.get(), 8, 8, 4, 2000), FC_OK);
    ASSERT_EQ(fc_render(p.get(), 2000), FC_OK);
    EXPECT_EQ(fc_create_image(p.get(), 64, &frame), FC_ERROR);
    EXPECT_EQ(fc_last_error(p.get()), ERROR_ALREADY_EXISTS);

    std::vector<ViewCommand> seen = view.commands();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].code, 3u);
    EXPECT_EQ(seen[2].code, 1u);
    EXPECT_TRUE(seen[2].imageMapped);
    std::vector<uint8_t> expected(256, 0x5A);
    EXPECT_EQ(seen[3].imageHash, hashBytes(expected.data(), expected.size()));
}

// A producer that died with a render still in the view: the next one's take-over first
// probes, and the render's acknowledgement, which comes first, answers none of its commands.
// The frame goes only when the view has carried the stop out; the take-over takes the stop's
// own mark, so that the new stream's start is not mistaken for done.
TEST_F(ProducerOwnership, TakeOverWaitsForTheStopBehindADeadProducersCommand) {
    view.setPolicy([](size_t index, uint32_t) { return index == 1 ? Reply::hold : Reply::ack; });
    // The view is slow to take up the stop, as a view whose worker is descheduled is.
    view.setBeforeCommand([](size_t index) {
        if (index == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    {
        Producer dead = startedProducer(channel);
        ASSERT_TRUE(dead);
        EXPECT_EQ(fc_render(dead.get(), 0), FC_TIMEOUT);
        ASSERT_TRUE(view.waitForCommands(2));
    }

    Producer next = openProducer(channel);
    ASSERT_TRUE(next);
    fc_result created = FC_ERROR;
    void *frame = nullptr;
    std::thread taker([&] { created = fc_create_image(next.get(), 64, &frame); });
    waitWhileCommandIs(channel, rawchannel::kRender);
    view.release();
    taker.join();
    ASSERT_EQ(created, FC_OK) << "error " << fc_last_error(next.get());
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(fc_start(next.get(), 4, 4, 4, 2000), FC_OK);
    ASSERT_TRUE(view.waitForAcks(5));

    EXPECT_EQ(codesOf(view.commands()), std::vector<uint32_t>({1, 2, 0, 3, 1}));
    EXPECT_TRUE(view.commands().back().imageMapped);
}

// Opens the channel's acknowledgement event, as a producer that died left it, or signals it.
void signalAck(int32_t channel) {
    HANDLE ack = OpenEventA(EVENT_ALL_ACCESS, FALSE,
                            rawchannel::objectName(rawchannel::kAckEvent, channel).c_str());
    ASSERT_NE(ack, nullptr);
    SetEvent(ack);
    CloseHandle(ack);
}

struct StraySignal {
    const char *name;
    bool leftoverSignal;  // signalled before the command, as a killed producer leaves it
    Reply reply;          // to the first render
};

void PrintTo(const StraySignal &signal, std::ostream *out) {
    *out << signal.name;
}

class ProducerStraySignal : public FakeViewTest, public testing::WithParamInterface<StraySignal> {};

// A signal after which the block does not read the command with the done mark answers
// something else: the command is not acknowledged by it. The next render probes first, so
// that the earlier render's mark, when it comes, cannot pass for its own. The held render is
// let go only once the probe is in the block, so its mark never lands and its signal comes
// during the probe's wait, which must pass over it too.
TEST_P(ProducerStraySignal, IsNoAcknowledgement) {
    const StraySignal &c = GetParam();
    view.setPolicy([&](size_t index, uint32_t) { return index == 0 ? c.reply : Reply::ack; });
    Producer p = openProducer(channel);
    ASSERT_TRUE(p);
    if (c.leftoverSignal) {
        signalAck(channel);
    }
    EXPECT_EQ(fc_render(p.get(), 300), FC_TIMEOUT);
    // A view slower than the time-out reads the render before anything replaces it.
    ASSERT_TRUE(view.waitForCommands(1));
    fc_result rendered = FC_ERROR;
    std::thread next([&] { rendered = fc_render(p.get(), 2000); });
    waitWhileCommandIs(channel, rawchannel::kRender);
    view.release();
    next.join();
    EXPECT_EQ(rendered, FC_OK);
    EXPECT_EQ(codesOf(view.commands()), std::vector<uint32_t>({2, 0, 2}));
}

INSTANTIATE_TEST_SUITE_P(Signals, ProducerStraySignal,
                         testing::Values(StraySignal{"Leftover", true, Reply::hold},
                                         StraySignal{"WithoutTheMark", false, Reply::unmarked}),
                         [](const testing::TestParamInfo<StraySignal> &info) {
                             return std::string(info.param.name);
                         });

// A producer killed inside its stop: the new one's take-over writes a stop too, so without
// a probe the dead stop's mark would pass for its own, and its start would be answered by
// the acknowledgement of its own stop. The probe keeps every step to its own mark.
TEST_F(ProducerMark, TheTakeOverBehindADeadStopProbesFirst) {
    view.setPolicy([](size_t index, uint32_t) { return index == 1 ? Reply::hold : Reply::ack; });
    {
        Producer dead = startedProducer(channel);
        ASSERT_TRUE(dead);
        EXPECT_EQ(fc_stop(dead.get(), 0), FC_TIMEOUT);
        ASSERT_TRUE(view.waitForCommands(2));
    }
    Producer next = openProducer(channel);
    ASSERT_TRUE(next);
    fc_result created = FC_ERROR;
    void *frame = nullptr;
    std::thread taker([&] { created = fc_create_image(next.get(), 64, &frame); });
    // The block reads the probe once it is written; a bounded wait, as a failing SDK may not.
    waitWhileCommandIs(channel, rawchannel::kStop);
    view.release();
    taker.join();
    ASSERT_EQ(created, FC_OK) << "error " << fc_last_error(next.get());
    ASSERT_EQ(fc_start(next.get(), 4, 4, 4, 2000), FC_OK);
    EXPECT_EQ(codesOf(view.commands()), std::vector<uint32_t>({1, 3, 0, 3, 1}));
    EXPECT_TRUE(view.commands().back().imageMapped);
}

// A cancel while the take-over waits for its stop leaves that stop's acknowledgement owed:
// fc_wait_pending does not return before the view has carried the stop out, and the
// take-over taken up again waits for that stop's mark and sends no second stop.
TEST_F(ProducerMark, ACancelDuringTheTakeOverLeavesItsStopOwed) {
    view.setPolicy([](size_t index, uint32_t) { return index == 1 ? Reply::hold : Reply::ack; });
    ASSERT_TRUE(startedProducer(channel));
    Producer p = openProducer(channel);
    ASSERT_TRUE(p);
    void *frame = nullptr;
    fc_result created = FC_OK;
    std::thread taker([&] { created = fc_create_image(p.get(), 64, &frame); });
    ASSERT_TRUE(view.waitForCommands(2));
    fc_cancel(p.get());
    taker.join();
    EXPECT_EQ(created, FC_CANCELLED);
    fc_cancel_clear(p.get());
    EXPECT_EQ(fc_wait_pending(p.get(), 100), FC_TIMEOUT);
    std::thread again([&] { created = fc_create_image(p.get(), 64, &frame); });
    view.release();
    again.join();
    ASSERT_EQ(created, FC_OK) << "error " << fc_last_error(p.get());
    EXPECT_EQ(codesOf(view.commands()), std::vector<uint32_t>({1, 3}));
    EXPECT_EQ(fc_wait_pending(p.get(), 0), FC_OK);
    ASSERT_EQ(fc_start(p.get(), 4, 4, 4, 2000), FC_OK);
    EXPECT_EQ(codesOf(view.commands()), std::vector<uint32_t>({1, 3, 1}));
}

class ProducerRace : public FakeViewTest, public testing::WithParamInterface<int> {};

// Intruders race each other to open the channel while its producer streams: every one is
// refused, and the stream sees nothing but its own commands, each acknowledged.
TEST_P(ProducerRace, IntrudersNeverDisturbTheLiveProducer) {
    const int intruders = GetParam();
    Producer live = startedProducer(channel);
    ASSERT_TRUE(live);

    const int tries = intruders > 10 ? 20 : 500;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    threads.reserve(intruders);
    for (int i = 0; i < intruders; ++i) {
        threads.emplace_back([&] {
            ready++;
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int k = 0; k < tries; ++k) {
                fc_producer *p = nullptr;
                fc_result result = fc_open(channel, &p);
                (result == FC_IN_USE && p == nullptr ? refused : other)++;
                fc_close(p);
            }
        });
    }
    while (ready.load() < intruders) {
        std::this_thread::yield();
    }
    go = true;
    int renders = 0;
    fc_result result = FC_OK;
    while (result == FC_OK && refused.load() + other.load() < intruders * tries) {
        result = fc_render(live.get(), 2000);
        renders += result == FC_OK;
    }
    for (std::thread &t : threads) {
        t.join();
    }
    ASSERT_EQ(result, FC_OK) << fc_result_text(result);
    ASSERT_EQ(fc_stop(live.get(), 2000), FC_OK);
    EXPECT_EQ(refused.load(), intruders * tries);
    EXPECT_EQ(other.load(), 0);
    std::vector<ViewCommand> seen = view.commands();
    ASSERT_EQ(seen.size(), static_cast<size_t>(renders) + 2);
    EXPECT_EQ(seen.front().code, 1u);
    EXPECT_EQ(seen.back().code, 3u);
    for (size_t i = 1; i + 1 < seen.size(); ++i) {
        ASSERT_EQ(seen[i].code, 2u) << "command " << i;
    }
    std::printf("%d intruders: %d opens refused during %d renders\n", intruders, refused.load(),
                renders);
}

// Producers that race for a free channel, open, command and close over and over: never two
// hold it at once, and every one that holds it is acknowledged.
TEST_P(ProducerRace, NeverTwoOwnersAtOnce) {
    const int producers = GetParam();
    const int tries = producers > 10 ? 30 : 1000;
    std::atomic<int> owners{0};
    std::atomic<int> mostOwners{0};
    std::atomic<int> wins{0};
    std::atomic<int> refused{0};
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.reserve(producers);
    for (int i = 0; i < producers; ++i) {
        threads.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int k = 0; k < tries; ++k) {
                fc_producer *p = nullptr;
                fc_result result = fc_open(channel, &p);
                if (result == FC_OK) {
                    int now = ++owners;
                    int most = mostOwners.load();
                    while (now > most && !mostOwners.compare_exchange_weak(most, now)) {
                    }
                    wins++;
                    failures += fc_render(p, 5000) != FC_OK;
                    owners--;
                } else {
                    (result == FC_IN_USE ? refused : failures)++;
                }
                fc_close(p);
            }
        });
    }
    go = true;
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(mostOwners.load(), 1);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(wins.load(), 0);
    EXPECT_EQ(wins.load() + refused.load(), producers * tries);
    EXPECT_EQ(view.commands().size(), static_cast<size_t>(wins.load()));
    std::printf("%d producers: %d won, %d refused\n", producers, wins.load(), refused.load());
}

INSTANTIATE_TEST_SUITE_P(Intruders, ProducerRace, testing::Values(2, 100),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::to_string(info.param);
                         });

// fc_cancel from another thread ends a wait on a stuck view at once. The render is still
// owed its acknowledgement: nothing is written to the block before it comes, and once it
// does the next command goes through.
TEST_F(ProducerCancel, EndsAWaitAndTheNextCommandWaitsForTheOwedAcknowledgement) {
    view.setPolicy([](size_t index, uint32_t) { return index == 0 ? Reply::hold : Reply::ack; });
    Producer p = openProducer(channel);
    ASSERT_TRUE(p);

    fc_result rendered = FC_OK;
    std::thread renderer([&] { rendered = fc_render(p.get(), 60000); });
    ASSERT_TRUE(view.waitForCommands(1));
    const auto cancelled = std::chrono::steady_clock::now();
    fc_cancel(p.get());
    renderer.join();
    EXPECT_EQ(rendered, FC_CANCELLED);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(5));

    // Until cleared, every wait ends at once and sends nothing.
    EXPECT_EQ(fc_stop(p.get(), 60000), FC_CANCELLED);
    EXPECT_EQ(fc_wait_pending(p.get(), 60000), FC_CANCELLED);
    fc_cancel_clear(p.get());
    EXPECT_EQ(fc_wait_pending(p.get(), 100), FC_TIMEOUT);
    EXPECT_EQ(fc_stop(p.get(), 100), FC_TIMEOUT);
    uint32_t code = 0;
    ASSERT_TRUE(readCommandCode(channel, &code));
    EXPECT_EQ(code, rawchannel::kRender);
    EXPECT_EQ(view.commands().size(), 1u);

    view.release();
    EXPECT_EQ(fc_stop(p.get(), 5000), FC_OK);
    std::vector<ViewCommand> seen = view.commands();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].code, rawchannel::kStop);
    EXPECT_EQ(fc_wait_pending(p.get(), 0), FC_OK);
}

// Cancelled before it is called, a command never reaches the view; a view that quits while
// an acknowledgement is owed is reported as gone, not waited for.
TEST_F(ProducerCancel, BeforeTheCallAndAQuitWhileOwed) {
    Producer p = openProducer(channel);
    ASSERT_TRUE(p);
    fc_cancel(p.get());
    EXPECT_EQ(fc_render(p.get(), 2000), FC_CANCELLED);
    EXPECT_EQ(fc_signal_only(p.get(), 2000), FC_CANCELLED);
    fc_cancel_clear(p.get());
    EXPECT_EQ(fc_render(p.get(), 2000), FC_OK);
    EXPECT_EQ(view.commands().size(), 1u);

    view.setPolicy([](size_t, uint32_t) { return Reply::hold; });
    std::thread canceller([&] {
        view.waitForCommands(2);
        fc_cancel(p.get());
    });
    EXPECT_EQ(fc_render(p.get(), 60000), FC_CANCELLED);
    canceller.join();
    fc_cancel_clear(p.get());
    // As unInit while the view's callback still runs: quit is in the block, no ack comes.
    HANDLE mapping =
        OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE,
                         rawchannel::objectName(rawchannel::kCommandSegment, channel).c_str());
    ASSERT_NE(mapping, nullptr);
    auto *command = static_cast<volatile uint32_t *>(
        MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(rawchannel::CommandBlock)));
    ASSERT_NE(command, nullptr);
    *command = rawchannel::kQuit;
    UnmapViewOfFile(const_cast<uint32_t *>(command));
    CloseHandle(mapping);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(fc_render(p.get(), 60000), FC_CHANNEL_GONE);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_STREQ(fc_result_text(FC_CANCELLED), "wait cancelled");
}

// A reference keeps the old segment mapped and intact while the producer replaces it and
// closes, without keeping its name: the next segment can be made after a stop.
TEST_F(ProducerImage, AReferenceOutlivesReplacementAndClose) {
    Producer p = openProducer(channel);
    ASSERT_TRUE(p);
    EXPECT_EQ(fc_image_ref(p.get()), nullptr);
    void *frame = nullptr;
    ASSERT_EQ(fc_create_image(p.get(), 64, &frame), FC_OK);
    std::memset(frame, 0x5A, 64);
    fc_image *held = fc_image_ref(p.get());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(fc_image_data(held), frame);
    fc_image *again = fc_image_ref(p.get());
    EXPECT_EQ(again, held);
    fc_image_unref(again);
    ASSERT_EQ(fc_start(p.get(), 4, 4, 4, 2000), FC_OK);
    ASSERT_EQ(fc_stop(p.get(), 2000), FC_OK);

    void *next = nullptr;
    ASSERT_EQ(fc_create_image(p.get(), 128, &next), FC_OK);
    std::memset(next, 0x11, 128);
    p.reset();
    const auto *old = static_cast<const uint8_t *>(fc_image_data(held));
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(old[i], 0x5A) << i;
    }
    fc_image_unref(held);
    fc_image_unref(nullptr);
}

// A child made by fork() may close its copy of the parent's producer: that sends nothing and
// leaves the parent's stream, its frame's name and its hold on the channel as they were.
TEST_F(ProducerFork, AChildsCloseLeavesTheParentsStreamAndChannel) {
    Producer p = openProducer(channel);
    ASSERT_TRUE(p);
    void *frame = nullptr;
    ASSERT_EQ(fc_create_image(p.get(), 64, &frame), FC_OK);
    ASSERT_EQ(fc_start(p.get(), 4, 4, 4, 2000), FC_OK);
    const pid_t child = fork();
    if (child == 0) {
        fc_close(p.get());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    fc_producer *intruder = nullptr;
    EXPECT_EQ(fc_open(channel, &intruder), FC_IN_USE);
    fc_close(intruder);
    std::memset(frame, 0x3C, 64);
    ASSERT_EQ(fc_render(p.get(), 2000), FC_OK);
    ASSERT_EQ(fc_stop(p.get(), 2000), FC_OK);
    // The view has let go of the frame; the parent's handle still holds the name.
    EXPECT_TRUE(nameExists(rawchannel::kImageSegment, channel));
    EXPECT_EQ(fc_open(channel, &intruder), FC_IN_USE);
    fc_close(intruder);
    EXPECT_EQ(codesOf(view.commands()), std::vector<uint32_t>({1, 2, 3}));
    const std::vector<uint8_t> expected(64, 0x3C);
    ASSERT_EQ(view.commands().size(), 3u);
    EXPECT_EQ(view.commands()[1].imageHash, hashBytes(expected.data(), expected.size()));
}

// A producer killed while a helper it forked lives on: the helper, which never used the
// channel, does not keep it, and the next producer takes the channel and its frame over.
TEST_F(ProducerFork, AKilledOwnersHelperDoesNotKeepTheChannel) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t owner = fork();
    if (owner == 0) {
        alarm(30);
        fc_producer *p = nullptr;
        void *frame = nullptr;
        if (fc_open(channel, &p) != FC_OK || fc_create_image(p, 64, &frame) != FC_OK ||
            fc_start(p, 4, 4, 4, 2000) != FC_OK) {
            _exit(1);
        }
        // The helper says it runs: by then fork() has given it descriptors of its own.
        if (fork() == 0) {
            alarm(30);
            const pid_t self = getpid();
            if (write(fds[1], &self, sizeof self) != ssize_t(sizeof self)) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        for (;;) {
            pause();
        }
    }
    pid_t helper = -1;
    pollfd ready{fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
    ASSERT_EQ(read(fds[0], &helper, sizeof helper), ssize_t(sizeof helper));
    close(fds[0]);
    close(fds[1]);
    kill(owner, SIGKILL);
    ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
    EXPECT_EQ(kill(helper, 0), 0) << "the helper has ended";

    Producer next = openProducer(channel);
    void *frame = nullptr;
    EXPECT_TRUE(next && fc_create_image(next.get(), 64, &frame) == FC_OK)
        << (next ? fc_last_error(next.get()) : 0);
    EXPECT_TRUE(next && fc_start(next.get(), 4, 4, 4, 2000) == FC_OK);
    EXPECT_EQ(codesOf(view.commands()), std::vector<uint32_t>({1, 3, 1}));
    kill(helper, SIGKILL);
}

}  // namespace
