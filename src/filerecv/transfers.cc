/*
 * Keeps a table of the connections being served and a count for each source address, both behind
 * one lock. begin_serving adds an entry, note_staging_file records the staging file in it, and
 * end_serving takes it out and wakes stop_serving, which waits for the table to empty.
 */
#include "filerecv/transfers.h"

#include "platform/directory.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace {

// Never destroyed: a worker that outlives the stop may still use it while
// the process exits.
struct serving {
    std::mutex lock;
    std::condition_variable ended;
    struct connection {
        std::uint32_t address;
        // The staging file, while there is one.
        std::string name;
        int file = -1;
    };
    std::map<socket_handle, connection> staging;       // by connection
    std::map<std::uint32_t, std::size_t> per_address;  // connections served, by source address
    bool stopping = false;
};

serving& state()
{
    static serving* s = new serving;
    return *s;
}

// Set together with serving::stopping, so that receiver_stopping can answer without taking the
// lock.
std::atomic<bool> stopping_flag{false};

}  // namespace

admission begin_serving(socket_handle s, std::uint32_t address, std::size_t per_address)
{
    serving& st = state();
    std::lock_guard<std::mutex> hold(st.lock);
    if (st.stopping)
        return admission::stopping;
    std::size_t& from_address = st.per_address[address];
    if (from_address >= per_address) {
        // The look-up above makes a count of 0 for a new address. With per_address 0 it is refused
        // at once, and that count must not stay behind. With 2, counts 0 and 1 are admitted and 2
        // is refused.
        if (from_address == 0)
            st.per_address.erase(address);
        return admission::address_full;
    }
    st.staging.emplace(s, serving::connection{address, "", -1});
    ++from_address;
    return admission::admitted;
}

void end_serving(owned_socket* connection)
{
    serving& st = state();
    std::lock_guard<std::mutex> hold(st.lock);
    auto found = st.staging.find(connection->handle);
    if (found != st.staging.end()) {
        auto count = st.per_address.find(found->second.address);
        if (count != st.per_address.end() && --count->second == 0)
            st.per_address.erase(count);
        st.staging.erase(found);
    }
    *connection = owned_socket();
    st.ended.notify_all();
}

void note_staging_file(socket_handle s, const std::string& name, int file)
{
    serving& st = state();
    std::lock_guard<std::mutex> hold(st.lock);
    auto found = st.staging.find(s);
    // An unknown connection gets no entry: the stop would wait for one that nobody ends.
    if (found != st.staging.end()) {
        found->second.name = name;
        found->second.file = file;
    }
}

bool receiver_stopping() { return stopping_flag.load(std::memory_order_relaxed); }

std::size_t stop_serving(std::chrono::milliseconds limit)
{
    serving& st = state();
    std::unique_lock<std::mutex> hold(st.lock);
    // Set before the loop below, so that no connection is admitted after it and misses its
    // interrupt.
    st.stopping = true;
    stopping_flag = true;
    // Under the lock, so that no connection is closed, and its number
    // taken again, between the look-up and the call.
    for (const auto& entry : st.staging)
        interrupt_receiving(entry.first);
    // The wait gives up the lock, which end_serving needs, and holds it again afterwards, so the
    // names below cannot change during removal.
    st.ended.wait_for(hold, limit, [&] { return st.staging.empty(); });
    for (const auto& entry : st.staging) {
        if (!entry.second.name.empty())
            remove_file_if_open(entry.second.name, entry.second.file);
    }
    return st.staging.size();
}
