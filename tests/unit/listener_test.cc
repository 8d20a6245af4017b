#include "filerecv/listener.h"
#include "filerecv/start_up.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ChoosePort, ReadsTheFirstArgumentAsAtoiWould)
{
    struct {
        std::vector<std::string> args;
        std::uint16_t port;
    } cases[] = {
        {{}, 46327},
        {{"8080"}, 8080},
        {{"8080abc"}, 8080},
        {{"-1"}, 65535},
        {{"abc"}, 0},
        {{"--help"}, 0},
        {{"65536"}, 0},
        {{"65537"}, 1},
        {{"  \t42"}, 42},
        {{"+7"}, 7},
        {{""}, 0},
        {{"9000", "9001"}, 9000},
        {{"2147483647"}, 65535},
        {{"99999999999999999999999"}, 65535},  // saturates at 2^31-1
        {{"-2147483648"}, 0},
        {{"-99999999999999999999999"}, 0},     // saturates at -2^31
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("filerecv")};
        for (const auto& a : c.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(choose_port(static_cast<int>(c.args.size() + 1), argv.data()), c.port)
            << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

TEST(ChoosePort, OnlyPlainNumbersFrom1To65535AreReadAsWritten)
{
    struct {
        const char* text;
        bool plain;
    } cases[] = {
        {"1", true},
        {"8080", true},
        {"08080", true},
        {"65535", true},
        {"0", false},
        {"00", false},
        {"65536", false},
        {"70000", false},
        {"-1", false},
        {"+8080", false},
        {" 8080", false},
        {"8080 ", false},
        {"8080abc", false},
        {"abc", false},
        {"", false},
        {"--port=9000", false},
        {"99999999999999999999", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_plain_port(c.text), c.plain) << '"' << c.text << '"';
}

TEST(SizeText, BytesThenOneDecimalInUnitsOf1024)
{
    struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},          {1, "1 byte"},
        {1023, "1023 bytes"},    {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},       {1048575, "1.0 MiB"},
        {1048576, "1.0 MiB"},    {(2124ull << 20) + 100, "2.1 GiB"},
        {1ull << 40, "1.0 TiB"}, {~0ull, "16.0 EiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}
