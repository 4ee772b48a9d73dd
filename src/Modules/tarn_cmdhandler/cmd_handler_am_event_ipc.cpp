// Client side of the agent event sockets: one cached connection per socket,
// a shared sequence counter, and one send lock for every event of the module.
// The agent never answers an event.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "cmdhandler/cmd_handler_event.h"
#include "tarn_folder_rule.h"
#include "tarn_log.h"
#include "tarn_unix_socket.h"

namespace {

/* Guards the slots, the counter and every write; recursive so that a sender
 * may already hold it. */
std::recursive_mutex g_send_mu;
int g_fd_ac = -1;
int g_fd_am = -1;
uint32_t g_seq = 0;
std::atomic<unsigned> g_timeout_ms{30000};

int &Slot(const char *socket_name)
{
    return strcmp(socket_name, QOAM_EVENT_SOCKET_NAME_AC) == 0 ? g_fd_ac : g_fd_am;
}

void CloseSlot(int &slot)
{
    if (slot >= 0)
        close(slot);
    slot = -1;
}

int ConnectFail(int &slot)
{
    int err = errno;
    TARN_LOG(3, "[AMEVENTIPC] amsocket connect failed errno=%d %s", err, strerror(err));
    CloseSlot(slot);
    return -1;
}

/* Writes header and body with as few calls as the socket allows: one call
 * for a whole event, so the agent wakes once per event. The socket blocks,
 * bounded by its send time-out. Returns what do_write would have returned
 * for the part that ended the event (the body's bytes in the last call, or
 * the header's when there is no body), 0 when a call wrote nothing, -1 on an
 * error; `in_body` tells which part an unfinished write stopped in. */
int WriteEvent(int fd, const QoAmRqHdr &hdr, const void *body, uint32_t body_len, bool &in_body)
{
    struct iovec iov[2] = {{const_cast<QoAmRqHdr *>(&hdr), sizeof(hdr)}, {const_cast<void *>(body), body_len}};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = body_len ? 2 : 1;
    size_t hdr_left = sizeof(hdr);
    int last = 0;
    for (;;) {
        in_body = hdr_left == 0;
        size_t want = 0;
        for (size_t i = 0; i < msg.msg_iovlen; ++i)
            want += msg.msg_iov[i].iov_len;
        /* sendmsg, not write: a closed agent must give EPIPE, not kill the daemon. */
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? 0 : -1;
        const size_t done = static_cast<size_t>(n);
        if (done < want)
            TARN_LOG(3, "[AMEVENTIPC] evt_sync() write: %d <= %d", static_cast<int>(n), static_cast<int>(want));
        const size_t of_hdr = std::min(done, hdr_left);
        hdr_left -= of_hdr;
        if (!body_len)
            last = static_cast<int>(of_hdr);
        else if (done > of_hdr)
            last = static_cast<int>(done - of_hdr);
        size_t skip = done;
        while (msg.msg_iovlen && skip >= msg.msg_iov[0].iov_len) {
            skip -= msg.msg_iov[0].iov_len;
            ++msg.msg_iov;
            --msg.msg_iovlen;
        }
        if (!msg.msg_iovlen)
            return last;
        msg.msg_iov[0].iov_base = static_cast<char *>(msg.msg_iov[0].iov_base) + skip;
        msg.msg_iov[0].iov_len -= skip;
    }
}

} // namespace

unsigned qoam_evt_set_timeout_ms(unsigned ms)
{
    return g_timeout_ms.exchange(ms);
}

