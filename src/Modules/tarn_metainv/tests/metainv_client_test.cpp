// Inventory client: queries, getters and process chains against the fake
// inventory module.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fakeinv_loader.h"
#include "metainvUtil.h"
#include "processChain.h"
#include "tarn_common.h"
#include "zenta_testio.h"

namespace {

// The 129-byte buffer fits a 64-byte digest as 128 hex characters plus the terminator, so n must
// stay at or below 64.
std::string Hex(const uint8_t *p, size_t n)
{
    char text[129];
    hash_binary_to_string(p, text, n, 0);
    return text;
}

// The reference hex digest that every query result in these tests is compared against.
std::string Digest(const char *name, const std::string &data)
{
    return DigestHex(name, data);
}

// Every test runs against the fake inventory module loaded from the build library directory.
// TearDown clears FIPS mode because some tests turn it on.
class Client : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(inv_.Ok()); }
    void TearDown() override { tarn_fips_mode_on = 0; }

    // A hash query over content through a memory plug-in.
    int Query(MetaInvUtil &u, uint32_t wanted, const char *path = "/data/file.bin")
    {
        // The memory plug-in lives only for this one QueryMeta call. Getters called afterwards can
        // read only what the client kept from the query.
        io_ = zenta_testio_mem_new(content_.data(), content_.size());
        MetaUtilQueryOption_t o{};
        o.wanted_flags = wanted;
        o.query_kind = METAINV_QUERY_KIND_HASH;
        o.path = path;
        o.size = content_.size();
        u.SetQueryOption(o);
        // The user data carries the plug-in and no engine context.
        MetaUtilUserData_t d{io_, nullptr};
        u.SetPrivateUserData(d);
        int rc = u.QueryMeta();
        zenta_testio_mem_free(io_);
        return rc;
    }

    // The fake reports type 7, subtype 3 and two colon-separated signers, which GetterTable reads
    // back.
    FakeInv inv_{TARN_BUILD_LIB_DIR, "type=7,subtype=3,signers=Alpha Corp:Beta"};
    std::string content_ = "hello inventory";
    XQIOPlugIn *io_ = nullptr;
};

TEST_F(Client, HashesEqualOpenSSLs)
{
    MetaInvUtil u;
    // The mask asked for here is wide enough that all four digests and the size come back.
    ASSERT_EQ(0, Query(u, 0x2Fu));
    char text[65];
    // Each buffer is the hex length plus a terminator: 40+1 for SHA-1, 64+1 for SHA-256, 32+1 for
    // MD5.
    ASSERT_EQ(0, u.GetFileSHA1String(text, 41));
    EXPECT_EQ(Digest("SHA1", content_), text);
    ASSERT_EQ(0, u.GetFileSHA256String(text, 65));
    EXPECT_EQ(Digest("SHA256", content_), text);
    ASSERT_EQ(0, u.GetFileMD5String(text, 33));
    EXPECT_EQ(Digest("MD5", content_), text);
    ASSERT_EQ(0, u.GetFilePathSHA1String(text, 41));
    EXPECT_EQ(Digest("SHA1", "/data/file.bin"), text);
    uint8_t raw[32];
    ASSERT_EQ(0, u.GetFileSHA1(raw, 20));
    EXPECT_EQ(Digest("SHA1", content_), Hex(raw, 20));
    uint64_t size = 0;
    EXPECT_EQ(0, u.GetFileSize(size));
    EXPECT_EQ(content_.size(), size);
    EXPECT_EQ(1, u.GetCacheExistence());
}

