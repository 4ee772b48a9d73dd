// Another process that holds what it opens (flocks, say) while it lives:
// a second start, or a local user who is not root, from a test.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>

// Tests of another user's locks run as root, which can become that user;
// elsewhere they skip. A macro: the skip must leave the test itself.
#define TARN_TEST_REQUIRE_ROOT()                                                     \
    do {                                                                             \
        if (geteuid() != 0)                                                          \
            GTEST_SKIP() << "needs root: a process of another user holds the locks"; \
    } while (0)

namespace tarn_test {

constexpr uid_t kNobody = 65534;

class Holder {
public:
    // `take` runs in a forked child, after it became the user `uid` (when
    // not 0), and says what it holds, one character a thing; the child then
    // waits, holding it, until the Holder ends. A child that could not
    // become `uid` answers nothing.
    explicit Holder(const std::function<std::string()> &take, uid_t uid = 0);
    ~Holder();
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    const std::string &Answer() const { return answer_; }

private:
    pid_t pid_ = -1;
    std::string answer_;
};

// Opens path (following links, as a hostile user would) and takes an
// exclusive flock without waiting; the descriptor stays open.
bool OpenAndFlock(const std::string &path, int flags = 0);

} // namespace tarn_test
