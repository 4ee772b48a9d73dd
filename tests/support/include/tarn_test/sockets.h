// Whether a local server is really there.
#pragma once

#include <string>

namespace tarn_test {

// True when a connection to the Unix socket at path is taken. A server's
// socket file appears at bind, a moment before it listens, and may stay
// after it stopped: only a connection tells that it serves. The connection
// is closed at once (the server sees a peer that left).
bool UnixSocketAccepts(const std::string &path);

} // namespace tarn_test
