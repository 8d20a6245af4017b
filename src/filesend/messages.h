// What the sender says about a problem: every error and warning is one
// line on standard error, apart from the progress line that it replaces,
// with the file's number first in a run of several ("[2/3]"). The texts
// that tell more than a reason are made here, each short enough that its
// line fits in 80 columns beside a name of 10 columns
// (tests/unit/messages_test.cc).
#pragma once

#include "filesend/progress.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Writes "filesend: [k/n] WHAT: TEXT" on standard error ([k/n] from p, in a
// run of several), after the live line of p (if any) is removed.
void report(progress_line* p, const std::string& what, const std::string& text);

// The receiver reset the connection: it resets on every outcome but a
// file stored.
std::string reset_text();

// Nothing taken for limit_ms, with acknowledged of size bytes taken.
std::string no_progress_text(int limit_ms, std::uint64_t acknowledged, std::uint64_t size);

// Every byte taken, but no close within limit_ms.
std::string no_close_text(int limit_ms);

// A file grew while it was sent; its first sent bytes went.
std::string grew_text(std::uint64_t sent);

// A file in a directory's archive: it grew, and the archive holds its
// first recorded bytes; it shrank, and zeros pad it to them; it could no
// longer be read (for reason), and zeros stand for them.
std::string member_grew_text(std::uint64_t recorded);
std::string member_shrank_text(std::uint64_t recorded);
std::string member_unreadable_text(const std::string& reason, std::uint64_t recorded);

// An entry of a directory that is not sent: what it is.
std::string left_out_text(const std::string& what);

// A directory not sent, since count of its entries cannot be read.
std::string unreadable_entries_text(std::size_t count);

// Spooling into directory failed for reason; variable picks another
// directory.
std::string spool_failure_text(const std::string& directory, const std::string& reason,
                               const std::string& variable);
