/* The daemon's files by name, and the one judgement each open goes through.
 * The names are those the code opens (the path table's, the modules'); the
 * log's come from the process name as the logger makes them. */
#include "tarn_daemon_files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "tarn_own_file.h"
#include "tarn_prefix.h"

namespace {

std::string LogPattern()
{
    return TARNPrefix::GetInstance()->GetProcessName() + "*.log";
}

std::vector<tarn_daemon_file> MakeTable()
{
    static const std::string log = LogPattern();
    using id = tarn_file_id;
    using place = tarn_place;
    using use = tarn_use;
    std::vector<tarn_daemon_file> rows = {
        {id::settings, "qo_am.ini", place::given, use::settings, kTarnSettingsFileMax, true},
        {id::state, "qo_am.shm", place::table, use::made, 0, true},
        {id::pid, "qo_am.pid", place::table, use::made, 0, true},
        {id::agent_version, "qo_agent.version", place::table, use::made, kTarnVersionFileMax, true},
        {id::mapping, "feature_set_mapping.cfg", place::work, use::mapping, kTarnDocumentFileMax, true},
        {id::global_config, "amgblcfg.xml", place::work, use::document, kTarnDocumentFileMax, true},
        {id::guest_config, "amvmcfg.xml", place::guest, use::document, kTarnDocumentFileMax, true},
        {id::guest_list, "qo_am-guest.ini", place::work, use::list, kTarnTableFileMax, true},
        {id::key, "qoa_symm.key", place::work, use::key, kTarnKeyFileMax, true, 0600},
        {id::cdf_list, "BrambleListCDF.dat", place::work, use::list, kTarnListFileMax, true},
        {id::udf_list, "BrambleListUDF.dat", place::work, use::list, kTarnListFileMax, true},
        {id::engines, "engines.xml", place::work, use::list, kTarnTableFileMax, true},
        {id::dt_table, "dt.ini", place::work, use::list, kTarnTableFileMax, true},
        {id::dt_dump, "dt_kydt.dbg", place::work, use::made, 0, true},
        {id::pattern_info, "pattern.info", place::work, use::made, 0, true},
        {id::modules_dump, "modules.dmp", place::work, use::made, 0, true},
        {id::pattern, "*", place::patterns, use::pattern, kTarnPatternFileMax, true},
        {id::engine_pattern, "*.[0-9][0-9][0-9]", place::work, use::pattern, kTarnPatternFileMax, true},
        {id::log, log.c_str(), place::logs, use::log, 0, true},
        {id::qtn_record, "*.inf", place::store, use::record, kTarnRecordFileMax, false},
        {id::qtn_copy, "*.qtn", place::store, use::copy, 0, false},
    };
    return rows;
}

/* A name as the verdicts show it: from "/", so a line names the file
 * wherever its reader stands. The daemon opens most by the working
 * folder's relative names. */
std::string Absolute(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    const std::string rest = path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
    return std::string(cwd) + (cwd[1] ? "/" : "") + rest;
}

tarn_verdict FileFault(tarn_fault fault, const std::string &path, int err = 0)
{
    tarn_verdict v;
    v.fault = fault;
    v.path = path;
    v.err = err;
    v.itself = v.file = true;
    return v;
}

/* What stands at the name, as lstat finds it: a missing file, another one
 * it can not look at, or (st set) something there. */
tarn_verdict LookAt(const std::string &path, struct stat *st)
{
    if (lstat(path.c_str(), st) == 0)
        return {};
    const int err = errno;
    return FileFault(err == ENOENT ? tarn_fault::missing : tarn_fault::unreadable, path, err);
}

/* A link at the name walked by the folder rule: a fault of the file it
 * leads to is told of the name the daemon opens, one on the way of the
 * component at fault. */
tarn_verdict LinkVerdict(const std::string &path)
{
    tarn_verdict v = tarn_file_verdict(path, true);
    if (!v.ok() && v.itself)
        v.path = path;
    return v;
}

/* The file as looked at (lstat, stat through a judged link, or fstat of it
 * opened): the daemon's own, then within the row's bound. */
tarn_verdict OwnWithin(const tarn_daemon_file &row, const struct stat &st, const std::string &path)
{
    tarn_verdict v = tarn_own_file_verdict(st, path);
    if (v.ok() && row.bound && static_cast<unsigned long long>(st.st_size) > row.bound) {
        v = FileFault(tarn_fault::too_large, path);
        v.uid = st.st_uid;
        v.mode = st.st_mode;
        v.names = static_cast<unsigned long>(st.st_nlink);
        v.bound = row.bound;
    }
    return v;
}

/* Opens the file for reading once what stands at its name passes: a link
 * only when the folder rule walks it to the end (root's or the daemon's own
 * links, through folders no one else may change), anything else never
 * through a link that took its place meanwhile. Judged again as opened. */
int OpenJudged(const tarn_daemon_file &row, const std::string &path, tarn_verdict *verdict)
{
    struct stat st;
    *verdict = LookAt(path, &st);
    if (!verdict->ok())
        return -1;
    /* Judged before the open too: opening a device may already act. */
    const bool link = S_ISLNK(st.st_mode);
    if (!(*verdict = link ? LinkVerdict(path) : OwnWithin(row, st, path)).ok())
        return -1;
    /* Non-blocking: a FIFO's open returns at once, writer or not. */
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) {
            /* A link laid since it was looked at: not followed unjudged. */
            *verdict = FileFault(tarn_fault::not_regular, path, err);
            verdict->mode = S_IFLNK;
        } else
            *verdict = FileFault(err == ENOENT ? tarn_fault::missing : tarn_fault::unreadable, path, err);
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        *verdict = FileFault(tarn_fault::unreadable, path, errno);
        close(fd);
        return -1;
    }
    if (!(*verdict = OwnWithin(row, st, path)).ok()) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

