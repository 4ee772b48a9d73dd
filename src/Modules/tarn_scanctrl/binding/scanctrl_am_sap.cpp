// Data-type table with its override file, object info, file types through
// the inventory, and the active-content dispatch.
#include "scanctrl_am_sap.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "metainvUtil.h"
#include "sapscan_scan.h"
#include "scanctrl_am_config.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_callbacks.h"
#include "scanctrl_daemon_files.h"
#include "tarn_daemon_files.h"
#include "tarn_log.h"
#include "tarn_own_file.h"

extern "C" {
// Text and binary active-content scanners, called through these pointers by
// am_engine_scan_active_content so another function can be put in their place.
sctrl_sap_scan_fn sctrl_sap_scan_text = sapscan_scan_text;
sctrl_sap_scan_fn sctrl_sap_scan_bin = sapscan_scan_bin;
}

namespace {

constexpr size_t kMaxLine = 4095;

// The active table: the built-in rows, or an owned copy after an override.
struct OwnedRow {
    int32_t type, sub_type;
    std::string mime, a, b;
};
// g_owned holds the strings of an override table; g_heap holds rows whose pointers point into
// those strings, so g_heap must be rebuilt after any change to g_owned and cleared before g_owned
// is.
std::vector<OwnedRow> g_owned;
std::vector<sctrl_dt_row> g_heap;
// g_rows and g_count are what every lookup reads: the built-in table, or g_heap's data after a
// successful override.
const sctrl_dt_row *g_rows = sctrl_dt_builtin;
int g_count = SCTRL_DT_BUILTIN_ROWS;

// The views are built only after g_owned is complete, since growing g_owned afterwards could move
// the strings that g_heap points into.
void rebuild_heap_view()
{
    g_heap.clear();
    g_heap.reserve(g_owned.size());
    for (const auto &r : g_owned)
        g_heap.push_back({r.type, r.sub_type, r.mime.c_str(), r.a.c_str(), r.b.c_str()});
    g_rows = g_heap.data();
    g_count = int(g_heap.size());
}

bool row_matches(const sctrl_dt_row &r, int type, int sub_type)
{
    // A row with sub_type -1 matches any sub type of its type: the row (7, -1) matches both (7, 0)
    // and (7, 3).
    return r.type == type && (r.sub_type == sub_type || r.sub_type == -1);
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Takes one line of at most kMaxLine characters without its end from the
// text at *at; false at its end. A longer line is passed whole and reported
// as *overlong.
bool read_line(const std::string &text, size_t *at, std::string &line, bool *overlong)
{
    line.clear();
    *overlong = false;
    if (*at >= text.size())
        return false;
    size_t end = text.find('\n', *at);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos)
        end = text.size();
    // At most kMaxLine + 1 characters are kept, which is just enough for the size check below to
    // see that the line is too long; *at still moves past the whole line.
    line.assign(text, *at, std::min(end - *at, kMaxLine + 1));
    *at = next;
    // A trailing '\r' is dropped so that CRLF files, such as those DumpDataTypeTable writes, read
    // like LF files.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.size() > kMaxLine)
        *overlong = true;
    return true;
}

// The built-in rows, then the table's lines over them, into g_owned.
void parse_table(const std::string &text)
{
    // The built-in rows are copied first, so a table line with an existing type and sub type
    // replaces that row rather than adding a second one.
    for (const auto &r : sctrl_dt_builtin)
        g_owned.push_back({r.type, r.sub_type, r.mime, r.list_a, r.list_b});
    size_t at = 0;
    std::string line;
    bool overlong = false;
    bool in_table = false;
    while (read_line(text, &at, line, &overlong)) {
        if (overlong) {
            TARN_LOG(4, "dt.ini: line over %zu characters skipped", kMaxLine);
            continue;
        }
        // A section header switches reading on only for "[DataTypeTable]", compared without case;
        // lines of every other section are skipped.
        if (!line.empty() && line[0] == '[') {
            in_table = strcasecmp(line.c_str(), "[DataTypeTable]") == 0;
            continue;
        }
        if (!in_table)
            continue;
        std::vector<std::string> f;
        size_t pos = 0;
        // At most five tab-separated fields are taken; text after a fifth tab is ignored. The last
        // field runs to the end of the line.
        while (f.size() < 5) {
            size_t tab = line.find('\t', pos);
            if (tab == std::string::npos) {
                // A wholly empty line gives no field at all, so, like any line with fewer than
                // five fields, it ends the table.
                if (pos <= line.size() && !(pos == line.size() && f.empty() && line.empty()))
                    f.push_back(line.substr(pos));
                break;
            }
            f.push_back(line.substr(pos, tab - pos));
            pos = tab + 1;
        }
        if (f.size() < 5) {
            f.resize(5);
            TARN_LOG(3, "Invalid line: '%s','%s','%s','%s','%s'\n", f[0].c_str(), f[1].c_str(), f[2].c_str(),
                     f[3].c_str(), f[4].c_str());
            // Parsing stops at the first short line, but rows already read are kept and used.
            break;
        }
        // strtol gives 0 for a non-numeric field, so such a line targets type 0 or sub type 0.
        const int type = int(strtol(f[0].c_str(), nullptr, 10));
        const int sub = int(strtol(f[1].c_str(), nullptr, 10));
        bool replaced = false;
        for (auto &r : g_owned) {
            // Replacement needs an exact type and sub type; unlike lookups, -1 here only matches a
            // row whose sub type is -1.
            if (r.type == type && r.sub_type == sub) {
                r.mime = f[2];
                // Both extension lists are lowered, since lookups build their keys from
                // lower-cased extensions; the MIME text keeps its case.
                r.a = lower(f[3]);
                r.b = lower(f[4]);
                replaced = true;
                break;
            }
        }
        if (!replaced)
            g_owned.push_back({type, sub, f[2], lower(f[3]), lower(f[4])});
    }
}

void add_detection(tarn_scan_result *res, const char *name)
{
    // Records the given name as a detection and marks the whole result as active content.
    sctrl_scan_add_virus_info(res, name, "", 12, 8);
    res->virus_found = TARN_SCAN_ACTIVE_CONTENT;
}

} // namespace

