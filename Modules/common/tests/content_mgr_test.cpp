// Content encryption: the stored form is pinned by a known answer computed
// independently (AES-256-CTR keystream from counter block IV||00000002, which
// is what GCM uses for the first block of data).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "tarn_content_mgr.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"

namespace {

// Turns a hex string into bytes two digits at a time; the loop bound drops a trailing odd digit,
// and a pair that is not hex makes std::stoi throw.
std::vector<unsigned char> FromHex(const std::string &hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The round-trip and file tests compare ContentMgr's output byte for byte with ReferenceCipher,
// which uses this key and IV, so they pass only if the manager encrypts with the same pair.
const std::vector<unsigned char> kKey =
    FromHex("9d04e7b1c35a28f6017e4bd9a2c86f135be0d74a19c3f8627ad5e04b91f3c6a8");
const std::vector<unsigned char> kIV = FromHex("4f2c91e07ab35d68c1e0f79a");

// Plain text XOR the AES-256-CTR keystream that starts at IV||00000002.
std::vector<unsigned char> ReferenceCipher(const std::vector<unsigned char> &plain)
{
    // The 16-byte initial counter block is the 12-byte IV followed by a 32-bit big-endian counter
    // of 2.
    std::vector<unsigned char> counter(kIV);
    counter.insert(counter.end(), {0, 0, 0, 2});
    // The sixteen spare bytes leave room for anything EVP_EncryptFinal_ex might write; in CTR mode
    // it writes none, and the resize below trims the vector to the bytes produced.
    std::vector<unsigned char> out(plain.size() + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, total = 0;
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, kKey.data(), counter.data()));
    // For empty input no update call is made, so n stays 0 and Final adds nothing; the result is
    // empty, which the zero-length cases expect.
    if (!plain.empty()) {
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())));
    }
    total = n;
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + total, &n));
    total += n;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(total);
    return out;
}

// Byte i is (131*i + 7) mod 256, so i = 0 gives 7, i = 1 gives 138 and i = 2 gives 13; because 131
// is odd, the values repeat only every 256 bytes.
std::vector<unsigned char> Pattern(size_t len)
{
    std::vector<unsigned char> v(len);
    for (size_t i = 0; i < len; ++i)
        v[i] = static_cast<unsigned char>((i * 131 + 7) & 0xFF);
    return v;
}

TEST(ContentMgr, KnownAnswer)
{
    // Fixed vector, computed once with a command-line AES-256-CTR tool.
    const std::string plain = "<FeatureSetMapping platform=\"0\"/>";
    const auto expected = FromHex("574a20734bdcc9c16564369c617113fde080b5d63a682cdb4ef8e40bb6277b51d9");
    // The buffer has 32 spare bytes, yet the length must equal the input length, so nothing is
    // written beyond the cipher text, not even a tag.
    std::vector<unsigned char> out(plain.size() + 32);
    int outLen = 0;
    ASSERT_TRUE(ContentMgr::GetInstance()->EncryptContentAES256GCM(
        reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()), out.data(), outLen));
    ASSERT_EQ(static_cast<int>(plain.size()), outLen);
    EXPECT_EQ(expected, std::vector<unsigned char>(out.begin(), out.begin() + outLen));
}

TEST(ContentMgr, RoundTripAndKeystreamAcrossLengths)
{
    ContentMgr *mgr = ContentMgr::GetInstance();
    // The lengths sit on and around the 16-byte block boundaries, plus an empty input and one just
    // over 64 KiB, so partial blocks and a counter running past 4096 blocks are both covered.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u, 65537u}) {
        SCOPED_TRACE(len);
        const auto plain = Pattern(len);
        std::vector<unsigned char> enc(len + 32), dec(len + 32);
        int encLen = 0, decLen = 0;
        ASSERT_TRUE(mgr->EncryptContentAES256GCM(plain.data(), static_cast<int>(len), enc.data(), encLen));
        ASSERT_EQ(static_cast<int>(len), encLen);
        enc.resize(encLen);
        // Equality with ReferenceCipher pins the stored form to the bare CTR keystream that starts
        // at counter 2.
        EXPECT_EQ(ReferenceCipher(plain), enc);
        ASSERT_TRUE(mgr->DecryptContentAES256GCM(enc.data(), encLen, dec.data(), decLen));
        ASSERT_EQ(static_cast<int>(len), decLen);
        dec.resize(decLen);
        EXPECT_EQ(plain, dec);
    }
}

