// De-duplication cache: a table keyed by (store folder, content SHA-1, path
// SHA-1) giving each copy's short name and when it was made.
#include "murlo.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace {

// Each entry holds the short name handed out and the second, by now(), when the copy was made or
// its time to live last restarted.
struct Entry {
    std::string name;
    int64_t made = 0;
};

using Key = std::tuple<std::string, std::string, std::string>;

// Guards every global below; each exported function holds it for its whole call.
std::mutex g_mutex;
std::map<Key, Entry> g_table;
uint32_t g_counter = 0;
int64_t g_clock = 0;
// Nonzero only between murlo_test_force_answer and the next query, which consumes it.
uint32_t g_forced = 0;
std::string g_forced_name;
bool g_has_forced_name = false;

int64_t now()
{
    return g_clock ? g_clock : int64_t(time(nullptr));
}

// Room is needed for the NUL too: a 13-character name needs *len of at least 14. On failure
// neither out nor *len changes.
bool put_name(const std::string &n, uint32_t *len, char *out)
{
    if (n.size() + 1 > *len)
        return false;
    memcpy(out, n.c_str(), n.size() + 1);
    *len = uint32_t(n.size());
    return true;
}

} // namespace

extern "C" {

uint32_t query_copy_file(const char *store_dir, const uint8_t *file_sha1, const uint8_t *path_sha1, int32_t level,
                         const char *detection, uint32_t ttl_sec, uint32_t *name_len, char *name)
{
    (void)level;
    std::lock_guard<std::mutex> lock(g_mutex);
    // A forced answer comes before any argument check and clears itself, so exactly one call is
    // affected.
    if (g_forced) {
        uint32_t s = g_forced;
        g_forced = 0;
        if (g_has_forced_name && name_len && name && !put_name(g_forced_name, name_len, name))
            return MURLO_STATUS_BAD_PARAM;
        return s;
    }
    if (!store_dir || !file_sha1 || !path_sha1 || !detection || !name_len || !name)
        return MURLO_STATUS_BAD_PARAM;
    Key key{store_dir, std::string(reinterpret_cast<const char *>(file_sha1), 20),
            std::string(reinterpret_cast<const char *>(path_sha1), 20)};
    auto it = g_table.find(key);
    if (it != g_table.end()) {
        // With made 100 and ttl 60, a query at 159 is a hit; at 160 the old name is returned and
        // made becomes 160.
        if (now() - it->second.made < int64_t(ttl_sec))
            return MURLO_STATUS_HIT;
        if (!put_name(it->second.name, name_len, name))
            return MURLO_STATUS_BAD_PARAM;
        it->second.made = now();
        return MURLO_STATUS_TTL_EXPIRED;
    }
    // Short names from the content digest and a counter stay unique per process.
    char buf[32];
    // Thirteen characters: the digest's first three bytes, then the counter's low 24 bits, so the
    // first miss ends in 000001.
    snprintf(buf, sizeof buf, "m%02x%02x%02x%06x", file_sha1[0], file_sha1[1], file_sha1[2], ++g_counter & 0xFFFFFFu);
    if (!put_name(buf, name_len, name))
        return MURLO_STATUS_BAD_PARAM;
    g_table[key] = Entry{buf, now()};
    return MURLO_STATUS_MISS;
}

void murlo_test_set_clock(int64_t now_sec)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_clock = now_sec;
}

void murlo_test_force_answer(uint32_t status, const char *name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_forced = status;
    g_has_forced_name = name != nullptr;
    g_forced_name = name ? name : "";
}

void murlo_test_reset(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_table.clear();
    // g_counter is not reset, so names keep counting after a reset.
    g_clock = 0;
    g_forced = 0;
    g_has_forced_name = false;
}

} // extern "C"
