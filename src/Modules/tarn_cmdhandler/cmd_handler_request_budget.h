/* What a request of the command server holds while it is read and handled:
 * its charge against the request budget (the memory of the requests served
 * at once), the body slot a request with a body takes, and, as requests
 * give memory back, its return to the system. Private to the server's
 * units. */
#ifndef CMD_HANDLER_REQUEST_BUDGET_H
#define CMD_HANDLER_REQUEST_BUDGET_H

#include <stdint.h>

#include "cmdhandler/cmd_handler.h"

namespace cmd_ipc {

inline bool StopRequested()
{
    return __atomic_load_n(&am_cmd_handler_stop, __ATOMIC_SEQ_CST) != 0;
}

/* How a request is let in, or why not. */
enum class Admission {
    kGranted,
    kOverBodyLimit,
    kNoBodySlot,
    kTooLarge,
    kPeerGone,
    kStopping,
    kWaitedTooLong,
    kTooManyWaiting
};

/* What a request may take while it is read and handled. */
uint64_t RequestCost(const QoAmRqHdr &hdr);

/* The budget charge of one request, from its admission until its reply is
 * written (the reply is memory the request holds). While its handler runs,
 * cmd_request_keep_budget and cmd_request_add_budget reach it as the
 * thread's current charge. What it gives back counts toward the next return
 * of memory to the system. */
class RequestCharge {
public:
    explicit RequestCharge(uint64_t budget) : budget_(budget) {}
    RequestCharge(const RequestCharge &) = delete;
    RequestCharge &operator=(const RequestCharge &) = delete;
    ~RequestCharge();

    /* Waits, bounded, for `cost` of the budget. fd and body_len: the
     * connection and the body it announced, none of it read yet (a peer
     * that goes before its request is whole ends the wait). */
    Admission Acquire(uint64_t cost, int fd, uint32_t body_len, uint32_t max_waiting, uint32_t wait_ms);
    /* The reply the request held until it was written. The part of it that
     * the handler charged as it grew (cmd_request_add_budget) is in the
     * charge already; only the rest counts as memory freed beside it. */
    void ReplyWritten(uint64_t reply_bytes) { reply_bytes_ = reply_bytes; }

    /* Makes the charge the thread's current one while a handler runs. */
    class WhileHandled {
    public:
        explicit WhileHandled(RequestCharge &c);
        ~WhileHandled();
    };

    /* cmd_request_keep_budget: gives back all of the charge but `bytes`. */
    void KeepOnly(uint64_t bytes);
    /* cmd_request_add_budget: raises the charge without waiting; false when
     * the budget cannot take it. */
    bool Add(uint64_t bytes);

private:
    uint64_t budget_;
    uint64_t bytes_ = 0;       /* charged now */
    uint64_t added_ = 0;       /* of which charged as the handler ran */
    uint64_t reply_bytes_ = 0; /* the reply written */
    bool granted_ = false;
};

/* How the connection limit is shared. Requests with a body, from their
 * header until their reply is written, take all but a few connections (a
 * sixteenth, 1 to 16), which stay for the requests without a body (the
 * status codes, the stop): a crowd of slow senders would lock them out
 * otherwise. */
struct ConnectionShares {
    /* Body slots: the requests with a body served at once. */
    static uint32_t BodySlots(uint32_t max_conns);
    /* A request refused for want of a body slot sits on one of the reserved
     * connections. It may stay there a moment to take what it sends while
     * the live connections, it counted, are at most the number returned (a
     * count of connections): half the reserve (rounded down) may hold such
     * requests, the rest stays free for requests without a body. */
    static uint32_t LingerWhileConnsAtMost(uint32_t max_conns);
};

/* One body slot, held by the request that took it until it ends. */
class BodySlot {
public:
    BodySlot() = default;
    BodySlot(const BodySlot &) = delete;
    BodySlot &operator=(const BodySlot &) = delete;
    ~BodySlot();
    /* false when `limit` slots are taken. */
    bool Take(uint32_t limit);

private:
    bool held_ = false;
};

/* From the server loop: what requests freed and is not back with the system
 * yet goes back once no connection is open, when no allocation waits for
 * the trim. */
void ReturnMemoryWhenIdle(bool connections_open);
/* What requests freed since memory last went back to the system (tests). */
uint64_t MemoryFreedPending();

} // namespace cmd_ipc

#endif
