#include "filesend/send_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using strings = std::vector<std::string>;

TEST(ParseSendOptions, AcceptedCommandLines)
{
    struct {
        strings args;
        std::string host;
        std::uint16_t port;
        std::optional<std::string> name;
        bool quiet;
        strings files;
    } cases[] = {
        {{"alpha", "a"}, "alpha", 46327, std::nullopt, false, {"a"}},
        {{"alpha:8080", "a", "b"}, "alpha", 8080, std::nullopt, false, {"a", "b"}},
        {{"-p", "8080", "alpha", "a"}, "alpha", 8080, std::nullopt, false, {"a"}},
        {{"-p8080", "10.0.0.1", "a"}, "10.0.0.1", 8080, std::nullopt, false, {"a"}},
        {{"-p", "8080", "alpha:8080", "a"}, "alpha", 8080, std::nullopt, false, {"a"}},
        {{"-q", "-n", "b.txt", "alpha", "a"}, "alpha", 46327, "b.txt", true, {"a"}},
        {{"-qn", "b.txt", "alpha", "-"}, "alpha", 46327, "b.txt", true, {"-"}},
        {{"alpha", "a", "-q"}, "alpha", 46327, std::nullopt, true, {"a"}},  // options after
                                                                            // operands
        {{"alpha", "--", "-q", "b"}, "alpha", 46327, std::nullopt, false, {"-q", "b"}},
        {{"-n", "", "alpha", "a"}, "alpha", 46327, "", false, {"a"}},  // refused later, as a name
        {{"alpha:65535", "a"}, "alpha", 65535, std::nullopt, false, {"a"}},
    };
    for (const auto& c : cases) {
        send_options o;
        std::string error;
        ASSERT_TRUE(parse_send_options(c.args, &o, &error))
            << ::testing::PrintToString(c.args) << ": " << error;
        EXPECT_EQ(o.host, c.host);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.name, c.name);
        EXPECT_EQ(o.quiet, c.quiet);
        EXPECT_EQ(o.files, c.files);
    }
}

TEST(ParseSendOptions, UsageErrors)
{
    struct {
        strings args;
        std::string error;
    } cases[] = {
        {{}, "no receiver given"},
        {{"alpha"}, "no file given"},
        {{"-p"}, "option -p needs a value"},
        {{"-p", "0", "alpha", "a"}, "invalid port: 0"},
        {{"-p", "65536", "alpha", "a"}, "invalid port: 65536"},
        {{"-p", "80x", "alpha", "a"}, "invalid port: 80x"},
        {{"-p", "-1", "alpha", "a"}, "invalid port: -1"},
        {{"alpha:", "a"}, "invalid port: "},
        {{"alpha:http", "a"}, "invalid port: http"},
        {{":80", "a"}, "no host in :80"},
        {{"-p", "81", "alpha:80", "a"}, "two different ports: -p 81 and alpha:80"},
        {{"-n", "x", "alpha", "a", "b"}, "-n names one file, but 2 are given"},
        {{"alpha", "-"}, "standard input (-) needs a name: -n NAME"},
        {{"-x", "alpha", "a"}, "unknown option -x"},
        {{"--quiet", "alpha", "a"}, "unknown option --quiet"},
        {{"alpha", "a", "-n"}, "option -n needs a value"},
        // IPv6, with or without brackets and port
        {{"::1", "a"}, "IPv6 is not supported: the receiver listens on IPv4 only"},
        {{"[::1]", "a"}, "IPv6 is not supported: the receiver listens on IPv4 only"},
        {{"[::1]:47811", "a"}, "IPv6 is not supported: the receiver listens on IPv4 only"},
        {{"-p", "47811", "fe80::1%eth0", "a"},
         "IPv6 is not supported: the receiver listens on IPv4 only"},
        {{"2001:db8::7", "a"}, "IPv6 is not supported: the receiver listens on IPv4 only"},
        {{"alpha:80:90", "a"}, "invalid port: 80:90"},
    };
    for (const auto& c : cases) {
        send_options o;
        std::string error;
        EXPECT_FALSE(parse_send_options(c.args, &o, &error)) << ::testing::PrintToString(c.args);
        EXPECT_EQ(error, c.error) << ::testing::PrintToString(c.args);
    }
}

TEST(ParseSendOptions, HelpAndVersionNeedNothingElse)
{
    for (const strings& args : {strings{"--help"}, strings{"-h"}, strings{"--version"},
                                strings{"alpha", "--help"}, strings{"-qh"}}) {
        send_options o;
        std::string error;
        EXPECT_TRUE(parse_send_options(args, &o, &error)) << error;
        EXPECT_TRUE(o.help || o.version);
    }
}
