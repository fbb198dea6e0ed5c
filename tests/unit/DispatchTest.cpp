// Routing of page messages by FSBridge::receive, with the real GLib main thread and the
// real "pellix.fs" queue.

#include <glib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/Base64.h"
#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "platform/GLibMainThread.h"
#include "remote/RemoteServer.h"
#include "support/BridgeCalls.h"
#include "support/BridgeFixture.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::describe;
using test::TempDir;
using test::writeFile;

// Keeps a slot for each request, numbered in order of sending, and separate lists of arrival order
// and threads. lock_ guards them all, because the tests must also notice a reply that comes on the
// wrong thread.
class Dispatch : public test::BridgeFixture {
protected:

    // Sends one message; returns its index in the order of sending.
    std::size_t send(Value body) {
        std::size_t index;
        {
            // The slot must exist before receive, which may answer at once. The lock is let go
            // first too: the reply callback takes the same mutex, and a second lock on one thread
            // would hang.
            std::lock_guard guard(lock_);
            index = calls_.size();
            calls_.push_back(0);
            replies_.emplace_back();
        }
        // Captures the index, not a reference to the slot, since later sends can grow the vectors
        // and move their elements.
        bridge->receive(std::move(body), [this, index](Reply reply) {
            std::lock_guard guard(lock_);
            ++calls_[index];
            arrival_.push_back(index);
            threads_.push_back(std::this_thread::get_id());
            replies_[index] = std::move(reply);
        });
        return index;
    }

    std::size_t arrived() {
        std::lock_guard guard(lock_);
        return arrival_.size();
    }

    // Runs the main loop until count replies have arrived in all. The deadline only keeps
    // a broken build from hanging; it is far beyond any real wait.
    bool waitForReplies(std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (arrived() < count && std::chrono::steady_clock::now() < deadline) {
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return arrived() >= count;
    }

    // Waits for every reply, then for one more queued request: anything answered twice
    // would have arrived before it.
    void settle() {
        std::size_t sent;
        {
            std::lock_guard guard(lock_);
            sent = calls_.size();
        }
        ASSERT_TRUE(waitForReplies(sent)) << "replies missing";
        // This one is queued as well, behind anything still waiting, so a duplicate reply would
        // push the count above sent + 1.
        send({{"op", "nope"}});
        ASSERT_TRUE(waitForReplies(sent + 1)) << "last reply missing";
        std::lock_guard guard(lock_);
        ASSERT_EQ(arrival_.size(), sent + 1) << "a request was answered more than once";
        for (std::size_t i = 0; i < calls_.size(); ++i) EXPECT_EQ(calls_[i], 1) << "request " << i;
        for (const auto& id : threads_) EXPECT_EQ(id, mainThreadId_);
    }

    Reply reply(std::size_t index) {
        std::lock_guard guard(lock_);
        return replies_.at(index);
    }

    std::mutex lock_;
    std::vector<int> calls_;
    std::vector<Reply> replies_;
    std::vector<std::size_t> arrival_;
    std::vector<std::thread::id> threads_;
    const std::thread::id mainThreadId_ = std::this_thread::get_id();
};

TEST_F(Dispatch, MalformedRequestsAreRejectedAtOnce) {
    // Covers bodies that aren't objects, objects without op, and ops that aren't strings.
    // Value::array is spelled out because nested braces holding name and value pairs would be read
    // as an object.
    const Value bodies[] = {
        Value("stat"),
        Value(7),
        Value(2.5),
        Value(true),
        Value(nullptr),
        Value::array({"op", "stat"}),
        Value::array({Value{{"op", "stat"}}}),
        Value::object(),
        Value{{"path", "a.json"}},
        Value{{"op", 7}},
        Value{{"op", nullptr}},
        Value{{"op", true}},
        Value{{"op", Value::array({"stat"})}},
        Value{{"op", Value{{"name", "stat"}}}},
    };
    for (const Value& body : bodies) {
        // After the first body, index 0, one reply must be there; after the fourteenth, index 13,
        // fourteen.
        std::size_t index = send(body);
        // Answered synchronously, before the main loop has run.
        EXPECT_EQ(arrived(), index + 1) << body.dump();
        EXPECT_EQ(describe(reply(index)), "error Error: bad request") << body.dump();
    }
    settle();
}

TEST_F(Dispatch, OperationNamesAreMatchedExactly) {
    struct Case {
        std::string op;
        std::string expected;
    };
    // Case and trailing spaces count, and an unknown name is repeated in the error as sent. pdf,
    // chooseLibrary and the two after it are known names that fail for their own reasons, so their
    // errors differ.
    const Case cases[] = {
        {"nope", "error Error: unknown operation nope"},
        {"Stat", "error Error: unknown operation Stat"},
        {"STAT", "error Error: unknown operation STAT"},
        {"stat ", "error Error: unknown operation stat "},
        {"", "error Error: unknown operation "},
        {"pdf", "error Error: no html"},
        {"chooseLibrary", "error Error: not available"},
        {"moveLibrary", "error Error: not available"},
        {"addFiles", "error Error: not available"},
    };
    std::vector<std::size_t> indexes;
    for (const auto& c : cases) indexes.push_back(send({{"op", c.op}, {"path", ""}}));
    // Written before stat is sent, so the queued operation is sure to find its six bytes.
    writeFile(root / "a.json", "foobar");
    std::size_t stat = send({{"op", "stat"}, {"path", "a.json"}});
    settle();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(describe(reply(indexes[i])), cases[i].expected) << cases[i].op;
    EXPECT_EQ(describe(reply(stat)), "value {\"kind\":\"file\",\"size\":6}");
}

TEST_F(Dispatch, QueuedRequestsAreAnsweredOnceInOrderOnTheMainThread) {
    // Each group depends on the one before it, so an answer out of order would also be wrong.
    std::vector<std::string> expected;
    // All 200 requests are sent before the main loop runs. In each round a file is written, read,
    // removed and read again, so for f0.txt the second read must fail with NotFoundError. The
    // fifth is an unknown operation on even rounds and a path outside the root on odd ones.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        const std::string contents = "contents " + std::to_string(i);
        send({{"op", "write"}, {"path", name}, {"base64", base64Encode(contents)}});
        expected.push_back("value true");
        send({{"op", "read"}, {"path", name}});
        expected.push_back("value \"" + base64Encode(contents) + "\"");
        send({{"op", "remove"}, {"path", name}});
        expected.push_back("value true");
        send({{"op", "read"}, {"path", name}});
        expected.push_back("error NotFoundError: " + name + " not found");
        // Without base64 the write to ../x is incomplete as well, yet the answer must be about the
        // path.
        send({{"op", i % 2 == 0 ? "nope" : "write"}, {"path", "../x"}});
        expected.push_back(i % 2 == 0 ? "error Error: unknown operation nope"
                                       : "error SecurityError: outside the Morvane folder");
    }
    settle();
    // The lists are read directly here, because reply() would lock the same mutex again.
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(arrival_[i], i);
        EXPECT_EQ(describe(replies_[i]), expected[i]) << "request " << i;
    }
}

