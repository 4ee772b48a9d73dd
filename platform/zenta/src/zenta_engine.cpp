// Engine contexts, settings, patterns, resources and scanning.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "zenta_internal.h"

namespace zenta {

// ---- failure injection ------------------------------------------------------

namespace {
std::mutex g_inject_mutex;
std::map<std::string, int> g_inject;
// Every call checks for an injected failure: without one pending, the check
// takes no lock that the scanning threads would all share.
std::atomic<size_t> g_inject_pending{0};
} // namespace

bool take_injected(const char *function, int *code)
{
    if (g_inject_pending.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(g_inject_mutex);
    if (g_inject.empty()) return false;
    auto it = g_inject.find(function);
    if (it == g_inject.end()) return false;
    *code = it->second;
    g_inject.erase(it);
    g_inject_pending.store(g_inject.size(), std::memory_order_release);
    return true;
}

namespace {

// ---- contexts ------------------------------------------------------------------

enum FlagIndex {
#define XQ_FLAG_ENUM(n) kFlag##n,
    XQ_FLAG_LIST(XQ_FLAG_ENUM)
#undef XQ_FLAG_ENUM
    kFlagCount
};

enum ValueIndex {
#define XQ_VALUE_ENUM(n) kValue##n,
    XQ_VALUE_LIST(XQ_VALUE_ENUM)
#undef XQ_VALUE_ENUM
    kValueCount
};

struct Settings {
    std::array<int, kFlagCount> flags{};
    std::array<int, kValueCount> values{};
    std::string pattern_path = ".";
    std::string hospital, temp;
    std::vector<std::string> proc_excl, arch_proc, arch_excl;
    std::map<uint32_t, long> items;
    std::vector<std::string> rules;
    XQ_PELK_HANDLE pelk = nullptr;
    std::array<uint32_t, 5> platform{};
    bool have_platform = false;
    XQ_PROCESS_FILE_CB process_file = nullptr;
    XQ_PRE_EXTRACT_CB pre_extract = nullptr;
    XQ_POST_EXTRACT_CB post_extract = nullptr;
    XQ_OLE_EMBED_CB ole_embed = nullptr;

    Settings()
    {
        flags[kFlagExtractArchive] = 1;
        flags[kFlagProcessAllFile] = 1;
        flags[kFlagProcessAllFileInArc] = 1;
        flags[kFlagCleanZip] = 1;
        values[kValueDecompressLayer] = 20;
        values[kValueOleEmbedScanLayer] = 3;
    }
};

// What a context works with: its settings and the patterns it reads. A view
// is never changed once made: a change makes a new one.
struct View {
    std::shared_ptr<const Settings> settings;   // never null
    std::shared_ptr<const Store> store;
};

// Contexts by handle, in shards. A thread makes its contexts in a shard of
// its own (the low bits of a handle name the shard), so making, using and
// quitting a per-scan context locks and writes only that shard's line.
struct Context;
// A shard's copy of the view of a context that its thread made contexts
// from, valid while the parent's version is `version` and it is not quit.
struct Shared {
    XQC handle;
    std::shared_ptr<const Context> from;
    uint64_t version;
    bool has_store;
    std::shared_ptr<const View> view;   // a copy of the parent's: its count is this thread's
};
struct alignas(64) ContextShard {
    using Map = std::unordered_map<XQC, std::shared_ptr<Context>>;
    ShortMutex mu;
    XQC next = 0;   // handles made here: next << kShardBits | shard
    Map map;
    // Views of the contexts this shard's thread made contexts from, newest
    // first: making the next one from the same parent copies a view that
    // only this thread counts, and reads of the parent that nobody writes.
    std::vector<Shared> shared;
    // Quit contexts, with their map entries, kept for the next contexts made
    // here: a per-scan context's make and quit allocate and free nothing.
    std::vector<Map::node_type> spare;
};
constexpr size_t kSpareKept = 4;
constexpr int kShardBits = 6;
constexpr size_t kContextShards = size_t(1) << kShardBits;
static_assert(kContextShards == Counter::kCells, "a thread's shard is its counter cell");
ContextShard g_ctx_shards[kContextShards];

ContextShard &shard_of(XQC h) { return g_ctx_shards[h & (kContextShards - 1)]; }
ContextShard &own_shard() { return g_ctx_shards[Counter::cell_index()]; }

// A context: its view and whether it reads the view's patterns, both
// replaced only under its shard's lock (the owner reads them without it).
// `version` counts the replacements, so that a thread that keeps a copy of
// the view can tell, without a lock, that the copy is still the view.
// A line of padding on either side keeps what other threads read (a
// parent's version and quit flag) off their neighbours' lines; unlike an
// over-aligned type it costs no aligned allocation per scan's context.
struct Context {
    explicit Context(XQC h) : handle(h) {}
    char pad_front_[64];
    XQC handle;   // changes only when a quit context is made anew
    std::shared_ptr<const View> view;   // never null once made
    bool has_store = false;   // a context made from another reads patterns before it has them
    std::atomic<uint64_t> version{0};
    std::atomic<bool> quit{false};
    std::atomic<bool> parent{false};   // contexts were made from it: its quit clears the shards' copies
    char pad_back_[64];

    const Settings &s() const { return *view->settings; }
    const Store *store() const { return has_store ? view->store.get() : nullptr; }
    std::shared_ptr<const Store> store_ref() const { return has_store ? view->store : nullptr; }

    // A change of the settings: made on a copy, which replaces the view when
    // the edit ends (`c->edit()->flags[k] = v;`), so that a context made
    // from this one meanwhile gets the settings before or after the change,
    // never half of it.
    class Edit {
    public:
        explicit Edit(Context &c) : c_(c), copy_(std::make_shared<Settings>(c.s())) {}
        ~Edit()
        {
            View v{std::move(copy_), c_.view->store};
            c_.publish(std::make_shared<const View>(std::move(v)), c_.has_store);
        }
        Edit(const Edit &) = delete;
        Edit &operator=(const Edit &) = delete;
        Settings *operator->() { return copy_.get(); }

    private:
        Context &c_;
        std::shared_ptr<Settings> copy_;
    };
    Edit edit() { return Edit(*this); }

    // Patterns shared by every clone are compared, not copied: their count
    // is on a line that all scanning threads would write.
    void set_store(const std::shared_ptr<const Store> &st)
    {
        const bool has = st != nullptr;
        if (st == view->store) {
            if (has != has_store) publish(nullptr, has);
            return;
        }
        publish(std::make_shared<const View>(View{view->settings, st}), has);
    }

    // Replaces the view (unless v is null) and the patterns' visibility.
    void publish(std::shared_ptr<const View> v, bool has)
    {
        std::lock_guard<ShortMutex> lock(shard_of(handle).mu);
        publish_locked(v, has);
    }
    // The same with the shard's lock held; v is swapped with the old view,
    // so that the caller lets it go after the lock.
    void publish_locked(std::shared_ptr<const View> &v, bool has)
    {
        if (v) view.swap(v);
        has_store = has;
        version.fetch_add(1, std::memory_order_release);
    }

    // A quit context made anew: nobody else holds it (it was no parent and
    // its last reference was the map's), so it starts as a fresh one would.
    void renew(XQC h, std::shared_ptr<const View> v)
    {
        handle = h;
        view = std::move(v);
        has_store = false;
        version.store(0, std::memory_order_relaxed);
        quit.store(false, std::memory_order_relaxed);
        parent.store(false, std::memory_order_relaxed);
    }
};

constexpr size_t kSharedKept = 8;

// A copy of a view with a cache line of its own.
struct alignas(64) OwnView : View {};

// The parent's view, whether it reads its patterns and the parent itself, as
// they were at one moment; false when there is no such context. The calling
// thread keeps a copy of the view in its shard and hands that out while the
// parent does not change.
// The calling thread's copy of the parent's view when it is still the
// parent's, with the thread's shard locked (valid while it is); a stale
// copy goes.
const Shared *kept_locked(ContextShard &mine, XQC parent)
{
    for (size_t k = 0; k < mine.shared.size(); ++k) {
        Shared &e = mine.shared[k];
        if (e.handle != parent) continue;
        if (!e.from->quit.load(std::memory_order_acquire) &&
            e.from->version.load(std::memory_order_acquire) == e.version)
            return &e;
        mine.shared.erase(mine.shared.begin() + std::ptrdiff_t(k));
        break;
    }
    return nullptr;
}

bool kept_view_locked(ContextShard &mine, XQC parent, std::shared_ptr<const View> *view, bool *has_store)
{
    const Shared *e = kept_locked(mine, parent);
    if (!e) return false;
    *view = e->view;
    *has_store = e->has_store;
    return true;
}

bool parent_view(XQC parent, std::shared_ptr<const View> *view, bool *has_store)
{
    ContextShard &mine = own_shard();
    {
        std::lock_guard<ShortMutex> lock(mine.mu);
        if (kept_view_locked(mine, parent, view, has_store)) return true;
    }
    Shared fresh{parent, nullptr, 0, false, nullptr};
    {
        ContextShard &theirs = shard_of(parent);
        std::lock_guard<ShortMutex> lock(theirs.mu);
        auto it = theirs.map.find(parent);
        if (it == theirs.map.end()) return false;
        const Context &p = *it->second;
        fresh.from = it->second;
        fresh.version = p.version.load(std::memory_order_relaxed);
        fresh.has_store = p.has_store;
        fresh.view = std::make_shared<const OwnView>(OwnView{*p.view});
        it->second->parent.store(true, std::memory_order_seq_cst);
    }
    *view = fresh.view;
    *has_store = fresh.has_store;
    std::lock_guard<ShortMutex> lock(mine.mu);
    // A quit that cleared the shards before this copy was kept is seen here
    // (it marks the context first): the copy is not kept.
    if (fresh.from->quit.load(std::memory_order_seq_cst)) return true;
    if (mine.shared.size() >= kSharedKept) mine.shared.pop_back();
    mine.shared.insert(mine.shared.begin(), std::move(fresh));
    return true;
}

// After a parent's quit: no shard keeps its view (nor the patterns in it).
void forget_parent(const Context *parent)
{
    for (ContextShard &sh : g_ctx_shards) {
        std::lock_guard<ShortMutex> lock(sh.mu);
        std::erase_if(sh.shared, [&](const Shared &e) { return e.from.get() == parent; });
    }
}

// A new context in the shard (its lock held), from a quit one kept there
// when there is one; returns its handle.
XQC make_in_shard_locked(ContextShard &sh, std::shared_ptr<const View> view)
{
    const XQC h = (++sh.next << kShardBits) | XQC(&sh - g_ctx_shards);
    if (sh.spare.empty()) {
        auto ctx = std::make_shared<Context>(h);
        ctx->view = std::move(view);
        sh.map.emplace(h, std::move(ctx));
        return h;
    }
    ContextShard::Map::node_type node = std::move(sh.spare.back());
    sh.spare.pop_back();
    node.key() = h;
    node.mapped()->renew(h, std::move(view));
    sh.map.insert(std::move(node));
    return h;
}

std::mutex g_engine_items_mutex;
std::map<uint32_t, long> g_engine_items;   // items of context 0

std::shared_ptr<Context> find_ctx(XQC h)
{
    ContextShard &sh = shard_of(h);
    std::lock_guard<ShortMutex> lock(sh.mu);
    auto it = sh.map.find(h);
    return it == sh.map.end() ? nullptr : it->second;
}

// Whether h is a context, for calls that only check it: no reference taken.
bool is_ctx(XQC h)
{
    ContextShard &sh = shard_of(h);
    std::lock_guard<ShortMutex> lock(sh.mu);
    return sh.map.find(h) != sh.map.end();
}

std::string lower(std::string s)
{
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string join(const std::vector<std::string> &v)
{
    std::string out;
    for (const auto &e : v) {
        if (!out.empty()) out += ';';
        out += e;
    }
    return out;
}

int copy_text(const std::string &s, void *buf, uint32_t len)
{
    if (!buf || len == 0) return XQ_RC_BAD_PARAM;
    if (s.size() + 1 > len) return XQ_RC_BUFFER_TOO_SMALL;
    std::memcpy(buf, s.c_str(), s.size() + 1);
    return 0;
}

std::shared_ptr<Store> rebuild(const Store &old, std::vector<Signature> sigs, std::vector<PatternFile> files,
                               std::vector<ListEntry> lists, bool sigs_changed)
{
    auto st = std::make_shared<Store>();
    st->sigs = std::move(sigs);
    st->files = std::move(files);
    st->lists = std::move(lists);
    for (size_t i = 0; i < st->sigs.size(); ++i) st->by_name.emplace(st->sigs[i].name, i);
    if (!sigs_changed && old.ac) {
        st->ac = old.ac;
    } else {
        auto ac = std::make_shared<Automaton>();
        ac->build(st->sigs);
        st->ac = ac;
    }
    return st;
}

const char *const kBuiltinTypes[] = {"Joke", "Trojan", "Virus", "Test_Virus", "Spyware", "Packer", "Generic", "Other"};
const int kBuiltinActs[][2] = {{25, 25}, {2, 4}, {3, 2}, {3, 2}, {2, 4}, {2, 4}, {25, 25}, {2, 4}};

std::vector<XQMAJORTYPE> major_types(const Store *st)
{
    std::vector<XQMAJORTYPE> rows;
    std::set<std::string> seen;
    auto add = [&](const std::string &name, int a1, int a2) {
        if (!seen.insert(name).second) return;
        XQMAJORTYPE r{};
        r.mt_FirstAction = uint16_t(a1);
        r.mt_SecondAction = uint16_t(a2);
        std::strncpy(r.mt_Name, name.c_str(), sizeof(r.mt_Name) - 1);
        rows.push_back(r);
    };
    for (size_t i = 0; i < 8; ++i) add(kBuiltinTypes[i], kBuiltinActs[i][0], kBuiltinActs[i][1]);
    if (st)
        for (const auto &s : st->sigs) add(s.type, s.act1, s.act2);
    return rows;
}

std::string hex_of(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// ---- resources ---------------------------------------------------------------------

struct ResourceImpl {
    RESOURCE res{};
    XQRESHANDLE handle{};
    std::string name;
    std::shared_ptr<HeadSource> src;
    const XQIOPlugIn *io = nullptr;   // the plug-in behind the content, if any
    size_t cell = 0;                  // the opening thread's list of open plug-ins
};

// Resources open on plug-ins, in a list per thread (a thread's counter
// cell): typing a plug-in's content that the same thread has open as a
// resource reuses what the resource has read and worked out. Another thread
// types it from the plug-in, with the same result. A scan opens, types and
// closes on its own list's line, which no other thread writes, and the list
// keeps its room, so the registration allocates nothing.
struct alignas(64) OpenPlugins {
    ShortMutex mu;
    struct Entry {
        const XQIOPlugIn *io;
        int64_t handle;   // a plug-in struct reused for another object is not this one
        std::shared_ptr<HeadSource> src;
    };
    std::vector<Entry> open;   // few: the resources a thread has open at once
};

OpenPlugins &open_plugins(size_t cell)
{
    static auto *lists = new OpenPlugins[Counter::kCells];   // never destroyed: resources may close during exit
    return lists[cell];
}

void remember_plugin(ResourceImpl *impl)
{
    impl->cell = Counter::cell_index();
    OpenPlugins &p = open_plugins(impl->cell);
    std::lock_guard<ShortMutex> lock(p.mu);
    for (auto &e : p.open)
        if (e.io == impl->io) {
            e = {impl->io, impl->io->handle, impl->src};
            return;
        }
    p.open.push_back({impl->io, impl->io->handle, impl->src});
}

void forget_plugin(const ResourceImpl *impl)
{
    std::shared_ptr<HeadSource> gone;   // let go after the lock
    OpenPlugins &p = open_plugins(impl->cell);
    std::lock_guard<ShortMutex> lock(p.mu);
    for (auto &e : p.open)
        if (e.io == impl->io && e.src == impl->src) {
            gone = std::move(e.src);
            e = std::move(p.open.back());
            p.open.pop_back();
            return;
        }
}

std::shared_ptr<HeadSource> open_plugin_resource(const XQIOPlugIn *io)
{
    OpenPlugins &p = open_plugins(Counter::cell_index());
    std::lock_guard<ShortMutex> lock(p.mu);
    for (const auto &e : p.open)
        if (e.io == io) return e.handle == io->handle ? e.src : nullptr;
    return nullptr;
}

RESOURCE *make_resource(std::unique_ptr<Source> src, const std::string &name, int type)
{
    auto *impl = new (std::nothrow) ResourceImpl;
    if (!impl) return nullptr;
    impl->src = std::make_shared<HeadSource>(std::move(src));
    impl->name = name;
    impl->handle.h_DataType = -1;
    impl->handle.h_SubType = -1;
    impl->handle.h_Private = impl->src.get();
    impl->res.r_Size = sizeof(RESOURCE);
    impl->res.r_Type = type;
    impl->res.r_Name = impl->name.c_str();
    impl->res.r_Length = impl->src->size();
    impl->res.r_Handle = &impl->handle;
    impl->res.r_Private = impl;
    return &impl->res;
}

ResourceImpl *impl_of(RESOURCE *res)
{
    if (!res || res->r_Size != sizeof(RESOURCE) || !res->r_Private) return nullptr;
    auto *impl = static_cast<ResourceImpl *>(res->r_Private);
    return &impl->res == res ? impl : nullptr;
}

// ---- scanning --------------------------------------------------------------------

struct Hit {
    uint32_t sig;
    uint64_t first_end;   // offset just past the first occurrence
};

struct Range {
    uint64_t start, len;
};

// One pass over an object's content: every signature occurrence, and the
// SHA-1 when custom lists are in use.
struct PassResult {
    int rc = 0;
    uint64_t bytes = 0;
    std::vector<Hit> hits;        // in order of first occurrence
    std::vector<Range> ranges;    // every occurrence (cleaning only)
    bool have_sha1 = false;
    uint8_t sha1[20]{};
};

PassResult content_pass(Source &src, const Store *st, bool want_sha1, bool want_ranges)
{
    PassResult pr;
    const Automaton *ac = st && st->ac && !st->ac->empty() ? st->ac.get() : nullptr;
    // One per thread, like the read buffer below (a pass never runs inside
    // another): a scan makes few small blocks, so that the allocator's
    // per-thread cache of them does not overflow into lists it then sweeps.
    thread_local std::vector<uint8_t> seen;
    seen.assign(st ? st->sigs.size() : 0, 0);
    EVP_MD_CTX *md = nullptr;
    if (want_sha1) {
        md = EVP_MD_CTX_new();
        if (!md || EVP_DigestInit_ex(md, EVP_sha1(), nullptr) != 1) {
            EVP_MD_CTX_free(md);
            pr.rc = XQ_RC_NO_MEMORY;
            return pr;
        }
    }
    int32_t state = 0;
    uint64_t off = 0;
    // One stretch of content at offset off.
    auto pass = [&](const uint8_t *data, uint32_t got) {
        if (md) EVP_DigestUpdate(md, data, got);
        if (ac) {
            ac->walk(data, got, &state, [&](uint32_t id, size_t end_in_buf) {
                uint64_t end = off + end_in_buf;
                if (want_ranges) {
                    uint64_t len = st->sigs[id].bytes.size();
                    pr.ranges.push_back({end - len, len});
                }
                if (!seen[id]) {
                    seen[id] = 1;
                    pr.hits.push_back({id, end});
                }
            });
        }
        off += got;
    };
    uint64_t in_memory = 0;
    if (const uint8_t *all = src.whole(&in_memory); all && in_memory <= 0xFFFFFFFFu) {
        // A small object is in memory already: walk it where it is.
        if (in_memory) pass(all, uint32_t(in_memory));
    } else {
        // One buffer per thread (a pass never runs inside another): a 64 KiB
        // allocation per object costs the allocator a consolidation each time.
        constexpr uint32_t kChunk = 1u << 16;
        thread_local const std::unique_ptr<uint8_t[]> buf = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
        for (;;) {
            uint32_t got = 0;
            int rc = src.read(off, buf.get(), kChunk, &got);
            if (rc != 0) {
                pr.rc = rc < 0 ? rc : XQ_RC_IO;
                break;
            }
            if (got == 0) break;
            pass(buf.get(), got);
        }
    }
    pr.bytes = off;
    if (md) {
        unsigned int n = 0;
        if (pr.rc == 0 && EVP_DigestFinal_ex(md, pr.sha1, &n) == 1 && n == 20) pr.have_sha1 = true;
        EVP_MD_CTX_free(md);
    }
    return pr;
}

struct ScanJob {
    XQC handle;
    Context *ctx;
    const Store *store;
    void *user;
    std::string top_name;
    bool multi, bramble;
};

struct Object {
    Source *src;
    int layer;
    std::vector<std::string> names;   // names[i]: object at layer i
    struct Type {
        int16_t type, sub;
    };
    std::vector<Type> types;          // one allocation for both (every scan makes one)
};

// Writes zeros over [start, start + len) of an object.
int blank(Source &src, uint64_t start, uint64_t len)
{
    static const uint8_t zeros[4096] = {};
    while (len > 0) {
        uint32_t n = uint32_t(std::min<uint64_t>(len, sizeof(zeros)));
        int rc = src.write(start, zeros, n);
        if (rc != 0) return rc;
        start += n;
        len -= n;
    }
    return 0;
}

struct Detection {
    std::vector<XQDETECTION> list;
    int status = 0;            // forced engine status
    bool cleanable = true;
    int level = 0;
};

Detection judge(const ScanJob &job, const PassResult &pr)
{
    Detection d;
    std::vector<XQDETECTION> patterns, customs;
    for (const Hit &h : pr.hits) {
        const Signature &s = job.store->sigs[h.sig];
        if (s.status != 0) {
            if (d.status == 0) d.status = s.status;
            continue;
        }
        XQDETECTION e{};
        e.d_Valid = 1;
        e.d_Kind = XQDK_PATTERN;
        std::strncpy(e.d_Name, s.name.c_str(), sizeof(e.d_Name) - 1);
        std::strncpy(e.d_LongName, s.name.c_str(), sizeof(e.d_LongName) - 1);
        e.d_Action = s.act1;
        e.d_Level = s.level;
        if (patterns.empty()) d.level = s.level;
        if (!s.cleanable) d.cleanable = false;
        patterns.push_back(e);
    }
    if (job.bramble && pr.have_sha1) {
        // User-defined entries before the custom ones.
        for (int source : {2, 1})
            for (const ListEntry &le : job.store->lists) {
                if (le.source != source || std::memcmp(le.sha1.data(), pr.sha1, 20) != 0) continue;
                XQDETECTION e{};
                e.d_Valid = 1;
                e.d_Kind = source == 2 ? XQDK_UDF : XQDK_CDF;
                std::strncpy(e.d_Name, le.name.c_str(), sizeof(e.d_Name) - 1);
                std::strncpy(e.d_LongName, le.name.c_str(), sizeof(e.d_LongName) - 1);
                std::string hex = hex_of(le.sha1.data(), 20);
                std::memcpy(e.d_Sha1, hex.c_str(), 41);
                e.d_Action = int32_t(le.action);
                customs.push_back(e);
                break;
            }
    }
    if (d.status != 0) return d;   // unscannable or failed: no detection list
    if (!customs.empty()) d.cleanable = false;   // a hash match cannot be cleaned away
    if (job.multi) {
        d.list = customs;
        d.list.insert(d.list.end(), patterns.begin(), patterns.end());
    } else if (!patterns.empty()) {
        d.list.push_back(patterns.front());
    } else if (!customs.empty()) {
        d.list.push_back(customs.front());
    }
    return d;
}

// Takes one action on an object; 0 or a failure status.
int take_action(const ScanJob &job, Object &obj, int action, const PassResult &pr, const Detection &det,
                RESOURCE *top_res, const XQIOPlugIn *top_io)
{
    if (obj.layer > 0 && !job.ctx->s().flags[kFlagCleanZip]) return XQ_RC_CLEAN_FAILED;
    if (!obj.src->writable()) return XQ_RC_CLEAN_FAILED;
    if (action == XQ_ACT_CLEAN) {
        if (!det.cleanable || pr.hits.empty()) return XQ_RC_CLEAN_FAILED;
        // Every occurrence is found again only now that a clean is asked for.
        PassResult again = content_pass(*obj.src, job.store, false, true);
        if (again.rc != 0) return XQ_RC_CLEAN_FAILED;
        for (const Range &r : again.ranges) {
            int rc = blank(*obj.src, r.start, r.len);
            if (rc != 0) return XQ_RC_CLEAN_FAILED;
        }
        return 0;
    }
    if (action == XQ_ACT_DELETE) {
        if (obj.layer > 0) return blank(*obj.src, 0, obj.src->size()) == 0 ? 0 : XQ_RC_CLEAN_FAILED;
        if (top_io && top_io->cf_Replace) {
            int rc = top_io->cf_Replace(top_io->handle, nullptr);
            obj.src->forget();
            return rc == 0 ? 0 : XQ_RC_CLEAN_FAILED;
        }
        (void)top_res;
        return ::unlink(job.top_name.c_str()) == 0 ? 0 : XQ_RC_CLEAN_FAILED;
    }
    return 0;
}

struct Reporter {
    const ScanJob &job;
    const XQIOPlugIn *top_io;
    RESOURCE *top_res;

    // One object to the process-file callback, with the actions it asks for.
    int report(Object &obj, int status, Detection *det, const PassResult *pr, bool error_report)
    {
        metrics().objects++;
        if (status > 0) metrics().detections++;
        if (status < 0) metrics().errors++;
        XQ_PROCESS_FILE_CB cb = job.ctx->s().process_file;
        if (!cb) return 0;
        XQPFCB pf{};
        XQVIRUSRECORD vr{};
        pf.pf_Size = sizeof(pf);
        pf.pf_Status = status;
        pf.pf_Layer = obj.layer;
        pf.pf_UserData = job.user;
        pf.pf_FilePath = job.top_name.c_str();
        pf.pf_FileName = obj.names.back().c_str();
        for (size_t i = 0; i < obj.names.size() && i < XQ_MAX_LAYER; ++i) {
            pf.pf_LayerName[i] = obj.names[i].c_str();
            pf.pf_LayerType[i] = obj.types[i].type;
            pf.pf_LayerSubType[i] = obj.types[i].sub;
        }
        if (det && !det->list.empty()) {
            vr.vr_Size = sizeof(vr);
            std::memcpy(vr.vr_Name, det->list.front().d_Name, sizeof(vr.vr_Name));
            vr.vr_Kind = det->list.front().d_Kind;
            vr.vr_Level = det->level;
            vr.vr_Count = uint32_t(det->list.size());
            vr.vr_List = det->list.data();
            pf.pf_Virus = &vr;
        }
        int action = error_report ? 0 : XQ_ACT_NONE;
        int rc = cb(job.handle, &pf, XQTC_SCANNED, &action);
        if (rc == XQ_RC_ABORTED) return rc;
        if (error_report || !det || !pr || (action != XQ_ACT_CLEAN && action != XQ_ACT_DELETE)) return 0;
        int result = take_action(job, obj, action, *pr, *det, top_res, top_io);
        pf.pf_Status = result;
        int a = action;
        rc = cb(job.handle, &pf, XQTC_ACTION1, &a);
        if (rc == XQ_RC_ABORTED) return rc;
        if (rc != 0 && (a == XQ_ACT_CLEAN || a == XQ_ACT_DELETE)) {
            result = take_action(job, obj, a, *pr, *det, top_res, top_io);
            pf.pf_Status = result;
            int a2 = a;
            rc = cb(job.handle, &pf, XQTC_ACTION2, &a2);
            if (rc == XQ_RC_ABORTED) return rc;
        }
        return 0;
    }
};

// ---- ustar archives ------------------------------------------------------------------

uint64_t octal(const char *p, size_t n, bool *ok)
{
    uint64_t v = 0;
    size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    bool any = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        v = v * 8 + uint64_t(p[i] - '0');
        any = true;
    }
    for (; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\0') *ok = false;
    if (!any) *ok = false;
    return v;
}

bool header_checksum_ok(const uint8_t *h)
{
    bool ok = true;
    uint64_t want = octal(reinterpret_cast<const char *>(h) + 148, 8, &ok);
    if (!ok) return false;
    uint64_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? uint8_t(' ') : h[i];
    return sum == want;
}

std::string ext_of(const std::string &name)
{
    size_t slash = name.find_last_of("/\\");
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return lower(name.substr(dot + 1));
}

bool member_wanted(const Settings &s, const std::string &name)
{
    std::string ext = ext_of(name);
    auto listed = [&](const std::vector<std::string> &v) { return std::find(v.begin(), v.end(), ext) != v.end(); };
    if (!s.flags[kFlagProcessAllFileInArc]) return !ext.empty() && listed(s.arch_proc);
    return ext.empty() || !listed(s.arch_excl);
}

int scan_object(const ScanJob &job, Reporter &rep, Object &obj);

int scan_archive(const ScanJob &job, Reporter &rep, Object &obj)
{
    const Settings &s = job.ctx->s();
    if (s.pre_extract) s.pre_extract(job.handle, job.top_name.c_str(), obj.names.back().c_str(), job.user);
    uint64_t size = obj.src->size();
    uint64_t off = 0;
    int count = 0;
    uint8_t h[512];
    while (off + 512 <= size) {
        int64_t n = read_full(*obj.src, off, h, 512);
        if (n < 0) return int(n);
        if (n < 512) break;
        bool zero = std::all_of(h, h + 512, [](uint8_t b) { return b == 0; });
        if (zero) break;
        Object member{nullptr, obj.layer + 1, obj.names, obj.types};
        if (!header_checksum_ok(h) || std::memcmp(h + 257, "ustar", 5) != 0) {
            // A damaged header ends the archive: report it as a damaged member.
            member.names.push_back("(damaged header)");
            member.types.push_back({-2, -2});
            Object view = member;
            auto empty = window_source(obj.src, 0, 0);
            view.src = empty.get();
            return rep.report(view, XQ_RC_ARCHIVE_CRC, nullptr, nullptr, true) == XQ_RC_ABORTED ? XQ_RC_ABORTED : 0;
        }
        bool ok = true;
        uint64_t msize = octal(reinterpret_cast<const char *>(h) + 124, 12, &ok);
        std::string name(reinterpret_cast<const char *>(h), strnlen(reinterpret_cast<const char *>(h), 100));
        std::string pre(reinterpret_cast<const char *>(h) + 345, strnlen(reinterpret_cast<const char *>(h) + 345, 155));
        if (!pre.empty()) name = pre + "/" + name;
        char flag = char(h[156]);
        uint64_t data = off + 512;
        uint64_t next = data + ((msize + 511) / 512) * 512;
        off = next;
        if (flag != '0' && flag != '\0') continue;   // directories, links and the like hold no content
        member.names.push_back(name);
        if (!ok || data + msize > size) {
            member.types.push_back({-2, -2});
            auto empty = window_source(obj.src, 0, 0);
            member.src = empty.get();
            return rep.report(member, XQ_RC_ARCHIVE_CRC, nullptr, nullptr, true) == XQ_RC_ABORTED ? XQ_RC_ABORTED : 0;
        }
        if (!member_wanted(s, name)) continue;
        auto win = window_source(obj.src, data, msize);
        member.src = win.get();
        int16_t t, st;
        detect_type(*win, &t, &st);
        member.types.push_back({t, st});
        ++count;
        int limit = s.values[kValueExtractFileCountLimit];
        if (limit > 0 && count > limit) {
            int rc = rep.report(member, XQ_RC_COUNT_LIMIT, nullptr, nullptr, false);
            return rc == XQ_RC_ABORTED ? rc : 0;
        }
        int size_limit = s.values[kValueExtractFileSizeLimit];
        if (size_limit > 0 && msize > uint64_t(size_limit)) {
            if (rep.report(member, XQ_RC_SIZE_LIMIT, nullptr, nullptr, false) == XQ_RC_ABORTED) return XQ_RC_ABORTED;
            continue;
        }
        if (s.post_extract) {
            ResourceImpl impl;
            impl.name = name;
            impl.handle.h_DataType = t;
            impl.handle.h_SubType = st;
            impl.handle.h_Private = win.get();
            impl.res.r_Size = sizeof(RESOURCE);
            impl.res.r_Type = XQRT_MEMBER;
            impl.res.r_Name = impl.name.c_str();
            impl.res.r_Length = msize;
            impl.res.r_Handle = &impl.handle;
            impl.res.r_Private = nullptr;   // not owned: never closed by the callee
            s.post_extract(job.handle, &impl.res, job.user);
        }
        int rc = scan_object(job, rep, member);
        if (rc == XQ_RC_ABORTED) return rc;
    }
    return 0;
}

int scan_object(const ScanJob &job, Reporter &rep, Object &obj)
{
    const Settings &s = job.ctx->s();
    int16_t type = obj.types.back().type;
    bool archive = type == XQDT_TAR && s.flags[kFlagExtractArchive];
    if (archive && obj.layer + 1 > s.values[kValueDecompressLayer]) {
        return rep.report(obj, XQ_RC_LAYER_LIMIT, nullptr, nullptr, false) == XQ_RC_ABORTED ? XQ_RC_ABORTED : 0;
    }
    if (archive) {
        int rc = scan_archive(job, rep, obj);
        if (rc == XQ_RC_ABORTED) return rc;
    }
    // The archive's own bytes are its members' bytes, already scanned one by
    // one: only the custom lists look at the archive as a whole.
    bool want_sha1 = job.bramble && !job.store->lists.empty();
    const Store *store = archive ? nullptr : job.store;
    PassResult pr = content_pass(*obj.src, store, want_sha1, false);
    metrics().bytes += pr.bytes;
    if (pr.rc != 0) {
        if (obj.layer == 0) return pr.rc;
        return rep.report(obj, XQ_RC_ARCHIVE_CRC, nullptr, nullptr, true) == XQ_RC_ABORTED ? XQ_RC_ABORTED : 0;
    }
    Detection det = judge(job, pr);
    if (det.status != 0) return rep.report(obj, det.status, nullptr, nullptr, false);
    int status = int(det.list.size());
    return rep.report(obj, status, status ? &det : nullptr, &pr, false);
}

// Cleans in place every signature of an object and of its members.
int clean_object(const Store &st, const Settings &s, Source &src, int layer, int *cleaned)
{
    int16_t t, sub;
    detect_type(src, &t, &sub);
    if (t == XQDT_TAR && s.flags[kFlagExtractArchive] && layer < s.values[kValueDecompressLayer]) {
        uint64_t size = src.size(), off = 0;
        uint8_t h[512];
        while (off + 512 <= size) {
            if (read_full(src, off, h, 512) != 512) break;
            if (std::all_of(h, h + 512, [](uint8_t b) { return b == 0; }) || !header_checksum_ok(h)) break;
            bool ok = true;
            uint64_t msize = octal(reinterpret_cast<const char *>(h) + 124, 12, &ok);
            uint64_t data = off + 512;
            off = data + ((msize + 511) / 512) * 512;
            if (!ok || data + msize > size) break;
            if (h[156] != '0' && h[156] != 0) continue;
            auto win = window_source(&src, data, msize);
            int rc = clean_object(st, s, *win, layer + 1, cleaned);
            if (rc != 0) return rc;
        }
        return 0;
    }
    PassResult pr = content_pass(src, &st, false, true);
    if (pr.rc != 0) return pr.rc;
    for (const Hit &h : pr.hits)
        if (!st.sigs[h.sig].cleanable || st.sigs[h.sig].status != 0) return XQ_RC_FAILED;
    for (const Range &r : pr.ranges) {
        if (blank(src, r.start, r.len) != 0) return XQ_RC_IO;
        ++*cleaned;
    }
    return 0;
}

int pattern_info(const char *dir, const char *prefix, const std::string &file, uint32_t num, XQPATTERNINFO *out,
                 int validate)
{
    std::memset(out, 0, sizeof(*out));
    copy_text(file, out->pi_FileName, sizeof(out->pi_FileName));
    out->pi_Number = num;
    std::vector<Signature> sigs;
    int major, build;
    std::string err;
    int rc = parse_pattern_file(std::string(dir) + "/" + file, prefix, &sigs, &major, &build, &err);
    if (rc == 0) {
        out->pi_Version = long(major) * 100000 + long(num) * 100 + build;
        out->pi_Signatures = uint32_t(sigs.size());
    }
    return validate ? rc : 0;
}

int load_pattern(Context &c, const char *prefix, const std::string &file, uint32_t num, uint32_t *word)
{
    std::vector<Signature> fresh;
    int major, build;
    std::string err;
    int rc = parse_pattern_file(c.s().pattern_path + "/" + file, prefix, &fresh, &major, &build, &err);
    if (rc != 0) return rc;
    Store empty;
    const Store &old = c.store() ? *c.store() : empty;
    // Reloading a prefix replaces what it held before.
    std::vector<Signature> sigs;
    for (const auto &s : old.sigs)
        if (s.prefix != prefix) sigs.push_back(s);
    std::set<std::string> names;
    for (const auto &s : sigs) names.insert(s.name);
    for (auto &s : fresh)
        if (names.insert(s.name).second) sigs.push_back(std::move(s));
    std::vector<PatternFile> files;
    for (const auto &f : old.files)
        if (f.prefix != prefix) files.push_back(f);
    long version = long(major) * 100000 + long(num) * 100 + build;
    files.push_back({prefix, file, num, version});
    c.set_store(rebuild(old, std::move(sigs), std::move(files), old.lists, true));
    if (word) *word = uint32_t(version);
    return 0;
}

} // namespace
} // namespace zenta

using namespace zenta;

extern "C" {

void zenta_test_fail_next(const char *function, int code)
{
    if (!function) return;
    std::lock_guard<std::mutex> lock(g_inject_mutex);
    g_inject[function] = code;
    g_inject_pending.store(g_inject.size(), std::memory_order_release);
}

void zenta_test_reset(void)
{
    std::lock_guard<std::mutex> lock(g_inject_mutex);
    g_inject.clear();
    g_inject_pending.store(0, std::memory_order_release);
}

int zenta_test_live_contexts(void)
{
    size_t n = 0;
    for (ContextShard &sh : g_ctx_shards) {
        std::lock_guard<ShortMutex> lock(sh.mu);
        n += sh.map.size();
    }
    return int(n);
}

int XQInit(int reserved, const char *product, XQC parent, XQC *out)
{
    ZENTA_INJECT();
    (void)reserved;
    (void)product;
    if (!out) return XQ_RC_BAD_PARAM;
    *out = 0;
    ContextShard &sh = own_shard();
    std::shared_ptr<const View> view;
    bool has_store = false;
    if (parent != 0) {
        // Mostly this thread has the parent's view already: one lock makes the context.
        std::lock_guard<ShortMutex> lock(sh.mu);
        if (kept_view_locked(sh, parent, &view, &has_store)) {
            *out = make_in_shard_locked(sh, std::move(view));
            return 0;
        }
    }
    if (parent != 0) {
        if (!parent_view(parent, &view, &has_store)) return XQ_RC_BAD_HANDLE;
    } else {
        view = std::make_shared<const View>(View{std::make_shared<const Settings>(), nullptr});
    }
    std::lock_guard<ShortMutex> lock(sh.mu);
    *out = make_in_shard_locked(sh, std::move(view));
    return 0;
}

int XQQuit(XQC h)
{
    ZENTA_INJECT();
    std::shared_ptr<Context> victim;
    std::shared_ptr<const View> old;   // let go after the lock: it may hold the last patterns
    {
        ContextShard &sh = shard_of(h);
        std::lock_guard<ShortMutex> lock(sh.mu);
        auto node = sh.map.extract(h);
        if (node.empty()) return XQ_RC_BAD_HANDLE;
        // A context nobody else holds, and no thread keeps a view of, is
        // kept for the shard's next one.
        if (sh.spare.size() < kSpareKept && node.mapped().use_count() == 1 &&
            !node.mapped()->parent.load(std::memory_order_relaxed)) {
            old = std::move(node.mapped()->view);
            sh.spare.push_back(std::move(node));
            return 0;
        }
        victim = std::move(node.mapped());
    }
    victim->quit.store(true, std::memory_order_seq_cst);
    if (victim->parent.load(std::memory_order_seq_cst)) forget_parent(victim.get());
    return 0;   // the context (and its share of the patterns) goes with victim
}

int XQSetPatternPath(XQC h, const char *dir)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    if (!dir || !*dir) return XQ_RC_BAD_PARAM;
    c->edit()->pattern_path = dir;
    return 0;
}

int XQFindNewestPattern(XQC h, const char *dir, const char *prefix, char *out_name)
{
    ZENTA_INJECT();
    if (h != 0 && !is_ctx(h)) return XQ_RC_BAD_HANDLE;
    if (!dir || !prefix || !*prefix || !out_name) return XQ_RC_BAD_PARAM;
    std::string file;
    uint32_t num;
    if (!find_newest(dir, prefix, &file, &num)) return XQ_RC_NOT_FOUND;
    return copy_text(file, out_name, XQ_NAME_MAX);
}

int XQGetLastPattern(const char *dir, const char *prefix, XQPATTERNINFO *out, int validate)
{
    ZENTA_INJECT();
    if (!dir || !prefix || !*prefix || !out) return XQ_RC_BAD_PARAM;
    std::memset(out, 0, sizeof(*out));
    std::string file;
    uint32_t num;
    if (!find_newest(dir, prefix, &file, &num)) return XQ_RC_NOT_FOUND;
    return pattern_info(dir, prefix, file, num, out, validate);
}

int XQReadVirusPattern(XQC h, XQC share, const char *prefix, uint32_t *word)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    if (share != 0) {
        // A context made from `share` holds its patterns already, unshown.
        std::shared_ptr<const View> from;
        ContextShard &mine = own_shard();
        if (&shard_of(h) == &mine) {
            // This thread's own context and its copy of the parent's view:
            // one lock of its own shard does it.
            std::shared_ptr<const View> swapped;
            std::lock_guard<ShortMutex> lock(mine.mu);
            auto it = mine.map.find(h);
            if (it == mine.map.end()) return XQ_RC_BAD_HANDLE;
            Context &own = *it->second;
            if (const Shared *kept = kept_locked(mine, share)) {
                const std::shared_ptr<const Store> &st = kept->view->store;
                if (!kept->has_store || !st) return XQ_RC_NO_PATTERN;
                if (st != own.view->store) swapped = std::make_shared<const View>(View{own.view->settings, st});
                if (swapped || !own.has_store) own.publish_locked(swapped, true);
                if (word) *word = st->files.empty() ? 0 : uint32_t(st->files.front().version);
                return 0;
            }
        }
        bool from_has = false;
        if (!parent_view(share, &from, &from_has)) return XQ_RC_BAD_HANDLE;
        if (!from_has || !from->store) return XQ_RC_NO_PATTERN;
        c->set_store(from->store);
        const Store *st = c->store();
        if (word) *word = st->files.empty() ? 0 : uint32_t(st->files.front().version);
        return 0;
    }
    if (!prefix || !*prefix) return XQ_RC_BAD_PARAM;
    std::string file;
    uint32_t num;
    if (!find_newest(c->s().pattern_path, prefix, &file, &num)) return XQ_RC_NOT_FOUND;
    return load_pattern(*c, prefix, file, num, word);
}

int XQGetPatternProperty(XQC h, uint32_t item, const void *arg, void *out)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    if (!out) return XQ_RC_BAD_PARAM;
    if (item == XQPP_VERSION) {
        const char *prefix = static_cast<const char *>(arg);
        if (!prefix || !*prefix) return XQ_RC_BAD_PARAM;
        if (c->store())
            for (const auto &f : c->store()->files)
                if (f.prefix == prefix) {
                    *static_cast<long *>(out) = f.version;
                    return 0;
                }
        // Not loaded (version-only patterns): read the newest file's header.
        XQPATTERNINFO pi;
        int rc = XQGetLastPattern(c->s().pattern_path.c_str(), prefix, &pi, 1);
        if (rc != 0) return rc;
        *static_cast<long *>(out) = pi.pi_Version;
        return 0;
    }
    if (item == XQPP_MAJOR_TYPES) {
        auto rows = major_types(c->store());
        if (!arg) {
            *static_cast<int32_t *>(out) = int32_t(rows.size());
            return 0;
        }
        int32_t cap = *static_cast<const int32_t *>(arg);
        if (cap < 0) return XQ_RC_BAD_PARAM;
        size_t n = std::min<size_t>(rows.size(), size_t(cap));
        std::memcpy(out, rows.data(), n * sizeof(XQMAJORTYPE));
        return int(n);
    }
    return XQ_RC_NOT_SUPPORTED;
}

int XQGetVirusPropertyByName(XQC h, const char *name, uint32_t item, int reserved, XQVIRUSPROP *out)
{
    ZENTA_INJECT();
    (void)reserved;
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    if (!name || !out || item != XQVPN_QUERY_MAJOR) return XQ_RC_BAD_PARAM;
    if (!c->store()) return XQ_RC_NO_PATTERN;
    auto it = c->store()->by_name.find(name);
    if (it == c->store()->by_name.end()) return XQ_RC_NOT_FOUND;
    const Signature &s = c->store()->sigs[it->second];
    std::memset(out, 0, sizeof(*out));
    out->mt_FirstAction = uint16_t(s.act1);
    out->mt_SecondAction = uint16_t(s.act2);
    std::strncpy(out->mt_Name, s.type.c_str(), sizeof(out->mt_Name) - 1);
    return 0;
}

int XQGetVirusCount(XQC h, uint32_t *count)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    if (!count) return XQ_RC_BAD_PARAM;
    *count = c->store() ? uint32_t(c->store()->sigs.size()) : 0;
    return 0;
}

