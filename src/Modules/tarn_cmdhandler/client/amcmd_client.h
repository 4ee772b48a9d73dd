// Client side of the command socket and of the agent event sockets: what the
// agent does, for tests, benchmarks and a person at a terminal.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmdhandler/am_cmd_proto.h"

namespace amcmd {

struct Reply {
    uint32_t seq = 0;
    int32_t result = 0;
    uint32_t length = 0;  // as the header says
    std::string body;     // present only when result is 0
};

// The command socket of a daemon root: $QOA_ROOT/var/opt/qo_agent/am/am_cmd_socket
// (QOA_ROOT unset: the installed path).
std::string DefaultSocketPath();

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    Client(Client &&other) noexcept : fd_(other.fd_), seq_(other.seq_) { other.fd_ = -1; }

    // Connects to the socket; false with Error() set.
    bool Connect(const std::string &path);
    void Close();
    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // Sends one request and reads its reply. vm_id longer than 47 bytes is cut.
    // A reply the server sent before it closed without taking the whole body
    // (a refused request) is read too.
    bool Request(int32_t code, const std::string &vm_id, const void *body, uint32_t len, Reply &reply,
                 uint32_t flags = 0);
    bool Request(int32_t code, const std::string &vm_id, const std::string &body, Reply &reply, uint32_t flags = 0)
    {
        return Request(code, vm_id, body.data(), static_cast<uint32_t>(body.size()), reply, flags);
    }
    // Raw access for protocol tests.
    bool SendRaw(const void *data, size_t len);
    // Reads one reply; the body is read only when result is 0 and length > 0.
    bool ReadReply(Reply &reply);
    // Reads exactly len bytes (false on end of stream or error).
    bool ReadRaw(void *buf, size_t len);
    // Waits up to timeout_ms for the server to close; true when it did.
    bool WaitClosed(int timeout_ms);
    // Receive time-out for replies (0: none).
    void SetTimeoutMs(int ms);

    const std::string &Error() const { return error_; }

private:
    int fd_ = -1;
    uint32_t seq_ = 0;
    std::string error_;
};

// One framed agent event.
struct Event {
    QoAmRqHdr hdr;
    std::string body;
};

// The one line "amcmd listen" prints for an event (without the newline).
std::string EventLine(const Event &ev);

// Listens on an agent event socket (the daemon connects and writes events).
class EventListener {
public:
    using Callback = std::function<void(const Event &)>;
    EventListener() = default;
    ~EventListener();
    EventListener(const EventListener &) = delete;
    EventListener &operator=(const EventListener &) = delete;

    // Binds path (replacing an old socket file) and serves in a thread.
    bool Start(const std::string &path, Callback cb);
    void Stop();
    const std::string &Error() const { return error_; }

    // Agent behaviours for tests: close each connection after it delivered
    // `frames` events (0: never), and stop or resume reading (connections are
    // still accepted while reading is stopped).
    void SetCloseAfter(int frames) { close_after_ = frames; }
    void SetReading(bool on) { reading_ = on; }
    // Connections accepted and closed (by either side) so far.
    int Accepts() const { return accepts_; }
    int Closes() const { return closes_; }

private:
    void Serve();

    std::atomic<int> close_after_{0};
    std::atomic<bool> reading_{true};
    std::atomic<int> accepts_{0};
    std::atomic<int> closes_{0};
    int listen_fd_ = -1;
    std::string path_;
    Callback cb_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::string error_;
};

}  // namespace amcmd
