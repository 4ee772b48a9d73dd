#include "qubl_service.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

QublService::QublService() : QublService(Options()) {}

QublService::QublService(Options options) : opts_(std::move(options)), port_(opts_.port) {}

QublService::~QublService()
{
    Stop();
}

bool QublService::Start()
{
    std::lock_guard<std::mutex> g(mu_);
    if (server_)
        return true;
    mode_ = Mode::Answer;
    return Listen();
}

void QublService::Stop()
{
    std::lock_guard<std::mutex> g(mu_);
    Unlisten();
}

/* Called with mu_ held. */
bool QublService::Listen()
{
    auto server = std::make_unique<httplib::Server>();
    const int threads = std::max(1, opts_.threads);
    server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    /* Ratings reuse their connection: no cap on requests per connection. */
    server->set_keep_alive_max_count(1000000);
    server->set_keep_alive_timeout(5);
    /* The library listens with a backlog of 5, which drops the connections
     * of many callers arriving at once (each then waits for a SYN
     * retransmission); the socket is taken here and listened on again with
     * a larger backlog once bound. Answers go out in two writes (head and
     * body): without TCP_NODELAY (inherited by accepted sockets) each
     * would wait for the client's delayed acknowledgement. */
    int listenFd = -1;
    server->set_socket_options([&listenFd](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        listenFd = sock;
    });
    server->Get("/rate", [this](const httplib::Request &req, httplib::Response &res) {
        std::string query;
        for (const auto &p : req.params)
            query += (query.empty() ? "" : "&") + p.first + "=" + p.second;
        int status = 200;
        std::string body;
        bool close = false;
        /* The query text in the order sent, when available. */
        std::string target = req.target;
        size_t q = target.find('?');
        Serve(q == std::string::npos ? query : target.substr(q + 1), status, body, close);
        if (close) {
            /* The headers go out, then the connection ends short of the body. */
            res.set_content_provider(
                64, "text/plain", [](size_t, size_t, httplib::DataSink &) { return false; });
            return;
        }
        auto hash = [&](const char *name) { return req.has_param(name) ? req.get_param_value(name) : std::string(); };
        if (status == 200) {
            std::lock_guard<std::mutex> g(mu_);
            auto it = table_.find(hash("sha1"));
            if (it == table_.end())
                it = table_.find(hash("md5"));
            body = it != table_.end() ? it->second : opts_.default_rating;
        }
        res.status = status;
        res.set_content(body, "text/plain");
    });
    int port = port_ == 0 ? server->bind_to_any_port("127.0.0.1") : (server->bind_to_port("127.0.0.1", port_) ? port_ : -1);
    if (port <= 0)
        return false;
    if (listenFd >= 0)
        ::listen(listenFd, 1024);
    port_ = port;
    server_ = std::move(server);
    httplib::Server *s = server_.get();
    thread_ = std::thread([s] { s->listen_after_bind(); });
    /* stop() only ends a server that already runs: one called before the
     * thread got there would be lost and the thread never end. */
    while (!s->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

/* Called with mu_ held; delayed answers are let go first so the server's
 * threads can end. */
void QublService::Unlisten()
{
    if (!server_)
        return;
    ++generation_;
    cv_.notify_all();
    httplib::Server *s = server_.get();
    std::thread t = std::move(thread_);
    mu_.unlock();
    s->stop();
    if (t.joinable())
        t.join();
    mu_.lock();
    server_.reset();
}

void QublService::Serve(const std::string &query, int &status, std::string &, bool &close)
{
    requests_.fetch_add(1);
    std::unique_lock<std::mutex> lock(mu_);
    last_query_ = query;
    switch (mode_) {
    case Mode::Delay: {
        uint64_t gen = generation_;
        cv_.wait_for(lock, std::chrono::milliseconds(delay_ms_), [&] { return generation_ != gen; });
        break;
    }
    case Mode::Error:
        status = error_status_;
        break;
    case Mode::Close:
        close = true;
        break;
    default:
        break;
    }
}

void QublService::SetRating(const std::string &hash, const std::string &rating)
{
    std::string key = hash;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    std::lock_guard<std::mutex> g(mu_);
    table_[key] = rating;
}

bool QublService::LoadTable(const std::string &path, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        if (error)
            *error = "can not read " + path;
        return false;
    }
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t sp = line.find_first_of(" \t");
        size_t start = sp == std::string::npos ? sp : line.find_first_not_of(" \t", sp);
        if (start == std::string::npos) {
            if (error)
                *error = path + ":" + std::to_string(n) + ": no rating after the hash";
            return false;
        }
        SetRating(line.substr(0, sp), line.substr(start));
    }
    return true;
}

/* Called with mu_ held: a new mode ends pending delays and listens again
 * after a refusal. */
void QublService::SwitchTo(Mode mode)
{
    mode_ = mode;
    ++generation_;
    cv_.notify_all();
    if (!server_)
        Listen();
}

void QublService::Answer()
{
    std::lock_guard<std::mutex> g(mu_);
    SwitchTo(Mode::Answer);
}

void QublService::Delay(uint32_t ms)
{
    std::lock_guard<std::mutex> g(mu_);
    delay_ms_ = ms;
    SwitchTo(Mode::Delay);
}

void QublService::Error(int status)
{
    std::lock_guard<std::mutex> g(mu_);
    error_status_ = status;
    SwitchTo(Mode::Error);
}

void QublService::Close()
{
    std::lock_guard<std::mutex> g(mu_);
    SwitchTo(Mode::Close);
}

void QublService::Refuse()
{
    std::lock_guard<std::mutex> g(mu_);
    mode_ = Mode::Refuse;
    Unlisten();
}

QublService::Mode QublService::CurrentMode() const
{
    std::lock_guard<std::mutex> g(mu_);
    return mode_;
}

std::string QublService::LastQuery() const
{
    std::lock_guard<std::mutex> g(mu_);
    return last_query_;
}