#define XQ_DEFINE_FLAG(n)                                                      \
    int XQSet##n##Flag(XQC h, int value)                                       \
    {                                                                          \
        ZENTA_INJECT();                                                        \
        auto c = find_ctx(h);                                                  \
        if (!c) return XQ_RC_BAD_HANDLE;                                       \
        c->edit()->flags[kFlag##n] = value ? 1 : 0;                                  \
        return 0;                                                              \
    }                                                                          \
    int XQGet##n##Flag(XQC h, int *value)                                      \
    {                                                                          \
        ZENTA_INJECT();                                                        \
        auto c = find_ctx(h);                                                  \
        if (!c) return XQ_RC_BAD_HANDLE;                                       \
        if (!value) return XQ_RC_BAD_PARAM;                                    \
        *value = c->s().flags[kFlag##n];                                         \
        return 0;                                                              \
    }
XQ_FLAG_LIST(XQ_DEFINE_FLAG)
#undef XQ_DEFINE_FLAG

#define XQ_DEFINE_VALUE(n)                                                     \
    int XQSet##n(XQC h, int value)                                             \
    {                                                                          \
        ZENTA_INJECT();                                                        \
        auto c = find_ctx(h);                                                  \
        if (!c) return XQ_RC_BAD_HANDLE;                                       \
        if (kValue##n == kValueDecompressLayer && (value < 1 || value > 20))   \
            return XQ_RC_BAD_PARAM;                                            \
        if (value < 0) return XQ_RC_BAD_PARAM;                                 \
        c->edit()->values[kValue##n] = value;                                        \
        return 0;                                                              \
    }                                                                          \
    int XQGet##n(XQC h, int *value)                                            \
    {                                                                          \
        ZENTA_INJECT();                                                        \
        auto c = find_ctx(h);                                                  \
        if (!c) return XQ_RC_BAD_HANDLE;                                       \
        if (!value) return XQ_RC_BAD_PARAM;                                    \
        *value = c->s().values[kValue##n];                                       \
        return 0;                                                              \
    }
XQ_VALUE_LIST(XQ_DEFINE_VALUE)
#undef XQ_DEFINE_VALUE

int XQSetVirusHospitalPath(XQC h, const char *path)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    c->edit()->hospital = path ? path : "";
    return 0;
}

int XQSetTempPath(XQC h, const char *path)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    c->edit()->temp = path ? path : "";
    return 0;
}

int XQGetVirusHospitalPath(XQC h, char *buf, uint32_t len)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    return c ? copy_text(c->s().hospital, buf, len) : XQ_RC_BAD_HANDLE;
}

int XQGetTempPath(XQC h, char *buf, uint32_t len)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    return c ? copy_text(c->s().temp, buf, len) : XQ_RC_BAD_HANDLE;
}

#define XQ_DEFINE_TABLE(Name, field)                                           \
    int XQClear##Name##ExtNameTable(XQC h)                                     \
    {                                                                          \
        ZENTA_INJECT();                                                        \
        auto c = find_ctx(h);                                                  \
        if (!c) return XQ_RC_BAD_HANDLE;                                       \
        c->edit()->field.clear();                                                    \
        return 0;                                                              \
    }                                                                          \
    int XQAdd##Name##ExtName(XQC h, const char *ext)                           \
    {                                                                          \
        ZENTA_INJECT();                                                        \
        auto c = find_ctx(h);                                                  \
        if (!c) return XQ_RC_BAD_HANDLE;                                       \
        if (!ext || !*ext || std::strchr(ext, ';')) return XQ_RC_BAD_PARAM;    \
        std::string e = lower(ext[0] == '.' ? ext + 1 : ext);                  \
        if (e.empty()) return XQ_RC_BAD_PARAM;                                 \
        if (std::find(c->s().field.begin(), c->s().field.end(), e) == c->s().field.end()) \
            c->edit()->field.push_back(e);                                           \
        return 0;                                                              \
    }                                                                          \
    int XQGet##Name##ExtNameTable(XQC h, char *buf, uint32_t len)              \
    {                                                                          \
        ZENTA_INJECT();                                                        \
        auto c = find_ctx(h);                                                  \
        return c ? copy_text(join(c->s().field), buf, len) : XQ_RC_BAD_HANDLE;   \
    }
XQ_DEFINE_TABLE(ProcessExclude, proc_excl)
XQ_DEFINE_TABLE(ArchProcess, arch_proc)
XQ_DEFINE_TABLE(ArchProcessExclude, arch_excl)
#undef XQ_DEFINE_TABLE

int XQSetConfig(XQC h, uint32_t item, long value, long *out)
{
    ZENTA_INJECT();
    if (h == 0) {
        std::lock_guard<std::mutex> lock(g_engine_items_mutex);
        long &slot = g_engine_items[item];
        if (out) *out = slot;
        slot = value;
        return 0;
    }
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    auto edit = c->edit();
    long &slot = edit->items[item];
    if (out) *out = slot;   // the previous value
    slot = value;
    return 0;
}

int XQGetConfig(XQC h, uint32_t item, long *value)
{
    ZENTA_INJECT();
    if (!value) return XQ_RC_BAD_PARAM;
    if (h == 0) {
        std::lock_guard<std::mutex> lock(g_engine_items_mutex);
        auto it = g_engine_items.find(item);
        if (it == g_engine_items.end()) return XQ_RC_NOT_FOUND;
        *value = it->second;
        return 0;
    }
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    auto it = c->s().items.find(item);
    if (it == c->s().items.end()) return XQ_RC_NOT_FOUND;
    *value = it->second;
    return 0;
}

int XQSetConfigEx(XQC h, uint32_t item, const void *data, uint32_t size)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    switch (item) {
    case XQCFG_PELK_HANDLE:
        c->edit()->pelk = const_cast<void *>(data);
        return 0;
    case XQCFG_PLATFORM_INFO:
        if (!data || (size != 0 && size < sizeof(c->s().platform))) return XQ_RC_BAD_PARAM;
    {
        auto edit = c->edit();
        std::memcpy(edit->platform.data(), data, sizeof(edit->platform));
        edit->have_platform = true;
        return 0;
    }
    case XQCFG_MIRO_RULE_EXCLUSION: {
        const char *name = static_cast<const char *>(data);
        if (!name || !*name || std::strchr(name, ';')) return XQ_RC_BAD_PARAM;
        c->edit()->rules.emplace_back(name, size ? strnlen(name, size) : std::strlen(name));
        return 0;
    }
    default:
        return XQ_RC_NOT_SUPPORTED;
    }
}

