// Rating service stand-in: an HTTP server on 127.0.0.1 that answers
// "GET /rate?guid=..&sha1=..&md5=.." from a table of hashes; any other hash
// gets 200 with the default rating, so a health probe passes. Tests switch
// it to answer late, answer an HTTP error, close the connection without an
// answer, or refuse connections.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

class QublService {
public:
    struct Options {
        int port = 0;          /* 0: any free port */
        int threads = 64;      /* connections served at once (kept-alive ones included) */
        std::string default_rating = "rating=0;prevalence=0";
    };
    enum class Mode { Answer, Delay, Error, Close, Refuse };

    QublService();
    explicit QublService(Options options);
    ~QublService();
    QublService(const QublService &) = delete;
    QublService &operator=(const QublService &) = delete;

    /* Binds 127.0.0.1 and serves in a thread; false when the port is taken. */
    bool Start();
    void Stop();
    int Port() const { return port_; }

    /* Table rows: lower-case hex SHA-1 or MD5 -> rating text. */
    void SetRating(const std::string &hash, const std::string &rating);
    /* Lines "HASH RATING TEXT"; '#' starts a comment line. False when the
     * file cannot be read or a line has no rating. */
    bool LoadTable(const std::string &path, std::string *error = nullptr);

    void Answer();                 /* answer at once */
    void Delay(uint32_t ms);       /* answer after ms (a stall when large) */
    void Error(int status);        /* answer with this HTTP status */
    void Close();                  /* close the connection without an answer */
    void Refuse();                 /* stop listening: connections are refused */
    Mode CurrentMode() const;

    uint64_t Requests() const { return requests_.load(); }
    std::string LastQuery() const;

private:
    void Serve(const std::string &query, int &status, std::string &body, bool &close);
    bool Listen();
    void SwitchTo(Mode mode);
    void Unlisten();

    Options opts_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    Mode mode_ = Mode::Answer;
    uint32_t delay_ms_ = 0;
    int error_status_ = 500;
    uint64_t generation_ = 0; /* bumped on every switch, ends pending delays */
    std::map<std::string, std::string> table_;
    std::string last_query_;
    std::atomic<uint64_t> requests_{0};
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};
