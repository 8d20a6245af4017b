// Receivers on three hosts over one GlusterFS volume, behind
// contrib/spread-across-hosts.nft loaded as it is (see gluster_site.h for
// the machines). What must hold: a file whose sender exits 0 is whole on
// every host's mount at once, new or replacing another; a refused file
// still fails its sender; a receiver killed and started again removes only
// its own leftover while another host's transfer goes on; a host cut off
// from the file servers tells its sender "not stored" and harms no file;
// and three hosts take connections three times as fast as one.
#include "gluster_site.h"
#include "receiver_process.h"
#include "sender_process.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using names = std::vector<std::string>;
using files = std::map<std::string, std::string>;

namespace {

constexpr std::uint16_t public_port = 46327;

// What "the received line means every host finds the whole file" needs:
// without these, another host reads the old file for about a second after
// a rename onto its name (docs/more-than-one-receiver.md).
const std::vector<std::pair<std::string, std::string>> needed_options = {
    {"performance.stat-prefetch", "off"},
    {"performance.open-behind", "off"},
};

// The site, a file server's view of it through each host, and a receiver
// on each host in the volume's root. Members go in reverse order: the
// receivers first, then the site, then the directories.
struct deployment {
    temporary_directory work, outbox;
    gluster_site site;
    std::vector<test_receiver> receivers;
};

// Stands the site up with the options and starts the receivers; false on
// failure (reported).
bool start(deployment* d, std::vector<std::pair<std::string, std::string>> volume_options)
{
    if (!stand_up(&d->site, d->work.path, volume_options))
        return false;
    std::printf("set-up of the volume and the machines: %.2f s\n", d->site.set_up_seconds);
    testing::Test::RecordProperty("set_up_ms", static_cast<int>(d->site.set_up_seconds * 1000));
    d->receivers.reserve(gluster_host_count);
    for (std::size_t i = 0; i < gluster_host_count; ++i) {
        receiver_options o;
        o.dir = d->site.mounts[i];
        o.port = public_port;
        o.wrapper = in_own_pid_namespace(d->site.hosts[i]);
        d->receivers.push_back(start_receiver(o));
        if (d->receivers.back().pid <= 0)
            return false;
    }
    return true;
}

bool skip_reason(std::string* reason)
{
    if (windows_receiver() || windows_sender())
        *reason =
            "namespaces, FUSE and GlusterFS are Linux's; the programs under test run under Wine";
    else
        *reason = gluster_site_unavailable();
    return !reason->empty();
}

#define SKIP_WITHOUT_SITE() \
    do { \
        std::string reason; \
        if (skip_reason(&reason)) \
            GTEST_SKIP() << reason; \
    } while (0)

// Runs filesend on the senders' machine with args after its name.
sender_run send_from(const gluster_site& site, const std::vector<std::string>& args)
{
    // Ended with the test process, however that ends.
    std::vector<std::string> wrapper = in_network_namespace(site.senders);
    wrapper.insert(wrapper.begin(), {command_path("setpriv"), "--pdeathsig", "KILL"});
    sender_options o;
    o.binary = wrapper[0];
    std::vector<std::string> full(wrapper.begin() + 1, wrapper.end());
    full.push_back(sender_binary());
    full.insert(full.end(), args.begin(), args.end());
    return run_sender(full, o);
}

// Writes the files into the outbox; the sender's arguments: the front, then
// their paths.
std::vector<std::string> through_front(const deployment& d, const files& fs_)
{
    std::vector<std::string> args = {gluster_front_address};
    for (const auto& [name, content] : fs_) {
        write_file(d.outbox.path / name, content);
        args.push_back((d.outbox.path / name).string());
    }
    return args;
}

std::size_t times_received(const deployment& d, const std::string& name)
{
    std::size_t n = 0;
    for (const auto& rx : d.receivers) {
        names got = received_names(rx.out());
        n += static_cast<std::size_t>(std::count(got.begin(), got.end(), name));
    }
    return n;
}

// Each file, byte for byte, through every host's mount but skipped's.
void expect_whole_everywhere(const deployment& d, const files& stored,
                             std::size_t skipped = gluster_host_count)
{
    for (std::size_t i = 0; i < d.site.mounts.size(); ++i) {
        if (i == skipped)
            continue;
        for (const auto& [name, content] : stored) {
            EXPECT_TRUE(read_file(d.site.mounts[i] / name) == content)
                << name << " through host " << i + 1 << " is not what was sent";
        }
    }
}

files sized_files(const std::string& prefix, const std::vector<std::size_t>& sizes, unsigned seed)
{
    files made;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        made[prefix + std::to_string(i + 1)] =
            pattern_bytes(sizes[i], seed + static_cast<unsigned>(i));
    return made;
}

// The receiver whose console shows that it is receiving name, or -1.
int receiver_of(const deployment& d, const std::string& name, std::uint64_t size)
{
    int found = -1;
    wait_until(
        [&] {
            for (std::size_t i = 0; i < d.receivers.size(); ++i) {
                if (d.receivers[i].out().find(receiving_line(name, size)) != std::string::npos)
                    found = static_cast<int>(i);
            }
            return found >= 0;
        },
        15s);
    return found;
}

// The staging files in the volume, with at least min bytes each.
std::size_t staging_with(const deployment& d, std::uintmax_t min, std::size_t through = 0)
{
    std::size_t n = 0;
    for (const auto& name : staging_files(d.site.mounts[through])) {
        std::error_code ec;
        if (fs::file_size(d.site.mounts[through] / name, ec) >= min && !ec)
            ++n;
    }
    return n;
}

// The name of the staging file in dir that the receiver holds open, or "".
std::string staging_file_of(const test_receiver& rx, const fs::path& dir)
{
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(rx.program_pid()) + "/fd";
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
        const fs::path target = fs::read_symlink(fd.path(), ec);
        if (!ec && target.parent_path() == dir &&
            target.filename().string().rfind(".filerecv", 0) == 0)
            return target.filename().string();
    }
    return "";
}