TEST(ContentMgr, DamagedCipherTextStillDecryptsWithoutError)
{
    // No tag is stored, so damage shows only in the plain text.
    ContentMgr *mgr = ContentMgr::GetInstance();
    const auto plain = Pattern(40);
    std::vector<unsigned char> enc(72), dec(72);
    int encLen = 0, decLen = 0;
    ASSERT_TRUE(mgr->EncryptContentAES256GCM(plain.data(), 40, enc.data(), encLen));
    // Flipping the lowest bit of cipher byte 20 flips only that bit of plain byte 20, because each
    // keystream byte is XORed on its own; byte 19 must come back unchanged.
    enc[20] ^= 0x01;
    ASSERT_TRUE(mgr->DecryptContentAES256GCM(enc.data(), encLen, dec.data(), decLen));
    EXPECT_EQ(plain[20] ^ 0x01, dec[20]);
    EXPECT_EQ(plain[19], dec[19]);
}

TEST(ContentMgr, BadBufferArgumentsAreRefused)
{
    tarn_test::LogCapture log;
    ContentMgr *mgr = ContentMgr::GetInstance();
    // All cases share one zeroed 32-byte buffer and differ only in the argument values.
    unsigned char buf[32] = {};
    struct Case {
        const unsigned char *in;
        int inLen;
        unsigned char *out;
        int outLen;
    } cases[] = {
        {buf, -1, buf, 0},
        {buf, 8, buf, -1},
        {buf, 8, buf, 9},
        {nullptr, 8, buf, 0},
        {buf, 8, nullptr, 0},
    };
    // Each of the five cases is refused by both calls, and each refusal logs one line, hence the
    // count of 10 checked after the loop.
    for (const Case &c : cases) {
        int outLen = c.outLen;
        EXPECT_FALSE(mgr->EncryptContentAES256GCM(c.in, c.inLen, c.out, outLen));
        // outLen is reset because the failed encrypt call may have changed it.
        outLen = c.outLen;
        EXPECT_FALSE(mgr->DecryptContentAES256GCM(c.in, c.inLen, c.out, outLen));
    }
    EXPECT_EQ(10u, log.Count("Invalid content buffer"));
}

TEST(ContentMgr, FileRoundTrip)
{
    tarn_test::TempDir dir;
    ContentMgr *mgr = ContentMgr::GetInstance();
    // Lengths 0, 5 and 4096 cover an empty file, a partial block and a whole page.
    for (size_t len : {0u, 5u, 4096u}) {
        SCOPED_TRACE(len);
        const auto plain = Pattern(len);
        tarn_test::WriteFile(dir.str("plain"), std::string(plain.begin(), plain.end()));
        ASSERT_TRUE(mgr->EncryptFile(dir.str("plain").c_str(), dir.str("enc").c_str()));
        const std::string enc = tarn_test::ReadFile(dir.str("enc"));
        // The encrypted file holds only the cipher text, as long as the plain text, with no header
        // or tag.
        EXPECT_EQ(ReferenceCipher(plain), std::vector<unsigned char>(enc.begin(), enc.end()));

        unsigned char *buf = nullptr;
        // bufLen starts at -1, so a call that left it untouched could not match the plain-text
        // length, not even for the empty file.
        int bufLen = -1;
        ASSERT_TRUE(mgr->DecryptFileToBuffer(dir.str("enc").c_str(), &buf, bufLen));
        ASSERT_NE(nullptr, buf);
        EXPECT_EQ(plain, std::vector<unsigned char>(buf, buf + bufLen));
        // The buffer belongs to the caller, who releases it with free.
        free(buf);

        // The output is truncated, not appended to.
        tarn_test::WriteFile(dir.str("dec"), std::string(10000, 'x'));
        ASSERT_TRUE(mgr->DecryptFile(dir.str("enc").c_str(), dir.str("dec").c_str()));
        EXPECT_EQ(std::string(plain.begin(), plain.end()), tarn_test::ReadFile(dir.str("dec")));
    }
}

TEST(ContentMgr, FileErrorsAreLogged)
{
    tarn_test::TempDir dir;
    tarn_test::WriteFile(dir.str("plain"), "some content");
    const std::string missing = dir.str("missing");
    const std::string noDirOut = dir.str("no/such/out");
    ContentMgr *mgr = ContentMgr::GetInstance();

    enum Op { kToBuffer, kEncrypt, kDecrypt };
    // Besides a missing input, the cases cover a directory named as input and an output whose
    // parent directories do not exist; each must fail with its own line.
    struct Case {
        Op op;
        std::string in, out, line;
    } cases[] = {
        {kToBuffer, missing, "", "Open input file " + missing + " failed"},
        {kEncrypt, missing, dir.str("o1"), "Open input file " + missing + " failed"},
        {kDecrypt, missing, dir.str("o2"), "Open input file " + missing + " failed"},
        {kToBuffer, dir.str(), "", "Open input file " + dir.str() + " failed"},
        {kEncrypt, dir.str("plain"), noDirOut, "Open output file " + noDirOut + " failed"},
        {kDecrypt, dir.str("plain"), noDirOut, "Open output file " + noDirOut + " failed"},
    };
    // Each case has its own log capture, so Contains sees only the lines of that one call.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        tarn_test::LogCapture log;
        bool ok = true;
        if (c.op == kToBuffer) {
            // A non-null sentinel that is never dereferenced; the check below shows that a failed
            // call leaves the caller's pointer as it was.
            unsigned char *buf = reinterpret_cast<unsigned char *>(0x1);
            int len = 0;
            ok = mgr->DecryptFileToBuffer(c.in.c_str(), &buf, len);
            EXPECT_EQ(reinterpret_cast<unsigned char *>(0x1), buf);
        } else if (c.op == kEncrypt) {
            ok = mgr->EncryptFile(c.in.c_str(), c.out.c_str());
        } else {
            ok = mgr->DecryptFile(c.in.c_str(), c.out.c_str());
        }
        EXPECT_FALSE(ok);
        EXPECT_TRUE(log.Contains(c.line)) << log.All();
        // Every failure line must carry this prefix.
        EXPECT_TRUE(log.Contains("[qo_am/3] | ")) << log.All();
    }
}

