// A fake view on a fresh channel of its own for each test, for the producers it tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "fake_view.h"
#include "raw_channel.h"

// The channel's number may be given.
class FakeViewTest : public testing::Test {
protected:
    explicit FakeViewTest(int32_t number = rawchannel::freshChannel()) : channel(number) {}
    void SetUp() override { ASSERT_TRUE(view.created()); }

    const int32_t channel;
    FakeView view{channel};
};
