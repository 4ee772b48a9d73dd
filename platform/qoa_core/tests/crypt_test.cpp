// The stored-secret cipher, hex text and owner-only file creation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/log.h>
#include <wx/mstream.h>

#include "QoaCore/Crypt.h"
#include "QoaCore/FileUtil.h"
#include "QoaCore/Hex.h"
#include "tarn_test/temp_dir.h"

using namespace QoaCore;

namespace {

// CopyTo is skipped for an empty stream, which gives empty bytes.
std::string Bytes(const wxMemoryOutputStream& m)
{
    std::string s(m.GetSize(), '\0');
    if (!s.empty())
        m.CopyTo(s.data(), s.size());
    return s;
}

// Encrypt and Decrypt differ only in the direction flag. out is set from the stream even when the
// call fails.
bool Encrypt(const std::string& plain, std::string& out, bool hex = false)
{
    wxMemoryOutputStream m;
    bool ok = Crypt_SymmKeyOp(plain.data(), plain.size(), m, true, hex, kCryptAes256Gcm);
    out = Bytes(m);
    return ok;
}

bool Decrypt(const std::string& cipher, std::string& out, bool hex = false)
{
    wxMemoryOutputStream m;
    bool ok = Crypt_SymmKeyOp(cipher.data(), cipher.size(), m, false, hex, kCryptAes256Gcm);
    out = Bytes(m);
    return ok;
}

mode_t ModeOf(const std::string& path)
{
    // The stat result is checked in place, and only the permission bits are returned.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

class Crypt : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Logging is turned off and each test gets a key path in its own temporary folder.
        // TearDown sets the path back to an empty wxString.
        wxLog::EnableLogging(false);
        Crypt_SetKeyFilePath(wxString::FromUTF8(dir.str("key")));
    }
    void TearDown() override { Crypt_SetKeyFilePath(wxString()); }
    tarn_test::TempDir dir;
};

}  // namespace

TEST_F(Crypt, RoundTripsAndCreatesAnOwnerOnlyKey)
{
    // A zero umask makes the later 0600 check show the mode the key is created with, not one
    // narrowed by the umask.
    const mode_t old = ::umask(0);
    // The inputs are empty text, one byte, non-ASCII UTF-8, 100000 bytes, and bytes including
    // zeros.
    const std::vector<std::string> plains = {"", "s", "p@ss w\xC3\xB6rd", std::string(100000, 'x'),
                                             std::string("\0\1\2", 3)};
    for (const std::string& plain : plains) {
        SCOPED_TRACE(plain.size());
        std::string c, p;
        ASSERT_TRUE(Encrypt(plain, c));
        EXPECT_EQ(c.size(), plain.size() + 28);
        ASSERT_TRUE(Decrypt(c, p));
        EXPECT_EQ(p, plain);

        std::string hex;
        ASSERT_TRUE(Encrypt(plain, hex, true));
        // Hex output is twice the binary length and uses lowercase digits only.
        EXPECT_EQ(hex.size(), 2 * (plain.size() + 28));
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
        ASSERT_TRUE(Decrypt(hex, p, true));
        EXPECT_EQ(p, plain);
    }
    ::umask(old);
    // The key file made on first use is readable and writable by the owner only.
    EXPECT_EQ(ModeOf(dir.str("key")), 0600u);

    // A fresh IV each time: equal texts give different cipher texts.
    std::string a, b;
    ASSERT_TRUE(Encrypt("same", a));
    ASSERT_TRUE(Encrypt("same", b));
    EXPECT_NE(a, b);
}

TEST_F(Crypt, CleanseWipesTheInput)
{
    char secret[] = "top-secret";
    wxMemoryOutputStream m;
    // The cleansing variant encrypts and then zeroes the input. The loop checks all 10 characters,
    // without the terminator.
    ASSERT_TRUE(Crypt_SymmKeyOp_and_Cleanse(secret, std::strlen(secret), m, true, false, kCryptAes256Gcm));
    for (char c : std::string(secret, sizeof secret - 1))
        EXPECT_EQ(c, '\0');
    std::string plain;
    ASSERT_TRUE(Decrypt(Bytes(m), plain));
    EXPECT_EQ(plain, "top-secret");
}

