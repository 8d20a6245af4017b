// What filesend puts on the wire, as the receiver reads it.
#include "odd_receiver.h"
#include "receiver_process.h"
#include "sender_lines.h"
#include "sender_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using names = std::vector<std::string>;
using args = std::vector<std::string>;

// Runs the real sender on one 1000-byte file against a local peer, then checks the bytes that peer
// collected: first single header fields at fixed offsets, then the whole stream against
// header_bytes plus the content. The field checks spell their bytes out, so they hold
// independently of header_bytes.
TEST(Wire, TheHeaderThenTheContentAsTheReceiverReadsThem)
{
    const std::string content = pattern_bytes(1000, 5);
    odd_receiver peer(header_size_on_wire + content.size(), false);
    fs::path dir = fs::temp_directory_path() / ("filesend-wire-" + std::to_string(getpid()));
    fs::create_directories(dir);
    write_file(dir / "wire.bin", content);
    sender_run run =
        run_sender({"127.0.0.1:" + std::to_string(peer.port), (dir / "wire.bin").string()});
    fs::remove_all(dir);
    peer.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    // Fatal, because substr below throws when its offset lies past the end of a short stream.
    ASSERT_EQ(peer.bytes.size(), header_size_on_wire + content.size());
    EXPECT_EQ(peer.bytes.substr(0, 2), "\x3d\x97");                    // magic, little-endian
    EXPECT_EQ(peer.bytes.substr(2, 9), std::string("wire.bin\0", 9));  // the base name, ended
    // 1000 is 0x03e8, so e8 comes first; the explicit length 8 keeps the zero bytes in the string.
    EXPECT_EQ(peer.bytes.substr(520, 8),
              std::string("\xe8\x03\0\0\0\0\0\0", 8));  // 1000, little-endian
    EXPECT_TRUE(peer.bytes == header_bytes("wire.bin", content.size()) + content);
}