extern "C" {

void ResetDataTypeTable(void)
{
    // g_rows is pointed back at the built-in table before the vectors are cleared, so it never
    // points into freed storage.
    g_rows = sctrl_dt_builtin;
    g_count = SCTRL_DT_BUILTIN_ROWS;
    g_heap.clear();
    g_owned.clear();
}

const sctrl_dt_row *sctrl_dt_rows(int *count)
{
    if (count)
        *count = g_count;
    return g_rows;
}

void InitDataTypeTable(const char *path)
{
    // Resetting first means a missing path, an unreadable file or a failed parse all leave the
    // built-in table.
    ResetDataTypeTable();
    if (!path)
        return;
    // Through the daemon's opener: another user's file is not taken, a FIFO
    // is not waited on, and a device or a file over the bound is not read.
    const tarn_daemon_read file = tarn_read_daemon_file(tarn_file_id::dt_table, path);
    // A file that simply does not exist is not logged; any other refusal is.
    if (!file.read.ok) {
        if (!file.read.missing())
            TARN_LOG(3, "dt.ini not read: %s", scanctrl_refusal_naming(path, file.verdict).c_str());
        return;
    }
    // Memory refused on the way leaves the built-in table.
    try {
        parse_table(file.read.content);
    } catch (...) {
        TARN_LOG(3, "dt.ini not taken: memory refused");
        // A parse cut short by an exception may leave g_owned half built, so the table goes back
        // to the built-in rows.
        ResetDataTypeTable();
        return;
    }
    rebuild_heap_view();
}

// Writes the active table in the tab and CRLF format that parse_table reads; always returns 0,
// even when the file cannot be opened.
int DumpDataTypeTable(const char *path)
{
    FILE *fp = path ? tarn_fopen_daemon_file(tarn_file_id::dt_dump, path, "w") : nullptr;
    if (!fp)
        return 0;
    fputs("[DataTypeTable]\r\n", fp);
    for (int i = 0; i < g_count; ++i) {
        const sctrl_dt_row &r = g_rows[i];
        fprintf(fp, "%d\t%d\t%s\t%s\t%s\r\n", r.type, r.sub_type, r.mime, r.list_a, r.list_b);
    }
    fclose(fp);
    return 0;
}

tarn_scan_object_info *sctrl_add_object_info(tarn_scan_result *res, const char *member, const char *extension,
                                             int type, int sub_type, int *mismatch)
{
    // No record is added once the result holds the configured number of object records, or when
    // there is no result.
    if (!res || res->nr_object_info >= uint32_t(am_engine_options()->object_info_count))
        return nullptr;
    const sctrl_dt_row *row = nullptr;
    // The first row that matches wins, so row order in the table decides between a wildcard row
    // and an exact one.
    for (int i = 0; i < g_count && !row; ++i)
        if (row_matches(g_rows[i], type, sub_type))
            row = &g_rows[i];
    if (row && extension && *extension) {
        // The key is the extension lowered and wrapped in ';', for example "PDF" gives ";pdf;",
        // and it is found in a list by substring; keys are cut to 63 characters.
        std::string key(1, ';');
        key.append(lower(extension));
        key.push_back(';');
        if (key.size() > 63)
            key.resize(63);
        // For a row whose list is "*", the rows whose list_b holds the key are checked in order: a
        // matching row clears *mismatch and stops, each other row sets it. When no row holds the
        // key, *mismatch is left as it was.
        if (strcmp(row->list_a, "*") == 0) {
            for (int i = 0; i < g_count; ++i) {
                if (!strstr(g_rows[i].list_b, key.c_str()))
                    continue;
                if (row_matches(g_rows[i], type, sub_type)) {
                    if (mismatch)
                        *mismatch = 0;
                    break;
                }
                if (mismatch)
                    *mismatch = 1;
            }
        } else if (mismatch) {
            *mismatch = strstr(row->list_a, key.c_str()) ? 0 : 1;
        }
    }
    // Without a matching row the first table row's MIME type is used.
    const char *mime = row ? row->mime : g_rows[0].mime;
    // malloc, not calloc: calloc bypasses the thread's cache of small blocks
    // that free fills, so each record freed overflowed to the allocator's
    // fast lists and the next large block of every scan swept them.
    auto *o = static_cast<tarn_scan_object_info *>(malloc(sizeof(tarn_scan_object_info)));
    if (!o)
        return nullptr;
    *o = tarn_scan_object_info {};
    if (member) {
        // A member name is stored in parentheses: "a.txt" becomes "(a.txt)".
        std::string name = std::string("(") + member + ")";
        o->name = strdup(name.c_str());
    }
    o->type = type;
    o->sub_type = sub_type;
    o->mime_type = strdup(mime);
    o->extension = strdup(extension ? extension : "");
    // On any failed copy the partial record is freed and nothing is linked, so the list and its
    // count stay as they were.
    if ((member && !o->name) || !o->mime_type || !o->extension) {
        free(o->name);
        free(o->mime_type);
        free(o->extension);
        free(o);
        return nullptr;
    }
    // Records are appended at the tail, so the list keeps the order in which members were
    // reported.
    if (res->object_info_tail)
        res->object_info_tail->next = o;
    else
        res->object_info_head = o;
    res->object_info_tail = o;
    res->nr_object_info++;
    return o;
}

int am_engine_metainv_filetype_query(XQC ctx, XQIOPlugIn *io, tarn_scan_result *res, const char *path, int kind,
                                     int *type, int *sub_type)
{
    MetaInvUtil util;
    // The context is passed through a local copy, so the utility gets a pointer to its own slot
    // rather than to the caller's variable.
    XQC slot = ctx;
    util.SetPrivateUserData(MetaUtilUserData_t {io, &slot});
    MetaUtilQueryOption_t option {};
    option.wanted_flags = 0x100;
    option.query_kind = uint32_t(kind);
    option.context = res;
    option.path = path;
    // Without a result the size and identity go as 0.
    option.size = res ? res->size : 0;
    option.identity = res ? res->id2 : 0;
    util.SetQueryOption(option);
    int rc = util.QueryMeta();
    if (rc != 0) {
        TARN_LOG(3, "QueryMeta failed: %d path=%s", rc, res && res->target ? res->target : "");
        return rc;
    }
    // The outputs are written only on full success; on any failure the caller's values stay
    // untouched and the error code is returned.
    int t = -2, s = -2;
    rc = util.GetFileType(t, s);
    if (rc != 0) {
        TARN_LOG(3, "GetFileType failed: %d path=%s", rc, res && res->target ? res->target : "");
        return rc;
    }
    if (type)
        *type = t;
    if (sub_type)
        *sub_type = s;
    return 0;
}

namespace {

// A read-only plug-in over an archive member's content, so that the
// inventory types the member itself: without one its helper would open the
// member's name as a path on this host.
struct MemberIo {
    XQIOPlugIn io {};
    RESOURCE *res;
    uint64_t pos = 0;

    // The plug-in handle is this object's address, turned back into a pointer in each callback;
    // the object must outlive every use of io.
    static MemberIo *of(int64_t h) { return reinterpret_cast<MemberIo *>(h); }
    static int get_size(int64_t h, uint32_t *size)
    {
        *size = uint32_t(of(h)->res->r_Length);
        return 0;
    }
    static int seek(int64_t h, int64_t off, uint32_t *new_pos, int whence)
    {
        MemberIo *m = of(h);
        // whence 0 counts from the start, 1 from the current position and 2 from the member's
        // length; any other whence, or a position before 0, is refused and the position is kept.
        const int64_t base = whence == 0 ? 0 : whence == 1 ? int64_t(m->pos) : int64_t(m->res->r_Length);
        if (whence < 0 || whence > 2 || base + off < 0)
            return -1;
        m->pos = uint64_t(base + off);
        if (new_pos)
            *new_pos = uint32_t(m->pos);
        return 0;
    }
    static int read(int64_t h, void *buf, uint32_t len, uint32_t *count)
    {
        MemberIo *m = of(h);
        uint32_t got = 0;
        // Reads at the current position, then moves on by the bytes actually read, so a short read
        // near the end advances only that far.
        const int rc = XQReadResource(m->res, m->pos, buf, len, &got);
        if (rc != 0)
            return rc;
        m->pos += got;
        *count = got;
        return 0;
    }

    explicit MemberIo(RESOURCE *r) : res(r)
    {
        io.cb_Size = sizeof io;
        io.handle = reinterpret_cast<int64_t>(this);
        io.cf_GetSize = get_size;
        io.cf_Seek = seek;
        io.cf_Read = read;
    }
};

} // namespace

int sctrl_post_exact_arch(XQC ctx, RESOURCE *member, void *user)
{
    auto *res = user ? static_cast<sctrl_scan_user *>(user)->res : nullptr;
    if (!member) {
        TARN_LOG(3, "%s: NULL Res", __func__);
        return 0;
    }
    if (!res) {
        TARN_LOG(3, "%s: NULL sresult", __func__);
        return 0;
    }
    // Object records for archive members are made only when the scan asked for them.
    if (!(res->option & TARN_SCAN_OPT_DTYPE_MEMBERS))
        return 0;
    const char *name = member->r_Name ? member->r_Name : "";
    int type = -1, sub = -1;
    XQRESHANDLE *h = member->r_Handle;
    // The handle's known data type is the default; -1 means none, and then both stay -1 unless a
    // query below sets them.
    if (h && h->h_DataType != -1) {
        type = h->h_DataType;
        sub = h->h_SubType;
    }
    // With the file-type cache on, the member is typed through the inventory over its own content;
    // a failed query keeps the earlier type.
    if (am_engine_options()->filetype_cache_enable) {
        if (h && h->h_Private) {
            MemberIo mio(member);
            am_engine_metainv_filetype_query(ctx, &mio.io, res, name, 0, &type, &sub);
        } else {
            TARN_LOG(4, "RESOURCE[%s(%d)]: no r_Handle", name, 0);
        }
    } else if (h) {
        int rc = XQDataTypeFD(ctx, h);
        type = h->h_DataType;
        sub = h->h_SubType;
        if (rc < 0)
            TARN_LOG(4, "XQDataTypeFD() = %d Failed: RESOURCE[%s][%d]: dt(%d,%d)", rc, name, 0, type, sub);
    } else {
        TARN_LOG(4, "RESOURCE[%s(%d)]: no r_Handle", name, 0);
    }
    int sep = 0, dot = 0;
    scanctrl_get_fname_offset(name, &sep, &dot, nullptr);
    char ext[32] = "";
    if (dot > 0 && dot > sep)
        snprintf(ext, sizeof ext, "%s", name + dot);
    // Type 5 is kept only for the "com" extension; with any other extension, or none, it becomes
    // type -1, sub type 11.
    if (type == 5 && strcasecmp(ext, "com") != 0) {
        type = -1;
        sub = 11;
    }
    // No mismatch is asked for, and a full or failing object list is ignored here; the callback
    // returns 0 in every case.
    sctrl_add_object_info(res, name, ext, type, sub, nullptr);
    TARN_LOG(6, "RESOURCE[%s][%d]: dt(%d,%d)", name, 0, type, sub);
    return 0;
}

int am_engine_check_mime_type(XQC ctx, XQIOPlugIn *io, tarn_scan_result *res)
{
    // Both start at -2, the value left when no source gives a type.
    res->data_type = -2;
    res->data_sub_type = -2;
    if (am_engine_options()->filetype_cache_enable) {
        int t = -2, s = -2;
        if (am_engine_metainv_filetype_query(ctx, io, res, res->target, 1, &t, &s) == 0) {
            res->data_type = t;
            res->data_sub_type = s;
        }
    } else {
        XQDTYPE dt {-2, -2};
        int rc = XQResourceDataType(ctx, io, XQRT_IOPLUGIN, 0, 0, &dt);
        if (rc == XQ_RC_NOT_FOUND) {
            /* A data type the engine does not know is the normal case of
             * most binary files, not a failure worth a line per file. */
            TARN_LOG(7, "XQResourceDataType() failed: %d\n", rc);
        } else if (rc < 0) {
            TARN_LOG(4, "XQResourceDataType() failed: %d\n", rc);
        } else {
            res->data_type = dt.dt_Type;
            res->data_sub_type = dt.dt_SubType;
        }
    }
    // With reclassification asked for, the type is passed to sapscan_check_dtype with the file's
    // extension, and whatever it returns is stored.
    if (res->option & TARN_SCAN_OPT_RECLASSIFY) {
        int t = res->data_type, s = res->data_sub_type;
        sapscan_check_dtype(io, res->extension, &t, &s);
        res->data_type = t;
        res->data_sub_type = s;
    }
    return 0;
}

int am_engine_scan_active_content(XQIOPlugIn *io, tarn_scan_result *res)
{
    const char *label = res->target ? res->target : "";
    const int t = res->data_type, s = res->data_sub_type;
    // These types and sub types are scanned as text; every other type goes to the binary checks
    // below.
    const bool text = t == 18 || t == 28 ||
                      (t == -1 && (s == 10 || s == 12 || s == 13 || s == 15 || s == 16 || s == 17));
    int r = 0;
    if (text) {
        int guess = 0;
        // The text is scanned first with the encoding returned, and once more with the guessed one
        // only when it differs and the first pass found nothing.
        const int e = sapscan_get_encoding(io, &guess);
        r = sctrl_sap_scan_text(io, label, 0, e);
        if (r < 1 && guess == e) {
            TARN_LOG(6, "am_engine_scanfile_local(): no active content in HTML\n");
            return 0;
        }
        if (r < 1)
            r = sctrl_sap_scan_text(io, label, 0, guess);
        if (r > 0) {
            TARN_LOG(5, "am_engine_scanfile_local(): found active content in HTML = %d\n", r);
            // A text result of 11 is reported as external XSL; any other positive result as script
            // in HTML.
            add_detection(res, r == 11 ? "KY_ACTIVE_CONTENT_EXTERNAL_XSL" : "KY_ACTIVE_CONTENT_JAVASCRIPT_HTML");
        }
        return 0;
    }
    switch (t) {
    case XQDT_JPEG:
        if ((r = sctrl_sap_scan_bin(io, label, 0, 0)) > 0) {
            TARN_LOG(5, "am_engine_scanfile_local(): found active content in JPEG = %d\n", r);
            add_detection(res, "KY_ACTIVE_CONTENT_SCRIPT_JPEG");
        }
        return 0;
    case XQDT_JAR:
    case XQDT_GIF:
        // A JAR gets the JAR form of the GIFAR check and a GIF the image form; either falls back
        // to the binary script check when the GIFAR check finds nothing.
        r = t == XQDT_JAR ? sapscan_scan_gifar_jar(io, label, 0) : sapscan_scan_gifar(io, label, 0, 0);
        if (r > 0) {
            TARN_LOG(5, "am_engine_scanfile_local(): found active content in GIFAR = %d\n", r);
            add_detection(res, "KY_ACTIVE_CONTENT_GIFAR");
        } else if ((r = sctrl_sap_scan_bin(io, label, 0, 0)) > 0) {
            TARN_LOG(5, "am_engine_scanfile_local(): found active content in GIF = %d\n", r);
            add_detection(res, "KY_ACTIVE_CONTENT_SCRIPT_GIF");
        }
        return 0;
    case XQDT_PDF:
        if ((r = sapscan_scan_pdf(io, label, 0, 0)) > 0) {
            TARN_LOG(5, "am_engine_scanfile_local(): found active content in PDF = %d\n", r);
            add_detection(res, "KY_ACTIVE_CONTENT_SCRIPT_PDF");
        }
        return 0;
    default:
        break;
    }
    // A file of type -1, sub type 1 is reported without any content scan.
    if (t == -1 && s == 1) {
        TARN_LOG(5, "am_engine_scanfile_local(): found active content in JavaScript file\n");
        add_detection(res, "KY_ACTIVE_CONTENT_JAVASCRIPT_FILE");
        return 0;
    }
    // Every other type gets the binary check with 1024 as its third argument, where the checks
    // above pass 0.
    if ((r = sctrl_sap_scan_bin(io, label, 1024, 0)) > 0) {
        TARN_LOG(5, "am_engine_scanfile_local(): found active content = %d\n", r);
        add_detection(res, "KY_ACTIVE_CONTENT_SCRIPT");
    }
    return 0;
}

// Pairs with am_engine_sap_fini; both only pass through to the scanner library.
void am_engine_sap_init(void)
{
    sapscan_scan_init();
}

void am_engine_sap_fini(void)
{
    sapscan_scan_fini();
}

} // extern "C"