TEST_F(Client, GetterTable)
{
    MetaInvUtil u;
    // Only SHA-1 and MD5 are asked for, so every other getter has nothing to return.
    ASSERT_EQ(0, Query(u, METAINV_FLAG_SHA1 | METAINV_FLAG_MD5));
    uint8_t raw[40];
    char text[80];
    struct Case {
        const char *name;
        int rc;
    } cases[] = {
        {"sha1 string 40", u.GetFileSHA1String(text, 40)},
        {"sha1 string 41", u.GetFileSHA1String(text, 41)},
        {"sha1 string null", u.GetFileSHA1String(nullptr, 41)},
        {"sha1 raw 19", u.GetFileSHA1(raw, 19)},
        {"sha1 raw 20", u.GetFileSHA1(raw, 20)},
        {"md5 raw 15", u.GetFileMD5(raw, 15)},
        {"md5 raw 16", u.GetFileMD5(raw, 16)},
        {"md5 string 32", u.GetFileMD5String(text, 32)},
        {"sha256 absent", u.GetFileSHA256(raw, 32)},
        {"sha256 string absent", u.GetFileSHA256String(text, 65)},
        {"path sha1 absent", u.GetFilePathSHA1(raw, 20)},
    };
    // A string buffer one short of hex plus terminator (40, 32), a null buffer, or a raw buffer
    // one byte short (19, 15) gives 2. Exact sizes give 0, and a digest never asked for gives 1.
    int want[] = {2, 0, 2, 2, 0, 2, 0, 2, 1, 1, 1};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(want[i], cases[i].rc) << cases[i].name;
    int type = -1, sub = -1;
    // A getter returning 1 leaves its outputs untouched, so type keeps its -1.
    EXPECT_EQ(1, u.GetFileType(type, sub)); // not asked
    EXPECT_EQ(-1, type);
    std::list<std::string> signers;
    EXPECT_EQ(1, u.GetFileSignerList(signers));
    uint64_t size;
    EXPECT_EQ(1, u.GetFileSize(size));

    MetaInvUtil t;
    ASSERT_EQ(0, Query(t, METAINV_FLAG_FILE_TYPE | METAINV_FLAG_SIGNERS));
    EXPECT_EQ(0, t.GetFileType(type, sub));
    EXPECT_EQ(7, type);
    EXPECT_EQ(3, sub);
    EXPECT_EQ(0, t.GetFileSignerList(signers));
    EXPECT_EQ((std::list<std::string>{"Alpha Corp", "Beta"}), signers);

    // Worked conversions: 0x7 becomes 0x2E, 0x2 becomes 0x22, and 0x8 maps to nothing, giving 0.
    EXPECT_EQ(0x2Eu, MetaInvUtil::AMHashFlagToMetaInvHashFlag(0x7));
    EXPECT_EQ(0u, MetaInvUtil::AMHashFlagToMetaInvHashFlag(0x8));
    EXPECT_EQ(0x22u, MetaInvUtil::AMHashFlagToMetaInvHashFlag(0x2));
}

TEST_F(Client, FipsMd5ChecksTheBufferFirst)
{
    MetaInvUtil u;
    ASSERT_EQ(0, Query(u, METAINV_FLAG_MD5));
    tarn_fips_mode_on = 1;
    char text[40];
    memset(text, 'x', sizeof text);
    // Under FIPS the MD5 getters still check the buffer first, returning 2 if it is short or null.
    // They then succeed with an empty string or a zero-filled raw digest rather than a real MD5.
    EXPECT_EQ(0, u.GetFileMD5String(text, 33));
    EXPECT_STREQ("", text);
    EXPECT_EQ(2, u.GetFileMD5String(text, 32));
    EXPECT_EQ(2, u.GetFileMD5String(nullptr, 33));
    uint8_t raw[16];
    memset(raw, 0xAA, sizeof raw);
    EXPECT_EQ(0, u.GetFileMD5(raw, 16));
    EXPECT_EQ(std::string(32, '0'), Hex(raw, 16));
    EXPECT_EQ(2, u.GetFileMD5(raw, 8));
    EXPECT_EQ(2, u.GetFileMD5(nullptr, 16));
}

TEST_F(Client, UnterminatedSignerIsBounded)
{
    // With signer_raw set, the expected last signer is exactly METAINV_SIGNER_LEN characters, so
    // the reader stops at the field size instead of seeking a terminator.
    inv_.Configure("signers=ok:tail,signer_raw=1");
    MetaInvUtil u;
    ASSERT_EQ(0, Query(u, METAINV_FLAG_SIGNERS));
    std::list<std::string> signers;
    ASSERT_EQ(0, u.GetFileSignerList(signers));
    ASSERT_EQ(2u, signers.size());
    EXPECT_EQ("ok", signers.front());
    EXPECT_EQ(std::string(METAINV_SIGNER_LEN, 'X'), signers.back());
}

TEST_F(Client, FailedStatusGivesFour)
{
    // A non-zero status from the module makes QueryMeta return 4 and store no digest, so the
    // getters then return 1.
    inv_.Configure("status=9");
    MetaInvUtil u;
    EXPECT_EQ(4, Query(u, METAINV_FLAG_SHA1));
    char text[41];
    EXPECT_EQ(1, u.GetFileSHA1String(text, sizeof text));
    // A file the module cannot read is a failure too.
    inv_.Configure("");
    MetaInvUtil v;
    // No plug-in and a path that does not exist: the module cannot read the file, and the query
    // also returns 4.
    MetaUtilQueryOption_t o{};
    o.wanted_flags = METAINV_FLAG_SHA1;
    o.path = "/nonexistent/file";
    v.SetQueryOption(o);
    EXPECT_EQ(4, v.QueryMeta());
}

