// Command socket server: the listening socket "am_cmd_socket", one thread per
// connection, the request and reply framing, and the register of running
// connection threads with its watchdog. What a request may hold while it is
// served (its budget charge, its body slot) is cmd_handler_request_budget.
//
// Life cycle of a connection thread (the states are counted and listed under
// procCmdThreadMutex; nothing else joins or detaches one):
//  1. Accepted: the server loop counts the connection live (g_live_threads)
//     before creating its thread. When the creation fails it uncounts it and
//     closes the connection; there is no thread to join.
//  2. Serving: processRequest registers itself in activeCmdThreadMap, where
//     the watchdog reads its age and command and the drain shuts its socket
//     down, and answers requests until end of stream, a read error, a body
//     over the limit, a refusal that ends the connection, a reply that did
//     not go out or that shutdown.
//  3. Ending: it first joins one thread that ended before it (taken off
//     g_ended_threads), so that ending threads free each other's stacks;
//     then it unregisters, closes the connection and uncounts itself.
//  4. Waiting for a join: while a server runs (g_joiner_present) the ending
//     thread puts itself on g_ended_threads. It is joined there by the next
//     ending thread (3), or by the server: when poll times out, while it waits
//     at the connection limit, once kReapBatch threads wait, and after the
//     drain.
//  5. Detached: a thread that ends after the server has left (the drain's
//     bounded wait ran out and cleared g_joiner_present) detaches itself, as
//     no join will come; the module is then pinned so its code stays mapped.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <limits.h>
#include <linux/sockios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd_handler_request_budget.h"
#include "cmdhandler/cmd_handler.h"
#include "cmdhandler/cmd_handler_convert_event.h"
#include "tarn_log.h"
#include "tarn_start_servers.h"

extern "C" {
uint32_t tarn_ipc_conn_timeout = 600;
}

namespace {

using cmd_ipc::Admission;
using cmd_ipc::BodySlot;
using cmd_ipc::ConnectionShares;
using cmd_ipc::RequestCharge;
using cmd_ipc::RequestCost;
using cmd_ipc::StopRequested;

/* Connects that find no free connection wait in the listen queue and are
 * accepted in arrival order. A short queue would leave them blocked in
 * connect(), where every freed place goes to whichever waiting client wakes
 * first: a status request could lose that race to reconnecting clients for
 * many seconds. The kernel caps the depth at net.core.somaxconn. */
constexpr int kListenBacklog = SOMAXCONN;
constexpr int kPollMs = 500;
constexpr int kRecvTimeoutSec = 3;
constexpr size_t kBodyPiece = 4096;

using Clock = std::chrono::steady_clock;

/* Ended connection threads are joined when the server is idle, or once this
 * many are waiting. */
constexpr size_t kReapBatch = 32;

/* procCmdThreadMutex guards the register, the live count and the list of
 * ended threads waiting to be joined. */
std::mutex procCmdThreadMutex;
std::condition_variable g_conn_cv;
std::map<pthread_t, cmd_thread_info *> activeCmdThreadMap;
size_t g_live_threads = 0;
std::vector<pthread_t> g_ended_threads;
/* While a server runs it joins the ended threads; a thread that outlives the
 * server's bounded wait detaches itself instead of waiting for a join that
 * may never come. */
bool g_joiner_present = false;

std::atomic<cmd_request_fn> g_request_fn{&do_rq};

uint64_t NowRealtimeNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

/* ---- Reading from the peer ---- */

/* Milliseconds left until the deadline, 0 once it passed. */
int MsLeft(Clock::time_point deadline)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms <= 0 ? 0 : ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

/* Waits until fd is ready for events or the deadline passed: 1 ready, 0
 * time-out, -1 error. */
int WaitReady(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        int left = MsLeft(deadline);
        if (left == 0)
            return 0;
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, left);
        if (rc < 0 && errno == EINTR)
            continue;
        return rc < 0 ? -1 : rc;
    }
}

/* How long a request may take to arrive, by its progress rather than its
 * size: a peer is cut when it sends nothing for `stall`, or when it falls
 * behind kMinPeerRate (with `stall` to spare). A peer that keeps sending at
 * any usable speed is served however large its body; one that trickles
 * bytes to hold its connection is not. Without a rate the whole transfer
 * has `stall` (a request header). */
