// Whether a local server is really there.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tarn_test/holder.h"

namespace tarn_test {

// True when a connection to the Unix socket at path is taken. A server's
// socket file appears at bind, a moment before it listens, and may stay
// after it stopped: only a connection tells that it serves. The connection
// is closed at once (the server sees a peer that left).
bool UnixSocketAccepts(const std::string &path);

// A listener at path that another user serves, as one who laid a socket at
// the name before the server could: bound here, listened on by a child that
// became `uid` (a listener's peer credentials are taken at listen). Nothing
// accepts while it lives; Received() then takes the pending connections and
// what each had sent, without waiting.
class ForeignListener {
public:
    ForeignListener(const std::string &path, uid_t uid);
    ~ForeignListener();
    ForeignListener(const ForeignListener &) = delete;
    ForeignListener &operator=(const ForeignListener &) = delete;

    bool Listening() const { return holder_ && holder_->Answer() == "y"; }
    // The bytes every connection had sent; `connections` counts them.
    std::string Received(int *connections = nullptr);

private:
    int fd_ = -1;
    std::unique_ptr<Holder> holder_;
};

} // namespace tarn_test
