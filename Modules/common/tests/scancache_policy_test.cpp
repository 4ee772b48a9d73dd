/*
 * Checks the records the scan cache keys on: how an include list and an exclude list decide a
 * name, that the plain pattern shapes agree with GLib's matcher, and that setting a record again
 * leaves an earlier holder's reference intact. Each record is taken with a get and given back with
 * a put. The set and get calls take no handle, so every case shares one table, and each case picks
 * its own tenant and id unless it means to replace a record. The four arguments of a policy key
 * are tenant, then policy id.
 */
#include <gtest/gtest.h>

#include <string>

#include "scancache/cache.h"
#include "scancache/config.h"
#include "scancache/policy.h"

namespace {

TEST(ScanCachePolicy, MatchTable)
{
    struct {
        const char *includes;
        const char *excludes;
        const char *name;
        bool want;
    } cases[] = {
        {"*.exe", "/tmp/*", "/TMP/A.EXE", false},   // lower-cased, then excluded
        {"*.exe", "/tmp/*", "/opt/a.EXE", true},
        {"", "", "/anything", true},
        {nullptr, nullptr, "/anything", true},
        {",,", "", "/anything", true},               // two commas: empty map
        {"*.doc", "", "/a/b.txt", false},
        {"*.doc", "", "/a/\xff\xfe.txt", true},      // not valid UTF-8: matches
        {"*.DOC", "", "/a/B.Doc", true},             // patterns lower-cased too
        {"", "*.log", "/var/x.log", false},
        {"", "*.log", "/var/x.txt", true},
        {"*.exe,,*.dll", "", "/lib/a.dll", true},
        {"/home/?/x", "", "/home/u/x", true},
        {"/home/?/x", "", "/home/uu/x", false},
        {"*.ÉXE", "", "/bin/é.éxe", true},           // UTF-8 down-casing
        {"\xc3\x28", "", "/x", true},                // an invalid pattern is skipped: empty maps
        {"*.exe", "\xff*", "/a.exe", true},
    };
    // Ids start at 101 and rise once per case, so no case reads a policy an earlier case laid
    // under the same key.
    uint32_t id = 100;
    for (const auto &c : cases) {
        scancache_policy_set(1, ++id, 60, 0, c.includes, c.excludes);
        scancache_policy_s *p = scancache_policy_get(1, id);
        ASSERT_NE(p, nullptr);
        // A name is decided after lower-casing: it must match some include pattern and no exclude
        // pattern, and an empty include list lets every name through.
        EXPECT_EQ(scancache_policy_match(p, c.name), c.want ? 1 : 0)
            << (c.includes ? c.includes : "null") << " | " << (c.excludes ? c.excludes : "null") << " | " << c.name;
        // Gives back the reference the get above took; without it the replaced or tested policy
        // would stay alive.
        scancache_policy_put(p);
    }
    // A null policy decides every name as refused rather than failing.
    EXPECT_EQ(scancache_policy_match(nullptr, "/x"), 0);
    EXPECT_EQ(PolicyWrapper::build_map(",,").size(), 0u);
    // Three items fold to one only because patterns are lower-cased before duplicates are dropped:
    // "*.EXE" becomes "*.exe".
    EXPECT_EQ(PolicyWrapper::build_map("*.exe,*.EXE,*.exe").size(), 1u);
}

// Plain shapes are compared without GLib: every shape, near misses included,
// must decide as GLib's pattern match on the lower-cased name does.
TEST(ScanCachePolicy, PlainShapesAgreeWithGlib)
{
    // The list mixes literal, prefix, suffix, infix, lone-star and '?' shapes, so each kind of
    // pattern is checked.
    const char *patterns[] = {"a.exe", "/tmp/*", "*.exe", "*sys*", "*", "**", "*.e*e", "a?c*", "*x", "x*",
                              "/opt/a.exe*", "*/opt/a.exe"};
    const char *names[] = {"", "a.exe", "A.EXE", "a.exe.bak", "/tmp/", "/tmp", "/TMP/x", "/opt/a.exe", "x.exe",
                           ".exe", "exe", "/usr/sys32/x", "sys", "abc", "x", "xx", "/opt/a.ex"};
    uint32_t id = 500;
    for (const char *pat : patterns) {
        scancache_policy_set(1, ++id, 60, 0, pat, "");
        scancache_policy_s *p = scancache_policy_get(1, id);
        ASSERT_NE(p, nullptr);
        GPatternSpec *spec = g_pattern_spec_new(pat);
        for (const char *name : names) {
            // The cache lower-cases the name itself, so GLib is given the down-cased name to
            // decide the same question.
            gchar *lower = g_utf8_strdown(name, -1);
            EXPECT_EQ(scancache_policy_match(p, name), g_pattern_spec_match_string(spec, lower) ? 1 : 0)
                << pat << " | " << name;
            g_free(lower);
        }
        g_pattern_spec_free(spec);
        scancache_policy_put(p);
    }
}

TEST(ScanCachePolicy, ReplacementKeepsTheHoldersCopyValid)
{
    scancache_policy_set(2, 1, 30, 1, "*.a", "");
    // The reference taken here must outlive the replacement below and keep the first settings.
    scancache_policy_s *old = scancache_policy_get(2, 1);
    ASSERT_NE(old, nullptr);
    scancache_policy_set(2, 1, 90, 0, "*.b", "");
    scancache_policy_s *now = scancache_policy_get(2, 1);
    ASSERT_NE(now, nullptr);
    // Setting the same key again lays a new record instead of changing the old one in place, which
    // is why the old fields still read 30 and use_usn.
    EXPECT_NE(old, now);
    EXPECT_EQ(old->expiry, 30u);
    EXPECT_TRUE(old->use_usn);
    EXPECT_EQ(scancache_policy_match(old, "/x.a"), 1);
    EXPECT_EQ(now->expiry, 90u);
    EXPECT_FALSE(now->use_usn);
    EXPECT_EQ(scancache_policy_match(now, "/x.a"), 0);
    scancache_policy_put(old); // the last reference: destroyed here
    scancache_policy_put(now);
    // A null reference is accepted and does nothing.
    scancache_policy_put(nullptr);
    EXPECT_EQ(scancache_policy_get(2, 99), nullptr);
}

TEST(ScanCachePolicy, KeysOrderByTenantThenPolicy)
{
    // With a tenant of 0x80000000, a signed comparison would read it as negative and sort it
    // before a; unsigned, it sorts after.
    PolicyKey a{2, 1}, b{1, 9}, c{1, 10}, big{0x80000000u, 0};
    EXPECT_TRUE(b < a);
    EXPECT_FALSE(a < b);
    EXPECT_TRUE(b < c);
    EXPECT_TRUE(a < big); // unsigned comparison
}

TEST(ScanCacheConfig, SetTwiceKeepsTheSecondAndTheHoldersFirst)
{
    scancache_vm_cfg_set("vm-1", SCANCACHE_TYPE_AM, 5, 3, "text-1");
    scancache_vmconfig_s *first = scancache_vm_cfg_get("vm-1", SCANCACHE_TYPE_AM);
    ASSERT_NE(first, nullptr);
    // The name joins the guest id, "/ " and the type's number; AM is 0 here, IM 3 below.
    EXPECT_EQ(first->name, "vm-1/ 0");
    scancache_vm_cfg_set("vm-1", SCANCACHE_TYPE_AM, 6, 3, "text-2");
    scancache_vmconfig_s *second = scancache_vm_cfg_get("vm-1", SCANCACHE_TYPE_AM);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->policy_id, 5u);
    EXPECT_EQ(second->policy_id, 6u);
    // The two sets differ in policy id and text, so the digests must differ.
    EXPECT_NE(memcmp(first->digest, second->digest, SCANCACHE_DIGEST_LEN), 0);
    scancache_vm_cfg_put(first);
    scancache_vm_cfg_put(second);
    scancache_vm_cfg_put(nullptr);