constexpr uint64_t kMinPeerRate = 64u * 1024u; /* bytes per second */
class Pace {
public:
    Pace(std::chrono::milliseconds stall, uint64_t rate)
        : start_(Clock::now()), last_(start_), stall_(stall), rate_(rate)
    {
    }
    Clock::time_point Deadline() const
    {
        const auto credit = rate_ ? std::chrono::milliseconds(done_ * 1000 / rate_) : std::chrono::milliseconds(0);
        const auto by_rate = start_ + stall_ + credit;
        const auto by_stall = last_ + stall_;
        return by_rate < by_stall ? by_rate : by_stall;
    }
    void Moved(size_t n)
    {
        done_ += n;
        last_ = Clock::now();
    }

private:
    Clock::time_point start_, last_;
    std::chrono::milliseconds stall_;
    uint64_t rate_;
    uint64_t done_ = 0;
};

/* Reads exactly n bytes within the pace. Returns n, 0 at end of stream
 * (also after a part), -1 on an error or the receive time-out, kReadLate
 * when the pace's deadline passed. */
constexpr ssize_t kReadLate = -2;
ssize_t ReadFull(int fd, void *buf, size_t n, Pace &pace)
{
    size_t got = 0;
    while (got < n) {
        int ready = WaitReady(fd, POLLIN, pace.Deadline());
        if (ready == 0)
            return kReadLate;
        if (ready < 0)
            return -1;
        ssize_t r = recv(fd, static_cast<char *>(buf) + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<size_t>(r);
            pace.Moved(static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return r < 0 ? -1 : 0;
    }
    return static_cast<ssize_t>(n);
}

/* Reads and drops a body that is not taken; kReadLate when the pace ran
 * out, 0 when the stream ended or failed first, 1 once all of it came. */
ssize_t DropBody(int fd, uint32_t len, Pace &pace)
{
    char buf[kBodyPiece];
    for (uint32_t left = len; left > 0;) {
        const size_t piece = left < kBodyPiece ? left : kBodyPiece;
        const ssize_t r = ReadFull(fd, buf, piece, pace);
        if (r <= 0)
            return r == kReadLate ? kReadLate : 0;
        left -= static_cast<uint32_t>(piece);
    }
    return 1;
}

/* ---- Writing to the peer ---- */

/* Bytes written to the connection and not read by the peer yet; -1 when
 * unknown. */
int UnreadBytes(int fd)
{
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}
/* While the socket takes no more, the writer looks this often whether the
 * peer read some of what is queued (the socket turns writable only once most
 * of its buffer is free). */
constexpr int kWriteLookMs = 200;

/* Once the module stops, a reader that takes none of its reply for this long
 * loses it: the stop's wait for the connection threads then ends in time for
 * the daemon to unload its modules in order, before its exit countdown. */
constexpr std::chrono::milliseconds kStopReplyIdle{1000};

/* How long a reader may take none of a reply: the option when set, else the
 * connection time-out (read each time, as a configuration may change it);
 * at most kStopReplyIdle once the module stops. */
std::chrono::milliseconds ReplyIdleBound(uint32_t send_timeout_ms)
{
    const std::chrono::milliseconds bound =
        send_timeout_ms != 0 ? std::chrono::milliseconds(send_timeout_ms)
                             : std::chrono::seconds(__atomic_load_n(&tarn_ipc_conn_timeout, __ATOMIC_RELAXED));
    return StopRequested() && bound > kStopReplyIdle ? kStopReplyIdle : bound;
}

/* Writes every byte of the vector to a peer that is still there, however
 * late or slowly it reads. false when the peer went (closed or reset; also
 * this side shut down by the stop), on a write error, or when the peer took
 * nothing for the idle bound (short once the module stops). *sent is what
 * went out. */
bool WriteAll(int fd, struct iovec *iov, int iovcnt, size_t *sent, uint32_t send_timeout_ms)
{
    *sent = 0;
    auto last_taken = Clock::now();
    while (iovcnt > 0) {
        struct msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(iovcnt);
        ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false; /* EPIPE, ECONNRESET: the peer went */
            const int before = UnreadBytes(fd);
            struct pollfd p = {fd, POLLOUT, 0};
            const int rc = poll(&p, 1, kWriteLookMs);
            if (rc < 0 && errno != EINTR)
                return false;
            if (rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                return false;
            const int after = UnreadBytes(fd);
            if (before >= 0 && after >= 0 && after < before)
                last_taken = Clock::now();
            else if (rc == 0 && Clock::now() - last_taken >= ReplyIdleBound(send_timeout_ms))
                return false;
            continue;
        }
        if (w == 0)
            return false;
        last_taken = Clock::now();
        *sent += static_cast<size_t>(w);
        size_t left = static_cast<size_t>(w);
        while (iovcnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --iovcnt;
        }
        if (iovcnt > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

/* What a handler answered: the text, or else the binary buffer (freed here). */
struct Reply {
    int result = 0;
    std::string text;
    void *bin = nullptr;
    uint32_t bin_len = 0;
    Reply() = default;
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    ~Reply() { free(bin); }
    uint64_t Bytes() const { return text.capacity() + bin_len; }
};

/* false when the reply did not go out whole: the peer's stream is then out
 * of step (or the peer is gone), and the connection ends. */
bool SendReply(int fd, const QoAmRqHdr &hdr, const Reply &reply, uint32_t send_timeout_ms)
{
    QoAmRspHdr rsp;
    rsp.seq = hdr.seq;
    rsp.result = reply.result;
    bool has_text = !reply.text.empty();
    rsp.length = has_text ? static_cast<uint32_t>(reply.text.size())
                          : (reply.bin && reply.bin_len > 0 ? reply.bin_len : 0);

    struct iovec iov[2];
    iov[0].iov_base = &rsp;
    iov[0].iov_len = sizeof(rsp);
    int n = 1;
    if (reply.result == 0 && rsp.length > 0) {
        iov[1].iov_base = has_text ? const_cast<char *>(reply.text.data()) : reply.bin;
        iov[1].iov_len = rsp.length;
        n = 2;
    }
    size_t sent = 0;
    if (WriteAll(fd, iov, n, &sent, send_timeout_ms))
        return true;
    if (sent < sizeof(rsp))
        TARN_LOG(3, "[AMCMDIPC] write rsp len failed");
    else if (has_text)
        TARN_LOG(3, "[AMCMDIPC] write rsp body failed with utf8");
    else
        TARN_LOG(3, "[AMCMDIPC] write rsp body failed with binary data");
    return false;
}

/* ---- One request ---- */

/* The options a connection thread serves by, taken when it starts. */
struct ServeLimits {
    uint32_t max_body;
    uint64_t budget;
    uint32_t send_timeout_ms;
    /* Requests waiting for the budget hold at most half the connection
     * slots. */
    uint32_t max_waiting;
    uint32_t budget_wait_ms;
    uint32_t body_slots;
    /* Live connections up to which a request refused for want of a body
     * slot keeps its connection a moment. */
    uint32_t linger_while_conns_at_most;

    static ServeLimits Current()
    {
        const cmd_handler_options &o = cmd_handler_current_options();
        return {o.max_body_bytes, uint64_t(o.mem_budget_mb) << 20, o.send_timeout_ms, o.max_conns / 2,
                o.budget_wait_ms, ConnectionShares::BodySlots(o.max_conns),
                ConnectionShares::LingerWhileConnsAtMost(o.max_conns)};
    }
};

/* What the connection does after a request. */
enum class Next {
    kServe,      /* reads the next request */
    kClose,      /* ends, nothing more to log */
    kDisconnect, /* ends after a failed read ("agent/log disconnect") */
};

/* A request header has the idle time-out to arrive whole: however its bytes
 * are spread, a peer holds the connection no longer than that without a
 * request. */
Next ReadHeader(int fd, QoAmRqHdr &hdr)
{
    Pace pace(std::chrono::seconds(kRecvTimeoutSec), 0);
    const ssize_t r = ReadFull(fd, &hdr, sizeof(hdr), pace);
    if (r == kReadLate) {
        TARN_LOG(3, "[AMCMDIPC] no complete request header within %d s, closing fd=%d", kRecvTimeoutSec, fd);
        return Next::kDisconnect;
    }
    if (r < 0)
        return Next::kDisconnect;
    if (r == 0)
        return Next::kClose;
    hdr.vm_id[sizeof(hdr.vm_id) - 1] = '\0';
    return Next::kServe;
}

/* Takes a body slot and the request's budget charge; kGranted when the
 * request may go on. */
Admission Admit(int fd, const QoAmRqHdr &hdr, const ServeLimits &lim, BodySlot &slot, RequestCharge &charge)
{
    if (hdr.data_len != 0 && !slot.Take(lim.body_slots))
        return Admission::kNoBodySlot;
    return charge.Acquire(RequestCost(hdr), fd, hdr.data_len, lim.max_waiting, lim.budget_wait_ms);
}

/* Fills the answer to a refused request: -1 without a body, but a scan-sync
 * request (code 5) always answers 0 with its report, which carries the
 * failure: 247 while the module stops, else 255 (resources). Returns the
 * report's errorCode when the answer is such a report. */
std::optional<int32_t> FillRefusalReply(const QoAmRqHdr &hdr, Admission why, Reply &reply)
{
    if (hdr.code != QOAM_CMD_SCAN_SYNC_MANUAL) {
        reply.result = -1;
        return std::nullopt;
    }
    const int32_t code = why == Admission::kStopping || StopRequested() ? kSyncReportStopping : kSyncReportNoResources;
    reply.result = 0;
    reply.text = convert_ods_sync_report(code, nullptr, nullptr);
    return code;
}

/* One line per refusal, ending with what the peer was answered. */
void LogRefusal(int fd, const QoAmRqHdr &hdr, Admission why, const ServeLimits &lim,
                std::optional<int32_t> report_error)
{
    char answer[48];
    if (report_error)
        snprintf(answer, sizeof(answer), "answered with the report's errorCode %d", *report_error);
    else
        snprintf(answer, sizeof(answer), "answered -1");
    const auto cost = static_cast<unsigned long long>(RequestCost(hdr));
    switch (why) {
    case Admission::kOverBodyLimit:
        TARN_LOG(3, "[AMCMDIPC] request body of %u bytes exceeds the limit of %u bytes, closing fd=%d: %s",
                 hdr.data_len, lim.max_body, fd, answer);
        break;
    case Admission::kNoBodySlot:
        TARN_LOG(3, "[AMCMDIPC] request code %d of fd=%d has a body while %u requests with a body are served, the "
                    "most: %s",
                 hdr.code, fd, lim.body_slots, answer);
        break;
    case Admission::kTooLarge:
        TARN_LOG(3, "[AMCMDIPC] request code %d with a body of %u bytes needs %llu bytes, more than the request "
                    "budget of %llu bytes: %s",
                 hdr.code, hdr.data_len, cost, static_cast<unsigned long long>(lim.budget), answer);
        break;
    case Admission::kTooManyWaiting:
        TARN_LOG(3, "[AMCMDIPC] request code %d of fd=%d needs %llu bytes of the request budget while %u requests "
                    "wait for it already: %s",
                 hdr.code, fd, cost, lim.max_waiting, answer);
        break;
    case Admission::kWaitedTooLong:
        TARN_LOG(3, "[AMCMDIPC] request code %d of fd=%d waited %u ms for %llu bytes of the request budget: %s",
                 hdr.code, fd, lim.budget_wait_ms, cost, answer);
        break;
    case Admission::kStopping:
        TARN_LOG(3, "[AMCMDIPC] request code %d of fd=%d stopped waiting for the request budget, the module "
                    "stops: %s",
                 hdr.code, fd, answer);
        break;
    case Admission::kPeerGone:
        TARN_LOG(3, "[AMCMDIPC] peer of fd=%d closed while request code %d waited for the request budget", fd,
                 hdr.code);
        break;
    case Admission::kGranted:
        break;
    }
}

/* How long a request refused for want of a body slot may go on sending
 * after its answer: a client that writes its whole request before it reads
 * gets through its write to the answer. */
constexpr std::chrono::milliseconds kNoSlotLinger{1000};

/* Whether a request refused for want of a body slot may keep its connection
 * a moment: not when that takes a connection kept for requests without a
 * body. */
bool MayLinger(const ServeLimits &lim)
{
    std::lock_guard<std::mutex> g(procCmdThreadMutex);
    return g_live_threads <= lim.linger_while_conns_at_most;
}

/* A refused request is answered at once. What follows depends on why:
 * - refused by the budget (over it, too many waiting, waited too long): it
 *   holds its body slot, so its body is read and dropped at the pace bodies
 *   keep and the connection goes on to the next request;
 * - refused for want of a body slot: what it sends for a moment is dropped
 *   (not on a connection kept for requests without a body), then the
 *   connection closes, so a slow sender holds no connection for it;
 * - the stop, a body over the limit: the connection closes, its body unread. */
Next Refuse(int fd, const QoAmRqHdr &hdr, Admission why, const ServeLimits &lim)
{
    if (why == Admission::kPeerGone) {
        LogRefusal(fd, hdr, why, lim, std::nullopt);
        return Next::kClose;
    }
    Reply reply;
    LogRefusal(fd, hdr, why, lim, FillRefusalReply(hdr, why, reply));
    if (!SendReply(fd, hdr, reply, lim.send_timeout_ms))
        return Next::kClose;
    switch (why) {
    case Admission::kTooLarge:
    case Admission::kTooManyWaiting:
    case Admission::kWaitedTooLong: {
        Pace pace(std::chrono::seconds(kRecvTimeoutSec), kMinPeerRate);
        const ssize_t r = DropBody(fd, hdr.data_len, pace);
        if (r == kReadLate)
            TARN_LOG(3, "[AMCMDIPC] refused request body of %u bytes not complete in time, closing fd=%d",
                     hdr.data_len, fd);
        return r == 1 ? Next::kServe : Next::kClose;
    }
    case Admission::kNoBodySlot:
        if (MayLinger(lim)) {
            Pace pace(kNoSlotLinger, 0);
            DropBody(fd, hdr.data_len, pace);
        }
        return Next::kClose;
    default:
        return Next::kClose;
    }
}

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using Body = std::unique_ptr<char, FreeDeleter>;

/* Reads the announced body into one buffer of its size and a NUL (handlers
 * may read it as text); false (logged) when it does not arrive whole. */
bool ReadBody(int fd, uint32_t len, Body &body)
{
    if (len == 0)
        return true;
    body.reset(static_cast<char *>(malloc(static_cast<size_t>(len) + 1)));
    if (!body) {
        TARN_LOG(3, "[AMCMDIPC] Can not allocate %u bytes for the request body, closing fd=%d", len, fd);
        return false;
    }
    Pace pace(std::chrono::seconds(kRecvTimeoutSec), kMinPeerRate);
    size_t got = 0;
    while (got < len) {
        const size_t piece = len - got < kBodyPiece ? len - got : kBodyPiece;
        const ssize_t r = ReadFull(fd, body.get() + got, piece, pace);
        if (r == kReadLate)
            TARN_LOG(3, "[AMCMDIPC] request body of %u bytes not complete in time (%zu bytes came), closing fd=%d",
                     len, got, fd);
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    if (got < len) {
        TARN_LOG(3, "[AMCMDIPC] request read body failed");
        return false;
    }
    body.get()[len] = '\0';
    return true;
}

/* Runs the request's handler with its charge as the thread's current one;
 * the body is freed once the handler is done with it. */
void Handle(const QoAmRqHdr &hdr, Body body, RequestCharge &charge, Reply &reply)
{
    RequestCharge::WhileHandled current(charge);
    reply.result = g_request_fn.load()(&hdr, body.get(), hdr.data_len, reply.text, &reply.bin, &reply.bin_len);
}

/* One request: header, admission, body, handler, reply. The slot and the
 * charge are held until the reply is written. */
Next ServeRequest(int fd, cmd_thread_info &info, const ServeLimits &lim)
{
    QoAmRqHdr hdr;
    const Next got_header = ReadHeader(fd, hdr);
    if (got_header != Next::kServe)
        return got_header;
    /* Read by the watchdog under the register's lock; stored atomically so
     * that requests do not take that lock. */
    __atomic_store_n(&info.code, hdr.code, __ATOMIC_RELAXED);
    if (__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << 7))
        printRQ(&hdr);
    /* Answered like every refusal (code 5 with its report), body unread. */
    if (hdr.data_len > lim.max_body)
        return Refuse(fd, hdr, Admission::kOverBodyLimit, lim);

    BodySlot slot;
    RequestCharge charge(lim.budget);
    const Admission admitted = Admit(fd, hdr, lim, slot, charge);
    if (admitted != Admission::kGranted)
        return Refuse(fd, hdr, admitted, lim);

    Body body;
    if (!ReadBody(fd, hdr.data_len, body))
        return Next::kClose;
    Reply reply;
    Handle(hdr, std::move(body), charge, reply);
    const bool sent = SendReply(fd, hdr, reply, lim.send_timeout_ms);
    charge.ReplyWritten(reply.Bytes());
    return sent ? Next::kServe : Next::kClose;
}

/* Joins one connection thread that ended before this one, so the stacks
 * are freed by the ending threads rather than by the accepting one; then
 * leaves the register and closes the connection. The list holds only
 * threads that finished their own join. */
void EndConnectionThread(pthread_t self, int fd)
{
    pthread_t prev = 0;
    bool joined = false;
    {
        std::lock_guard<std::mutex> g(procCmdThreadMutex);
        if (!g_ended_threads.empty()) {
            prev = g_ended_threads.back();
            g_ended_threads.pop_back();
            joined = true;
        }
    }
    if (joined)
        pthread_join(prev, nullptr);
    std::lock_guard<std::mutex> g(procCmdThreadMutex);
    activeCmdThreadMap.erase(self);
    close(fd);
    if (g_joiner_present)
        g_ended_threads.push_back(self);
    else
        pthread_detach(self);
    --g_live_threads;
    /* Under the lock: whoever sees the entry gone also sees the end. */
    g_conn_cv.notify_all();
}

bool ConnectionsOpen()
{
    std::lock_guard<std::mutex> g(procCmdThreadMutex);
    return g_live_threads != 0;
}

/* ---- The server loop ---- */

/* Joins the connection threads that have ended. */
void ReapEndedThreads()
{
    std::vector<pthread_t> ended;
    {
        std::lock_guard<std::mutex> g(procCmdThreadMutex);
        ended.swap(g_ended_threads);
    }
    for (pthread_t t : ended)
        pthread_join(t, nullptr);
}

/* Keeps this module's code mapped: a connection thread still runs in it. */
void PinModule()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&processRequest), &info) && info.dli_fname) {
        if (!dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
            TARN_LOG(3, "[AMCMDIPC] Can not keep %s loaded: %s", info.dli_fname, dlerror());
    }
}

size_t EndedThreadsWaiting()
{
    std::lock_guard<std::mutex> g(procCmdThreadMutex);
    return g_ended_threads.size();
}

/* Accepts one connection and starts its thread; false when none is waiting
 * (or accepting failed). */
bool AcceptOne(int s)
{
    int fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
            return false;
        TARN_LOG(3, "[AMCMDIPC] Invalid fd=%d from accept(), %s(%d)", fd, strerror(err), err);
        /* Out of descriptors or memory: the next accept would fail at once. */
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
            usleep(100 * 1000);
        return false;
    }
    struct timeval tv = {kRecvTimeoutSec, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        int err = errno;
        TARN_LOG(3, "[AMCMDIPC] Set socket option (SO_RCVTIMEO) for fd=%d failed: %s(%d)", fd, strerror(err), err);
    }

    int *cell = static_cast<int *>(malloc(sizeof(int)));
    if (!cell) {
        close(fd);
        return true;
    }
    *cell = fd;
    {
        std::lock_guard<std::mutex> g(procCmdThreadMutex);
        ++g_live_threads;
    }
    pthread_t th;
    if (pthread_create(&th, nullptr, processRequest, cell) != 0) {
        TARN_LOG(3, "[AMCMDIPC] Can not create the thread of fd=%d", fd);
        {
            std::lock_guard<std::mutex> g(procCmdThreadMutex);
            --g_live_threads;
        }
        free(cell);
        close(fd);
    }
    return true;
}

bool HasRoom(uint32_t max_conns)
{
    std::lock_guard<std::mutex> g(procCmdThreadMutex);
    return g_live_threads < max_conns;
}

/* At the connection limit the server stops accepting until a connection
 * ends (or for `wait`): waiting connects stay in the listen backlog and
 * nothing is refused. One log line per episode. true when there is room. */
bool WaitForRoom(uint32_t max_conns, bool &at_limit, std::chrono::milliseconds wait)
{
    size_t live;
    bool room;
    {
        std::unique_lock<std::mutex> lk(procCmdThreadMutex);
        room = g_conn_cv.wait_for(lk, at_limit ? wait : std::chrono::milliseconds(0),
                                  [max_conns] { return g_live_threads < max_conns; });
        live = g_live_threads;
    }
    if (!room && !at_limit)
        TARN_LOG(4, "[AMCMDIPC] %zu connections in service, the limit: new connections wait until one ends", live);
    at_limit = !room;
    return room;
}

/* The start hears why the server can not listen, with the socket's full
 * path: the daemon's caller reads it. */
void ServerFailed(const char *what, int err)
{
    char cwd[PATH_MAX];
    const std::string where = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + QOAM_CMD_SOCKET_NAME : QOAM_CMD_SOCKET_NAME;
    const std::string why = "the command server can not listen on " + where + ": " + what + ": " + strerror(err);
    tarn_start_server_failed(cmd_server_start_handle, why.c_str());
}

} // namespace

