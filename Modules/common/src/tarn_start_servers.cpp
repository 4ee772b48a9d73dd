/*
 * Lets the start-up code wait until every expected server reports listening or any reports
 * failure. Each tarn_start_server_expect call appends an entry and returns its index as the handle
 * for later reports. One mutex guards the list, the closed flag and a separate note line, and a
 * condition variable wakes the waiter on each change. After close, new expectations and reports
 * are refused until reset clears everything.
 */
#include "tarn_start_servers.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>


namespace {

enum class State { kStarting, kListening, kFailed };

struct Server {
    std::string name;
    State state = State::kStarting;
    std::string why;
};

std::mutex g_mu;
std::condition_variable g_changed;
std::vector<Server> g_servers;
bool g_closed = false;
std::string g_note;

void Report(int handle, State state, const char *why)
{
    std::lock_guard<std::mutex> g(g_mu);
    // Reports after close and handles outside the list are dropped.
    if (g_closed || handle < 0 || static_cast<size_t>(handle) >= g_servers.size())
        return;
    Server &s = g_servers[static_cast<size_t>(handle)];
    // Only the first report counts; a later failure cannot undo listening.
    if (s.state != State::kStarting)
        return;
    s.state = state;
    if (why)
        s.why = why;
    g_changed.notify_all();
}

} // namespace

extern "C" {

int tarn_start_server_expect(const char *name)
{
    std::lock_guard<std::mutex> g(g_mu);
    if (g_closed)
        return -1;
    g_servers.push_back({name ? name : "a server", State::kStarting, ""});
    return static_cast<int>(g_servers.size() - 1);
}

void tarn_start_server_listening(int handle)
{
    Report(handle, State::kListening, nullptr);
}

void tarn_start_server_failed(int handle, const char *why)
{
    Report(handle, State::kFailed, why);
}

int tarn_start_servers_wait(unsigned ms, char *why, size_t why_len)
{
    std::unique_lock<std::mutex> lk(g_mu);
    int outcome = 0;
    // The first failed entry, in registration order, decides: its reason, or its name when no
    // reason was given, is copied into why. With no entries registered, the loop sees none failed
    // and the result is 1.
    auto decided = [&] {
        bool all = true;
        for (const Server &s : g_servers) {
            if (s.state == State::kFailed) {
                if (why && why_len)
                    snprintf(why, why_len, "%s", s.why.empty() ? s.name.c_str() : s.why.c_str());
                outcome = -1;
                return true;
            }
            all = all && s.state == State::kListening;
        }
        outcome = all ? 1 : 0;
        return all;
    };
    // The predicate runs before waiting and again at timeout, so outcome holds the last check: 1
    // if all servers listen, -1 if one failed, 0 if still undecided.
    g_changed.wait_for(lk, std::chrono::milliseconds(ms), decided);
    return outcome;
}

void tarn_start_servers_close(void)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_closed = true;
}

void tarn_start_servers_reset(void)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_servers.clear();
    g_closed = false;
    g_note.clear();
}

void tarn_start_note_set(const char *line)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_note = line ? line : "";
}

void tarn_start_note_get(char *buf, size_t len)
{
    std::lock_guard<std::mutex> g(g_mu);
    // snprintf truncates the note to len-1 characters.
    if (buf && len)
        snprintf(buf, len, "%s", g_note.c_str());
}

} // extern "C"
