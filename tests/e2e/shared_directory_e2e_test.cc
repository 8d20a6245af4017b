// Several receivers in one directory, some of them the first process of a
// PID namespace of their own, as in containers that share a volume: none
// takes, removes or stores another's staging file, every sender is told
// the truth, and what a killed one leaves is removed by the next, wherever
// each of them runs.
#include "namespaces.h"
#include "receiver_process.h"
#include "sender_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using names = std::vector<std::string>;

namespace {

// Why a test with receivers in PID namespaces (when it has any) cannot run
// here, or "".
std::string cannot_run(bool with_pid_namespaces)
{
    if (windows_receiver())
        return "the test reads the receivers' open files from /proc; the receivers under test run "
               "under Wine";
    return with_pid_namespaces ? pid_namespaces_unavailable() : "";
}

receiver_options in_directory(const fs::path& dir, bool own_pid_namespace)
{
    receiver_options o;
    o.dir = dir;
    if (own_pid_namespace)
        o.wrapper = in_own_pid_namespace();
    return o;
}

// A transfer of the test's own, held half-way: the sender's part as
// filesend plays it, told the outcome by how the receiver ends the
// connection (in order: stored; reset: not).
struct held_transfer {
    std::string name, content;
    std::unique_ptr<test_connection> connection;
    std::optional<open_file> staging;  // the receiver's file, as it was half-way
    bool cut_by_stop = false;          // its receiver stopped while it was in flight
    bool ended = false;
    test_connection::end told = test_connection::end::timed_out;
};

std::size_t half(const held_transfer& t) { return t.content.size() / 2; }

// What the sender was told, in words.
std::string told(test_connection::end e)
{
    switch (e) {
    case test_connection::end::in_order:
        return "stored (closed in order)";
    case test_connection::end::reset:
        return "not stored (reset)";
    case test_connection::end::timed_out:
        break;
    }
    return "nothing (timed out)";
}

// Connects to rx, sends the header and half the content, and waits until
// the receiver holds a file with exactly that half.
void begin(held_transfer& t, const test_receiver& rx)
{
    t.connection = std::make_unique<test_connection>(rx.port);
    ASSERT_TRUE(
        t.connection->send(header_bytes(t.name, t.content.size()) + t.content.substr(0, half(t))));
    ASSERT_TRUE(rx.wait_out(receiving_line(t.name, t.content.size()))) << rx.out();
    const std::string part = t.content.substr(0, half(t));
    ASSERT_TRUE(wait_until(
        [&] {
            t.staging = held_open_file(rx.program_pid(), rx.dir, part);
            return t.staging.has_value();
        },
        10s))
        << t.name << ": the receiver holds no file with what was sent";
}

// Sends the rest, ends the sender's side and waits to be told.
void finish(held_transfer& t)
{
    if (!t.connection)
        return;
    t.ended = true;
    // A send that fails is a connection that failed, as filesend sees it.
    if (!t.connection->send(t.content.substr(half(t)))) {
        t.told = test_connection::end::reset;
        return;
    }
    t.connection->shut_write();
    std::string back;
    t.told = t.connection->wait_end(&back, 20s);
    EXPECT_EQ(back, "");
}

std::uintmax_t size_of(const fs::path& path)
{
    std::error_code gone;
    std::uintmax_t size = fs::file_size(path, gone);
    return gone ? 0 : size;
}

// One filesend run, and the files it sent.
struct send_batch {
    std::map<std::string, std::string> files;
    sender_run run;
};

// Runs filesend to rx with each file of batch, written into outbox first.
void send_batch_to(const test_receiver& rx, const fs::path& outbox, send_batch* batch)
{
    std::vector<std::string> args = {receiver_address(rx)};
    for (const auto& [name, content] : batch->files) {
        write_file(outbox / name, content);
        args.push_back((outbox / name).string());
    }
    batch->run = run_sender(args);
}

// The transfer whose content, or whose first half, the file at path holds:
// whose bytes a file holds that does not hold its own.
std::string whose_bytes(const std::deque<held_transfer>& held, const fs::path& path)
{
    const std::string bytes = read_file(path);
    for (const held_transfer& t : held) {
        if (!bytes.empty() && (bytes == t.content || bytes == t.content.substr(0, half(t))))
            return t.name + "'s";
    }
    return "of no transfer";
}

// What is at path, for a message: nothing, or whose bytes and how many.
std::string what_is_at(const std::deque<held_transfer>& held, const fs::path& path)
{
    if (!fs::exists(path))
        return "no file";
    return std::to_string(size_of(path)) + " bytes, " + whose_bytes(held, path);
}

// A keeps running with transfers in flight while B stops in order and
// starts again three times in the same directory, each time with transfers
// of its own in flight, and filesend sends to both meanwhile.
void check_restarts_amid_transfers(bool a_in_own_pid_namespace, bool b_in_own_pid_namespace)
{
    if (std::string reason = cannot_run(a_in_own_pid_namespace || b_in_own_pid_namespace);
        !reason.empty())
        GTEST_SKIP() << reason;
    temporary_directory shared, outbox;
    test_receiver a = start_receiver(in_directory(shared.path, a_in_own_pid_namespace));
    test_receiver b = start_receiver(in_directory(shared.path, b_in_own_pid_namespace));
    ASSERT_GT(a.pid, 0);
    ASSERT_GT(b.pid, 0);

    std::deque<held_transfer> held;
    std::vector<std::unique_ptr<send_batch>> batches;
    unsigned seed = 1;
    auto transfer = [&](const std::string& name) -> held_transfer& {
        held.emplace_back();
        held.back().name = name;
        held.back().content = pattern_bytes(60000, seed++);
        return held.back();
    };
    // In flight on A across all three restarts of B.
    held_transfer& a_long = transfer("a-long");
    ASSERT_NO_FATAL_FAILURE(begin(a_long, a));
    held_transfer* b_left = nullptr;  // B's, in flight when B stops next

    for (int round = 1; round <= 3; ++round) {
        const std::string r = std::to_string(round);
        SCOPED_TRACE("round " + r);
        held_transfer& a_now = transfer("a-" + r);
        ASSERT_NO_FATAL_FAILURE(begin(a_now, a));

        b.stop();
        EXPECT_EQ(b.exit_status, std::optional<int>(0)) << b.err();
        if (b_left != nullptr) {
            b_left->cut_by_stop = true;
            finish(*b_left);
        }
        ASSERT_TRUE(b.restart()) << b.err();
        // B has swept the directory: A's files that had names still have them.
        for (const held_transfer& t : held) {
            if (t.name.rfind("a-", 0) == 0 && !t.ended && t.staging &&
                !t.staging->name.empty()) {
                EXPECT_TRUE(still_named(shared.path, *t.staging))
                    << t.name << ": A's staging file " << t.staging->name
                    << " was taken; B said: " << b.err();
            }
        }

        held_transfer& b_first = transfer("b-" + r + "-1");
        held_transfer& b_second = transfer("b-" + r + "-2");
        ASSERT_NO_FATAL_FAILURE(begin(b_first, b));
        ASSERT_NO_FATAL_FAILURE(begin(b_second, b));

        // filesend to each while all of those are in flight.
        std::vector<std::thread> senders;
        for (test_receiver* rx : {&a, &b}) {
            auto batch = std::make_unique<send_batch>();
            for (int i = 1; i <= 2; ++i)
                batch->files["s" + std::string(rx == &a ? "a" : "b") + "-" + r + "-" +
                             std::to_string(i)] = pattern_bytes(20000, seed++);
            senders.emplace_back(send_batch_to, std::cref(*rx), outbox.path, batch.get());
            batches.push_back(std::move(batch));
        }
        finish(a_now);
        finish(b_first);
        for (auto& s : senders)
            s.join();
        b_left = &b_second;
    }
    finish(*b_left);
    finish(a_long);
    for (test_receiver* rx : {&a, &b}) {
        rx->stop();
        EXPECT_EQ(rx->exit_status, std::optional<int>(0)) << rx->err();
    }

    // Every sender told the truth, and every transfer not cut by its
    // receiver's stop was stored, with its own bytes.
    std::map<std::string, std::string> stored;
    names received = received_names(a.out()), b_received = received_names(b.out());
    received.insert(received.end(), b_received.begin(), b_received.end());
    auto times_received = [&](const std::string& name) {
        return std::count(received.begin(), received.end(), name);
    };
    for (const held_transfer& t : held) {
        SCOPED_TRACE(t.name);
        if (t.cut_by_stop) {
            EXPECT_EQ(told(t.told), told(test_connection::end::reset));
            EXPECT_FALSE(fs::exists(shared.path / t.name));
            EXPECT_EQ(times_received(t.name), 0);
            EXPECT_TRUE(read_file(shared.path / ".filerecv-partial" / t.name) ==
                        t.content.substr(0, half(t)))
                << "the stop keeps what came: "
                << size_of(shared.path / ".filerecv-partial" / t.name) << " bytes kept";
            continue;
        }
        EXPECT_EQ(told(t.told), told(test_connection::end::in_order));
        EXPECT_TRUE(read_file(shared.path / t.name) == t.content)
            << "its name holds " << what_is_at(held, shared.path / t.name) << ", not its own "
            << t.content.size() << " bytes; its sender was told " << told(t.told);
        EXPECT_EQ(times_received(t.name), 1);
        stored[t.name] = t.content;
    }
    for (const auto& batch : batches) {
        EXPECT_EQ(batch->run.status, 0) << batch->run.err;
        for (const auto& [name, content] : batch->files) {
            EXPECT_TRUE(read_file(shared.path / name) == content) << name << " stored other bytes";
            EXPECT_EQ(times_received(name), 1) << name;
            stored[name] = content;
        }
    }
    // Each received line is true of the file under its name.
    for (const std::string& name : received) {
        auto known = stored.find(name);
        EXPECT_TRUE(known != stored.end() && read_file(shared.path / name) == known->second)
            << "a received line for " << name << ", which holds "
            << what_is_at(held, shared.path / name);
    }
    // Nothing was ever left over, so no sweep had anything to remove, and
    // no transfer failed.
    for (test_receiver* rx : {&a, &b}) {
        EXPECT_EQ(rx->err().find("Removed leftover file"), std::string::npos) << rx->err();
        EXPECT_EQ(rx->err().find("Cannot"), std::string::npos) << rx->err();
    }
    EXPECT_EQ(staging_files(shared.path), names{});
}

}  // namespace