TEST_F(Crypt, DamagedInputWrongKeyAndBadArgumentsFail)
{
    std::string c;
    ASSERT_TRUE(Encrypt("password", c));
    // Single-bit flips go into the last byte, byte 13 and byte 0; the labels below name these as
    // the tag, the text and the iv.
    std::string flippedTag = c;
    flippedTag.back() ^= 1;
    std::string flippedText = c;
    flippedText[13] ^= 0x40;
    std::string flippedIv = c;
    flippedIv[0] ^= 1;
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"empty", ""},
        {"shorter than iv and tag", c.substr(0, 27)},
        {"truncated", c.substr(0, c.size() - 1)},
        {"tag", flippedTag},
        {"text", flippedText},
        {"iv", flippedIv},
    };
    for (const auto& [what, cipher] : bad) {
        SCOPED_TRACE(what);
        std::string out = "unchanged";
        wxMemoryOutputStream m;
        EXPECT_FALSE(Crypt_SymmKeyOp(cipher.data(), cipher.size(), m, false, false, kCryptAes256Gcm));
        // A failed decryption writes nothing to the output stream.
        EXPECT_EQ(m.GetSize(), 0u);
    }
    std::string plain;
    // Three hex digits cannot make whole bytes, and "zz" is not hex at all.
    EXPECT_FALSE(Decrypt("abc", plain, true));   // odd hex
    EXPECT_FALSE(Decrypt("zz" + std::string(56, '0'), plain, true));

    wxMemoryOutputStream m;
    // 1 is not a known algorithm value.
    EXPECT_FALSE(Crypt_SymmKeyOp("x", 1, m, true, false, 1));  // unknown algorithm

    // Another key cannot open it.
    Crypt_SetKeyFilePath(wxString::FromUTF8(dir.str("other-key")));
    EXPECT_FALSE(Decrypt(c, plain));
    // A damaged key file is refused, never replaced.
    FILE* f = std::fopen(dir.str("short-key").c_str(), "w");
    std::fputs("short", f);
    std::fclose(f);
    Crypt_SetKeyFilePath(wxString::FromUTF8(dir.str("short-key")));
    EXPECT_FALSE(Encrypt("x", plain));
    struct stat st {};
    ASSERT_EQ(::stat(dir.str("short-key").c_str(), &st), 0);
    // The damaged key keeps its 5 bytes, so it was not overwritten.
    EXPECT_EQ(st.st_size, 5);
    // Back to the first key: still readable.
    Crypt_SetKeyFilePath(wxString::FromUTF8(dir.str("key")));
    EXPECT_TRUE(Decrypt(c, plain));
    EXPECT_EQ(plain, "password");
}

// A key file that is no regular file is refused at once, never waited on
// (a FIFO's open would block until a writer came), never read nor replaced;
// the refusal says why.
TEST_F(Crypt, AKeyFileThatIsNoRegularFileIsRefusedAtOnce)
{
    // The cases are a FIFO, a link to a device, and the temporary folder itself.
    const std::string fifo = dir.str("fifo-key"), zero = dir.str("zero-key");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    struct Case {
        std::string path, problem;
    } const cases[] = {
        {fifo, "is not a regular file (a FIFO)"},
        {zero, "is not a regular file (a symbolic link)"},
        {dir.path().string(), "is not a regular file (a folder)"},
    };
    std::string cipher;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Crypt_SetKeyFilePath(wxString::FromUTF8(c.path));
        EXPECT_FALSE(Encrypt("x", cipher));
        // The problem text names what kind of file was found.
        EXPECT_EQ(Crypt_KeyFileProblem(), c.problem);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left where it is";
    Crypt_SetKeyFilePath(wxString::FromUTF8(dir.str("key")));
    EXPECT_TRUE(Encrypt("x", cipher));
    // A successful use clears the problem text.
    EXPECT_EQ(Crypt_KeyFileProblem(), "");
}

