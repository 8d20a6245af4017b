// What the sender tells the user: one channel for every error and warning,
// each one line on standard error, apart from the live progress line of
// the file being sent, which the channel consults: it clears that line
// before it writes, and puts the file's number first in a run of several
// ("[2/3]"). Every text of a message is made here; a reason alone (an
// error code's text) goes as it is, and what the live line shows is
// progress's, made where it happens. Each text is short enough that its
// line fits in 80 columns beside a name of 10 columns, in a run of ten
// files or more (tests/unit/line_width_test.cc).
#pragma once

#include "filesend/progress.h"
#include "platform/tree.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The live line that the channel consults from now on: that of the file
// being sent, or nullptr between files.
void attach_progress(progress_line* p);

// Writes report_line(...) on standard error, with the attached line's
// counter, once that line is cleared.
void report(const std::string& what, const std::string& text);
void report(const std::string& text);

// The same with warning_text(text): the file is sent all the same.
void warn(const std::string& what, const std::string& text);

// "filesend: [k/n] WHAT: TEXT", [k/n] from p, in a run of several; without
// a what, "filesend: [k/n] TEXT".
std::string report_line(const progress_line* p, const std::string& what, const std::string& text);
std::string report_line(const progress_line* p, const std::string& text);

// "warning: TEXT", as warn writes a warning's text.
std::string warning_text(const std::string& text);

// Shows a state of the file before its bytes move ("scanning: ...") on the
// attached line; state_due says whether a state that changes all the time
// is due to be redrawn, and clear_state removes it.
void tell_state(const std::string& state);
bool state_due();
void clear_state();

// The shown name of a FILE argument: "standard input" for "-".
std::string shown_path(const std::string& path);

// A usage error, then the usage and where to find more.
std::string usage_error_text(const std::string& error);

// The socket library cannot start, or the host cannot be found.
std::string socket_library_text(const std::string& reason);
std::string unknown_host_text(const std::string& host, const std::string& reason);

// The receiver reset the connection, which says it did not store the
// file (filerecv(1), FILES).
std::string reset_text();

// The peer wrote back, which no receiver does.
std::string answered_text();

// No connection to endpoint (HOST:PORT), for reason.
std::string connect_failure_text(const std::string& endpoint, const std::string& reason);

// A send failed for reason.
std::string cannot_send_text(const std::string& reason);

// Nothing taken for limit_ms, with acknowledged of size bytes taken.
std::string no_progress_text(int limit_ms, std::uint64_t acknowledged, std::uint64_t size);

// Every byte taken, but no close within limit_ms.
std::string no_close_text(int limit_ms);

// The wait for the receiver's close failed for reason.
std::string close_wait_failure_text(const std::string& reason);

// A warning: a file grew while it was sent; the receiver has its first
// sent bytes.
std::string grew_text(std::uint64_t sent);

// A file ended after sent bytes, short of its size.
std::string shrank_text(std::uint64_t sent);

// A directory's archive ended missing bytes of its announced size.
std::string archive_short_text(std::uint64_t missing);

// Warnings of a file in a directory's archive: it grew, and the archive
// holds its first recorded bytes; it shrank, and zeros pad it to them; it
// could no longer be read (for reason), and zeros stand for them.
std::string member_grew_text(std::uint64_t recorded);
std::string member_shrank_text();
std::string member_unreadable_text(const std::string& reason);

// Why a member could not be read, where no error code says it: a directory
// above it, or the file itself, is not the one scanned, or the file is no
// longer a regular file.
std::string directory_replaced_text();
std::string file_replaced_text();
std::string not_regular_text();

// A warning: an entry of a directory that is not sent, and what it is:
// of a kind that no archive member holds, or gone before it was read.
std::string left_out_text(const std::string& what);
std::string entry_kind_text(entry_kind kind);
std::string gone_text();

// A directory not sent, since count of its entries cannot be read.
std::string unreadable_entries_text(std::size_t count);

// The root directory, whose members would have no name; a directory on
// standard input; a directory that is gone, or whose name cannot be had
// for reason.
std::string root_directory_text();
std::string directory_input_text();
std::string directory_gone_text();
std::string directory_name_failure_text(const std::string& reason);

// A name the receiver cannot take, and why.
std::string unsendable_text(const std::string& name, const char* reason);

// The warning for a name that the receiver stores as stored, or shows
// otherwise than it is (escaped, as console_name does); empty when it
// does neither.
std::string name_warning_text(const std::string& name, const std::string& stored);

// The spool's buffer cannot be had; reading input failed for reason.
std::string no_buffer_text();
std::string cannot_read_text(const std::string& reason);

// Spooling into directory failed for reason.
std::string spool_failure_text(const std::string& directory, const std::string& reason);

// Two arguments, as shown, that the receiver would store under one name,
// as shown: the text, and the whole line.
std::string same_name_text(const std::string& first, const std::string& second,
                           const std::string& stored);
std::string same_name_line(const std::string& first, const std::string& second,
                           const std::string& stored);