// Both receivers are PID 1, each in a namespace of its own: their process
// numbers are the same, and say nothing of which files are whose.
TEST(SharedDirectory, NoReceiverStoresAnothersBytesBothInPidNamespaces)
{
    check_restarts_amid_transfers(true, true);
}

// A on the host, B in a PID namespace, where A's process cannot be seen.
TEST(SharedDirectory, NoReceiverStoresAnothersBytesOneOnTheHost)
{
    check_restarts_amid_transfers(false, true);
}

// Both on the host, where each sees the other (and no root is needed).
TEST(SharedDirectory, NoReceiverStoresAnothersBytesBothOnTheHost)
{
    check_restarts_amid_transfers(false, false);
}

// A receiver killed half-way, then another started in its directory:
// whatever hidden file the killed one left is removed, with its line, or
// it never had a name; wherever each of the two runs.
TEST(SharedDirectory, WhatAKilledReceiverLeftIsRemovedWhereverTheNextRuns)
{
    if (std::string reason = cannot_run(true); !reason.empty())
        GTEST_SKIP() << reason;
    struct kill_case {
        const char* what;
        bool killed_in_namespace, next_in_namespace;
    };
    const kill_case cases[] = {
        {"killed in a PID namespace, the next on the host", true, false},
        {"killed in a PID namespace, the next in another", true, true},
        {"killed on the host, the next in a PID namespace", false, true},
    };
    const std::string content = pattern_bytes(1 << 20, 7);
    const std::string part = content.substr(0, 300000);
    for (const kill_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_directory shared;
        write_file(shared.path / "doc", "the good old file");
        test_receiver killed = start_receiver(in_directory(shared.path, c.killed_in_namespace));
        ASSERT_GT(killed.pid, 0);
        test_connection sending(killed.port);
        ASSERT_TRUE(sending.send(header_bytes("doc", content.size()) + part));
        ASSERT_TRUE(wait_until(
            [&] { return held_open_file(killed.program_pid(), shared.path, part).has_value(); },
            10s))
            << "the receiver holds no file with what was sent";
        killed.kill_now();
        EXPECT_TRUE(sending.wait_closed(5s));
        const names left = staging_files(shared.path);

        test_receiver next = start_receiver(in_directory(shared.path, c.next_in_namespace));
        ASSERT_GT(next.pid, 0);
        EXPECT_TRUE(wait_until([&] { return staging_files(shared.path).empty(); }, 5s))
            << "left: " << testing::PrintToString(staging_files(shared.path))
            << "; the next said: " << next.err();
        std::string lines;
        for (const std::string& name : left)
            lines += "Removed leftover file ... " + name + " ... " + std::to_string(part.size()) +
                     " bytes.\n";
        // The lines go through the console's writer: wait for them, then
        // check that nothing else was said.
        EXPECT_TRUE(lines.empty() || next.wait_err(lines)) << next.err();
        EXPECT_EQ(next.err(), lines);
        EXPECT_EQ(read_file(shared.path / "doc"), "the good old file");

        ASSERT_TRUE(send_transfer(next.port, "doc", content));
        EXPECT_TRUE(next.wait_out(received_line("doc"))) << next.err();
        EXPECT_TRUE(read_file(shared.path / "doc") == content);
        next.stop();
        EXPECT_EQ(next.exit_status, std::optional<int>(0)) << next.err();
        EXPECT_EQ(staging_files(shared.path), names{});
    }
}