extern "C" {

void printRQ(const QoAmRqHdr *hdr)
{
    if (!hdr)
        return;
    char vm[1024];
    size_t off = 0;
    vm[0] = '\0';
    for (size_t i = 0; i < sizeof(hdr->vm_id) && hdr->vm_id[i] != '\0' && off + 3 < sizeof(vm); ++i)
        off += static_cast<size_t>(
            snprintf(vm + off, sizeof(vm) - off, "%X", static_cast<unsigned char>(hdr->vm_id[i])));
    TARN_LOG(3, "[AMCMDIPC] --------------------version=%d", static_cast<int>(hdr->version));
    TARN_LOG(3, "[AMCMDIPC] --------------------seq=%d", static_cast<int>(hdr->seq));
    TARN_LOG(3, "[AMCMDIPC] --------------------code=%d", hdr->code);
    TARN_LOG(3, "[AMCMDIPC] --------------------data_len=%d", static_cast<int>(hdr->data_len));
    TARN_LOG(3, "[AMCMDIPC] --------------------is_global=%d", static_cast<int>(hdr->flags >> 31));
    TARN_LOG(3, "[AMCMDIPC] --------------------vm_id=%s", vm);
}

void *processRequest(void *fd_cell)
{
    int fd = *static_cast<int *>(fd_cell);
    free(fd_cell);

    cmd_thread_info info;
    info.created_ns = NowRealtimeNs();
    info.thread_id = static_cast<uint64_t>(syscall(SYS_gettid));
    snprintf(info.name, sizeof(info.name), "CMDFD_%.05d", fd);
    info.fd = fd;
    pthread_t self = pthread_self();
    cmd_thread_register(self, &info);

    const ServeLimits lim = ServeLimits::Current();
    Next next;
    while ((next = ServeRequest(fd, info, lim)) == Next::kServe) {
    }
    if (next == Next::kDisconnect)
        TARN_LOG(3, "[AMCMDIPC] agent/log disconnect");
    EndConnectionThread(self, fd);
    return nullptr;
}

void am_cmd_handler(void)
{
    /* Before the first connection thread takes an arena. */
    cmd_ipc::BoundArenaRetention();
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        const int err = errno;
        TARN_LOG(3, "[AMCMDIPC] Error on socket creation: %s", strerror(err));
        ServerFailed("socket", err);
        return;
    }
    unlink(QOAM_CMD_SOCKET_NAME);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", QOAM_CMD_SOCKET_NAME);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        TARN_LOG(3, "[AMCMDIPC] Error on socket bind: %s", strerror(err));
        close(s);
        ServerFailed("bind", err);
        return;
    }
    /* The socket controls the daemon: owner only, set before anyone can
     * connect (connections are refused until listen). */
    if (chmod(QOAM_CMD_SOCKET_NAME, 0600) != 0) {
        const int err = errno;
        TARN_LOG(3, "[AMCMDIPC] Error on socket chmod: %s", strerror(err));
        close(s);
        unlink(QOAM_CMD_SOCKET_NAME);
        ServerFailed("chmod", err);
        return;
    }
    if (listen(s, kListenBacklog) != 0) {
        const int err = errno;
        TARN_LOG(3, "[AMCMDIPC] Error on socket listen: %s", strerror(err));
        close(s);
        ServerFailed("listen", err);
        return;
    }
    tarn_start_server_listening(cmd_server_start_handle);

    {
        std::lock_guard<std::mutex> g(procCmdThreadMutex);
        g_joiner_present = true;
    }
    /* Non-blocking, so that one wake-up accepts every waiting connection. */
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    const uint32_t max_conns = cmd_handler_current_options().max_conns;
    bool at_limit = false;
    while (!StopRequested()) {
        /* A return of memory that waits for its gap runs here once the gap
         * has passed, connections open or not: the loop wakes for it. */
        const std::chrono::milliseconds wait =
            cmd_ipc::ReturnDueMemory(ConnectionsOpen(), std::chrono::milliseconds(kPollMs));
        if (!WaitForRoom(max_conns, at_limit, wait)) {
            ReapEndedThreads();
            continue;
        }
        struct pollfd p = {s, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(wait.count()));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            TARN_LOG(3, "[AMCMDIPC] Error on select: %s", strerror(errno));
            break;
        }
        if (rc == 0 || EndedThreadsWaiting() >= kReapBatch)
            ReapEndedThreads();
        /* Before new connections: what is pending goes back while none is
         * open. */
        cmd_ipc::ReturnDueMemory(ConnectionsOpen(), std::chrono::milliseconds(kPollMs));
        if (rc == 0 || StopRequested())
            continue;
        while (!StopRequested() && HasRoom(max_conns) && AcceptOne(s)) {
        }
    }
    close(s);
    cmd_server_drain_connections(cmd_handler_current_options().stop_wait_ms);
}

} // extern "C"