int XQGetConfigEx(XQC h, uint32_t item, void *out, uint32_t size)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    if (!out) return XQ_RC_BAD_PARAM;
    switch (item) {
    case XQCFG_PELK_HANDLE:
        if (size != 0 && size < sizeof(void *)) return XQ_RC_BUFFER_TOO_SMALL;
        std::memcpy(out, &c->s().pelk, sizeof(void *));
        return 0;
    case XQCFG_PLATFORM_INFO:
        if (!c->s().have_platform) return XQ_RC_NOT_FOUND;
        if (size != 0 && size < sizeof(c->s().platform)) return XQ_RC_BUFFER_TOO_SMALL;
        std::memcpy(out, c->s().platform.data(), sizeof(c->s().platform));
        return 0;
    case XQCFG_MIRO_RULE_EXCLUSION:
        return copy_text(join(c->s().rules), out, size);
    default:
        return XQ_RC_NOT_SUPPORTED;
    }
}

int XQSetProcessFileCallBackFunc(XQC h, XQ_PROCESS_FILE_CB cb)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    c->edit()->process_file = cb;
    return 0;
}

int XQSetPreExtractArchFunc(XQC h, XQ_PRE_EXTRACT_CB cb)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    c->edit()->pre_extract = cb;
    return 0;
}

