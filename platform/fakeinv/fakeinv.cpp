// Fake inventory module (id 0x00419000). It answers metadata queries by
// really hashing the file (through the query's I/O plug-in, else by path)
// and process queries from a scripted process table. Set by its argument
// string, or later by fakeinv_test_configure with the same form:
//   type=<n>,subtype=<n>   file type answered (flag 0x100) when wanted
//   status=<n>             engine status written into the query (0: success)
//   signers=<a>:<b>        signer names answered (flag 0x10) when wanted
//   signer_raw=1           the last signer entry fills all 257 bytes, no NUL
//   cached=1               answers claim to come from the engine cache
//   procs=<pid>.<ppid>.<name>:...   process table (image "/bin/<name>")
// MD5 is not computed in FIPS mode.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "metainv_records.h"
#include "tarn_common.h"
#include "tarn_event_ids.h"
#include "tarn_log.h"
#include "tarn_module_mgr.h"

namespace {

// One scripted process-table entry; parse fills it from the pid, ppid and name fields of a procs
// item.
struct Proc {
    int32_t pid = 0, ppid = 0;
    std::string name;
};

// The module's whole configuration; fields not named in the argument string keep these defaults.
struct Settings {
    bool has_type = false;
    int32_t type = 0, subtype = 0;
    int32_t status = 0;
    std::vector<std::string> signers;
    bool signer_raw = false;
    bool cached = false;
    std::map<int32_t, Proc> procs;
};

// g_mu guards g_set, which FiInit and fakeinv_test_configure replace and both answer functions
// read.
std::mutex g_mu;
Settings g_set;

// Keeps empty fields, including a trailing one, because the loop runs while pos equals the length.
// For example "a,,b" gives {"a","","b"}, "a," gives {"a",""}, and "" gives {""}.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t at = s.find(sep, pos);
        out.push_back(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos)
            break;
        pos = at + 1;
    }
    return out;
}

// Tokens without '=' and unknown keys are skipped, and a repeated key overwrites the earlier
// value. Numbers go through atoi, so non-numeric text becomes 0. A subtype alone leaves has_type
// false, so no file type is answered.
Settings parse(const char *args)
{
    Settings s;
    for (const std::string &tok : split(args ? args : "", ',')) {
        size_t eq = tok.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = tok.substr(0, eq), v = tok.substr(eq + 1);
        if (k == "type") {
            s.has_type = true;
            s.type = atoi(v.c_str());
        } else if (k == "subtype") {
            s.subtype = atoi(v.c_str());
        } else if (k == "status") {
            s.status = atoi(v.c_str());
        } else if (k == "signers") {
            s.signers = split(v, ':');
        } else if (k == "signer_raw") {
            s.signer_raw = v == "1";
        } else if (k == "cached") {
            s.cached = v == "1";
        } else if (k == "procs") {
            // For example "procs=10.1.sh:20.10.ls" maps pid 10 (parent 1, "sh") and pid 20 (parent
            // 10, "ls"). Items without exactly three dot fields are dropped, and a repeated pid
            // keeps the last one.
            for (const std::string &p : split(v, ':')) {
                auto f = split(p, '.');
                if (f.size() != 3)
                    continue;
                Proc pr{atoi(f[0].c_str()), atoi(f[1].c_str()), f[2]};
                s.procs[pr.pid] = pr;
            }
        }
    }
    return s;
}

// Reads the whole file: through the plug-in when there is one.
bool read_content(const metadata_input_s *in, const MetaUtilUserData_t *ud, std::string &out)
{
    char buf[16384];
    // When a plug-in is present the path is never used. Reading starts with a seek to offset 0 so
    // that earlier reads through the same handle do not shorten the content. The loop ends on a
    // zero-byte read, and any non-zero plug-in return fails the whole read.
    if (ud->io) {
        XQIOPlugIn *io = ud->io;
        uint32_t pos = 0;
        if (io->cf_Seek(io->handle, 0, &pos, SEEK_SET) != 0)
            return false;
        for (;;) {
            uint32_t got = 0;
            if (io->cf_Read(io->handle, buf, sizeof buf, &got) != 0)
                return false;
            if (got == 0)
                return true;
            out.append(buf, got);
        }
    }
    if (!in->path)
        return false;
    int fd = open(in->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fd);
    // The loop stops on end of file (n == 0) or on an error (n < 0). Only the first counts as
    // success, so a read error yields false even if some bytes were appended.
    return n == 0;
}

