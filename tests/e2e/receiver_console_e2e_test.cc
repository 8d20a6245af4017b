// How filerecv shows a received name on its console.
#include "receiver_process.h"
#include "sender_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

using names = std::vector<std::string>;

// --- Console -------------------------------------------------------------

TEST(Console, ControlsAndInvalidUtf8OfTheNameAreEscaped)
{
    if (windows_receiver())
        GTEST_SKIP()
            << "Windows refuses names with control bytes: WindowsNames shows their escapes";
    struct {
        std::string raw, shown;
    } cases[] = {
        {"red\x1b[31m\x01\x7f\tname", "red\\x1b[31m\\x01\\x7f\tname"},
        {"csi\xc2\x9b"
         "31m",
         "csi\\xc2\\x9b"
         "31m"},  // U+009B, a C1 control, as UTF-8
        {"bare\x9b"
         "31m",
         "bare\\x9b"
         "31m"},
        {"latin\xe9", "latin\\xe9"},
        {"r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac",
         "r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac"},  // valid UTF-8 as itself
    };
    test_receiver rx = start_receiver();
    std::string expected = listening_line(rx.port);
    names stored;
    for (const auto& c : cases) {
        ASSERT_TRUE(send_transfer(rx.port, c.raw, "x"));
        ASSERT_TRUE(rx.wait_out(received_line(c.shown))) << rx.out();
        expected += receiving_line(c.shown, 1) + received_line(c.shown);
        stored.push_back(c.raw);  // stored under the raw bytes
    }
    EXPECT_EQ(rx.out(), expected);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(rx.listing(), stored);

    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes(cases[0].raw + "2", 9) + "x"));
    c.shut_write();
    ASSERT_TRUE(rx.wait_err(
        incomplete_line(cases[0].shown + "2", 1, 9, "the sender closed the connection")));
    EXPECT_EQ(rx.err().find('\x1b'), std::string::npos);
    EXPECT_EQ(rx.err().find('\x9b'), std::string::npos);
}
