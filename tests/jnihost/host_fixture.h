// A view in the in-process JNI host for each test, and the check every test ends with: the
// library made no call JNI forbids while an exception is pending, misused nothing else, and
// left no global reference or attached thread behind. The JNI host's suite and the security
// suite share it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jnihost.h"

namespace jnihost {

// The items one to a line, for a failure message.
inline std::string joined(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items) {
        text += "\n  " + item;
    }
    return text;
}

class HostFixture : public ::testing::Test {
protected:
    // How long a failing run waits for the workers to let go of the host.
    static constexpr int kSettleMs = 5000;

    void SetUp() override {
        host = create_host();
        view = new_view(host);
    }

    void TearDown() override {
        Report r = report(host);
        EXPECT_TRUE(r.callsWhilePending.empty()) << joined(r.callsWhilePending);
        EXPECT_TRUE(r.violations.empty()) << joined(r.violations);
        // A worker still holding the view would use a destroyed host: keep it then.
        if (wait_for_settled(host, kSettleMs)) {
            destroy_host(host);
        } else {
            ADD_FAILURE() << "a global reference or an attached thread is left";
        }
    }

    Host *host = nullptr;
    Object *view = nullptr;
};

}  // namespace jnihost
