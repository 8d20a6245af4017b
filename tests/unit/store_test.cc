// The receiver's store: which names it takes, and
// receive_into_staged_file, the one call that moves content from a
// connection into a file, over a real TCP connection on 127.0.0.1. CTest
// runs this program twice: on the fastest content path, and with
// FILERECV_TEST_CONTENT_PATH set to "portable" on the portable one.
#include "filerecv/storable_names.h"
#include "filerecv/store.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class UnstorableReason : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/filerecv-names-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        old = fs::current_path();
        fs::current_path(dir);
    }
    void TearDown() override
    {
        fs::current_path(old);
        fs::remove_all(dir);
    }
    fs::path dir, old;
};

TEST_F(UnstorableReason, RefusesWhatCannotBeAPlainFile)
{
    fs::create_directory("sub");
    fs::create_directory_symlink("sub", "link-to-sub");
    struct {
        std::string name;
        int reason;
    } cases[] = {
        {"", ENOENT},
        {".", EISDIR},
        {"..", EISDIR},
        {"sub", EISDIR},
        {std::string(256, 'a'), ENAMETOOLONG},
        {std::string(255, 'a'), 0},
        {"link-to-sub", 0},  // the link itself is replaced
        {"...", 0},
        {" ", 0},
        {"a.txt", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unstorable_reason(c.name), c.reason) << c.name;
}


std::string random_bytes(std::size_t size)
{
    std::mt19937 gen(7);
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A connected pair on 127.0.0.1 and a file for the receiving end. The file
// is opened by the test, with the flags the case
// needs, instead of by create_staged_file.
struct connection_to_file : ::testing::Test {
    int sender = -1;
    owned_socket receiver;
    staged_file file;
    fs::path path;

    void SetUp() override
    {
        char pattern[] = "/tmp/filerecv-platform-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        path = fs::path(pattern) / "file";
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        sender = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        receiver.handle = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_NE(receiver.handle, invalid_socket);
        ASSERT_EQ(set_receive_timeout(receiver.handle, 5000), 0);
    }

    void TearDown() override
    {
        if (sender >= 0)
            close(sender);
        std::error_code ignored;
        fs::remove_all(path.parent_path(), ignored);
    }

    void open_file(int flags)
    {
        const char* path_asked = std::getenv("FILERECV_TEST_CONTENT_PATH");
        file.copy_only = path_asked != nullptr && std::strcmp(path_asked, "portable") == 0;
        file.file.fd = open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(file.file.fd, 0) << std::strerror(errno);
        file.name = path.string();
    }

    void send_bytes(const std::string& bytes)
    {
        ASSERT_EQ(send(sender, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    move_result move(std::uint64_t len)
    {
        return receive_into_staged_file(receiver.handle, &file, len);
    }

    // Moves until len bytes are in or a move ends otherwise; the count moved
    // and the last result.
    std::pair<std::uint64_t, move_result> move_all(std::uint64_t len)
    {
        std::uint64_t moved = 0;
        move_result r{move_status::moved, 0, 0};
        for (int calls = 0; moved < len && calls < 10000; ++calls) {
            r = move(len - moved);
            if (r.status != move_status::moved)
                break;
            EXPECT_GT(r.count, 0u);
            EXPECT_LE(r.count, len - moved);
            moved += r.count;
        }
        return {moved, r};
    }
};

TEST_F(connection_to_file, MovesExactlyWhatWasAskedAndLeavesTheRest)
{
    // Larger than the buffer and than a default pipe, so that it takes
    // several moves on either path.
    const std::string content = random_bytes(3 * receive_buffer_size + 1234);
    for (int flags : {O_WRONLY, O_WRONLY | O_APPEND}) {  // appending refuses splice
        SCOPED_TRACE(flags == O_WRONLY ? "plain file" : "file opened for appending");
        open_file(flags | O_TRUNC);
        send_bytes(content + "rest");
        auto [moved, last] = move_all(content.size());
        EXPECT_EQ(last.status, move_status::moved);
        ASSERT_EQ(moved, content.size());
        EXPECT_TRUE(read_file(path) == content) << "the file's bytes differ";
        char rest[8] = {};
        EXPECT_EQ(recv(receiver.handle, rest, sizeof rest, 0), 4);
        EXPECT_EQ(std::string(rest), "rest");
        close(file.file.release());
    }
}

TEST_F(connection_to_file, EndOfStreamAfterWhatCame)
{
    open_file(O_WRONLY);
    send_bytes("abcde");
    shutdown(sender, SHUT_WR);
    auto [moved, last] = move_all(100);
    EXPECT_EQ(moved, 5u);
    EXPECT_EQ(last.status, move_status::closed);
    EXPECT_EQ(read_file(path), "abcde");
}

TEST_F(connection_to_file, SilentPeerTimesOut)
{
    open_file(O_WRONLY);
    ASSERT_EQ(set_receive_timeout(receiver.handle, 50), 0);
    EXPECT_EQ(move(100).status, move_status::timed_out);
    // Bytes that come later are still moved.
    send_bytes("late");
    auto [moved, last] = move_all(4);
    EXPECT_EQ(moved, 4u);
    EXPECT_EQ(read_file(path), "late");
}

TEST_F(connection_to_file, ResetIsAReceiveFailure)
{
    open_file(O_WRONLY);
    linger abort{1, 0};
    ASSERT_EQ(setsockopt(sender, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    close(sender);
    sender = -1;
    move_result r = move(100);
    EXPECT_EQ(r.status, move_status::receive_failed);
    EXPECT_EQ(r.error, ECONNRESET) << error_text(r.error);
}

TEST_F(connection_to_file, FileThatCannotBeWrittenIsAWriteFailure)
{
    open_file(O_RDONLY);
    send_bytes("abc");
    move_result r = move(3);
    EXPECT_EQ(r.status, move_status::write_failed);
    EXPECT_EQ(r.error, EBADF) << error_text(r.error);
}

}  // namespace
