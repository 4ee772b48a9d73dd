// Rating engine stand-in: options kept in memory, ratings asked over HTTP
// with libcurl, one easy handle per connection handle.
#include "qubleng.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Callers' records are copied byte for byte with memcpy, so the sizes and field offsets must match
// the documented layouts exactly; these checks stop any build where padding would shift a field.
static_assert(sizeof(KY_CS_RS_INFO) == KY_CS_RS_INFO_SIZE, "RS_INFO record size");
static_assert(offsetof(KY_CS_RS_INFO, host) == 2, "RS_INFO host offset");
static_assert(sizeof(KY_CS_PROXY_INFO) == KY_CS_PROXY_INFO_SIZE, "PROXY_INFO record size");
static_assert(offsetof(KY_CS_PROXY_INFO, port) == 4 && offsetof(KY_CS_PROXY_INFO, host) == 6 &&
                  offsetof(KY_CS_PROXY_INFO, user) == 263 && offsetof(KY_CS_PROXY_INFO, password) == 296,
              "PROXY_INFO offsets");
static_assert(offsetof(tagKY_CS_RATE_DATA, hash) == 24 && offsetof(tagKY_CS_RATE_DATA, word) == 32 &&
                  offsetof(tagKY_CS_RATE_DATA, rating) == 36,
              "rate data offsets");

// Holds up to one SHA-1 and one MD5 digest; the has_ flags tell KY_CS_rateFileCtx which of them go
// into the query, and a rating is refused unless at least one is set.
struct _tagKY_CS_HASH_HANDLE_INTERNAL {
    bool has_sha1 = false, has_md5 = false;
    unsigned char sha1[20] = {};
    unsigned char md5[16] = {};
};

// One per connection handle: the easy handle keeps its connection alive between ratings, guid goes
// into each query, and body and overflow collect the answer through OnBody during one Request.
struct _tagKY_UF_CTX_HANDLE_INTERNAL {
    CURL *curl = nullptr;
    std::string guid;
    std::string body;
    bool overflow = false;
    /* The request in flight: when it went out on its connection (none yet
     * while connecting), the answer's time-out from then, and whether that
     * ran out. */
    std::chrono::steady_clock::time_point sent{};
    // answer_ms is set per request from the answer time-out times its scale; answer_late is set by
    // OnProgress so Request can tell a late answer from other aborts.
    long answer_ms = 0;
    bool answer_late = false;
};

namespace {

// Defaults are https and 3 s for each time-out; KY_CS_rateFileCtx copies the whole struct under
// the lock, so Request runs without holding the engine mutex.
struct Settings {
    std::string host;
    uint16_t port = 0;
    uint32_t protocol = 4;
    int32_t answer_timeout_s = 3;
    int32_t conn_timeout_s = 3;
    uint32_t proxy_type = 0;
    uint16_t proxy_port = 0;
    std::string proxy_host, proxy_user, proxy_pass;
};

// One state shared by both APIs; mu guards every plain field, and cv wakes ratings stopped by the
// hold seam.
struct Engine {
    std::mutex mu;
    std::condition_variable cv;
    bool cs_inited = false;
    // A count: each KY_UF_initEng adds one and each KY_UF_uninitEng takes one, so the core stays
    // initialised until every init is matched.
    int uf_inited = 0;
    Settings settings;
    /* Stored only: they do not change what the stand-in does. */
    uint32_t rating_type = 0, ssl[4] = {};
    int32_t cache_size = 0;
    std::string token;
    bool log_enabled = false;
    KY_LOG_WRITE_CB cs_write = nullptr, uf_write = nullptr;
    KY_LOG_CHECK_CB cs_check = nullptr, uf_check = nullptr;

