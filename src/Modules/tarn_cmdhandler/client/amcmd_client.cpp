#include "amcmd_client.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "tarn_unix_socket.h"

namespace amcmd {

namespace {

/* An event socket peer that stalls mid-event is dropped after this long, so
 * it cannot hold the listener (and its Stop) forever. */
constexpr int kEventReadTimeoutMs = 1000;
/* A whole event must arrive within this long of its first byte: a peer
 * that sends a byte now and then, each within the time-out above, would
 * otherwise hold the listener as long as it likes. The daemon writes an
 * event in one go, far faster. */
constexpr auto kEventDeadline = std::chrono::seconds(3);
/* Largest event body taken; a larger announced length drops the peer. */
constexpr uint32_t kMaxEventBody = 64u * 1024u * 1024u;

/* Reads exactly len bytes; false on end of stream, an error, the receive
 * time-out, or `keep_on` saying no more between reads. */
bool ReadAll(int fd, void *buf, size_t len, const std::function<bool()> &keep_on = nullptr)
{
    size_t got = 0;
    while (got < len) {
        if (keep_on && !keep_on())
            return false;
        ssize_t r = recv(fd, static_cast<char *>(buf) + got, len - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

std::string DefaultSocketPath()
{
    const char *root = getenv("QOA_ROOT");
    return std::string(root ? root : "") + "/var/opt/qo_agent/am/" + QOAM_CMD_SOCKET_NAME;
}

Client::~Client()
{
    Close();
}

bool Client::Connect(const std::string &path)
{
    Close();
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = std::string("socket: ") + strerror(errno);
        return false;
    }
    if (tarn_unix_connect(fd_, path) != 0) {
        error_ = "connect " + path + ": " + strerror(errno);
        Close();
        return false;
    }
    /* Requests carry the settings' secrets: nothing goes to a socket that
     * someone else laid at the name. */
    const std::string why = tarn_unix_peer_refusal(fd_);
    if (!why.empty()) {
        error_ = "connect " + path + ": refused, " + why;
        Close();
        return false;
    }
    return true;
}

void Client::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

void Client::SetTimeoutMs(int ms)
{
    if (fd_ < 0)
        return;
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

bool Client::SendRaw(const void *data, size_t len)
{
    size_t sent = 0;
    while (sent < len) {
        ssize_t w = send(fd_, static_cast<const char *>(data) + sent, len - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            const int err = errno;
            error_ = std::string("send: ") + strerror(err);
            errno = err; /* for the caller */
            return false;
        }
        sent += static_cast<size_t>(w);
    }
    return true;
}

bool Client::ReadRaw(void *buf, size_t len)
{
    if (!ReadAll(fd_, buf, len)) {
        error_ = "connection closed or failed while reading";
        return false;
    }
    return true;
}

bool Client::ReadReply(Reply &reply)
{
    QoAmRspHdr rsp;
    if (!ReadRaw(&rsp, sizeof(rsp)))
        return false;
    reply.seq = rsp.seq;
    reply.result = rsp.result;
    reply.length = rsp.length;
    reply.body.clear();
    if (rsp.result == 0 && rsp.length > 0) {
        reply.body.resize(rsp.length);
        if (!ReadRaw(reply.body.data(), rsp.length))
            return false;
    }
    return true;
}

bool Client::Request(int32_t code, const std::string &vm_id, const void *body, uint32_t len, Reply &reply,
                     uint32_t flags)
{
    if (fd_ < 0) {
        error_ = "not connected";
        return false;
    }
    QoAmRqHdr hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.version = 1;
    hdr.seq = ++seq_;
    hdr.code = code;
    memcpy(hdr.vm_id, vm_id.data(), vm_id.size() < sizeof(hdr.vm_id) ? vm_id.size() : sizeof(hdr.vm_id) - 1);
    hdr.data_len = len;
    hdr.flags = flags;
    std::string frame(reinterpret_cast<const char *>(&hdr), sizeof(hdr));
    if (len)
        frame.append(static_cast<const char *>(body), len);
    if (!SendRaw(frame.data(), frame.size())) {
        /* A server that refuses a request answers it and closes without
         * reading its body: the answer may be waiting. */
        const int err = errno;
        if ((err != EPIPE && err != ECONNRESET) || !ReadReply(reply))
            return false;
    } else if (!ReadReply(reply))
        return false;
    if (reply.seq != hdr.seq) {
        error_ = "reply for sequence " + std::to_string(reply.seq) + ", expected " + std::to_string(hdr.seq);
        return false;
    }
    return true;
}

bool Client::WaitClosed(int timeout_ms)
{
    struct pollfd p = {fd_, POLLIN, 0};
    int rc = poll(&p, 1, timeout_ms);
    if (rc <= 0)
        return false;
    char c;
    ssize_t r = recv(fd_, &c, 1, MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

namespace {

/* Control bytes and the backslash escaped, so that each event stays one
 * line and a zero byte hides nothing; other bytes (UTF-8 text) as they are. */
std::string Printable(const char *p, size_t n)
{
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            char hex[5];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

std::string EventLine(const Event &ev)
{
    char head[96];
    snprintf(head, sizeof(head), "event seq=%u type=%d vm=", ev.hdr.seq, ev.hdr.code);
    char tail[64];
    snprintf(tail, sizeof(tail), " global=%u length=%u: ", ev.hdr.flags >> 31, ev.hdr.data_len);
    return head + Printable(ev.hdr.vm_id, strnlen(ev.hdr.vm_id, sizeof(ev.hdr.vm_id))) + tail +
           Printable(ev.body.data(), ev.body.size());
}

EventListener::~EventListener()
{
    Stop();
}

bool EventListener::Start(const std::string &path, Callback cb)
{
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        error_ = std::string("socket: ") + strerror(errno);
        return false;
    }
    unlink(path.c_str());
    if (tarn_unix_bind(listen_fd_, path) != 0 || listen(listen_fd_, 5) != 0) {
        error_ = "bind/listen " + path + ": " + strerror(errno);
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    path_ = path;
    cb_ = std::move(cb);
    stop_ = false;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void EventListener::Stop()
{
    if (!thread_.joinable())
        return;
    stop_ = true;
    thread_.join();
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(path_.c_str());
}

void EventListener::Serve()
{
    struct Conn {
        int fd;
        int frames;
    };
    std::vector<Conn> conns;
    while (!stop_) {
        const bool reading = reading_;
        std::vector<struct pollfd> fds;
        fds.push_back({listen_fd_, POLLIN, 0});
        if (reading)
            for (const Conn &c : conns)
                fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), reading ? 100 : 10) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                struct timeval tv = {kEventReadTimeoutMs / 1000, (kEventReadTimeoutMs % 1000) * 1000};
                setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                conns.push_back({c, 0});
                ++accepts_;
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            auto conn = std::find_if(conns.begin(), conns.end(), [&](const Conn &c) { return c.fd == fds[i].fd; });
            Event ev;
            const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
            auto keep_on = [&] { return !stop_ && std::chrono::steady_clock::now() < deadline; };
            bool ok = ReadAll(fds[i].fd, &ev.hdr, sizeof(ev.hdr), keep_on);
            if (ok && ev.hdr.data_len > kMaxEventBody)
                ok = false;
            if (ok && ev.hdr.data_len) {
                ev.body.resize(ev.hdr.data_len);
                ok = ReadAll(fds[i].fd, ev.body.data(), ev.hdr.data_len, keep_on);
            }
            if (ok) {
                if (cb_)
                    cb_(ev);
                const int limit = close_after_;
                if (limit > 0 && ++conn->frames >= limit)
                    ok = false;
            }
            if (!ok) {
                close(fds[i].fd);
                conns.erase(conn);
                ++closes_;
            }
        }
    }
    for (const Conn &c : conns)
        close(c.fd);
}

}  // namespace amcmd