TEST_F(Crypt, ConcurrentFirstUseMakesOneKey)
{
    // All eight threads make the first use of a key file that does not exist yet.
    constexpr int kThreads = 8;
    std::vector<std::string> ciphers(kThreads);
    std::vector<int> ok(kThreads, 0);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] { ok[i] = Encrypt("secret" + std::to_string(i), ciphers[i]); });
        for (auto& t : threads)
            t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(ok[i]);
        std::string plain;
        ASSERT_TRUE(Decrypt(ciphers[i], plain));
        EXPECT_EQ(plain, "secret" + std::to_string(i));
    }
    // No temporary key files are left behind.
    EXPECT_EQ(std::system(("test $(ls -A '" + dir.str("") + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(Crypt, ConcurrentProcessesShareOneKey)
{
    // Each child races to create the key file, encrypts, and leaves its
    // cipher text for the parent, which must open all of them with one key.
    constexpr int kChildren = 6;
    // The key file does not exist before the children start, so they race to create it.
    Crypt_SetKeyFilePath(wxString::FromUTF8(dir.str("shared-key")));
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string c;
            bool ok = Encrypt("child" + std::to_string(i), c);
            FILE* f = std::fopen(dir.str(("c" + std::to_string(i)).c_str()).c_str(), "wb");
            ok = ok && f && std::fwrite(c.data(), 1, c.size(), f) == c.size();
            if (f)
                std::fclose(f);
            ::_exit(ok ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Every child must have exited normally with status 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < kChildren; ++i) {
        FILE* f = std::fopen(dir.str(("c" + std::to_string(i)).c_str()).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // Up to 4096 bytes are read, and the string is cut to what was actually read.
        std::string c(4096, '\0');
        c.resize(std::fread(c.data(), 1, c.size(), f));
        std::fclose(f);
        std::string plain;
        ASSERT_TRUE(Decrypt(c, plain)) << i;
        EXPECT_EQ(plain, "child" + std::to_string(i));
    }
    EXPECT_EQ(ModeOf(dir.str("shared-key")), 0600u);
}

TEST(Hex, RoundTripsAndRefusesBadText)
{
    const unsigned char bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
    // Digits are lowercase unless the third argument asks for uppercase, and zero bytes give empty
    // text.
    EXPECT_EQ(toHexString(bytes, sizeof bytes), "00017f80abff");
    EXPECT_EQ(toHexString(bytes, sizeof bytes, true), "00017F80ABFF");
    EXPECT_EQ(toHexString(bytes, 0), "");

    struct Case {
        const char* text;
        bool ok;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {"", true, {}},
        {"00017f80abff", true, {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff}},
        {"00017F80ABFF", true, {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff}},
        {"aB", true, {0xab}},
        {"abc", false, {}},
        {"0g", false, {}},
        {"0 ", false, {}},
        {" 00", false, {}},
        {"0x00", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The output starts with a byte 9, so the expected results show it is cleared on success
        // and on failure alike.
        std::vector<unsigned char> out = {9};
        EXPECT_EQ(fromHexString(std::string_view(c.text), out), c.ok);
        EXPECT_EQ(out, c.bytes);
        wxMemoryBuffer buf;
        buf.AppendByte(9);
        EXPECT_EQ(fromHexString(wxString::FromUTF8(c.text), buf), c.ok);
        EXPECT_EQ(std::vector<unsigned char>(static_cast<unsigned char*>(buf.GetData()),
                                             static_cast<unsigned char*>(buf.GetData()) + buf.GetDataLen()),
                  c.bytes);
    }
    // A non-ASCII character is not a hex digit either.
    wxMemoryBuffer buf;
    EXPECT_FALSE(fromHexString(wxString(L"0\u0661"), buf));
}

TEST(QoFopen, CreatesOwnerOnlyFilesAndKeepsFopenModes)
{
    tarn_test::TempDir dir;
    // A zero umask makes the 0600 check show qoFopen's own creation mode.
    const mode_t old = ::umask(0);
    const std::string path = dir.str("cfg.xml");
    FILE* f = qoFopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fputs("abc", f), 1);
    std::fclose(f);
    EXPECT_EQ(ModeOf(path), 0600u);

    // The wxString overload in append mode adds to the file instead of truncating it.
    f = qoFopen(wxString::FromUTF8(path), wxString("a"));
    ASSERT_NE(f, nullptr);
    std::fputs("def", f);
    std::fclose(f);
    char buf[16] = {};
    f = qoFopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 6u);
    std::fclose(f);
    EXPECT_STREQ(buf, "abcdef");

    f = qoFopen(path.c_str(), "w+");  // truncates
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_size, 0);

    EXPECT_EQ(qoFopen(path.c_str(), "wx"), nullptr);  // exclusive on an existing file
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(qoFopen(dir.str("missing").c_str(), "r"), nullptr);
    // Empty, unknown, combined or trailing-garbage modes fail with EINVAL.
    for (const char* mode : {"", "q", "rw", "r+z"}) {
        EXPECT_EQ(qoFopen(path.c_str(), mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL);
    }
    // A null path gives a null result.
    EXPECT_EQ(qoFopen(nullptr, "r"), nullptr);
    ::umask(old);
}