cmd_request_fn cmd_server_set_request_handler(cmd_request_fn fn)
{
    return g_request_fn.exchange(fn ? fn : &do_rq);
}

void cmd_thread_register(pthread_t key, cmd_thread_info *info)
{
    std::lock_guard<std::mutex> g(procCmdThreadMutex);
    activeCmdThreadMap[key] = info;
}

void cmd_thread_unregister(pthread_t key)
{
    std::lock_guard<std::mutex> g(procCmdThreadMutex);
    activeCmdThreadMap.erase(key);
}

size_t cmd_thread_count()
{
    std::lock_guard<std::mutex> g(procCmdThreadMutex);
    return activeCmdThreadMap.size();
}

bool cmd_server_drain_connections(uint32_t wait_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    bool done;
    {
        std::unique_lock<std::mutex> lk(procCmdThreadMutex);
        for (;;) {
            /* Reading ends at once; a command already running still writes
             * its reply. Repeated, since a thread registers after its start. */
            for (auto &e : activeCmdThreadMap)
                if (e.second && e.second->fd >= 0)
                    shutdown(e.second->fd, SHUT_RD);
            if (g_live_threads == 0 || std::chrono::steady_clock::now() >= deadline)
                break;
            g_conn_cv.wait_for(lk, std::chrono::milliseconds(50));
        }
        done = g_live_threads == 0;
        g_joiner_present = false;
        if (!done) {
            TARN_LOG(2, "[AMCMDIPC] %zu command thread(s) still running after %u ms; the module stays loaded",
                     g_live_threads, wait_ms);
            for (auto &e : activeCmdThreadMap)
                if (e.second && e.second->fd >= 0)
                    shutdown(e.second->fd, SHUT_RDWR);
        }
    }
    ReapEndedThreads();
    if (!done)
        PinModule();
    return done;
}

