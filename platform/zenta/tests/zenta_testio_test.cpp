// The test I/O plug-ins that later tests build on.
#include <fcntl.h>

#include <filesystem>

#include "tarn_test/files.h"
#include "tarn_test/temp_dir.h"
#include "zenta_test_util.h"

namespace {

TEST(TestIoFile, OffersAllSevenOperations)
{
    tarn_test::TempDir dir;
    std::string path = dir.Write("f.bin", "0123456789");
    chmod(path.c_str(), 0640);
    XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 1);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->cb_Size, 72u);
    static_assert(sizeof(XQIOPlugIn) == 72, "the plug-in record is 72 bytes");
    uint32_t v = 0;
    EXPECT_EQ(io->cf_GetSize(io->handle, &v), 0);
    EXPECT_EQ(v, 10u);
    EXPECT_EQ(io->cf_Seek(io->handle, -4, &v, SEEK_END), 0);
    EXPECT_EQ(v, 6u);
    char buf[16] = {};
    EXPECT_EQ(io->cf_Read(io->handle, buf, sizeof(buf), &v), 0);
    EXPECT_EQ(std::string(buf, v), "6789");
    EXPECT_EQ(io->cf_Seek(io->handle, 2, &v, SEEK_SET), 0);
    EXPECT_EQ(io->cf_Write(io->handle, "ab", 2, &v), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(io->cf_SetSize(io->handle, 5), 0);
    EXPECT_EQ(tarn_test::ReadFile(path), "01ab4");
    // The size it gives follows its own changes.
    EXPECT_EQ(io->cf_GetSize(io->handle, &v), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(io->cf_Seek(io->handle, 1, &v, SEEK_END), 0);
    EXPECT_EQ(io->cf_Write(io->handle, "Z", 1, &v), 0);
    EXPECT_EQ(io->cf_GetSize(io->handle, &v), 0);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(tarn_test::ReadFile(path), std::string("01ab4\0Z", 7));
    EXPECT_EQ(io->cf_Seek(io->handle, -8, &v, SEEK_END), -1);
    XQFILEATTR attr{};
    EXPECT_EQ(io->cf_GetAttr(io->handle, &attr), 0);
    EXPECT_EQ(attr.fa_Mode & 07777, 0640u);
    EXPECT_EQ(attr.fa_Uid, getuid());

    std::string other = dir.Write("cleaned.bin", "cleaned content");
    RESOURCE *res = nullptr;
    ASSERT_EQ(XQOpenResource(other.c_str(), XQRT_PATH, 0, 0, 0, &res), 0);
    EXPECT_EQ(io->cf_Replace(io->handle, res), 0);
    EXPECT_EQ(tarn_test::ReadFile(path), "cleaned content");
    EXPECT_EQ(io->cf_GetSize(io->handle, &v), 0);
    EXPECT_EQ(v, 15u);
    EXPECT_EQ(io->cf_Seek(io->handle, 8, &v, SEEK_SET), 0);
    EXPECT_EQ(io->cf_Read(io->handle, buf, sizeof(buf), &v), 0);
    EXPECT_EQ(std::string(buf, v), "content");
    XQCloseResource(res);
    EXPECT_EQ(io->cf_Replace(io->handle, nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    zenta_testio_file_close(io);
    EXPECT_EQ(zenta_testio_file_open(path.c_str(), 0), nullptr);
}

// Removing the file removes the name of the file the plug-in has open, in
// the folder that holds it, and nothing else: a file renamed over it, or a
// folder on the path swapped for a link (also between the plug-in's check and
// the removal), stays. A file with no name left (removed by another scan of
// it, or replaced by a rename) needs no removal; one that lives on under
// another name is not removed, and the removal fails.
std::function<void()> g_on_remove;

TEST(TestIoFile, RemovesOnlyTheFileItHasOpen)
{
    namespace fs = std::filesystem;
    const char *const kScanned = "scanned", *const kOther = "someone else's";
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> before, during;
        bool ok;
        // Files left afterwards, relative to the folder, with their bytes.
        std::vector<std::pair<std::string, std::string>> left;
    } cases[] = {
        {"removed", [](const fs::path &) {}, nullptr, true, {{"other/f.bin", kOther}}},
        {"removed already", [](const fs::path &r) { fs::remove(r / "sub/f.bin"); }, nullptr, true,
         {{"other/f.bin", kOther}}},
        {"renamed over", [](const fs::path &r) { fs::rename(r / "other/f.bin", r / "sub/f.bin"); }, nullptr, true,
         {{"sub/f.bin", kOther}}},
        {"moved away", [](const fs::path &r) { fs::rename(r / "sub/f.bin", r / "sub/moved.bin"); }, nullptr, false,
         {{"sub/moved.bin", kScanned}, {"other/f.bin", kOther}}},
        {"moved away, another file in its place",
         [](const fs::path &r) {
             fs::rename(r / "sub/f.bin", r / "sub/moved.bin");
             fs::rename(r / "other/f.bin", r / "sub/f.bin");
         },
         nullptr, false, {{"sub/moved.bin", kScanned}, {"sub/f.bin", kOther}}},
        {"folder swapped for a link",
         [](const fs::path &r) {
             fs::rename(r / "sub", r / "sub.old");
             fs::create_directory_symlink(r / "other", r / "sub");
         },
         nullptr, false, {{"sub.old/f.bin", kScanned}, {"other/f.bin", kOther}}},
        {"folder swapped for a link after the check", [](const fs::path &) {},
         [](const fs::path &r) {
             fs::rename(r / "sub", r / "sub.old");
             fs::create_directory_symlink(r / "other", r / "sub");
         },
         true, {{"other/f.bin", kOther}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tarn_test::TempDir dir;
        const fs::path root = dir.path();
        fs::create_directories(root / "sub");
        fs::create_directories(root / "other");
        const std::string path = dir.Write("sub/f.bin", kScanned);
        dir.Write("other/f.bin", kOther);
        XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 1);
        ASSERT_NE(io, nullptr);
        c.before(root);
        g_on_remove = c.during ? std::function<void()>([&] { c.during(root); }) : nullptr;
        zenta_testio_set_remove_hook([](const char *) {
            if (g_on_remove) g_on_remove();
        });
        EXPECT_EQ(io->cf_Replace(io->handle, nullptr) == 0, c.ok);
        zenta_testio_set_remove_hook(nullptr);
        zenta_testio_file_close(io);
        size_t files = 0;
        for (const auto &e : fs::recursive_directory_iterator(root))
            files += e.is_regular_file() && !e.is_symlink();
        EXPECT_EQ(files, c.left.size());
        for (const auto &[name, bytes] : c.left) EXPECT_EQ(tarn_test::ReadFile((root / name).string()), bytes) << name;
    }
}

// Nor does it empty, rewrite or write into a file its path does not name: one
// opened through a link (the link's target), or one renamed over since.
TEST(TestIoFile, ChangesOnlyTheFileItsPathNames)
{
    struct Case {
        const char *name;
        bool link;
    } cases[] = {{"opened through a link", true}, {"renamed over", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tarn_test::TempDir dir;
        const std::string target = dir.Write("target.bin", "the target's bytes");
        const std::string path = c.link ? dir.str("link.bin") : target;
        if (c.link) {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
        XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 1);
        ASSERT_NE(io, nullptr);
        if (!c.link) {
            ASSERT_EQ(rename(dir.Write("other.bin", "someone else's").c_str(), path.c_str()), 0);
        }
        std::string cleaned = dir.Write("cleaned.bin", "cleaned");
        RESOURCE *res = nullptr;
        ASSERT_EQ(XQOpenResource(cleaned.c_str(), XQRT_PATH, 0, 0, 0, &res), 0);
        uint32_t n = 0;
        EXPECT_NE(io->cf_SetSize(io->handle, 0), 0);
        EXPECT_NE(io->cf_Write(io->handle, "x", 1, &n), 0);
        EXPECT_NE(io->cf_Replace(io->handle, res), 0);
        // Renamed over, the file it has open has no name left to remove.
        EXPECT_EQ(io->cf_Replace(io->handle, nullptr) == 0, !c.link);
        XQCloseResource(res);
        // What it has open reads as before.
        char buf[32];
        EXPECT_EQ(io->cf_Seek(io->handle, 0, &n, SEEK_SET), 0);
        EXPECT_EQ(io->cf_Read(io->handle, buf, sizeof(buf), &n), 0);
        EXPECT_EQ(std::string(buf, n), "the target's bytes");
        zenta_testio_file_close(io);
        EXPECT_EQ(tarn_test::ReadFile(c.link ? target : path), c.link ? "the target's bytes" : "someone else's");
        EXPECT_EQ(c.link, std::filesystem::is_symlink(path));
    }
}

// The plug-in reads a file's head once and serves reads from it: sizes on
// either side of that head, reads across its end, and its own writes.
TEST(TestIoFile, ReadsWhatTheFileHoldsAcrossItsHead)
{
    tarn_test::TempDir dir;
    for (size_t len : {size_t(0), size_t(10), size_t(32767), size_t(32768), size_t(32769), size_t(100000)}) {
        SCOPED_TRACE(len);
        std::string content(len, '\0');
        for (size_t i = 0; i < len; ++i) content[i] = char('a' + (i * 7 + i / 13) % 26);
        std::string path = dir.Write("h.bin", content);
        XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 1);
        ASSERT_NE(io, nullptr);
        uint32_t v = 0;
        ASSERT_EQ(io->cf_GetSize(io->handle, &v), 0);
        EXPECT_EQ(v, len);
        std::string back;
        std::vector<char> buf(7000);
        for (;;) {
            ASSERT_EQ(io->cf_Read(io->handle, buf.data(), uint32_t(buf.size()), &v), 0);
            if (v == 0) break;
            back.append(buf.data(), v);
        }
        EXPECT_EQ(back, content);
        // A write inside the head is what a later read gives.
        ASSERT_EQ(io->cf_Seek(io->handle, 0, &v, SEEK_SET), 0);
        ASSERT_EQ(io->cf_Write(io->handle, "XY", 2, &v), 0);
        ASSERT_EQ(io->cf_Seek(io->handle, 0, &v, SEEK_SET), 0);
        ASSERT_EQ(io->cf_Read(io->handle, buf.data(), 4, &v), 0);
        const std::string now = len < 2 ? std::string("XY") : "XY" + content.substr(2);
        EXPECT_EQ(std::string(buf.data(), v), now.substr(0, 4));
        ASSERT_EQ(io->cf_GetSize(io->handle, &v), 0);
        EXPECT_EQ(v, std::max<size_t>(len, 2));
        zenta_testio_file_close(io);
    }
}

// The attribute query reports the file's size and times as they are, and
// reads after it come from the file, not from the head the plug-in read
// before: the quarantine copies a file changed since its scan that way.
TEST(TestIoFile, AttributeQueryReportsTheFileAsItIsNow)
{
    tarn_test::TempDir dir;
    for (size_t len : {size_t(20000), size_t(100000)}) {
        SCOPED_TRACE(len);
        std::string path = dir.Write("s.bin", std::string(len, 'a'));
        XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 0);
        ASSERT_NE(io, nullptr);
        uint32_t v = 0;
        char buf[8] = {};
        ASSERT_EQ(io->cf_GetSize(io->handle, &v), 0); // reads the head
        ASSERT_EQ(io->cf_Read(io->handle, buf, 4, &v), 0);
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, "NEW", 3, 0), 3);
        ASSERT_EQ(pwrite(fd, "tail", 4, off_t(len)), 4);
        close(fd);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        XQFILEATTR attr{};
        ASSERT_EQ(io->cf_GetAttr(io->handle, &attr), 0);
        EXPECT_EQ(attr.fa_Valid & XQ_FA_STATE, unsigned(XQ_FA_STATE));
        EXPECT_EQ(attr.fa_Size, len + 4);
        EXPECT_EQ(attr.fa_MtimeSec, st.st_mtim.tv_sec);
        EXPECT_EQ(attr.fa_MtimeNsec, st.st_mtim.tv_nsec);
        EXPECT_EQ(attr.fa_CtimeSec, st.st_ctim.tv_sec);
        EXPECT_EQ(attr.fa_CtimeNsec, st.st_ctim.tv_nsec);
        ASSERT_EQ(io->cf_GetSize(io->handle, &v), 0);
        EXPECT_EQ(v, len + 4);
        ASSERT_EQ(io->cf_Seek(io->handle, 0, &v, SEEK_SET), 0);
        ASSERT_EQ(io->cf_Read(io->handle, buf, 4, &v), 0);
        EXPECT_EQ(std::string(buf, v), "NEWa");
        ASSERT_EQ(io->cf_Seek(io->handle, -4, &v, SEEK_END), 0);
        ASSERT_EQ(io->cf_Read(io->handle, buf, 8, &v), 0);
        EXPECT_EQ(std::string(buf, v), "tail");
        zenta_testio_file_close(io);
    }
}