int XQSetPostExtractArchFunc(XQC h, XQ_POST_EXTRACT_CB cb)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    c->edit()->post_extract = cb;
    return 0;
}

int XQSetOleEmbedCallBackFunc(XQC h, XQ_OLE_EMBED_CB cb)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    c->edit()->ole_embed = cb;
    return 0;
}

int XQOpenResource(const void *source, int type, int mode, int reserved1, int reserved2, RESOURCE **out)
{
    ZENTA_INJECT();
    (void)reserved1;
    (void)reserved2;
    if (!source || !out) return XQ_RC_BAD_PARAM;
    *out = nullptr;
    int rc = 0;
    std::unique_ptr<Source> src;
    std::string name;
    if (type == XQRT_IOPLUGIN) {
        src = open_plugin_source(static_cast<const XQIOPlugIn *>(source), mode & XQ_OPEN_WRITE, &rc);
    } else if (type == XQRT_PATH) {
        name = static_cast<const char *>(source);
        src = open_file_source(name.c_str(), mode & XQ_OPEN_WRITE, &rc);
    } else {
        return XQ_RC_BAD_PARAM;
    }
    if (!src) return rc;
    RESOURCE *res = make_resource(std::move(src), name, type);
    if (!res) return XQ_RC_NO_MEMORY;
    if (type == XQRT_IOPLUGIN) {
        ResourceImpl *impl = impl_of(res);
        impl->io = static_cast<const XQIOPlugIn *>(source);
        remember_plugin(impl);
    }
    *out = res;
    return 0;
}