// A FIFO named as input (the feature-set mapping is read at the daemon's
// start) is refused at once, not waited on for a writer.
TEST(ContentMgr, FifoInputIsRefusedWithoutWaiting)
{
    tarn_test::TempDir dir;
    const std::string fifo = dir.str("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ContentMgr *mgr = ContentMgr::GetInstance();
    tarn_test::LogCapture log;
    // The opens run on another thread so that an open blocking on the FIFO cannot stall the test
    // thread; because of the ||, EncryptFile runs only when the first call has failed.
    auto read = std::async(std::launch::async, [&] {
        unsigned char *buf = nullptr;
        int len = 0;
        const bool to_buffer = mgr->DecryptFileToBuffer(fifo.c_str(), &buf, len);
        free(buf);
        return to_buffer || mgr->EncryptFile(fifo.c_str(), dir.str("out").c_str());
    });
    // Ten seconds bounds a refusal that should come at once.
    const bool done = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The future's destructor waits for the task, so a reader still blocked in open would keep the
    // test from ending; a brief non-blocking writer open succeeds only while a reader holds the
    // FIFO, and it lets that open return.
    if (!done) /* a writer lets a blocked open go on, so the test can end */
        for (int i = 0; i < 20 && read.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
            if (int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                close(fd);
    ASSERT_TRUE(done) << "an open waited on the FIFO";
    EXPECT_FALSE(read.get());
    // One line from each of the two calls.
    EXPECT_EQ(2u, log.Count("Open input file " + fifo + " failed")) << log.All();
    // The refused EncryptFile must not leave an output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.str("out")));
}

TEST(ContentMgr, DeviceOutputIsWrittenInPlace)
{
    // A device cannot be replaced by a temporary: it is written directly,
    // and a write it refuses is reported.
    if (!std::filesystem::is_character_file("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this machine";
    tarn_test::TempDir dir;
    tarn_test::WriteFile(dir.str("plain"), "some content");
    tarn_test::LogCapture log;
    // Every write to /dev/full fails with ENOSPC, so EncryptFile must report the failure.
    EXPECT_FALSE(ContentMgr::GetInstance()->EncryptFile(dir.str("plain").c_str(), "/dev/full"));
    EXPECT_TRUE(log.Contains("Write output file /dev/full faield")) << log.All();
    // The name is still a character device, so it was written in place and not renamed over.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

TEST(ContentMgr, InputNamedAgainAsOutputIsRefusedAndKept)
{
    tarn_test::TempDir dir;
    const std::string plain = dir.str("plain");
    // soft is a symbolic link and hard, made in the loop, is a hard link, so all three outputs are
    // names of the input file itself.
    ASSERT_EQ(0, symlink(plain.c_str(), dir.str("soft").c_str()));
    ContentMgr *mgr = ContentMgr::GetInstance();
    for (const std::string &out : {plain, dir.str("soft"), dir.str("hard")}) {
        for (bool encrypt : {true, false}) {
            SCOPED_TRACE(out + (encrypt ? " encrypt" : " decrypt"));
            tarn_test::WriteFile(plain, "precious content");
            // The hard link is remade on every pass so it names plain as it now stands after the
            // rewrite.
            unlink(dir.str("hard").c_str());
            ASSERT_EQ(0, link(plain.c_str(), dir.str("hard").c_str()));
            tarn_test::LogCapture log;
            EXPECT_FALSE(encrypt ? mgr->EncryptFile(plain.c_str(), out.c_str())
                                 : mgr->DecryptFile(plain.c_str(), out.c_str()));
            EXPECT_TRUE(log.Contains("Open output file " + out + " failed")) << log.All();
            // The input keeps its content whichever name and operation were refused.
            EXPECT_EQ("precious content", tarn_test::ReadFile(plain));
        }
    }
}

TEST(ContentMgr, FailedWriteLeavesTheOldOutputWhole)
{
    tarn_test::TempDir dir;
    tarn_test::WriteFile(dir.str("plain"), std::string(4096, 'p'));
    tarn_test::WriteFile(dir.str("out"), "old output");
    // A file size limit makes the write fail after 100 bytes; in a child, so
    // nothing else of the test run meets the limit.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl;
        getrlimit(RLIMIT_FSIZE, &rl);
        // Only the soft limit drops to 100 bytes, well below the 4096-byte input.
        rl.rlim_cur = 100;
        setrlimit(RLIMIT_FSIZE, &rl);
        bool ok = ContentMgr::GetInstance()->EncryptFile(dir.str("plain").c_str(), dir.str("out").c_str());
        // The exit code is inverted: 0 means EncryptFile reported the failure, which the parent
        // asserts.
        _exit(ok ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail";
    // The old output is left whole, not partly overwritten.
    EXPECT_EQ("old output", tarn_test::ReadFile(dir.str("out")));
    // No temporary is left behind.
    auto entries = std::distance(std::filesystem::directory_iterator(dir.str()), {});
    // Only plain and out may remain in the directory.
    EXPECT_EQ(2, entries);
}

TEST(ContentMgr, ReplacedOutputKeepsItsLinkAndMode)
{
    tarn_test::TempDir dir;
    tarn_test::WriteFile(dir.str("plain"), "abc");
    tarn_test::WriteFile(dir.str("real"), "old");
    ASSERT_EQ(0, chmod(dir.str("real").c_str(), 0640));
    // out is a symbolic link to real, whose mode is 0640.
    ASSERT_EQ(0, symlink(dir.str("real").c_str(), dir.str("out").c_str()));
    ASSERT_TRUE(ContentMgr::GetInstance()->EncryptFile(dir.str("plain").c_str(), dir.str("out").c_str()));
    // The link stays a link, and real gets the three-byte cipher text of "abc" with its mode
    // unchanged.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.str("out")));
    EXPECT_EQ(3u, tarn_test::ReadFile(dir.str("real")).size());
    struct stat st;
    ASSERT_EQ(0, stat(dir.str("real").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST(ContentMgr, ShortReadIsReportedWithBothNumbers)
{
    // sysfs attributes report a size of one page but read far less.
    const char *path = "/sys/kernel/mm/transparent_hugepage/enabled";
    if (access(path, R_OK) != 0)
        GTEST_SKIP() << "no sysfs attribute to read";
    tarn_test::LogCapture log;
    unsigned char *buf = nullptr;
    int len = 0;
    // The call must fail because fewer bytes arrive than stat reported, and it must leave buf
    // null.
    EXPECT_FALSE(ContentMgr::GetInstance()->DecryptFileToBuffer(path, &buf, len));
    EXPECT_EQ(nullptr, buf);
    EXPECT_TRUE(log.Contains("Read input file incompletely: (")) << log.All();
    // The size from stat, 4096, comes second in the line.
    EXPECT_TRUE(log.Contains(", 4096)")) << log.All();
}

TEST(ContentMgr, FileTooLargeForAnIntIsRefused)
{
    tarn_test::TempDir dir;
    const std::string big = dir.str("big");
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Sparse: no disk space is used.
    ASSERT_EQ(0, ftruncate(fd, 0x80000000LL));
    close(fd);
    tarn_test::LogCapture log;
    unsigned char *buf = nullptr;
    int len = 0;
    EXPECT_FALSE(ContentMgr::GetInstance()->DecryptFileToBuffer(big.c_str(), &buf, len));
    EXPECT_FALSE(ContentMgr::GetInstance()->EncryptFile(big.c_str(), dir.str("out").c_str()));
    // Each of the two calls logs the refusal once, with the exact size.
    EXPECT_EQ(2u, log.Count("Input file " + big + " too large: 2147483648 bytes")) << log.All();
}

#ifdef TARN_BUILD_MAPPING
TEST(ContentMgr, BuildMadeMappingDecryptsToItsSource)
{
    // Each pair names a built file and its source document, and the file must decrypt to exactly
    // that document.
    for (auto [cfg, xml] : {std::pair{TARN_BUILD_MAPPING, TARN_MAPPING_SOURCE},
                            std::pair{TARN_BUILD_TEST_MAPPING, TARN_TEST_MAPPING_SOURCE}}) {
        SCOPED_TRACE(cfg);
        unsigned char *buf = nullptr;
        int len = 0;
        ASSERT_TRUE(ContentMgr::GetInstance()->DecryptFileToBuffer(cfg, &buf, len));
        EXPECT_EQ(tarn_test::ReadFile(xml), std::string(reinterpret_cast<char *>(buf), len));
        free(buf);
    }
}
#endif

} // namespace
