#include "sender_lines.h"

#include <regex>

// text, as a regular expression that matches it alone.
std::string literal(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The summary of a file sent whole, whatever the time, the rate and the
// time it waited or stalled: one line, or two when it did both.
std::string summary_pattern(const std::string& name, const std::string& size)
{
    return literal(name) + ": " + size +
           R"( sent in [0-9.:]+( s)?( \([0-9.]+ [A-Za-z]+/s\))?( plus [0-9.:]+( s)? waiting)?)"
           R"(( plus [0-9.:]+( s)? stalled)?(\n)" +
           literal(name) + R"(: plus [0-9.:]+( s)? waiting and [0-9.:]+( s)? stalled)?)";
}

// The seconds that a summary says the file waited for the receiver, or
// stalled ("waiting", "stalled"); 0 when it says nothing of it.
double summary_seconds(const std::string& summary, const std::string& what)
{
    std::smatch m;
    if (!std::regex_search(summary, m, std::regex("([0-9.]+) s " + what)))
        return 0;
    return std::stod(m[1].str());
}

// The tally line after several files.
std::string tally_pattern(std::size_t files, std::size_t stored, const std::string& bytes)
{
    return std::to_string(files) + " files: " + std::to_string(stored) + " stored, " +
           std::to_string(files - stored) + " failed; " + literal(bytes) + " in [0-9.:]+( s)?";
}

bool has_line(const std::string& text, const std::string& pattern)
{
    std::regex line("(^|\n)" + pattern + "\n");
    return std::regex_search(text, line);
}

std::vector<std::string> drawn_lines(const std::string& err)
{
    std::vector<std::string> drawn;
    for (std::size_t at = err.find('\r'); at != std::string::npos; at = err.find('\r', at + 1)) {
        std::size_t end = err.find('\r', at + 1);
        drawn.push_back(err.substr(at + 1, end == std::string::npos ? end : end - at - 1));
    }
    return drawn;
}