int XQCloseResource(RESOURCE *res)
{
    ZENTA_INJECT();
    ResourceImpl *impl = impl_of(res);
    if (!impl) return XQ_RC_BAD_PARAM;
    if (impl->io) forget_plugin(impl);
    delete impl;
    return 0;
}

int XQReadResource(RESOURCE *res, uint64_t offset, void *buf, uint32_t len, uint32_t *count)
{
    ZENTA_INJECT();
    if (!res || !res->r_Handle || !res->r_Handle->h_Private || !buf || !count) return XQ_RC_BAD_PARAM;
    auto *src = static_cast<Source *>(res->r_Handle->h_Private);
    *count = 0;
    return src->read(offset, buf, len, count);
}

int XQResourceDataType(XQC h, const XQIOPlugIn *io, int type, int reserved1, int reserved2, XQDTYPE *out)
{
    ZENTA_INJECT();
    (void)reserved1;
    (void)reserved2;
    if (h != 0 && !is_ctx(h)) return XQ_RC_BAD_HANDLE;
    if (!out || type != XQRT_IOPLUGIN) return XQ_RC_BAD_PARAM;
    if (auto open = io ? open_plugin_resource(io) : nullptr) {
        open->data_type(&out->dt_Type, &out->dt_SubType);
        return out->dt_Type == XQDT_UNKNOWN ? XQ_RC_NOT_FOUND : 0;
    }
    int rc = 0;
    auto src = open_plugin_source(io, false, &rc);
    if (!src) return rc;
    detect_type(*src, &out->dt_Type, &out->dt_SubType);
    return out->dt_Type == XQDT_UNKNOWN ? XQ_RC_NOT_FOUND : 0;
}