void digest(const char *name, const void *data, size_t len, uint8_t *out)
{
    // If the algorithm cannot be fetched, out is left untouched and no error is reported.
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    unsigned int n = 0;
    if (md)
        EVP_Digest(data, len, out, &n, md, nullptr);
    EVP_MD_free(md);
}

int answer_query(tarn_event_t *ev)
{
    auto *q = static_cast<metainv_query_payload *>(ev->payload);
    if (!q) {
        TARN_LOG(3, "[METAINV] Invalid data for TARN_EVENT_METAINV_QUERY event");
        return -1;
    }
    if (!q->input || !q->output || !q->user_data || !q->option) {
        q->rc = 3;
        TARN_LOG(3, "[METAINV] Invalid query meta parameters");
        return -1;
    }
    Settings s;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // The settings are copied under the lock so that a concurrent fakeinv_test_configure
        // cannot change them halfway through a query; hashing and file reading then run unlocked.
        s = g_set;
    }
    metadata_input_s *in = q->input;
    metadata_output_s *out = q->output;
    // Only flags asked for and not already present in the output are produced, so values another
    // source filled in are not overwritten.
    uint32_t want = in->query_flags & ~out->result_flags;
    // A scripted non-zero status is written into the query and nothing else is answered, not even
    // cache_existence.
    if (s.status != 0) {
        q->rc = s.status;
        return 0;
    }
    const uint32_t content = METAINV_FLAG_SIZE | METAINV_FLAG_SHA1 | METAINV_FLAG_SHA256 | METAINV_FLAG_MD5;
    if (want & content) {
        std::string data;
        if (!read_content(in, q->user_data, data)) {
            q->rc = 5;
            return 0;
        }
        if (want & METAINV_FLAG_SIZE)
            out->file_size = data.size();
        if (want & METAINV_FLAG_SHA1)
            digest("SHA1", data.data(), data.size(), out->sha1);
        if (want & METAINV_FLAG_SHA256)
            digest("SHA256", data.data(), data.size(), out->sha256);
        // In FIPS mode the MD5 bit is removed from want, so the result_flags update below never
        // claims MD5.
        if (tarn_fips_mode_on)
            want &= ~METAINV_FLAG_MD5;
        else if (want & METAINV_FLAG_MD5)
            digest("MD5", data.data(), data.size(), out->md5);
        out->result_flags |= want & content;
    }
    if ((want & METAINV_FLAG_PATH_SHA1) && in->path) {
        digest("SHA1", in->path, strlen(in->path), out->path_sha1);
        out->result_flags |= METAINV_FLAG_PATH_SHA1;
    }
    if ((want & METAINV_FLAG_FILE_TYPE) && s.has_type) {
        out->data_type = s.type;
        out->data_sub_type = s.subtype;
        out->result_flags |= METAINV_FLAG_FILE_TYPE;
    }
    if (want & METAINV_FLAG_SIGNERS) {
        size_t n = s.signers.size();
        // The array is allocated with new[]. If allocation fails, or no signers are configured,
        // signers is null and the count is 0, but the signers flag is still set.
        out->signers = n ? new (std::nothrow) metainv_signer_name[n] : nullptr;
        out->signer_count = out->signers ? uint32_t(n) : 0;
        for (size_t i = 0; i < out->signer_count; ++i) {
            memset(out->signers[i], 0, METAINV_SIGNER_LEN);
            // The memset followed by a copy of at most METAINV_SIGNER_LEN - 1 bytes leaves a
            // terminating NUL. signer_raw then overwrites only the last entry with 'X' across its
            // full length.
            strncpy(out->signers[i], s.signers[i].c_str(), METAINV_SIGNER_LEN - 1);
            if (s.signer_raw && i + 1 == n)
                memset(out->signers[i], 'X', METAINV_SIGNER_LEN);
        }
        out->result_flags |= METAINV_FLAG_SIGNERS;
    }
    // Set on every successful answer, whatever flags were asked for.
    out->cache_existence = s.cached ? 1 : 0;
    q->rc = QOINV_STATUS_OK;
    return 0;
}