TEST(TestIoMemory, LimitsReadsAndInjectsFailures)
{
    XQIOPlugIn *io = zenta_testio_mem_new("abcdefgh", 8);
    zenta_testio_mem_set_max_read(io, 3);
    uint32_t v = 0;
    char buf[8];
    EXPECT_EQ(io->cf_Seek(io->handle, 0, &v, SEEK_SET), 0);
    EXPECT_EQ(io->cf_Read(io->handle, buf, 8, &v), 0);
    EXPECT_EQ(std::string(buf, v), "abc");
    EXPECT_EQ(io->cf_Read(io->handle, buf, 8, &v), 0);
    EXPECT_EQ(std::string(buf, v), "def");
    zenta_testio_mem_fail(io, ZENTA_IO_READ, -9, 1);
    EXPECT_EQ(io->cf_Read(io->handle, buf, 8, &v), 0);   // one more call succeeds
    EXPECT_EQ(io->cf_Read(io->handle, buf, 8, &v), -9);
    EXPECT_EQ(io->cf_Read(io->handle, buf, 8, &v), -9);
    EXPECT_EQ(zenta_testio_mem_calls(io, ZENTA_IO_READ), 5u);
    zenta_testio_mem_fail(io, ZENTA_IO_READ, 0, 0);
    EXPECT_EQ(io->cf_Read(io->handle, buf, 8, &v), 0);
    EXPECT_EQ(io->cf_Seek(io->handle, -1, &v, SEEK_SET), -1);
    EXPECT_EQ(io->cf_Seek(io->handle, 10, &v, SEEK_SET), 0);
    EXPECT_EQ(io->cf_Write(io->handle, "Z", 1, &v), 0);   // writing past the end grows the content
    size_t len = 0;
    const uint8_t *d = zenta_testio_mem_data(io, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d), len), std::string("abcdefgh\0\0Z", 11));
    EXPECT_EQ(io->cf_SetSize(io->handle, 2), 0);
    EXPECT_EQ(io->cf_GetSize(io->handle, &v), 0);
    EXPECT_EQ(v, 2u);
    zenta_testio_mem_set_attr(io, 7, 8, 0100600);
    XQFILEATTR attr{};
    EXPECT_EQ(io->cf_GetAttr(io->handle, &attr), 0);
    EXPECT_EQ(attr.fa_Gid, 8u);
    // Its changes stand in for times.
    EXPECT_EQ(attr.fa_Size, 2u);
    XQFILEATTR later{};
    EXPECT_EQ(io->cf_Write(io->handle, "Q", 1, &v), 0);
    EXPECT_EQ(io->cf_GetAttr(io->handle, &later), 0);
    EXPECT_NE(later.fa_CtimeNsec, attr.fa_CtimeNsec);
    zenta_testio_mem_fail(io, ZENTA_IO_REPLACE, -3, 0);
    EXPECT_EQ(io->cf_Replace(io->handle, nullptr), -3);
    EXPECT_FALSE(zenta_testio_mem_removed(io));
    zenta_testio_mem_free(io);
}

} // namespace