TEST_F(Client, ProcessChain)
{
    // A pid of 0 or a negative pid gives null instead of a chain.
    EXPECT_EQ(nullptr, GetProcessChain(0, 0, 0, nullptr, nullptr));
    EXPECT_EQ(nullptr, GetProcessChain(-4, 0, 0, nullptr, nullptr));
    // Each entry reads pid.parent.name, so the chain of 300 walks 300, 20, 1 and yields cat, bash,
    // sh.
    inv_.Configure("procs=1.0.sh:20.1.bash:300.20.cat");
    cJSON *root = GetProcessChain(300, 0, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, root);
    cJSON *chain = cJSON_GetObjectItem(root, "process_chain_info");
    ASSERT_EQ(3, cJSON_GetArraySize(chain));
    const char *names[] = {"cat", "bash", "sh"};
    for (int i = 0; i < 3; ++i) {
        cJSON *n = cJSON_GetArrayItem(chain, i);
        // Levels count up from 1 at the queried process towards its ancestors.
        EXPECT_EQ(i + 1, cJSON_GetObjectItem(n, "level")->valueint);
        EXPECT_STREQ(names[i], cJSON_GetObjectItem(n, "process_name")->valuestring);
        EXPECT_NE(nullptr, cJSON_GetObjectItem(n, "process_file_hash_sha256"));
    }
    // /bin/sh exists: its node has a size and real hashes.
    cJSON *sh = cJSON_GetArrayItem(chain, 2);
    EXPECT_NE(nullptr, cJSON_GetObjectItem(sh, "process_file_size"));
    EXPECT_EQ(64u, strlen(cJSON_GetObjectItem(sh, "process_file_hash_sha256")->valuestring));
    cJSON_Delete(root);

    // A callback returning -1 ends the walk after the first node, so the chain keeps only one
    // entry.
    auto stop = [](int, MetaUtilProcessData_t &, void *) { return -1; };
    root = GetProcessChain(300, 0, 0, stop, nullptr);
    EXPECT_EQ(1, cJSON_GetArraySize(cJSON_GetObjectItem(root, "process_chain_info")));
    cJSON_Delete(root);
    // An unknown pid still gets a root object, holding an empty array rather than null.
    root = GetProcessChain(999, 0, 0, nullptr, nullptr); // unknown: empty chain
    EXPECT_EQ(0, cJSON_GetArraySize(cJSON_GetObjectItem(root, "process_chain_info")));
    cJSON_Delete(root);

    bool on = false;
    EXPECT_EQ(0, MetaInvUtil::IsProcessInfoTableEnable(on));
    EXPECT_TRUE(on);
    std::vector<MetaUtilProcessData_t> v(2);
    process_info_descriptor_t d{0, 12345, 0, 0};
    // The vector is cleared before the lookup, so a miss returns 1 with an empty vector, not the
    // two default entries.
    EXPECT_EQ(1, MetaInvUtil::GetParentTree(d, v)); // emptied first, nothing found
    EXPECT_TRUE(v.empty());
}

// Names, command lines and paths of processes are bytes: the node stays valid
// UTF-8 JSON, while the file is still stat'ed and hashed by its own path.
TEST_F(Client, ProcessNodeTextsAreUtf8)
{
    char dir[] = "/tmp/metainv_chain_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // The file name ends in a byte that is not valid UTF-8. It is written to disk under that raw
    // name, so stat and hashing must use the raw path.
    const std::string path = std::string(dir) + "/caf\xe9";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("image", f);
    fclose(f);

    MetaUtilProcessData_t r;
    r.pid = 77;
    r.name = "n\xff\xfe";
    r.cmdline = "run\n--x \xc3";
    r.process_file.path = path;
    cJSON *node = ProcessDataToJSON(r, 1);
    ASSERT_NE(nullptr, node);
    char *text = cJSON_PrintUnformatted(node);
    ASSERT_NE(nullptr, text);
    EXPECT_TRUE(g_utf8_validate(text, -1, nullptr)) << text;
    cJSON *back = cJSON_Parse(text);
    ASSERT_NE(nullptr, back) << text;
    // The truncated trailing sequence becomes U+FFFD (EF BF BD), and the newline survives as a
    // JSON escape.
    EXPECT_STREQ("run\n--x \xef\xbf\xbd", cJSON_GetObjectItem(back, "process_cmd")->valuestring);
    EXPECT_STREQ((std::string(dir) + "/caf\xef\xbf\xbd").c_str(),
                 cJSON_GetObjectItem(back, "process_file_path")->valuestring);
    // The 5-byte size and the digest of "image" show the file was read through its raw path, not
    // the sanitised text.
    EXPECT_EQ(5, cJSON_GetObjectItem(back, "process_file_size")->valueint);
    EXPECT_EQ(Digest("SHA256", "image"), cJSON_GetObjectItem(back, "process_file_hash_sha256")->valuestring);
    cJSON_Delete(back);
    // The printed text is released with cJSON_free, and the trees with cJSON_Delete.
    cJSON_free(text);
    cJSON_Delete(node);
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