// A thread that is joined however the test leaves its scope, so that a
// failed assertion waits for the sender it runs instead of aborting.
struct joined_thread {
    std::thread thread;
    template <typename F> explicit joined_thread(F f) : thread(std::move(f)) {}
    joined_thread(const joined_thread&) = delete;
    joined_thread& operator=(const joined_thread&) = delete;
    ~joined_thread() { join(); }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
};

// Opens the file and reads its first bytes, as one who watches it would.
void glance_at(const fs::path& path)
{
    char head[4096];
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Mixed sizes, new names and then the same names replaced, each read back
// through every host the moment filesend has exited 0; a refused file; and
// the rate of three hosts against one.
TEST(GlusterHosts, StoredFilesAreWholeOnEveryHost)
{
    SKIP_WITHOUT_SITE();
    deployment d;
    ASSERT_TRUE(start(&d, needed_options));

    const std::vector<std::size_t> sizes = {0, 1000, 4097, (1u << 20) + 3, 24u << 20, 7u << 20};
    const files first = sized_files("m", sizes, 10);
    sender_run run = send_from(d.site, through_front(d, first));
    ASSERT_EQ(run.status, 0) << run.err;
    expect_whole_everywhere(d, first);
    for (const auto& [name, content] : first)
        EXPECT_EQ(times_received(d, name), 1u) << name;

    // Other sizes and bytes under the same names, one file a run, while
    // every host watches them: each is read back through every host the
    // moment its sender exits 0.
    const files second = sized_files("m", {333, 0, (2u << 20) + 1, 5000, 3u << 20, 24u << 20}, 50);
    std::atomic<bool> watching{true};
    joined_thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (watching && std::chrono::steady_clock::now() < deadline) {
            for (const auto& mount : d.site.mounts) {
                for (const auto& [name, content] : first)
                    glance_at(mount / name);
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    for (const auto& [name, content] : second) {
        run = send_from(d.site, through_front(d, {{name, content}}));
        EXPECT_EQ(run.status, 0) << run.err;
        expect_whole_everywhere(d, {{name, content}});
    }
    watching = false;
    watcher.join();

    // A directory at the name: its receiver refuses, and the reset goes
    // back through the front.
    fs::create_directory(d.site.mounts[1] / "refused");
    write_file(d.outbox.path / "refused", "never stored");
    run = send_from(d.site, {gluster_front_address, (d.outbox.path / "refused").string()});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(fs::is_directory(d.site.mounts[2] / "refused"));
    EXPECT_EQ(times_received(d, "refused"), 0u);

    // Nine small files through the front, and nine more to one host
    // directly from the front machine: one host takes one connection a
    // second, three take three.
    const files nine = sized_files("s", std::vector<std::size_t>(9, 1500), 80);
    auto started = std::chrono::steady_clock::now();
    run = send_from(d.site, through_front(d, nine));
    const double three = seconds_since(started);
    ASSERT_EQ(run.status, 0) << run.err;
    const files nine_more = sized_files("t", std::vector<std::size_t>(9, 1500), 90);
    std::vector<std::string> args = {"--pdeathsig", "KILL", sender_binary()};
    for (const auto& a : through_front(d, nine_more))
        args.push_back(a);
    args[3] = "192.0.2.11";
    sender_options from_front;
    from_front.binary = command_path("setpriv");
    started = std::chrono::steady_clock::now();
    run = run_sender(args, from_front);
    const double one = seconds_since(started);
    ASSERT_EQ(run.status, 0) << run.err;
    std::printf("9 small files: %.2f s through three hosts, %.2f s to one\n", three, one);
    testing::Test::RecordProperty("nine_through_three_ms", static_cast<int>(three * 1000));
    testing::Test::RecordProperty("nine_to_one_ms", static_cast<int>(one * 1000));
    EXPECT_LT(three, one / 2) << "three hosts take about a third of what one takes";
    expect_whole_everywhere(d, nine);
    expect_whole_everywhere(d, nine_more);
    for (const auto& mount : d.site.mounts)
        EXPECT_EQ(staging_files(mount), names{});
}

// A receiver killed with SIGKILL mid-transfer and started again on its
// host: its sender is told, the restart removes that receiver's leftover
// and nothing else, and the transfer that another host has in flight the
// while completes whole.
TEST(GlusterHosts, KilledReceiverRestartsAndOtherHostsGoOn)
{
    SKIP_WITHOUT_SITE();
    deployment d;
    ASSERT_TRUE(start(&d, needed_options));
    ASSERT_TRUE(limit_senders(d.site, "80mbit"));

    const files killed = sized_files("killed", {16u << 20}, 20);
    const files going = sized_files("going", {40u << 20}, 30);
    sender_run killed_run, going_run;
    std::atomic<bool> going_done{false};
    joined_thread killed_sender([&] { killed_run = send_from(d.site, through_front(d, killed)); });
    const int k = receiver_of(d, "killed1", 16u << 20);
    joined_thread going_sender([&] {
        going_run = send_from(d.site, through_front(d, going));
        going_done = true;
    });
    const int g = receiver_of(d, "going1", 40u << 20);
    ASSERT_GE(k, 0);
    ASSERT_GE(g, 0);
    EXPECT_NE(k, g);
    EXPECT_TRUE(wait_until([&] { return staging_with(d, 1u << 20) == 2; }, 20s));

    test_receiver& restarted = d.receivers[static_cast<std::size_t>(k)];
    const std::string leftover =
        staging_file_of(restarted, d.site.mounts[static_cast<std::size_t>(k)]);
    const std::string live = staging_file_of(d.receivers[static_cast<std::size_t>(g)],
                                             d.site.mounts[static_cast<std::size_t>(g)]);
    ASSERT_FALSE(leftover.empty());
    ASSERT_FALSE(live.empty());
    restarted.kill_now();
    killed_sender.join();
    EXPECT_EQ(killed_run.status, 1) << killed_run.err;
    EXPECT_EQ(staging_files(d.site.mounts[0]),
              (names{std::min(leftover, live), std::max(leftover, live)}))
        << "the leftover stays until a receiver starts";
    ASSERT_TRUE(restarted.restart()) << restarted.err();
    EXPECT_TRUE(restarted.wait_err("Removed leftover file ... " + leftover + " ... "))
        << restarted.err();
    EXPECT_FALSE(going_done)
        << "the other transfer ended before the restart: the check says nothing";
    EXPECT_EQ(staging_files(d.site.mounts[0]), names{live})
        << "only the killed receiver's leftover goes";
    EXPECT_EQ(restarted.err().find("Removed leftover file ... " + live), std::string::npos)
        << restarted.err();

    going_sender.join();
    EXPECT_EQ(going_run.status, 0) << going_run.err;
    expect_whole_everywhere(d, going);
    EXPECT_FALSE(fs::exists(d.site.mounts[2] / "killed1"));
    EXPECT_EQ(staging_files(d.site.mounts[1]), names{});
}

// One host cut off from the file servers mid-transfer: its sender is told
// "not stored", the file it replaced stays as it was on the other hosts,
// and another host's transfer in flight completes.
TEST(GlusterHosts, HostCutOffFromTheServersTellsItsSender)
{
    SKIP_WITHOUT_SITE();
    deployment d;
    // The client gives up on servers it does not hear from after 5 s here
    // instead of the default 42 s, so that the test is short.
    auto options = needed_options;
    options.emplace_back("network.ping-timeout", "5");
    ASSERT_TRUE(start(&d, options));

    const files old = {{"replaced", pattern_bytes(300000, 7)}};
    sender_run run = send_from(d.site, through_front(d, old));
    ASSERT_EQ(run.status, 0) << run.err;
    expect_whole_everywhere(d, old);
    ASSERT_TRUE(limit_senders(d.site, "80mbit"));

    const files cut = {{"replaced", pattern_bytes(24u << 20, 8)}};
    const files going = sized_files("going", {40u << 20}, 40);
    sender_run cut_run, going_run;
    joined_thread cut_sender([&] { cut_run = send_from(d.site, through_front(d, cut)); });
    const int c = receiver_of(d, "replaced", 24u << 20);
    joined_thread going_sender([&] { going_run = send_from(d.site, through_front(d, going)); });
    const int g = receiver_of(d, "going1", 40u << 20);
    ASSERT_GE(c, 0);
    ASSERT_GE(g, 0);
    EXPECT_NE(c, g);
    EXPECT_TRUE(wait_until(
        [&] { return staging_with(d, 1u << 20, static_cast<std::size_t>(g)) == 2; }, 20s));

    const auto cut_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(cut_off_from_servers(static_cast<std::size_t>(c)));
    cut_sender.join();
    const double told = seconds_since(cut_at);
    std::printf("the cut-off host's sender was told after %.2f s\n", told);
    testing::Test::RecordProperty("cut_off_told_ms", static_cast<int>(told * 1000));
    EXPECT_EQ(cut_run.status, 1) << cut_run.err;
    EXPECT_TRUE(d.receivers[static_cast<std::size_t>(c)].wait_err(
        "Cannot write file ... replaced ...: ", 30s))
        << d.receivers[static_cast<std::size_t>(c)].err();

    going_sender.join();
    EXPECT_EQ(going_run.status, 0) << going_run.err;
    expect_whole_everywhere(d, going, static_cast<std::size_t>(c));
    expect_whole_everywhere(d, old, static_cast<std::size_t>(c));
}
