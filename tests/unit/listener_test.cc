#include "filerecv/listener.h"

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
