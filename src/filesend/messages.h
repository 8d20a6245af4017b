// What the sender says about a problem: every error and warning is one
// line on standard error, apart from the progress line that it replaces,
// with the file's number first in a run of several ("[2/3]"). The texts
// that tell more than a reason are made here, each short enough that its
// line fits in 80 columns beside a name of 10 columns, in a run of ten
// files or more (tests/unit/line_width_test.cc).
#pragma once

#include "filesend/progress.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Writes report_line(...) on standard error, after the live line of p (if
// any) is removed.
void report(progress_line* p, const std::string& what, const std::string& text);

// "filesend: [k/n] WHAT: TEXT", [k/n] from p, in a run of several.
std::string report_line(const progress_line* p, const std::string& what, const std::string& text);

// The receiver reset the connection: it resets on every outcome but a
// file stored.
std::string reset_text();

// The peer wrote back, which no receiver does.
std::string answered_text();

// No connection to endpoint (HOST:PORT), for reason.
std::string connect_failure_text(const std::string& endpoint, const std::string& reason);

// Nothing taken for limit_ms, with acknowledged of size bytes taken.
std::string no_progress_text(int limit_ms, std::uint64_t acknowledged, std::uint64_t size);

// Every byte taken, but no close within limit_ms.
std::string no_close_text(int limit_ms);

// The wait for the receiver's close failed for reason.
std::string close_wait_failure_text(const std::string& reason);

// A file grew while it was sent; the receiver has its first sent bytes.
std::string grew_text(std::uint64_t sent);

// A file ended after sent bytes, short of its size.
std::string shrank_text(std::uint64_t sent);

// A directory's archive ended missing bytes of its announced size.
std::string archive_short_text(std::uint64_t missing);

// A file in a directory's archive: it grew, and the archive holds its
// first recorded bytes; it shrank, and zeros pad it to them; it could no
// longer be read (for reason), and zeros stand for them.
std::string member_grew_text(std::uint64_t recorded);
std::string member_shrank_text();
std::string member_unreadable_text(const std::string& reason);

// An entry of a directory that is not sent: what it is.
std::string left_out_text(const std::string& what);

// A directory not sent, since count of its entries cannot be read.
std::string unreadable_entries_text(std::size_t count);

// Spooling into directory failed for reason.
std::string spool_failure_text(const std::string& directory, const std::string& reason);

// Two arguments, as shown, that the receiver would store under one name,
// as shown: the whole line.
std::string same_name_line(const std::string& first, const std::string& second, const std::string& stored);

// The warning for a name that the receiver stores as stored, or shows
// otherwise than it is (escaped, as console_name does); empty when it
// does neither.
std::string name_warning_text(const std::string& name, const std::string& stored);