TEST_F(Dispatch, ALongRequestIsNotOvertaken) {
    // 64 MiB, or 67108864 bytes, so the copy takes long enough for stat to overtake it if the two
    // could run together. stat would then report a missing file or a smaller size.
    const std::size_t size = 64 * 1024 * 1024;
    writeFile(root / "big.bin", std::string(size, 'v'));
    std::size_t copy = send({{"op", "copy"}, {"from", "big.bin"}, {"to", "copy.bin"}});
    std::size_t stat = send({{"op", "stat"}, {"path", "copy.bin"}});
    settle();
    EXPECT_EQ(describe(reply(copy)), "value true");
    EXPECT_EQ(describe(reply(stat)), "value {\"kind\":\"file\",\"size\":" + std::to_string(size) + "}");
    std::lock_guard guard(lock_);
    EXPECT_EQ(arrival_[0], copy);
    EXPECT_EQ(arrival_[1], stat);
}

TEST(ErrorText, EveryKindOfFailureBecomesOneText) {
    // currentErrorText takes no argument and works on the exception being handled, so it must be
    // called inside the catch block.
    auto textOf = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return currentErrorText();
        }
        return std::string("nothing thrown");
    };
    // An FSError already starts with its kind and goes through unchanged; the others get “Error: ”
    // in front.
    EXPECT_EQ(textOf([] { throw FSError("NotFoundError: a.json not found"); }), "NotFoundError: a.json not found");
    EXPECT_EQ(textOf([] { throw SystemError(ENOENT, "couldn't open", "a.json"); }),
              std::string("Error: couldn't open \"a.json\": ") + std::strerror(ENOENT));
    EXPECT_EQ(textOf([] { throw std::runtime_error("disk on fire"); }), "Error: disk on fire");
    // An empty message would leave only the prefix, so the fallback text is used.
    EXPECT_EQ(textOf([] { throw std::runtime_error(""); }), "Error: unknown failure");
    // Exceptions of types outside the standard hierarchy still give one text.
    EXPECT_EQ(textOf([] { throw 42; }), "Error: unknown failure");
    EXPECT_EQ(textOf([] { throw std::string("not an exception"); }), "Error: unknown failure");
}

}  // namespace
}  // namespace morvane
