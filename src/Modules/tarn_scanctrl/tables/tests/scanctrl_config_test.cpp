// Scan configurations, exclusion matching and the guest table.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "scanctrl_am_config.h"
#include "scanctrl_am_vm.h"
#include "tarn_event.h"
#include "tarn_records_alloc.h"
#include "zenta.h"

namespace {

// Deleter that lets a ConfigPtr hand its record to tarn_event_free_am_config when it goes out of
// scope.
struct ConfigDel {
    void operator()(tarn_am_config *c) const { tarn_event_free_am_config(c); }
};
using ConfigPtr = std::unique_ptr<tarn_am_config, ConfigDel>;

// Builds a fresh configuration with only the three comma-separated lists set. Each non-null
// argument is strdup'd, so the record never points at caller storage, and a null argument leaves
// that list null.
ConfigPtr MakeConfig(const char *dirs = nullptr, const char *files = nullptr, const char *scan_dirs = nullptr)
{
    ConfigPtr c(tarn_event_new_am_config());
    c->exception_dir_list = dirs ? strdup(dirs) : nullptr;
    c->exception_file_list = files ? strdup(files) : nullptr;
    c->scan_dir_list = scan_dirs ? strdup(scan_dirs) : nullptr;
    return c;
}

// Flattens a NULL-terminated string array into a vector. A null array gives an empty vector, so
// absent and empty lists look alike here, and the Table test checks that difference on its own.
std::vector<std::string> Items(char **list)
{
    std::vector<std::string> v;
    for (char **e = list; e && *e; ++e)
        v.emplace_back(*e);
    return v;
}

// Expectations of am_config_strsplit. A run of three commas puts one literal comma into an item,
// so "a,,,b" stays the single item "a,b" and "a,,,,b" gives "a," and "b". Two commas only
// separate, and the empty item between them is kept only when blank is 1, as "a," shows with {"a",
// ""}.
TEST(ConfigSplit, Table)
{
    // The two strings straddle the element size limit: a 1023-character item splits normally,
    // while a 1024-character one makes the call return -1 and leaves the list null.
    std::string e1023(1023, 'x'), e1024(1024, 'x');
    struct Case {
        const char *text;
        int blank;
        int rc;
        std::vector<std::string> items;
    } cases[] = {
        {"a,,,b", 0, 0, {"a,b"}},
        {"a,,b", 0, 0, {"a", "b"}},
        {"a,b", 0, 0, {"a", "b"}},
        {"a,", 1, 0, {"a", ""}},
        {"a,", 0, 0, {"a"}},
        {",a", 1, 0, {"", "a"}},
        {",,,", 0, 0, {","}},
        {",,", 0, 0, {}},
        {"", 0, 0, {}},
        {"a,,,,b", 0, 0, {"a,", "b"}},
        {e1023.c_str(), 0, 0, {e1023}},
        {e1024.c_str(), 0, -1, {}},
    };
    for (const auto &c : cases) {
        char **list = nullptr;
        EXPECT_EQ(c.rc, am_config_strsplit(c.text, c.blank, &list)) << c.text;
        EXPECT_EQ(c.items, Items(list)) << c.text;
        // The split allocates a list only when it yields at least one item, so every empty
        // outcome, the failing one included, must leave list null.
        EXPECT_EQ(c.items.empty(), list == nullptr) << c.text;
        // Null lists reach am_config_strfreev too, since empty cases leave list null.
        am_config_strfreev(list);
    }
}

// A bad element is not dropped on its own: "/ok" followed by a 1024-character entry leaves the
// whole exception_dir_list null.
TEST(ConfigSplit, OverlongElementLeavesListAbsent)
{
    std::string text = "/ok," + std::string(1024, 'y');
    auto c = MakeConfig(text.c_str());
    scanctrl_am_config_info *info = am_config_info_new(tarn_am_config_copy(c.get()));
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(nullptr, info->exception_dir_list);
    am_config_info_delete(info);
}

// compare_values returns 0 when path lies strictly inside dir and 1 otherwise. The match ignores
// letter case, accepts a trailing separator on dir and works on backslash paths. "/a/bc" against
// "/a/b" shows that a shared text prefix is not enough, and the dir itself or a parent of it gives
// 1.
TEST(CompareValues, Table)
{
    struct Case {
        const char *path, *dir;
        int rc;
    } cases[] = {
        {"/a/b/c", "/a/b", 0}, {"/a/bc", "/a/b", 1}, {"/a/b", "/a/b", 1}, {"/A/B/x", "/a/b/", 0},
        {"C:\\win\\x", "c:\\WIN", 0}, {"/a", "/a/b", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.rc, compare_values(c.path, c.dir)) << c.path << " in " << c.dir;
}

// A scan result over path with the fields the decision reads.
struct Result {
    // Each Result owns a freshly made scan result for one case, with target set to a strdup'd copy
    // of path.
    tarn_scan_result *r = tarn_event_new_scan_result();
    explicit Result(const char *path) { r->target = strdup(path); }
    ~Result() { tarn_event_free_scan_result(r); }
};

// Fake event router that answers for the process-exclusion module during the Exclusion table.
struct ProcExcl {
    // Number of process-exclusion checks the fake has answered.
    static std::atomic<int> calls;
    // The one process image path that the fake reports as excluded.
    static std::string hit_path;
    // Answers only TARN_EVENT_PROCEXCL_CHECK events addressed to TARN_MODULE_PROCEXCL and returns
    // -1 for anything else. Its reply is a malloc'd 4-byte value that is 1 only when the payload's
    // leading field is 1 and its path equals hit_path, and 0 otherwise.
    static int Router(tarn_event_t *ev, void **result, uint64_t *size)
    {
        if (ev->event_id != TARN_EVENT_PROCEXCL_CHECK || ev->dst_module_id != TARN_MODULE_PROCEXCL)
            return -1;
        ++calls;
        // The payload as the fake reads it: a leading flag followed by the process path to check.
        struct Rec {
            uint32_t one;
            const char *path;
        } *rec = static_cast<Rec *>(ev->payload);
        auto *v = static_cast<uint32_t *>(malloc(4));
        *v = rec->one == 1 && hit_path == rec->path;
        *result = v;
        *size = 4;
        // 0 tells the caller that result and size were filled in.
        return 0;
    }
};
std::atomic<int> ProcExcl::calls{0};
std::string ProcExcl::hit_path;

// Volume name callback for guest paths. It returns -1 when the buffer size in len is under 3
// bytes, since "C:" and its NUL need three. Otherwise it writes "C:", sets status to 0 and returns
// 0.
int VolumeC(void *, char *name, uint32_t *len, int32_t *status)
{
    if (*len < 3)
        return -1;
    strcpy(name, "C:");
    *status = 0;
    return 0;
}

// Each case builds a profile, registers it and checks the code that file_in_exclude_table returns
// for one target; 0 means no rule applied. Directory entries match only paths strictly below them.
// File names and extensions ignore letter case, and a ":s" stream suffix bypasses the extension
// rules. A scan_dir_list made only of wildcard entries does not narrow the scan. With blank items
// allowed, an empty scan directory widens the scan, but an empty exclusion directory does not
// exclude everything.
TEST(Exclusion, Table)
{
    // Fields mirror the profile lists, the blank-item flag, the scanned target and the process
    // that opened it. A null target stands for longpath.
    struct Case {
        const char *name;
        const char *dirs, *files, *scan_dirs, *ext_process, *ext_exclude, *ext_block;
        int8_t blank;
        const char *target;
        const char *process;
        int want;
    } cases[] = {
        {"dir prefix", "/tmp", nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/tmp/a", nullptr, 6},
        {"dir sibling", "/tmp", nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/tmpx/a", nullptr, 0},
        {"dir trailing sep", "/tmp/", nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/tmp/a", nullptr, 6},
        {"dir itself", "/tmp", nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/tmp", nullptr, 0},
        {"file case", nullptr, "/tmp/A.EXE", nullptr, nullptr, nullptr, nullptr, 0, "/tmp/a.exe", nullptr, 7},
        {"process ext txt", nullptr, nullptr, nullptr, "exe,dll", nullptr, nullptr, 0, "/d/a.txt", nullptr, 5},
        {"process ext EXE", nullptr, nullptr, nullptr, "exe,dll", nullptr, nullptr, 0, "/d/a.EXE", nullptr, 0},
        {"process no ext", nullptr, nullptr, nullptr, "exe,dll", nullptr, nullptr, 0, "/d/a", nullptr, 5},
        {"stream skips ext", nullptr, nullptr, nullptr, "exe", "txt", nullptr, 0, "/d/f.txt:s", nullptr, 0},
        {"excluded ext", nullptr, nullptr, nullptr, nullptr, "TXT", nullptr, 0, "/d/f.txt", nullptr, 5},
        {"blocked ext", nullptr, nullptr, nullptr, nullptr, nullptr, "js", 0, "/d/f.JS", nullptr, 9},
        {"scan dirs wildcard only", nullptr, nullptr, "/x/*,/y*", nullptr, nullptr, nullptr, 0, "/d/f", nullptr, 0},
        {"scan dirs outside", nullptr, nullptr, "/x,/y/*", nullptr, nullptr, nullptr, 0, "/d/f", nullptr, 6},
        {"scan dirs inside", nullptr, nullptr, "/x,/d", nullptr, nullptr, nullptr, 0, "/d/f", nullptr, 0},
        {"empty dir entry", ",/tmp", nullptr, nullptr, nullptr, nullptr, nullptr, 1, "/etc/passwd", nullptr, 0},
        {"empty dir entry 2", "/tmp,", nullptr, nullptr, nullptr, nullptr, nullptr, 1, "/tmp/x", nullptr, 6},
        {"empty scan dir widens", nullptr, nullptr, ",/x", nullptr, nullptr, nullptr, 1, "/d/f", nullptr, 0},
        {"wildcard folder", "/var/*/cache/", nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/var/lib/cache/f", nullptr, 6},
        {"wildcard folder deep", "/home/*", nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/home/u/a/b", nullptr, 6},
        {"wildcard name", nullptr, "*.LOG", nullptr, nullptr, nullptr, nullptr, 0, "/var/x/app.log", nullptr, 7},
        {"wildcard name ?", nullptr, "a?c", nullptr, nullptr, nullptr, nullptr, 0, "/d/a\xc3\xa9" "c", nullptr, 7},
        {"process excluded", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/d/f", "/bin/excl", 15},
        {"process not excluded", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/d/f", "/bin/other", 0},
        {"too long", "/", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0},
        // A path that climbs out with ".." is not where its text says.
        {"dotdot leaves dir", "/data/excl", nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/data/excl/../etc/x.exe", nullptr, 0},
        {"dotdot leaves wildcard dir", "/data/excl/*", nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/data/excl/sub/../../../etc/x", nullptr, 0},
        {"dotdot guest path", "c:\\excl", nullptr, nullptr, nullptr, nullptr, nullptr, 0, "C:\\excl\\..\\win\\x", nullptr, 0},
        {"dotdot file entry", nullptr, "/data/excl/x", nullptr, nullptr, nullptr, nullptr, 0, "/data/excl/x/../x", nullptr, 0},
        {"dotdot into scan dir", nullptr, nullptr, "/d", nullptr, nullptr, nullptr, 0, "/x/../d/f", nullptr, 0},
        {"dotdot keeps name rule", nullptr, "*.log", nullptr, nullptr, nullptr, nullptr, 0, "/a/../b/app.log", nullptr, 7},
        {"dotdot keeps ext rule", "/a", nullptr, nullptr, nullptr, "tmp", nullptr, 0, "/a/../b/f.tmp", nullptr, 5},
        {"dots in a name", "/data/excl", nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/data/excl/..x/../a..", nullptr, 0},
        {"dots name only", "/data/excl", nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/data/excl/..x/a..", nullptr, 6},
        {"prefix not folder", "/data/excl", nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/data/excluded/x", nullptr, 0},
    };
    // 1024 characters in all, one past the 1023 the split accepts for an item. The "too long" case
    // expects this path to match nothing, even though its profile excludes "/".
    std::string longpath = "/" + std::string(1023, 'a');
    // The router is swapped for the whole table and restored only after the manager is gone.
    // Process-exclusion checks therefore reach ProcExcl and not a real module.
    tarn_event_router_fn old = tarn_event_set_router(ProcExcl::Router);
    ProcExcl::hit_path = "/bin/excl";
    // One manager serves every case. Cases with equal profiles get back the same shared record,
    // and each expectation depends only on that profile.
    scanctrl_am_config_manager *m = scanctrl_am_config_manager_new();
    for (const auto &c : cases) {
        auto cfg = MakeConfig(c.dirs, c.files, c.scan_dirs);
        cfg->list_allow_blank_item = c.blank;
        cfg->extlist_Process = c.ext_process ? strdup(c.ext_process) : nullptr;
        cfg->extlist_ProcessExclude = c.ext_exclude ? strdup(c.ext_exclude) : nullptr;
        cfg->extlist_ProcessBlock = c.ext_block ? strdup(c.ext_block) : nullptr;
        scanctrl_am_config_info *info = scanctrl_am_config_add(m, cfg.get());
        ASSERT_NE(nullptr, info);
        Result r(c.target ? c.target : longpath.c_str());
        if (c.process)
            r.r->process_image_path = strdup(c.process);
        // The first argument is null in every call of this file.
        EXPECT_EQ(c.want, file_in_exclude_table(nullptr, info, r.r)) << c.name;
    }
    scanctrl_am_config_manager_delete(m);
    // Restoring the previous router keeps the fake from answering events in later tests.
    tarn_event_set_router(old);
}

// With no configuration record the call still returns 0 and stores the extension. The extension is
// the text after the last dot of the file name, in its own case, so "archive.tar.GZ" gives "GZ". A
// dot only in a folder name, as in "d.x", leaves it empty.
TEST(Exclusion, ExtensionStoredAndNoRecord)
{
    Result r("/d/archive.tar.GZ");
    EXPECT_EQ(0, file_in_exclude_table(nullptr, nullptr, r.r));
    EXPECT_STREQ("GZ", r.r->extension);
    Result s("/d.x/noext");
    EXPECT_EQ(0, file_in_exclude_table(nullptr, nullptr, s.r));
    EXPECT_STREQ("", s.r->extension);
}

// A guest file is seen through a host mount. The target is the mount prefix plus the guest path,
// and mount_prefix_len marks where the guest path starts.
TEST(Exclusion, DriveEntryOnGuestPath)
{
    // A drive-qualified entry written with backslashes. It can match only once the volume callback
    // names the guest path's drive.
    auto cfg = MakeConfig("C:\\Windows");
    scanctrl_am_config_info *info = am_config_info_new(tarn_am_config_copy(cfg.get()));
    // The prefix is 9 bytes, so with mount_prefix_len set to that, a target ending in
    // "\Windows\system32\x.dll" is compared from its backslash onward.
    const char *prefix = "/mnt/g1/C";
    // Only a file under "\Windows" with volume status 0 is expected to match. A sibling folder
    // gives 0, and status 1 gives 0 even under "\Windows".
    struct Case {
        const char *guest_path;
        uint8_t status;
        int want;
    } cases[] = {{"\\Windows\\system32\\x.dll", 0, 6}, {"\\Program Files\\x.dll", 0, 0}, {"\\Windows\\x.dll", 1, 0}};
    for (const auto &c : cases) {
        Result r((std::string(prefix) + c.guest_path).c_str());
        r.r->mount_prefix_len = uint32_t(strlen(prefix));
        r.r->volume_status = c.status;
        // VolumeC supplies "C:" as the drive of the guest path.
        r.r->volume_name_cb = VolumeC;
        EXPECT_EQ(c.want, file_in_exclude_table(nullptr, info, r.r)) << c.guest_path;
    }
    am_config_info_delete(info);
}

// An extension pattern with "?" is compared literally unless the info's match_options carry
// SCANCTRL_MATCH_WILDCARD_EXT. The same info and result serve both calls, so only that bit differs
// between them.
TEST(Exclusion, WildcardExtensionsOnlyWithOptionBit)
{
    auto cfg = MakeConfig();
    cfg->extlist_ProcessExclude = strdup("t?t");
    scanctrl_am_config_info *info = am_config_info_new(tarn_am_config_copy(cfg.get()));
    Result r("/d/a.txt");
    EXPECT_EQ(0, file_in_exclude_table(nullptr, info, r.r));
    info->match_options |= SCANCTRL_MATCH_WILDCARD_EXT;
    EXPECT_EQ(5, file_in_exclude_table(nullptr, info, r.r));
    am_config_info_delete(info);
}

TEST(MimeAndOffsets, Basics)
{
    // A NULL-terminated pattern list. The MIME match ignores case and lets "*" stand for any
    // subtype.
    char *pats[] = {const_cast<char *>("text/*"), nullptr};
    EXPECT_EQ(1, scanctrl_mime_type_matching("TEXT/html", pats));
    EXPECT_EQ(0, scanctrl_mime_type_matching("image/png", pats));
    // A null pattern list matches nothing.
    EXPECT_EQ(0, scanctrl_mime_type_matching("image/png", nullptr));
    int sep, dot, colon;
    const char *p = "C:\\d/x.y.z:s";
    // The call returns the path itself and fills three offsets, each one past the character found.
    // The last separator '/' is at index 4, so sep is 5, where the name "x.y.z" begins. The last
    // dot at index 8 gives dot 9, where "z" begins. The colon at index 10 gives colon 11, where
    // the stream "s" begins, and the drive colon at index 1 is not the one reported.
    EXPECT_EQ(p, scanctrl_get_fname_offset(p, &sep, &dot, &colon));
    EXPECT_EQ(5, sep);
    EXPECT_EQ(9, dot);
    EXPECT_EQ(11, colon);
}

int g_engines = 0;
// Fake engine factory that counts engine requests. It returns the counter's address as the engine,
// so a test can see which record got one.
void *CountingEngine(void *, scanctrl_am_config_info *)
{
    ++g_engines;
    return &g_engines;
}

// Two equal profiles yield one record and one engine, and a third, different profile yields a
// second record. The factory therefore runs twice for three adds.
TEST(ConfigManager, EqualProfilesShareOneRecordAndEngine)
{
    scanctrl_engine_new_fn old = scanctrl_am_config_set_engine_factory(CountingEngine);
    g_engines = 0;
    scanctrl_am_config_manager *m = scanctrl_am_config_manager_new();
    auto a = MakeConfig("/tmp"), b = MakeConfig("/tmp"), c = MakeConfig("/var");
    scanctrl_am_config_info *ia = scanctrl_am_config_add(m, a.get());
    EXPECT_EQ(ia, scanctrl_am_config_add(m, b.get()));
    scanctrl_am_config_info *ic = scanctrl_am_config_add(m, c.get());
    EXPECT_NE(ia, ic);
    EXPECT_EQ(2, g_engines);
    EXPECT_EQ(&g_engines, ia->engine);
    // The manager keeps its newest record at the head of its list.
    EXPECT_EQ(ic, m->configs->data); // newest first
    EXPECT_EQ(0, ia->ref);           // add takes none
    // Ids come from the manager, start at 1 and rise by one per call. A null manager gives -1.
    EXPECT_EQ(1, tarn_am_config_get_new_id(m));
    EXPECT_EQ(2, tarn_am_config_get_new_id(m));
    EXPECT_EQ(-1, tarn_am_config_get_new_id(nullptr));
    scanctrl_am_config_manager_delete(m);
    scanctrl_am_config_set_engine_factory(old);
}

TEST(ConfigManager, BadArguments)
{
    auto a = MakeConfig();
    // A zero-filled manager that was never made by scanctrl_am_config_manager_new. Add, check and
    // delete must all refuse it.
    scanctrl_am_config_manager fake{};
    EXPECT_EQ(nullptr, scanctrl_am_config_add(&fake, a.get()));
    EXPECT_EQ(nullptr, scanctrl_am_config_add(nullptr, a.get()));
    scanctrl_am_config_manager *m = scanctrl_am_config_manager_new();
    EXPECT_EQ(nullptr, scanctrl_am_config_add(m, nullptr));
    EXPECT_EQ(nullptr, scanctrl_am_config_manager_check(&fake));
    EXPECT_EQ(nullptr, am_config_info_check(nullptr));
    // The increment reports 0 for a null info.
    EXPECT_EQ(0, am_config_info_ref_inc(nullptr));
    scanctrl_am_config_manager_delete(&fake); // refused, nothing freed
    scanctrl_am_config_manager_delete(m);
}

// Allocation failure is injected after n successful allocations, for n = 0, 1, 2 and on, until one
// add survives. Every failing attempt must return null and leave the manager's list empty. The cap
// of 200 only bounds the loop.
TEST(ConfigManager, AllocationFailuresGiveNullAndLeakNothing)
{
    auto cfg = MakeConfig("/a,/b", "x,y", "/s");
    cfg->extlist_Process = strdup("exe,dll");
    cfg->mime_typelist_Process = strdup("text/*");
    bool reached_success = false;
    for (int n = 0; n < 200 && !reached_success; ++n) {
        scanctrl_am_config_manager *m = scanctrl_am_config_manager_new();
        ASSERT_NE(nullptr, m);
        // Injection spans only the add, so creating and deleting the manager use normal
        // allocation.
        tarn_records_fail_alloc_after(n);
        scanctrl_am_config_info *info = scanctrl_am_config_add(m, cfg.get());
        tarn_records_fail_alloc_after(-1);
        if (info) {
            reached_success = true;
            // The first add that succeeds must still hold the full split of "exe,dll" into two
            // items.
            EXPECT_EQ(2u, Items(info->extlist_Process).size());
        } else {
            EXPECT_EQ(nullptr, m->configs);
        }
        scanctrl_am_config_manager_delete(m);
    }
    EXPECT_TRUE(reached_success);
}

// Eight threads each run 10000 balanced increment and decrement pairs on both counters, then keep
// one reference. A lost update under contention would show as a ref other than 8 or an engine_ref
// other than 0.
TEST(ConfigInfo, CountsFromEightThreadsAndDeferredDelete)
{
    auto cfg = MakeConfig();
    scanctrl_am_config_info *info = am_config_info_new(tarn_am_config_copy(cfg.get()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([info] {
            for (int i = 0; i < 10000; ++i) {
                am_config_info_ref_inc(info);
                am_config_info_engine_ref_inc(info);
                am_config_info_ref_dec(info);
                am_config_info_engine_ref_dec(info);
            }
            am_config_info_ref_inc(info);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(8, info->ref);
    EXPECT_EQ(0, info->engine_ref);
    // Deleted while held: the last holder frees it (ASan reports a leak or a
    // double free otherwise).
    am_config_info_engine_ref_inc(info);
    am_config_info_delete(info);
    // The eight plain references go first and the engine reference last, and that final decrement
    // must report 0.
    for (int i = 0; i < 8; ++i)
        am_config_info_ref_dec(info);
    EXPECT_EQ(0, am_config_info_engine_ref_dec(info));
}

// ---- guest table ----

scanctrl_am_config_info *NewInfo(const char *dirs)
{
    // An info over a copy of a profile that sets only the exception directories; the caller
    // deletes it.
    auto cfg = MakeConfig(dirs);
    return am_config_info_new(tarn_am_config_copy(cfg.get()));
}

// A guest record as the assignment handler makes it: one reference per slot.
scanctrl_am_vm *Guest(const char *id, scanctrl_am_config_info *rt, scanctrl_am_config_info *manual)
{
    // scanctrl_vm_id_set copies the id into the record's fixed id buffer.
    scanctrl_am_vm *vm = scanctrl_am_vm_new();
    scanctrl_vm_id_set(vm->vm_id, id, strlen(id));
    // Every real-time slot points at rt, and the GuestTable tests show there are 168 of them.
    for (auto &s : vm->rt_config) {
        s = rt;
        if (rt)
            am_config_info_ref_inc(rt);
    }
    vm->manual_config = manual;
    if (manual)
        am_config_info_ref_inc(manual);
    return vm;
}

TEST(GuestTable, ReassignmentKeepsOneRecordAndOneReferencePerSlot)
{
    scanctrl_am_vm_manager *m = scanctrl_am_vm_manager_new();
    scanctrl_am_config_info *a = NewInfo("/a"), *b = NewInfo("/b");
    // first holds a in its 168 real-time slots and its manual slot, which gives 169 references
    // once the record is added.
    scanctrl_am_vm *first = Guest("guest-1", a, a);
    EXPECT_EQ(first, scanctrl_am_vm_add(m, first));
    EXPECT_EQ(169, a->ref);
    // Same guest, other letter case, now on b for real-time and a for manual.
    scanctrl_am_vm *second = Guest("GUEST-1", b, a);
    // An id that differs only in case names the same guest, so add returns the record already in
    // the table and not second.
    scanctrl_am_vm *kept = scanctrl_am_vm_add(m, second);
    EXPECT_EQ(first, kept);
    // Delete returns the record it freed. Before the add, a held 170 references (169 from first, 1
    // from second) and b held 168 from second. After the add and this delete, each slot of the
    // kept record accounts for exactly one reference.
    EXPECT_EQ(second, scanctrl_am_vm_delete(second));
    EXPECT_EQ(1u, g_list_length(m->vms));
    EXPECT_EQ(1, a->ref);   // manual slot only
    EXPECT_EQ(168, b->ref); // one per hour
    // The kept record takes the spelling of the newest assignment.
    EXPECT_STREQ("GUEST-1", kept->vm_id);
    // Real-time slots run from index 0 to 167, and the manual type has only slot 0.
    EXPECT_EQ(b, scanctrl_am_vm_slot(kept, TARN_PROFILE_TYPE_REALTIME, 167));
    EXPECT_EQ(a, scanctrl_am_vm_slot(kept, TARN_PROFILE_TYPE_MANUAL, 0));
    // The scheduled slot was never set, and profile type 4 gives null as well.
    EXPECT_EQ(nullptr, scanctrl_am_vm_slot(kept, TARN_PROFILE_TYPE_SCHEDULED, 0));
    EXPECT_EQ(nullptr, scanctrl_am_vm_slot(kept, 4, 0));
    // All 170 slots: set every one and reassign; each ends with one reference.
    scanctrl_am_vm *full = Guest("guest-1", a, a);
    full->scheduled_config = a;
    am_config_info_ref_inc(a);
    scanctrl_am_vm_add(m, full);
    scanctrl_am_vm_delete(full);
    // After the reassignment and deleting full, a is held once per slot of the kept record, 170 in
    // all, and all of b's references are gone.
    EXPECT_EQ(170, a->ref);
    EXPECT_EQ(0, b->ref);
    scanctrl_am_vm_manager_delete(m);
    // Deleting the manager releases every reference its records held.
    EXPECT_EQ(0, a->ref);
    am_config_info_delete(a);
    am_config_info_delete(b);
}

TEST(GuestTable, LookupsAndTags)
{
    scanctrl_am_vm_manager *m = scanctrl_am_vm_manager_new();
    scanctrl_am_vm *empty = Guest("0000-0000-0000", nullptr, nullptr);
    scanctrl_am_vm_add(m, empty);
    // A short payload, and one with bytes after its NUL, find the guest.
    char shortid[15];
    // Exactly the 14 characters and their NUL, with no byte beyond, so the lookup must not read
    // past the terminator.
    memcpy(shortid, "0000-0000-0000", 15);
    EXPECT_EQ(empty, scanctrl_am_vm_find(m, shortid, 0));
    char padded[48];
    // Every byte after the NUL is 'Z', and the lookup must ignore them.
    memset(padded, 'Z', sizeof padded);
    memcpy(padded, "0000-0000-0000", 15);
    EXPECT_EQ(empty, scanctrl_am_vm_find(m, padded, 0));
    // A shorter id and one that differs in its last character are not matches.
    EXPECT_EQ(nullptr, scanctrl_am_vm_find(m, "0000-0000-000", 0));
    EXPECT_EQ(nullptr, scanctrl_am_vm_find(m, "0000-0000-000A", 0));
    // Stored ids are zero-padded whatever the source held after its NUL.
    char id[48];
    // The copy keeps the 14 characters and zero-fills everything after them, down to the last byte
    // at index 47.
    scanctrl_vm_id_set(id, padded, sizeof padded);
    EXPECT_EQ(0, memcmp(id, "0000-0000-0000\0\0\0", 17));
    EXPECT_EQ('\0', id[47]);
    // A 60-character source is cut to 47 characters plus the terminator, which fills the 48-byte
    // id buffer.
    scanctrl_vm_id_set(id, std::string(60, 'k').c_str(), 60);
    EXPECT_EQ(47u, strnlen(id, 48));
    // Exact lookup minds the case; the table's own comparison does not.
    scanctrl_am_vm *lower = Guest("guest-a", nullptr, nullptr);
    scanctrl_am_vm_add(m, lower);
    // The last argument picks the comparison: 0 compares exactly and 1 ignores letter case.
    EXPECT_EQ(nullptr, scanctrl_am_vm_find(m, "GUEST-A", 0));
    EXPECT_EQ(lower, scanctrl_am_vm_find(m, "GUEST-A", 1));
    // A copy must compare equal to its original under scanctrl_am_vm_equal.
    scanctrl_am_vm *copy = scanctrl_am_vm_copy(lower);
    EXPECT_TRUE(scanctrl_am_vm_equal(copy, lower));
    free(copy); // a copy holds no references
    // A mistagged record is not freed; deleting an empty guest changes no count.
    scanctrl_am_vm bogus{};
    // A zero-filled record was not made by scanctrl_am_vm_new, so delete refuses it and returns
    // null.
    EXPECT_EQ(nullptr, scanctrl_am_vm_delete(&bogus));
    EXPECT_EQ(nullptr, scanctrl_am_vm_add(m, nullptr));
    scanctrl_am_vm_manager fake{};
    // A zero-filled manager is refused the same way.
    EXPECT_EQ(nullptr, scanctrl_am_vm_add(&fake, lower));
    // Unlinking takes the record out of the table, and it is deleted by hand afterwards.
    scanctrl_am_vm_unlink(m, lower);
    EXPECT_EQ(nullptr, scanctrl_am_vm_find(m, "guest-a", 1));
    scanctrl_am_vm_delete(lower);
    // Only the guest with the all-zero id remains.
    EXPECT_EQ(1u, g_list_length(m->vms));
    scanctrl_am_vm_manager_delete(m);
}

// Many guests: each is found by its own id, case-folded or exact, after
// reassignments that change the id's case and after others leave.
TEST(GuestTable, ManyGuestsStayFindable)
{
    scanctrl_am_vm_manager *m = scanctrl_am_vm_manager_new();
    // 300 guests, named "guest-0" to "guest-299".
    const int n = 300;
    std::vector<scanctrl_am_vm *> vms;
    for (int i = 0; i < n; ++i) {
        vms.push_back(Guest(("guest-" + std::to_string(i)).c_str(), nullptr, nullptr));
        // Each id is new, so add returns the record passed in.
        ASSERT_EQ(vms.back(), scanctrl_am_vm_add(m, vms.back()));
    }
    scanctrl_am_vm *upper = Guest("GUEST-7", nullptr, nullptr);
    // The reassignment keeps vms[7] but stores the new spelling. Exact lookup then needs the
    // capitals, and the old lowercase spelling fails.
    EXPECT_EQ(vms[7], scanctrl_am_vm_add(m, upper));   // same guest, now spelled in capitals
    scanctrl_am_vm_delete(upper);
    EXPECT_EQ(vms[7], scanctrl_am_vm_find(m, "GUEST-7", 0));
    EXPECT_EQ(nullptr, scanctrl_am_vm_find(m, "guest-7", 0));
    // Every even-numbered guest is unlinked and freed, which leaves 150.
    for (int i = 0; i < n; i += 2) {
        scanctrl_am_vm_unlink(m, vms[size_t(i)]);
        scanctrl_am_vm_delete(vms[size_t(i)]);
    }
    for (int i = 1; i < n; i += 2) {
        // Guest 7 is looked up in the spelling that the reassignment gave it.
        const std::string id = (i == 7 ? "GUEST-" : "guest-") + std::to_string(i);
        EXPECT_EQ(vms[size_t(i)], scanctrl_am_vm_find(m, id.c_str(), 0)) << id;
        // Case-folded lookup finds each remaining guest under a third spelling, "Guest-".
        EXPECT_EQ(vms[size_t(i)], scanctrl_am_vm_find(m, ("Guest-" + std::to_string(i)).c_str(), 1)) << id;
        // The removed even neighbour must not be found, even case-folded.
        EXPECT_EQ(nullptr, scanctrl_am_vm_find(m, ("guest-" + std::to_string(i - 1)).c_str(), 1)) << id;
    }
    EXPECT_EQ(unsigned(n / 2), g_list_length(m->vms));
    scanctrl_am_vm_manager_delete(m);
}

} // namespace

namespace {

TEST(DumpXqc, PrintsSectionsAndReportsFailedQueries)
{
    // XQInit fills ctx, and XQQuit at the end releases it.
    XQC ctx = 0;
    ASSERT_EQ(0, XQInit(0, "test", 0, &ctx));
    // scanctrl_dump_xqc prints to stdout, so its output is captured and searched for each heading.
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, scanctrl_dump_xqc(ctx));
    std::string out = testing::internal::GetCapturedStdout();
    for (const char *s : {"[XQC]===================== [Version] =====================", "[Ext]", "[Flags]",
                          "[Scan Layers]", "[Config]", "[Path]", "[Limits]", "[Others]", "[Action]", "enabled.",
                          "detections known:"})
        EXPECT_NE(std::string::npos, out.find(s)) << s;
    // The next XQGetConfig call returns -5. The dump then returns -1 and prints the failing call
    // and its code.
    zenta_test_fail_next("XQGetConfig", -5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, scanctrl_dump_xqc(ctx));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("XQGetConfig() failed: -5"));
    // Clears the injected failure so later tests see normal engine calls.
    zenta_test_reset();
    XQQuit(ctx);
}

} // namespace