    /* Recording and seams. */
    std::vector<QublengOptionRecord> options;
    uint32_t fail_option = 0;
    int fail_option_rc = 0;
    int fail_rating_rc = 0;
    bool hold = false;
    int held = 0;
    std::string last_query;
    // Atomic so KY_CS_rateFileCtx and the counter getters can read them without taking mu.
    std::atomic<uint32_t> conn_scale_ms{1000}, answer_scale_ms{1000};
    std::atomic<int> purges{0}, live_handles{0}, live_hashes{0}, ratings{0};
};

// The engine is allocated once and never deleted, so calls made while other statics are torn down
// still reach valid state.
Engine &E()
{
    static Engine *e = new Engine();
    return *e;
}

void Log(int level, const char *func, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The callbacks are copied under the lock and called outside it, so a write callback that calls
// back into the engine cannot deadlock on mu. Messages are cut at 511 characters by vsnprintf;
// only the cs callbacks are used.
void Log(int level, const char *func, const char *fmt, ...)
{
    KY_LOG_WRITE_CB write;
    KY_LOG_CHECK_CB check;
    {
        std::lock_guard<std::mutex> g(E().mu);
        /* The callbacks live in the caller's module, which may be unloaded
         * once it released the engine: log only while it is initialised. */
        if (!E().log_enabled || !E().cs_inited)
            return;
        write = E().cs_write;
        check = E().cs_check;
    }
    if (!write || (check && !check(level)))
        return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    write(level, buf, "qubleng.cpp", 0, func);
}

// curl_global_init must run before any easy handle is made; call_once keeps it to one run even
// when init calls race, and both KY_CS_initEng and KY_UF_initHandle call this because either may
// come first.
void CurlGlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lower-case hex, high nibble first: byte 0xA5 gives "a5", so a 20-byte SHA-1 becomes 40
// characters.
std::string Hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Case-insensitive and blind to trailing dots: "Rs.Example.INVALID." becomes "rs.example.invalid"
// and matches, while "notinvalid" does not, because the suffix needs its leading dot.
bool IsInvalidDomain(std::string host)
{
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    static const std::string suffix = ".invalid";
    return host == "invalid" ||
           (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// Percent-encodes one query part with libcurl; if escaping fails the part becomes empty and the
// rating goes on.
std::string Escape(CURL *curl, const std::string &s)
{
    char *e = curl_easy_escape(curl, s.c_str(), static_cast<int>(s.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
}

// Refuses a chunk that would take the body past 4095 bytes, leaving room for the NUL that
// KY_CS_rateFileCtx appends: with 4000 bytes kept, a 100-byte chunk overflows. Returning less than
// len makes libcurl stop the transfer with an error.
size_t OnBody(char *data, size_t size, size_t n, void *user)
{
    auto *h = static_cast<_tagKY_UF_CTX_HANDLE_INTERNAL *>(user);
    size_t len = size * n;
    if (h->body.size() + len > KY_CS_RATING_TEXT_SIZE - 1) {
        h->overflow = true;
        return 0; /* ends the transfer */
    }
    h->body.append(data, len);
    return len;
}

/* The connection stands (made or reused): the request goes out now, and the
 * answer's time-out counts from here. */
int OnConnected(void *user, char *, char *, int, int)
{
    // libcurl calls this after connecting, or on reusing a connection, and before sending, so sent
    // marks the request going out rather than the start of connecting.
    static_cast<_tagKY_UF_CTX_HANDLE_INTERNAL *>(user)->sent = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

/* Called while the transfer waits, at least about once a second: ends it
 * once the answer is later than its time-out. */
int OnProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *h = static_cast<_tagKY_UF_CTX_HANDLE_INTERNAL *>(user);
    // Still connecting: only the connection time-out applies until sent is set.
    if (h->sent == std::chrono::steady_clock::time_point{})
        return 0;
    const auto waited = std::chrono::steady_clock::now() - h->sent;
    // With answer_ms 3000, a check at 3.2 s after sent sets answer_late and returns 1; libcurl
    // then ends the transfer as aborted by callback.
    if (waited <= std::chrono::milliseconds(h->answer_ms))
        return 0;
    h->answer_late = true;
    return 1;
}

// Integer options must be exactly 4 bytes; memcpy is used because the caller's value may be
// unaligned.
int ReadInt(const void *value, uint32_t size, int32_t &out)
{
    if (!value || size != 4)
        return KY_RC_BAD_ARGUMENT;
    memcpy(&out, value, 4);
    return KY_RC_OK;
}

// The two records and the token are handled first because they are not 4-byte integers; every
// other option goes through ReadInt, so a wrong size or an unknown option gives
// KY_RC_BAD_ARGUMENT. A failed check changes no stored setting.
int ApplyOption(Engine &e, uint32_t option, const void *value, uint32_t size)
{
    int32_t v = 0;
    switch (option) {
    case KY_CS_OPTION_RS_INFO: {
        if (!value || size != KY_CS_RS_INFO_SIZE)
            return KY_RC_BAD_ARGUMENT;
        KY_CS_RS_INFO rs;
        memcpy(&rs, value, sizeof(rs));
        // The host must end within its 258 bytes, or the string assignment below would read past
        // the record.
        if (!memchr(rs.host, 0, sizeof(rs.host)))
            return KY_RC_BAD_ARGUMENT;
        e.settings.port = rs.port;
        e.settings.host = rs.host;
        return KY_RC_OK;
    }
    case KY_CS_OPTION_PROXY_INFO: {
        if (!value || size != KY_CS_PROXY_INFO_SIZE)
            return KY_RC_BAD_ARGUMENT;
        KY_CS_PROXY_INFO p;
        memcpy(&p, value, sizeof(p));
        // Each text field must end inside its own field, and types above 3 are refused because the
        // type indexes the four-entry proxy table in Request.
        if (!memchr(p.host, 0, sizeof(p.host)) || !memchr(p.user, 0, sizeof(p.user)) ||
            !memchr(p.password, 0, sizeof(p.password)) || p.type > 3)
            return KY_RC_BAD_ARGUMENT;
        e.settings.proxy_type = p.type;
        e.settings.proxy_port = p.port;
        e.settings.proxy_host = p.host;
        e.settings.proxy_user = p.user;
        e.settings.proxy_pass = p.password;
        return KY_RC_OK;
    }
    // A null value with size 0 clears the token; otherwise the given bytes are kept as they are,
    // with no terminator needed.
    case KY_CS_OPTION_AUTH_TOKEN:
        if (!value && size)
            return KY_RC_BAD_ARGUMENT;
        e.token.assign(static_cast<const char *>(value), size);
        return KY_RC_OK;
    default:
        break;
    }
    if (ReadInt(value, size, v) != KY_RC_OK)
        return KY_RC_BAD_ARGUMENT;
    switch (option) {
    case KY_CS_OPTION_RATING_TYPE:
        e.rating_type = static_cast<uint32_t>(v);
        return KY_RC_OK;
    case KY_CS_OPTION_CACHE_SIZE:
        e.cache_size = v;
        return KY_RC_OK;
    case KY_CS_OPTION_RS_TIMEOUT:
        // Zero and negative time-outs are refused, which keeps the scaled milliseconds in Request
        // positive.
        if (v <= 0)
            return KY_RC_BAD_ARGUMENT;
        e.settings.answer_timeout_s = v;
        return KY_RC_OK;
    case KY_CS_OPTION_RS_CONN_TIMEOUT:
        if (v <= 0)
            return KY_RC_BAD_ARGUMENT;
        e.settings.conn_timeout_s = v;
        return KY_RC_OK;
    case KY_CS_OPTION_RATING_PROTOCOL:
        if (v != 1 && v != 4)
            return KY_RC_BAD_ARGUMENT;
        e.settings.protocol = static_cast<uint32_t>(v);
        return KY_RC_OK;
    case KY_CS_OPTION_SSL_MIN_VERSION:
    case KY_CS_OPTION_SSL_VERIFYPEER:
    case KY_CS_OPTION_SSL_VERIFYHOST:
    case KY_CS_OPTION_SSL_CIPHER_SUITES:
        // Options 16 to 19 land in ssl[0] to ssl[3], in order.
        e.ssl[option - KY_CS_OPTION_SSL_MIN_VERSION] = static_cast<uint32_t>(v);
        return KY_RC_OK;
    default:
        return KY_RC_BAD_ARGUMENT;
    }
}

/* A kept connection on which the server sent bytes after its last answer
 * would hand them to the next rating as its answer: such a connection is
 * closed (with the easy handle that keeps it) and the rating goes out on a
 * fresh one. Over TLS the bytes may be a record the server may send at any
 * time (a closing alert, a key update), so only plain HTTP logs them as an
 * error. False when no new easy handle could be made. */
bool DropStrayConnection(_tagKY_UF_CTX_HANDLE_INTERNAL *h, bool tls)
{
    if (!h->curl) /* an earlier renewal failed */
        return (h->curl = curl_easy_init()) != nullptr;
    curl_socket_t sock = CURL_SOCKET_BAD;
    // No active socket means no kept connection, so nothing stray can be waiting.
    if (curl_easy_getinfo(h->curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD)
        return true;
    pollfd p{sock, POLLIN, 0};
    char byte;
    // A zero poll time-out and MSG_PEEK with MSG_DONTWAIT check for bytes without blocking and
    // without consuming them.
    if (poll(&p, 1, 0) <= 0 || recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
        return true; /* nothing waiting, or a close that libcurl notices itself */
    Log(tls ? 4 : 1, __func__, "rating connection holds bytes nobody asked for; it is closed");
    // Cleaning up the easy handle closes its kept connection; the fresh handle has no options set,
    // and Request sets all of them on every call.
    curl_easy_cleanup(h->curl);
    h->curl = curl_easy_init();
    return h->curl != nullptr;
}

/* One HTTP exchange on the handle's easy handle: the connection within its
 * time-out, then the answer within its own, counted from the request sent
 * (a connection slow to come leaves the answer its whole wait). The scales
 * are milliseconds per configured second. */
int Request(_tagKY_UF_CTX_HANDLE_INTERNAL *h, const Settings &s, const std::string &query, uint32_t conn_scale_ms,
            uint32_t answer_scale_ms)
{
    // A proxy is used only when both a type and a host are set; a type with an empty host goes
    // direct.
    const bool viaProxy = s.proxy_type != 0 && !s.proxy_host.empty();
    // Catches ".invalid" names before any lookup. With proxy "p.invalid" the result is -747; with
    // a valid proxy but host "x.invalid" it is -727, because the server rather than the proxy is
    // at fault.
    if (IsInvalidDomain(viaProxy ? s.proxy_host : s.host) || IsInvalidDomain(s.host))
        return viaProxy && IsInvalidDomain(s.proxy_host) ? KY_RC_PROXY_UNREACHABLE : KY_RC_UNREACHABLE;
    // No server set since KY_CS_initEng: the rating fails as unreachable without a request.
    if (s.host.empty())
        return KY_RC_UNREACHABLE;

    // Protocol 4 gives https and any other stored value (only 1 passes ApplyOption) plain http;
    // the query is already escaped.
    std::string url = std::string(s.protocol == 4 ? "https://" : "http://") + s.host + ":" +
                      std::to_string(s.port) + "/rate?" + query;
    // Failing to make a new easy handle is reported as KY_RC_BAD_ARGUMENT.
    if (!DropStrayConnection(h, s.protocol == 4))
        return KY_RC_BAD_ARGUMENT;
    CURL *c = h->curl;
    h->body.clear();
    h->overflow = false;
    // A 3 s connection time-out at the default scale of 1000 gives 3000 ms; at a test scale of 10,
    // 30 ms.
    const long conn_ms = static_cast<long>(s.conn_timeout_s) * conn_scale_ms;
    h->answer_ms = static_cast<long>(s.answer_timeout_s) * answer_scale_ms;
    // Clearing sent and answer_late keeps the previous rating's values from making OnProgress end
    // this one at once.
    h->sent = {};
    h->answer_late = false;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its time-outs, since ratings may run on several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, h);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, conn_ms);
    /* The whole exchange's bound; the answer's own is kept by OnProgress. */
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, conn_ms + h->answer_ms);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, h);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, h);
    // libcurl calls the progress callback only while NOPROGRESS is off; without it the answer
    // would be bounded only by the whole exchange's time-out.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (viaProxy) {
        // Indexed by proxy type 0 to 3; entry 0 is never reached, because type 0 means no proxy.
        static const long kinds[] = {CURLPROXY_HTTP, CURLPROXY_HTTP, CURLPROXY_SOCKS4, CURLPROXY_SOCKS5};
        curl_easy_setopt(c, CURLOPT_PROXY, s.proxy_host.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(s.proxy_port));
        curl_easy_setopt(c, CURLOPT_PROXYTYPE, kinds[s.proxy_type]);
        // Null clears credentials that an earlier rating left on the reused easy handle.
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, s.proxy_user.empty() ? nullptr : s.proxy_user.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, s.proxy_pass.empty() ? nullptr : s.proxy_pass.c_str());
    } else {
        /* An empty proxy also keeps the environment's proxy variables out. */
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    // Blocks the calling thread for at most conn_ms plus answer_ms.
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // A 404 gives -2404 and a 503 gives -2503.
        if (status != 200)
            return -2000 - static_cast<int>(status);
        /* The rating is handed on as a NUL-terminated text: a zero byte in
         * it would silently cut the answer short. */
        if (h->body.find('\0') != std::string::npos) {
            Log(1, __func__, "rating answer of %zu bytes holds a zero byte", h->body.size());
            return KY_RC_BAD_ANSWER;
        }
        return KY_RC_OK;
    }
    // Checked before the other failures because the write abort in OnBody also makes
    // curl_easy_perform fail.
    if (h->overflow)
        return KY_RC_ANSWER_TOO_LONG;
    if (h->answer_late)
        return viaProxy ? KY_RC_PROXY_NO_ANSWER : KY_RC_NO_ANSWER;
    // The whole exchange's bound ran out before OnProgress, which runs only about once a second,
    // caught it: a pretransfer time above zero means the request went out, so the answer counts as
    // late; otherwise the connection never came.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        /* Connected (the request went out) means the answer was late. */
        curl_off_t pre = 0;
        curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pre);
        if (pre > 0)
            return viaProxy ? KY_RC_PROXY_NO_ANSWER : KY_RC_NO_ANSWER;
    }
    Log(1, __func__, "rating request failed: %s", curl_easy_strerror(rc));
    // Any other failure, a connection time-out included, counts as unreachable.
    return viaProxy ? KY_RC_PROXY_UNREACHABLE : KY_RC_UNREACHABLE;
}

} // namespace