int XQDataTypeFD(XQC h, XQRESHANDLE *handle)
{
    ZENTA_INJECT();
    if (h != 0 && !is_ctx(h)) return XQ_RC_BAD_HANDLE;
    if (!handle || !handle->h_Private) return XQ_RC_BAD_PARAM;
    detect_type(*static_cast<Source *>(handle->h_Private), &handle->h_DataType, &handle->h_SubType);
    return 0;
}

int XQScanResource(XQC h, const XQSCANTARGET *target, void *user_data)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    if (!target || (!target->st_Resource && !target->st_FileName)) return XQ_RC_BAD_PARAM;
    metrics().scans++;
    std::unique_ptr<HeadSource> owned;
    HeadSource *src = nullptr;
    const XQIOPlugIn *io = nullptr;
    RESOURCE *res = target->st_Resource;
    if (res) {
        ResourceImpl *impl = impl_of(res);
        if (!impl) return XQ_RC_BAD_PARAM;
        src = impl->src.get();
        io = impl->io;
    } else {
        int rc = 0;
        auto file = open_file_source(target->st_FileName, true, &rc);
        if (!file) return rc;
        owned = std::make_unique<HeadSource>(std::move(file));
        src = owned.get();
    }
    ScanJob job{h, c.get(), c->store(), user_data,
                target->st_FileName ? target->st_FileName : (target->st_DisplayName ? target->st_DisplayName : ""),
                false, false};
    Store empty;
    if (!job.store) job.store = &empty;
    auto item = c->s().items.find(XQCFG_ENABLE_MULTI_DETECTION_FLAG);
    job.multi = item != c->s().items.end() && item->second != 0;
    item = c->s().items.find(XQCFG_BRAMBLE_FLAG);
    job.bramble = item != c->s().items.end() && item->second != 0;
    Reporter rep{job, io, res};
    Object top{src, 0, {job.top_name}, {{0, 0}}};
    src->data_type(&top.types[0].type, &top.types[0].sub);
    return scan_object(job, rep, top);
}