extern "C" {

int qoam_evt_connect(const char *socket_name)
{
    if (!socket_name)
        socket_name = QOAM_EVENT_SOCKET_NAME_AM;
    int &slot = Slot(socket_name);
    if (slot >= 0)
        return slot;

    const std::string path = std::string("../event_socket_") + socket_name;
    /* Whoever could put a socket at the name would hear every event. */
    const std::string why = tarn_folder_refusal_at_use("..");
    if (!why.empty()) {
        TARN_LOG(3, "[AMEVENTIPC] not connecting to %s: the folder %s", path.c_str(), why.c_str());
        return -1;
    }

    slot = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (slot < 0)
        return ConnectFail(slot);
    int flags = fcntl(slot, F_GETFL);
    if (flags >= 0)
        fcntl(slot, F_SETFL, flags | O_NONBLOCK);
    const time_t deadline = time(nullptr) + 1;
    for (;;) {
        if (tarn_unix_connect(slot, path) == 0)
            break;
        if (errno == ECONNREFUSED || errno == ENOENT || errno == ENAMETOOLONG)
            return ConnectFail(slot);
        time_t now = time(nullptr);
        if (deadline < now)
            return ConnectFail(slot);
        long left = static_cast<long>(deadline - now);
        TARN_LOG(3, "[AMEVENTIPC] retry connect to amsocket %ld seconds left", left);
        struct timeval tv = {left, 100000};
        select(0, nullptr, nullptr, nullptr, &tv);
    }
    /* The folder's rule keeps others from laying a socket there now, not
     * one laid before the folder was made safe. */
    const std::string peer = tarn_unix_peer_refusal(slot);
    if (!peer.empty()) {
        TARN_LOG(3, "[AMEVENTIPC] not talking to %s: %s", path.c_str(), peer.c_str());
        CloseSlot(slot);
        return -1;
    }
    if (flags >= 0)
        fcntl(slot, F_SETFL, flags);
    const unsigned ms = g_timeout_ms.load();
    struct timeval tv = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (setsockopt(slot, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
        TARN_LOG(3, "[AMEVENTIPC] setsockopt() SO_RCVTIMEO failed: %s", strerror(errno));
    if (setsockopt(slot, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
        TARN_LOG(3, "[AMEVENTIPC] setsockopt() SO_SNDTIMEO failed: %s", strerror(errno));
    TARN_LOG(3, "[AMEVENTIPC] 2 connect to amsocket fd=%d on %s", slot, path.c_str());
    return slot;
}

int do_write(int fd, const void *data, int64_t len)
{
    if (len < 1)
        return 0;
    const char *p = static_cast<const char *>(data);
    int64_t left = len;
    int last = 0;
    while (left > 0) {
        /* send, not write: a closed agent must give EPIPE, not kill the daemon. */
        ssize_t n = send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (n > 0) {
            if (n < left)
                TARN_LOG(3, "[AMEVENTIPC] evt_sync() write: %d <= %d", static_cast<int>(n), static_cast<int>(left));
            p += n;
            left -= n;
            last = static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n == 0 ? 0 : -1;
    }
    return last;
}

int do_read(int fd, void *buf, int64_t len)
{
    char *p = static_cast<char *>(buf);
    int64_t left = len;
    while (left > 0) {
        ssize_t n = read(fd, p, static_cast<size_t>(left));
        if (n > 0) {
            if (n < left)
                TARN_LOG(3, "[AMEVENTIPC] evt_sync() read: %d <= %d", static_cast<int>(n), static_cast<int>(left));
            p += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    return 0;
}

int qoamipc_evt_sync(const QoAm_VmId *guest, int32_t code, const void *body, uint32_t body_len,
                     const char *socket_name)
{
    char uuid[QOAM_VMID_SIZE + 1] = "global";
    if (guest) {
        memcpy(uuid, *guest, QOAM_VMID_SIZE);
        uuid[QOAM_VMID_SIZE] = '\0';
    }
    if (body_len > 0 && !body) {
        /* Nothing half-sent: the header would announce bytes that never come. */
        TARN_LOG(3, "[AMEVENTIPC] Refused event without its body - event_code: %d, length: %u, uuid: %s", code,
                 body_len, uuid);
        return -1;
    }
    if (!socket_name)
        socket_name = QOAM_EVENT_SOCKET_NAME_AM;
    QoAmRqHdr hdr;
    memset(&hdr, 0, sizeof(hdr));
    if (guest)
        memcpy(hdr.vm_id, *guest, QOAM_VMID_SIZE);
    else
        hdr.flags = QOAM_RQ_FLAG_GLOBAL;
    hdr.version = 1;
    hdr.code = code;
    hdr.data_len = body_len;

    int result = -1;
    uint32_t seq_now = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::lock_guard<std::recursive_mutex> g(g_send_mu);
        int fd = qoam_evt_connect(socket_name);
        if (fd < 0) {
            TARN_LOG(3, "[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s", code,
                     static_cast<int>(g_seq), uuid);
            return result;
        }
        hdr.seq = g_seq++;
        bool in_body = false;
        result = WriteEvent(fd, hdr, body, body_len, in_body);
        if (result > 0)
            return result;
        if (in_body) {
            int err = errno;
            TARN_LOG(3, "[AMEVENTIPC] evt_sync() write evt_body failed: seq=%d, errno=%d(%s)",
                     static_cast<int>(g_seq), err, strerror(err));
        } else {
            int err = errno;
            TARN_LOG(3, "[AMEVENTIPC] evt_sync() write evt_hdr failed: seq=%d,errno=%d(%s)", static_cast<int>(g_seq),
                     err, strerror(err));
        }
        CloseSlot(Slot(socket_name));
        seq_now = g_seq;
    }
    TARN_LOG(3, "[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s", code,
             static_cast<int>(seq_now), uuid);
    return result;
}

void qoam_evt_close_all(void)
{
    std::lock_guard<std::recursive_mutex> g(g_send_mu);
    CloseSlot(g_fd_ac);
    CloseSlot(g_fd_am);
}

} // extern "C"