extern "C" {

int KY_CS_initLog(int enable, KY_LOG_WRITE_CB write, KY_LOG_CHECK_CB check)
{
    std::lock_guard<std::mutex> g(E().mu);
    E().log_enabled = enable != 0;
    E().cs_write = write;
    E().cs_check = check;
    return KY_RC_OK;
}

// Stores the core's callbacks but ignores enable, and Log never uses these callbacks.
int KY_UF_initLog(int enable, KY_LOG_WRITE_CB write, KY_LOG_CHECK_CB check)
{
    std::lock_guard<std::mutex> g(E().mu);
    (void)enable;
    E().uf_write = write;
    E().uf_check = check;
    return KY_RC_OK;
}

int KY_CS_enableLog(int enable)
{
    std::lock_guard<std::mutex> g(E().mu);
    E().log_enabled = enable != 0;
    return KY_RC_OK;
}

// Every init resets the settings to their defaults, dropping server, proxy and time-outs, but
// keeps the token, cache size, stored SSL values and recorded options.
int KY_CS_initEng(const char *service, const char *product, void *)
{
    if (!service || !product)
        return KY_RC_BAD_ARGUMENT;
    CurlGlobalInit();
    std::lock_guard<std::mutex> g(E().mu);
    E().cs_inited = true;
    E().settings = Settings();
    return KY_RC_OK;
}

// Once this returns, Log writes nothing more.
int KY_CS_uninitEng(void)
{
    std::lock_guard<std::mutex> g(E().mu);
    if (!E().cs_inited)
        return KY_RC_NOT_INITED;
    E().cs_inited = false;
    return KY_RC_OK;
}

// Every call is recorded, failures included, with the bytes given (empty for a null value); an
// injected failure skips ApplyOption, so nothing is stored.
int KY_CS_setOption(uint32_t option, const void *value, uint32_t size)
{
    std::lock_guard<std::mutex> g(E().mu);
    Engine &e = E();
    int rc;
    if (!e.cs_inited)
        rc = KY_RC_NOT_INITED;
    else if (e.fail_option != 0 && e.fail_option == option)
        rc = e.fail_option_rc;
    else
        rc = ApplyOption(e, option, value, size);
    e.options.push_back({option, size, value ? std::string(static_cast<const char *>(value), size) : std::string(), rc});
    return rc;
}

int KY_CS_purgeCache(void)
{
    std::lock_guard<std::mutex> g(E().mu);
    if (!E().cs_inited)
        return KY_RC_NOT_INITED;
    E().purges.fetch_add(1);
    return KY_RC_OK;
}

// An allocation failure is reported as KY_RC_BAD_ARGUMENT; live_hashes counts handles not yet
// released.
int KY_CS_initHashHandle(KY_CS_HASH_HANDLE *hash)
{
    if (!hash)
        return KY_RC_BAD_ARGUMENT;
    *hash = new (std::nothrow) _tagKY_CS_HASH_HANDLE_INTERNAL();
    if (!*hash)
        return KY_RC_BAD_ARGUMENT;
    E().live_hashes.fetch_add(1);
    return KY_RC_OK;
}

int KY_CS_setHashToHandle(KY_CS_HASH_HANDLE hash, uint32_t type, const unsigned char *bytes)
{
    if (!hash || !bytes)
        return KY_RC_BAD_ARGUMENT;
    // Reads 20 bytes for SHA-1 and 16 for MD5, so the caller must supply that many.
    if (type == KY_CS_HASH_SHA1) {
        memcpy(hash->sha1, bytes, sizeof(hash->sha1));
        hash->has_sha1 = true;
    } else if (type == KY_CS_HASH_MD5) {
        memcpy(hash->md5, bytes, sizeof(hash->md5));
        hash->has_md5 = true;
    } else {
        return KY_RC_BAD_ARGUMENT;
    }
    return KY_RC_OK;
}

int KY_CS_uninitHashHandle(KY_CS_HASH_HANDLE hash)
{
    if (!hash)
        return KY_RC_BAD_ARGUMENT;
    delete hash;
    E().live_hashes.fetch_sub(1);
    return KY_RC_OK;
}

int KY_CS_rateFileCtx(void *, void *, tagKY_CS_RATE_DATA *data, void *, uint32_t, const KY_CS_PAIR *pairs,
                      uint32_t pair_count, KY_UF_CTX_HANDLE handle)
{
    if (!data || !handle || !data->hash || (pair_count && !pairs))
        return KY_RC_BAD_ARGUMENT;
    KY_CS_HASH_HANDLE hash = data->hash;
    if (!hash->has_sha1 && !hash->has_md5)
        return KY_RC_BAD_ARGUMENT;
    Engine &e = E();
    // Counted even when the rating then fails on a bad pair or an uninitialised engine.
    e.ratings.fetch_add(1);

    std::string query;
    query.reserve(256);
    // The result looks like "guid=abc&sha1=" plus 40 hex digits, then "&md5=" plus 32, then
    // "&name=value" for each pair.
    query.append("guid=").append(Escape(handle->curl, handle->guid));
    if (hash->has_sha1)
        query.append("&sha1=").append(Hex(hash->sha1, sizeof(hash->sha1)));
    if (hash->has_md5)
        query.append("&md5=").append(Hex(hash->md5, sizeof(hash->md5)));
    for (uint32_t i = 0; i < pair_count; ++i) {
        // Only kind 1 is accepted; any other kind, or a null name or value, fails the whole rating
        // with nothing sent.
        if (pairs[i].kind != 1 || !pairs[i].name || !pairs[i].value)
            return KY_RC_BAD_ARGUMENT;
        query.append("&").append(Escape(handle->curl, pairs[i].name));
        query.append("=").append(Escape(handle->curl, pairs[i].value));
    }

    Settings s;
    int fail;
    {
        std::unique_lock<std::mutex> lock(e.mu);
        if (!e.cs_inited)
            return KY_RC_NOT_INITED;
        e.last_query = query;
        // The count and notify let a test wait until a rating is held; the wait releases mu, and
        // settings are copied only afterwards, so options set while a rating is held still apply
        // to it.
        if (e.hold) {
            ++e.held;
            e.cv.notify_all();
            e.cv.wait(lock, [&] { return !e.hold; });
            --e.held;
        }
        s = e.settings;
        fail = e.fail_rating_rc;
    }
    // An injected failure returns without touching the network; data->result receives rc either
    // way.
    int rc = fail ? fail : Request(handle, s, query, e.conn_scale_ms.load(), e.answer_scale_ms.load());
    data->result = rc;
    if (rc == KY_RC_OK) {
        // OnBody keeps the body at 4095 bytes or less, so the terminator fits in the 4096-byte
        // field; on failure the rating text is left as it was.
        memcpy(data->rating, handle->body.data(), handle->body.size());
        data->rating[handle->body.size()] = '\0';
    }
    return rc;
}

int KY_UF_initEng(const char *service, const char *product, void *)
{
    if (!service || !product)
        return KY_RC_BAD_ARGUMENT;
    std::lock_guard<std::mutex> g(E().mu);
    ++E().uf_inited;
    return KY_RC_OK;
}

int KY_UF_uninitEng(void)
{
    std::lock_guard<std::mutex> g(E().mu);
    if (E().uf_inited == 0)
        return KY_RC_NOT_INITED;
    --E().uf_inited;
    return KY_RC_OK;
}

// Reports a fixed 1.2.3, and only while the core is initialised.
int KY_UF_getEngineVersion(int *major, int *minor, int *build)
{
    if (!major || !minor || !build)
        return KY_RC_BAD_ARGUMENT;
    std::lock_guard<std::mutex> g(E().mu);
    if (E().uf_inited == 0)
        return KY_RC_NOT_INITED;
    *major = 1;
    *minor = 2;
    *build = 3;
    return KY_RC_OK;
}

int KY_UF_initHandle(KY_UF_CTX_HANDLE *handle)
{
    if (!handle)
        return KY_RC_BAD_ARGUMENT;
    CurlGlobalInit();
    auto *h = new (std::nothrow) _tagKY_UF_CTX_HANDLE_INTERNAL();
    if (!h)
        return KY_RC_BAD_ARGUMENT;
    // The connection handle owns this easy handle until KY_UF_uninitHandle cleans it up.
    h->curl = curl_easy_init();
    if (!h->curl) {
        delete h;
        return KY_RC_BAD_ARGUMENT;
    }
    E().live_handles.fetch_add(1);
    *handle = h;
    return KY_RC_OK;
}

int KY_UF_uninitHandle(KY_UF_CTX_HANDLE handle)
{
    if (!handle)
        return KY_RC_BAD_ARGUMENT;
    curl_easy_cleanup(handle->curl);
    delete handle;
    E().live_handles.fetch_sub(1);
    return KY_RC_OK;
}

int KY_UF_cleanHandle(KY_UF_CTX_HANDLE handle)
{
    if (!handle)
        return KY_RC_BAD_ARGUMENT;
    // Only the GUID is forgotten; the easy handle and its kept connection stay for the next
    // rating.
    handle->guid.clear();
    return KY_RC_OK;
}

int KY_UF_setHandleOption(KY_UF_CTX_HANDLE handle, uint32_t option, const void *value, uint32_t size)
{
    // GUID is the only handle option; its bytes are copied without needing a terminator, and a
    // null value with size 0 clears it.
    if (!handle || option != KY_UF_HANDLE_OPTION_GUID || (!value && size))
        return KY_RC_BAD_ARGUMENT;
    handle->guid.assign(static_cast<const char *>(value), size);
    return KY_RC_OK;
}

// Leaves initialisation state, settings, log callbacks and the live-handle counts alone; clearing
// hold and notifying wakes any ratings still held.
void qubleng_test_reset(void)
{
    Engine &e = E();
    {
        std::lock_guard<std::mutex> g(e.mu);
        e.options.clear();
        e.fail_option = 0;
        e.fail_option_rc = 0;
        e.fail_rating_rc = 0;
        e.hold = false;
        e.last_query.clear();
    }
    e.cv.notify_all();
    e.purges.store(0);
    e.ratings.store(0);
    e.conn_scale_ms.store(1000);
    e.answer_scale_ms.store(1000);
}

void qubleng_test_fail_option(uint32_t option, int rc)
{
    std::lock_guard<std::mutex> g(E().mu);
    E().fail_option = option;
    E().fail_option_rc = rc;
}

void qubleng_test_fail_rating(int rc)
{
    std::lock_guard<std::mutex> g(E().mu);
    E().fail_rating_rc = rc;
}

// Turning the hold off wakes every held rating, and each rechecks hold before it goes on.
void qubleng_test_hold_ratings(int on)
{
    {
        std::lock_guard<std::mutex> g(E().mu);
        E().hold = on != 0;
    }
    E().cv.notify_all();
}

int qubleng_test_held_ratings(void)
{
    std::lock_guard<std::mutex> g(E().mu);
    return E().held;
}

void qubleng_test_set_timeout_scale(uint32_t ms_per_second)
{
    qubleng_test_set_timeout_scales(ms_per_second, ms_per_second);
}

// A zero scale restores the default of 1000 ms per second.
void qubleng_test_set_timeout_scales(uint32_t conn_ms_per_second, uint32_t answer_ms_per_second)
{
    E().conn_scale_ms.store(conn_ms_per_second ? conn_ms_per_second : 1000);
    E().answer_scale_ms.store(answer_ms_per_second ? answer_ms_per_second : 1000);
}

int qubleng_test_purge_count(void) { return E().purges.load(); }
int qubleng_test_live_handles(void) { return E().live_handles.load(); }
int qubleng_test_live_hash_handles(void) { return E().live_hashes.load(); }
int qubleng_test_rating_count(void) { return E().ratings.load(); }

int qubleng_test_cs_inited(void)
{
    std::lock_guard<std::mutex> g(E().mu);
    return E().cs_inited ? 1 : 0;
}

int qubleng_test_uf_inited(void)
{
    std::lock_guard<std::mutex> g(E().mu);
    return E().uf_inited;
}

int qubleng_test_log_enabled(void)
{
    std::lock_guard<std::mutex> g(E().mu);
    return E().log_enabled ? 1 : 0;
}

} // extern "C"

// Returns a copy taken under the lock, so it can be read while ratings and option calls go on.
std::vector<QublengOptionRecord> qubleng_test_options()
{
    std::lock_guard<std::mutex> g(E().mu);
    return E().options;
}

std::string qubleng_test_last_query()
{
    std::lock_guard<std::mutex> g(E().mu);
    return E().last_query;
}