bool tarn_daemon_log_name(const std::string &name)
{
    const std::string stem = TARNPrefix::GetInstance()->GetProcessName(), ext = ".log";
    if (name == stem + ext)
        return true;
    if (name.size() <= stem.size() + 1 + ext.size() || name.compare(0, stem.size() + 1, stem + "-") != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
        return false;
    const std::string mid = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - ext.size());
    const auto digits = [](const std::string &s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return (mid.rfind("guest-", 0) == 0 && mid.size() > 6) || digits(mid);
}

const std::vector<std::string> &tarn_engine_pattern_prefixes(void)
{
    static const std::vector<std::string> prefixes = {"mrv$ulk.", "pelk$oth.", "kyblack.",
                                                      "kywhite.", "vorkptn.",  "kycpr."};
    return prefixes;
}

bool tarn_engine_pattern_name(const std::string &name, const std::string &prefix)
{
    const auto fits = [&name](const std::string &p) {
        return name.size() == p.size() + 3 && name.compare(0, p.size(), p) == 0 &&
               std::all_of(name.end() - 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!prefix.empty())
        return fits(prefix);
    const std::vector<std::string> &all = tarn_engine_pattern_prefixes();
    return std::any_of(all.begin(), all.end(), fits);
}

const std::vector<tarn_daemon_file> &tarn_daemon_files(void)
{
    static const std::vector<tarn_daemon_file> rows = MakeTable();
    return rows;
}

const tarn_daemon_file &tarn_daemon_file_row(tarn_file_id id)
{
    return tarn_daemon_files().at(static_cast<size_t>(id));
}

const tarn_daemon_file *tarn_daemon_file_find(tarn_place place, const std::string &name)
{
    for (const tarn_daemon_file &row : tarn_daemon_files()) {
        if (row.place != place || fnmatch(row.name, name.c_str(), FNM_PERIOD) != 0)
            continue;
        if (row.id == tarn_file_id::log && !tarn_daemon_log_name(name))
            continue;
        if (row.id == tarn_file_id::engine_pattern && !tarn_engine_pattern_name(name))
            continue;
        return &row;
    }
    return nullptr;
}

tarn_verdict tarn_judge_daemon_file(tarn_file_id id, const std::string &name)
{
    const std::string path = Absolute(name);
    const tarn_daemon_file &row = tarn_daemon_file_row(id);
    struct stat st;
    tarn_verdict v = LookAt(path, &st);
    if (!v.ok())
        return v;
    if (S_ISLNK(st.st_mode)) {
        if (!(v = LinkVerdict(path)).ok())
            return v;
        if (stat(path.c_str(), &st) != 0)
            return FileFault(errno == ENOENT ? tarn_fault::missing : tarn_fault::unreadable, path, errno);
    }
    return OwnWithin(row, st, path);
}

std::string tarn_daemon_file_why(const std::string &path, const tarn_verdict &verdict)
{
    const std::string file = Absolute(path);
    if (verdict.ok() || verdict.itself || verdict.path == file)
        return verdict.what();
    return tarn_shown_name(file) + " is refused: " + verdict.what();
}

tarn_daemon_read tarn_read_daemon_file(tarn_file_id id, const std::string &name)
{
    const std::string path = Absolute(name);
    const tarn_daemon_file &row = tarn_daemon_file_row(id);
    tarn_daemon_read out;
    if (!row.bound) {
        /* Not a file read whole (a log, a copy): the caller's mistake. */
        out.read.err = EINVAL;
        out.read.why = tarn_shown_name(path) + " is not read whole";
        out.verdict = FileFault(tarn_fault::unreadable, path, EINVAL);
        return out;
    }
    const int fd = OpenJudged(row, path, &out.verdict);
    if (fd < 0) {
        out.read.err = out.verdict.fault == tarn_fault::missing || out.verdict.fault == tarn_fault::unreadable
                           ? out.verdict.err
                           : 0;
        out.read.why = tarn_daemon_file_why(path, out.verdict);
        return out;
    }
    struct stat opened;
    if (fstat(fd, &opened) == 0)
        out.names = static_cast<unsigned long>(opened.st_nlink);
    out.read = tarn_read_fd(fd, path, row.bound);
    close(fd);
    if (!out.read.ok && !out.read.err) {
        /* Grew past the bound while it was read. */
        out.verdict = FileFault(tarn_fault::too_large, path);
        out.verdict.bound = row.bound;
        out.read.why = out.verdict.what();
    } else if (!out.read.ok)
        out.verdict = FileFault(tarn_fault::unreadable, path, out.read.err);
    return out;
}

int tarn_open_daemon_file(tarn_file_id id, const std::string &path, tarn_verdict *verdict)
{
    tarn_verdict v;
    const int fd = OpenJudged(tarn_daemon_file_row(id), Absolute(path), &v);
    if (verdict)
        *verdict = v;
    return fd;
}

FILE *tarn_fopen_daemon_file(tarn_file_id id, const std::string &path, const char *how)
{
    return tarn_fopen_own(path.c_str(), how, tarn_daemon_file_row(id).mode);
}