    scancache_vm_cfg_set("0000-0000-0000", SCANCACHE_TYPE_IM, 0, 0, "");
    scancache_vmconfig_s *im = scancache_vm_cfg_get("0000-0000-0000", SCANCACHE_TYPE_IM);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(im->name, "0000-0000-0000/ 3");
    scancache_vm_cfg_put(im);
    // Setting IM for this guest does not make an AM configuration.
    EXPECT_EQ(scancache_vm_cfg_get("0000-0000-0000", SCANCACHE_TYPE_AM), nullptr);

    // Types have separate configurations; the digest depends only on
    // policy, tenant and text.
    scancache_vm_cfg_set("vm-2", SCANCACHE_TYPE_AM, 1, 1, "same");
    scancache_vm_cfg_set("vm-2", SCANCACHE_TYPE_AM_S, 1, 1, "same");
    scancache_vmconfig_s *t0 = scancache_vm_cfg_get("vm-2", SCANCACHE_TYPE_AM);
    scancache_vmconfig_s *t1 = scancache_vm_cfg_get("vm-2", SCANCACHE_TYPE_AM_S);
    ASSERT_TRUE(t0 && t1);
    EXPECT_NE(t0, t1);
    // Equal policy, tenant and text give an equal digest even though the type differs.
    EXPECT_EQ(memcmp(t0->digest, t1->digest, SCANCACHE_DIGEST_LEN), 0);
    scancache_vm_cfg_put(t0);
    scancache_vm_cfg_put(t1);
}

} // namespace