/* ---- The watchdog ---- */

extern "C" {

int get_tarn_ipc_cmd_thread_info(cmd_handler_ipc_info_t *info)
{
    if (!info)
        return -1;
    uint64_t now = NowRealtimeNs();
    const uint64_t timeout_s = __atomic_load_n(&tarn_ipc_conn_timeout, __ATOMIC_RELAXED);
    const uint64_t limit_ns = timeout_s * 1000000000ull;
    memset(info, 0, sizeof(*info));
    int summary_level = 5;
    std::lock_guard<std::mutex> g(procCmdThreadMutex);
    info->numOfActiveCmdThreads = static_cast<int64_t>(activeCmdThreadMap.size());
    for (auto &e : activeCmdThreadMap) {
        const cmd_thread_info *t = e.second;
        if (!t)
            continue;
        if (t->created_ns >= now) {
            uint64_t fresh = NowRealtimeNs();
            TARN_LOG(4, "Warning: Get a new currentTime. %ju (ns) -> %ju (ns)", static_cast<uintmax_t>(now),
                     static_cast<uintmax_t>(fresh));
            now = fresh;
        }
        uint64_t live = now > t->created_ns ? now - t->created_ns : 0;
        int timedout = live > limit_ns ? 1 : 0;
        int restart = 0;
        int level = 7;
        const int32_t code = __atomic_load_n(&t->code, __ATOMIC_RELAXED);
        if (timedout) {
            ++info->numOfActiveCmdThreadsOverTimeout;
            if (code != QOAM_CMD_RECOMMENDATION_SCAN && code != QOAM_CMD_AC_CHECK_RUNNING_PROCESS) {
                restart = 1;
                info->shouldRestart = 1;
                level = 2;
            } else {
                level = 4;
            }
            summary_level = level;
        }
        if (__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << level))
            g_log(NULL, G_LOG_LEVEL_MESSAGE,
                  "[qo_am/%d] | [CmdHandler] Cmd processing thread[0x%X] name=%s, code=%d, createdTime=%ju (ns), "
                  "liveTime=%ju (ns), timedout=%d, shouldRestart=%d | %s:%d:%s",
                  level, static_cast<unsigned>(t->thread_id), t->name, code,
                  static_cast<uintmax_t>(t->created_ns), static_cast<uintmax_t>(live), timedout, restart, __FILE__,
                  __LINE__, __func__);
    }
    if (!activeCmdThreadMap.empty() && (__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << summary_level)))
        g_log(NULL, G_LOG_LEVEL_MESSAGE,
              "[qo_am/%d] | [CmdHandler] IPC info summary: conn_timeout=%d, numOfActiveCmdThreads=%jd, "
              "numOfActiveCmdThreadsOverTimeout=%jd, shouldRestart=%d | %s:%d:%s",
              summary_level, static_cast<int>(timeout_s),
              static_cast<intmax_t>(info->numOfActiveCmdThreads),
              static_cast<intmax_t>(info->numOfActiveCmdThreadsOverTimeout), info->shouldRestart, __FILE__,
              __LINE__, __func__);
    return 0;
}

int handle_check_cmd_thread_status(tarn_event_t *event)
{
    if (!event || !event->result || event->result_size < sizeof(int32_t))
        return -1;
    cmd_handler_ipc_info_t info;
    get_tarn_ipc_cmd_thread_info(&info);
    int32_t restart = info.shouldRestart ? 1 : 0;
    memcpy(event->result, &restart, sizeof(restart));
    if (restart)
        TARN_LOG(2, "[CmdHandler] Forced to restart TARN since one of IPC thread is over timeout.");
    return 0;
}

} // extern "C"
