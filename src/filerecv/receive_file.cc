#include "filerecv/receive_file.h"

#include "common/file_name.h"
#include "common/transfer_format.h"
#include "platform/errors.h"
#include "platform/staging.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace {

using steady = std::chrono::steady_clock;

// "Cannot create file ... NAME ...: REASON", and the same with write and
// receive: one format for every file that could not be stored.
void report_file_error(const char* verb, const std::string& shown, int err)
{
    std::fprintf(stderr, "Cannot %s file ... %s ...: %s\n", verb, shown.c_str(), error_text(err).c_str());
}

// Reads until all header bytes are in, the peer closes, the deadline
// passes or a read fails. Returns the count received, or -1 for a failed
// read.
long read_header(socket_handle s, unsigned char (&bytes)[header_size], steady::time_point deadline)
{
    std::size_t have = 0;
    while (have < header_size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0)
            break;
        if (set_receive_timeout(s, static_cast<int>(left)) != 0)
            return -1;
        receive_result r = receive_some(s, bytes + have, header_size - have);
        if (r.status == receive_status::failed)
            return -1;
        if (r.status != receive_status::data)
            break;
        have += r.count;
    }
    return static_cast<long>(have);
}

// The name as the header carries it: ended at the last byte of file_name
// if no NUL comes earlier, then cleaned.
std::string cleaned_name(header_packet& header)
{
    header.file_name[file_name_size - 1] = '\0';
    remove_illegal_chars(header.file_name);
    return header.file_name;
}

// Keeps what an incomplete transfer brought as <name>.partial, or drops it
// when that name would be too long.
void keep_partial(staged_file* file, const std::string& name, const std::string& shown)
{
    std::string partial = name + ".partial";
    if (partial.size() > longest_file_name())
        return;  // the staging file is removed with *file
    if (int err = commit_staged_file(file, partial))
        report_file_error("write", shown + ".partial", err);
}

// Receives exactly file_size content bytes into a staging file and moves it
// onto name. Every outcome is reported here.
void receive_content(socket_handle s, char* buffer, const std::string& name, std::uint64_t file_size,
                     const receiver_settings& settings)
{
    const std::string shown = console_name(name);
    staged_file file;
    if (int err = create_staged_file(&file, settings.path)) {
        report_file_error("create", shown, err);
        return;
    }
    if (int err = set_receive_timeout(s, settings.idle_timeout_ms)) {
        report_file_error("receive", shown, err);
        return;
    }
    std::uint64_t received = 0;
    while (received < file_size) {
        move_result r = receive_into_file(s, &file, file_size - received, buffer, receive_buffer_size);
        if (r.status == move_status::write_failed) {
            report_file_error("write", shown, r.error);
            return;
        }
        if (r.status != move_status::moved)
            break;
        received += r.count;
    }
    if (received < file_size) {
        std::fprintf(stderr, "File ... %s ... incomplete: %llu of %llu bytes.\n", shown.c_str(),
                     static_cast<unsigned long long>(received), static_cast<unsigned long long>(file_size));
        keep_partial(&file, name, shown);
        return;
    }
    if (int err = commit_staged_file(&file, name)) {
        report_file_error("write", shown, err);
        return;
    }
    std::fprintf(stdout, "File ... %s ... received.\n", shown.c_str());
}

}  // namespace

void receive_file(socket_handle connection, const receiver_settings& settings)
{
    const auto deadline = steady::now() + std::chrono::milliseconds(settings.header_timeout_ms);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[receive_buffer_size]);
    owned_socket conn(connection);
    if (!buffer) {
        std::fprintf(stderr, "Cannot allocate receive buffer\n");
        return;
    }

    unsigned char bytes[header_size];
    long got = read_header(conn.handle, bytes, deadline);
    if (got != static_cast<long>(header_size)) {
        std::fprintf(stderr, "Header packet is incorret size: %x\n", static_cast<unsigned>(got));
        return;
    }
    header_packet header = decode_header(bytes);
    if (header.magic != header_magic) {
        std::fprintf(stderr, "Invalid magic: %x\n", static_cast<unsigned>(header.magic));
        return;
    }

    const std::string name = cleaned_name(header);
    const std::string shown = console_name(name);
    std::fprintf(stdout, "Receiving ... %s ... %llu bytes.\n", shown.c_str(),
                 static_cast<unsigned long long>(header.file_size));
    if (int err = unstorable_reason(name)) {
        report_file_error("create", shown, err);
        return;
    }
    receive_content(conn.handle, buffer.get(), name, header.file_size, settings);
}
