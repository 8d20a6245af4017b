#include "filerecv/transfers.h"

#include "platform/directory.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace {

// Never destroyed: a worker that outlives the stop may still use it while
// the process exits.
struct serving {
    std::mutex lock;
    std::condition_variable ended;
    struct staging_file {
        std::string name;
        int file = -1;
    };
    std::map<socket_handle, staging_file> staging;  // by connection
    bool stopping = false;
};

serving& state()
{
    static serving* s = new serving;
    return *s;
}

std::atomic<bool> stopping_flag{false};

}  // namespace

bool begin_serving(socket_handle s)
{
    serving& st = state();
    std::lock_guard<std::mutex> hold(st.lock);
    if (st.stopping)
        return false;
    st.staging.emplace(s, serving::staging_file{});
    return true;
}

void end_serving(owned_socket* connection)
{
    serving& st = state();
    std::lock_guard<std::mutex> hold(st.lock);
    st.staging.erase(connection->handle);
    *connection = owned_socket();
    st.ended.notify_all();
}

void note_staging_file(socket_handle s, const std::string& name, int file)
{
    serving& st = state();
    std::lock_guard<std::mutex> hold(st.lock);
    auto found = st.staging.find(s);
    if (found != st.staging.end())
        found->second = {name, file};
}

bool receiver_stopping() { return stopping_flag.load(std::memory_order_relaxed); }

std::size_t stop_serving(std::chrono::milliseconds limit)
{
    serving& st = state();
    std::unique_lock<std::mutex> hold(st.lock);
    st.stopping = true;
    stopping_flag = true;
    // Under the lock, so that no connection is closed, and its number
    // taken again, between the look-up and the call.
    for (const auto& entry : st.staging)
        interrupt_receiving(entry.first);
    st.ended.wait_for(hold, limit, [&] { return st.staging.empty(); });
    for (const auto& entry : st.staging) {
        if (!entry.second.name.empty())
            remove_file_if_open(entry.second.name, entry.second.file);
    }
    return st.staging.size();
}