int XQCleanVirus(XQC h, const char *path, int reserved1, int reserved2, int reserved3)
{
    ZENTA_INJECT();
    (void)reserved1;
    (void)reserved2;
    (void)reserved3;
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    if (!path) return XQ_RC_BAD_PARAM;
    if (!c->store()) return XQ_RC_NO_PATTERN;
    int rc = 0;
    auto src = open_file_source(path, true, &rc);
    if (!src) return rc;
    if (!src->writable()) return XQ_RC_IO;
    // A file that only a custom list names cannot be cleaned.
    auto item = c->s().items.find(XQCFG_BRAMBLE_FLAG);
    if (item != c->s().items.end() && item->second && !c->store()->lists.empty()) {
        PassResult pr = content_pass(*src, nullptr, true, false);
        if (pr.rc != 0) return pr.rc;
        for (const ListEntry &le : c->store()->lists)
            if (pr.have_sha1 && std::memcmp(le.sha1.data(), pr.sha1, 20) == 0) return XQ_RC_FAILED;
    }
    int cleaned = 0;
    return clean_object(*c->store(), c->s(), *src, 0, &cleaned);
}

int XQLoadBrambleList(XQC h, uint32_t len, const void *record)
{
    ZENTA_INJECT();
    auto c = find_ctx(h);
    if (!c) return XQ_RC_BAD_HANDLE;
    if (!record || len < sizeof(XQBRAMBLEHDR)) return XQ_RC_BAD_PARAM;
    XQBRAMBLEHDR hdr;
    std::memcpy(&hdr, record, sizeof(hdr));
    if (hdr.bh_HeaderSize != sizeof(XQBRAMBLEHDR) || (hdr.bh_SourceType != 1 && hdr.bh_SourceType != 2) ||
        hdr.bh_Count > (len - sizeof(XQBRAMBLEHDR)) / sizeof(XQBRAMBLEENTRY))
        return XQ_RC_BAD_FORMAT;
    std::vector<ListEntry> entries;
    Store empty;
    const Store &old = c->store() ? *c->store() : empty;
    for (const auto &e : old.lists)
        if (e.source != hdr.bh_SourceType) entries.push_back(e);
    const uint8_t *p = static_cast<const uint8_t *>(record) + sizeof(XQBRAMBLEHDR);
    static const uint8_t zero_sha1[20] = {};
    for (uint32_t i = 0; i < hdr.bh_Count; ++i) {
        XQBRAMBLEENTRY be;
        std::memcpy(&be, p + size_t(i) * sizeof(be), sizeof(be));
        if (std::memcmp(be.be_Sha1, zero_sha1, 20) == 0) continue;   // entries never filled in
        ListEntry le;
        std::memcpy(le.sha1.data(), be.be_Sha1, 20);
        le.name.assign(be.be_VirusName, strnlen(be.be_VirusName, sizeof(be.be_VirusName)));
        le.action = be.be_Action;
        le.crc = be.be_FilterCrc;
        le.source = hdr.bh_SourceType;
        entries.push_back(std::move(le));
    }
    c->set_store(rebuild(old, old.sigs, old.files, std::move(entries), false));
    return 0;
}

} // extern "C"