MetaUtilProcessData_t record_of(const Proc &p)
{
    // Every value is derived from the pid or name so tests can predict it. For pid 20 named "ls",
    // launch_time_ns is 20000000000, cmdline is "ls --run", the path is "/bin/ls" and the
    // descriptor is {0, 20, 200, 2000}.
    MetaUtilProcessData_t r;
    r.pid = p.pid;
    r.pid2 = p.ppid;
    r.name = p.name;
    r.cmdline = p.name + " --run";
    r.launch_time_ns = uint64_t(p.pid) * 1000000000ull;
    r.process_file.path = "/bin/" + p.name;
    r.descriptor = process_info_descriptor_t{0, p.pid, uint64_t(p.pid) * 10, uint64_t(p.pid) * 100};
    return r;
}

int answer_process(tarn_event_t *ev)
{
    auto *q = static_cast<metainv_process_payload *>(ev->payload);
    if (!q || !q->descriptor || !q->records)
        return -1;
    // The lock is held for the whole lookup because find reads g_set directly rather than a copy.
    std::lock_guard<std::mutex> g(g_mu);
    auto find = [](int32_t pid) -> const Proc * {
        auto it = g_set.procs.find(pid);
        return it == g_set.procs.end() ? nullptr : &it->second;
    };
    const Proc *self = find(q->descriptor->pid);
    switch (q->kind) {
    case METAINV_PROC_ACTIVE_BY_PID:
    case METAINV_PROC_BY_PID_AND_IDS:
    case METAINV_PROC_PAST_BY_DESC:
    case METAINV_PROC_ACTIVE_PAST_BY_PID:
        if (self)
            q->records->push_back(record_of(*self));
        break;
    case METAINV_PROC_PARENT_BY_DESC:
    case METAINV_PROC_ACTIVE_PARENT_BY_PID:
        if (self && find(self->ppid))
            q->records->push_back(record_of(*find(self->ppid)));
        break;
    case METAINV_PROC_PARENT_TREE_BY_DESC:
    case METAINV_PROC_ACTIVE_PARENT_TREE_BY_PID:
        // The walk starts at the parent, not at the process itself, and stops at the first ppid
        // missing from the table. The cap of 64 also counts records already in the vector, and it
        // ends the walk if the scripted parents form a loop.
        for (const Proc *p = self ? find(self->ppid) : nullptr; p && q->records->size() < 64; p = find(p->ppid))
            q->records->push_back(record_of(*p));
        break;
    default:
        break;
    }
    // Status is 0 even when no record was found or the kind is not handled.
    q->status = 0;
    return 0;
}

void *FiInit(const char *args)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_set = parse(args);
    // The context is a placeholder; the settings are global, so each FiInit replaces them for
    // every user of the module.
    return new (std::nothrow) int(0);
}

void FiDestroy(void *ctx)
{
    delete static_cast<int *>(ctx);
}

int FiStart(void *)
{
    return 0;
}

int FiStop(void *)
{
    return 0;
}

uint32_t FiId(void)
{
    return TARN_MODULE_METAINV;
}

int FiReceive(void *, tarn_event_t *ev, void **result, uint64_t *result_size)
{
    if (!ev)
        return -1;
    switch (ev->event_id) {
    case TARN_EVENT_METAINV_QUERY:
        return answer_query(ev);
    case TARN_EVENT_METAINV_QUERY_PROCESS:
        return answer_process(ev);
    case TARN_EVENT_METAINV_QUERY_PROCESS_TABLE: {
        // The answer is a heap value of 1 handed back through result; if malloc fails, result is
        // left unset and 0 is still returned.
        auto *on = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
        if (on) {
            *on = 1;
            *result = on;
            *result_size = sizeof(uint32_t);
        }
        return 0;
    }
    default:
        return 0;
    }
}

tarn_module_operations g_ops = {FiInit, FiDestroy, FiStart, FiStop, FiId, FiReceive, FiId, nullptr, nullptr};

} // namespace

extern "C" tarn_module_operations *get_tarn_operations(void)
{
    return &g_ops;
}

// Replaces the whole configuration rather than merging into it, so keys left out return to their
// defaults.
extern "C" void fakeinv_test_configure(const char *args)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_set = parse(args);
}
