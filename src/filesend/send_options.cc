#include "filesend/send_options.h"

#include "common/transfer_format.h"

#include <algorithm>

const char* const send_usage = "Usage: filesend [-p PORT] [-n NAME] [-q] HOST[:PORT] FILE...\n";

const char* const send_help =
    "Sends each FILE to the filerecv receiver at HOST, each on a connection of\n"
    "its own, one after another. HOST is a name or an IPv4 address. A FILE that\n"
    "is a directory goes as one archive, DIR.tar (pax, as tar reads it).\n"
    "\n"
    "  -p PORT     the receiver's port (default 46327); HOST:PORT says the same\n"
    "  -n NAME     store the one FILE under NAME instead of its base name\n"
    "  -q          quiet: no progress and no summary lines, only errors and warnings\n"
    "  --          what follows are files, even when they start with -\n"
    "  -h, --help  show this help and exit\n"
    "  --version   show the version and exit\n"
    "  FILE        a file or directory to send; - is standard input, which needs -n\n"
    "\n"
    "A FILE that is not a regular file (a pipe, a device) or whose size reads 0\n"
    "(as under /proc) is first read to its end into a temporary file.\n"
    "\n"
    "Environment:\n"
    "  TMPDIR      where that temporary file goes (default /tmp; on Windows, TMP)\n"
    "\n"
    "Progress is shown while standard error is a terminal; a summary line\n"
    "follows each file sent, and a tally follows several files. Exit status:\n"
    "0 when the receiver stored every file, 1 when any failed (the others are\n"
    "still sent) or an archive holds a file that changed while it was read,\n"
    "2 for a usage error, such as two FILEs the receiver would store under\n"
    "one name. See filesend(1).\n";

namespace {

// Takes the value of -p or -n: the rest of the argument, or the next one.
bool option_value(const std::vector<std::string>& args, std::size_t* i, std::size_t at,
                  std::string* value, std::string* error)
{
    const std::string& arg = args[*i];
    if (at + 1 < arg.size()) {
        *value = arg.substr(at + 1);
        return true;
    }
    if (*i + 1 >= args.size()) {
        *error = std::string("option -") + arg[at] + " needs a value";
        return false;
    }
    *value = args[++*i];
    return true;
}

// One argument of short options, such as -q, -p 80, -qn name.
bool short_options(const std::vector<std::string>& args, std::size_t* i, send_options* o,
                   std::optional<std::uint16_t>* port, std::string* error)
{
    const std::string& arg = args[*i];
    for (std::size_t at = 1; at < arg.size(); ++at) {
        std::string value;
        switch (arg[at]) {
        case 'h':
            o->help = true;
            break;
        case 'q':
            o->quiet = true;
            break;
        case 'n':
            if (!option_value(args, i, at, &value, error))
                return false;
            o->name = value;
            return true;
        case 'p':
            if (!option_value(args, i, at, &value, error))
                return false;
            *port = parse_send_port(value);
            if (!*port) {
                *error = "invalid port: " + value;
                return false;
            }
            return true;
        default:
            *error = std::string("unknown option -") + arg[at];
            return false;
        }
    }
    return true;
}

// An IPv6 address as people write one: in brackets, with or without a
// port ([::1]:47811), or bare, with two colons or more (::1, fe80::1%eth0).
bool is_ipv6_form(const std::string& text)
{
    if (!text.empty() && text[0] == '[')
        return true;
    if (std::count(text.begin(), text.end(), ':') < 2)
        return false;
    std::string address = text.substr(0, text.find('%'));
    return address.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
}

// Splits HOST[:PORT].
bool split_host(const std::string& text, send_options* o, std::optional<std::uint16_t>* port,
                std::string* error)
{
    if (is_ipv6_form(text)) {
        *error = "IPv6 is not supported: the receiver listens on IPv4 only";
        return false;
    }
    std::size_t colon = text.find(':');
    o->host = text.substr(0, colon);
    if (o->host.empty()) {
        *error = "no host in " + text;
        return false;
    }
    if (colon == std::string::npos)
        return true;
    std::string port_text = text.substr(colon + 1);
    std::optional<std::uint16_t> p = parse_send_port(port_text);
    if (!p) {
        *error = "invalid port: " + port_text;
        return false;
    }
    if (*port && **port != *p) {
        *error = "two different ports: -p " + std::to_string(**port) + " and " + text;
        return false;
    }
    *port = p;
    return true;
}

}  // namespace

std::optional<std::uint16_t> parse_send_port(const std::string& text)
{
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool parse_send_options(const std::vector<std::string>& args, send_options* o, std::string* error)
{
    std::optional<std::uint16_t> port;
    std::vector<std::string> operands;
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_end || arg == "-" || arg.empty() || arg[0] != '-') {
            operands.push_back(arg);
        } else if (arg == "--") {
            options_end = true;
        } else if (arg == "--help") {
            o->help = true;
        } else if (arg == "--version") {
            o->version = true;
        } else if (arg.compare(0, 2, "--") == 0) {
            *error = "unknown option " + arg;
            return false;
        } else if (!short_options(args, &i, o, &port, error)) {
            return false;
        }
    }
    if (o->help || o->version)
        return true;
    if (operands.empty()) {
        *error = "no receiver given";
        return false;
    }
    if (operands.size() < 2) {
        *error = "no file given";
        return false;
    }
    if (!split_host(operands[0], o, &port, error))
        return false;
    o->port = port ? *port : default_port;
    o->files.assign(operands.begin() + 1, operands.end());
    if (o->name && o->files.size() > 1) {
        *error = "-n names one file, but " + std::to_string(o->files.size()) + " are given";
        return false;
    }
    for (const std::string& f : o->files) {
        if (f == "-" && !o->name) {
            *error = "standard input (-) needs a name: -n NAME";
            return false;
        }
    }
    return true;
}
