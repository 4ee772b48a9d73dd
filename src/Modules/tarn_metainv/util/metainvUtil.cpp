// Inventory client: metadata and process queries as synchronous events to
// the inventory module.
#include "metainvUtil.h"

#include <stdio.h>
#include <string.h>

#include "tarn_common.h"
#include "tarn_event.h"
#include "tarn_log.h"

namespace {

// Allocates an event to the inventory module; null after the log line.
tarn_event_t *new_event(uint32_t event_id, uint64_t payload_size, const char *who)
{
    tarn_event_t *ev = tarn_event_alloc(payload_size);
    if (!ev) {
        TARN_LOG(3, "MetaInvUtilUnable to allocate memory for tarn event (%s)", who);
        return nullptr;
    }
    ev->dst_module_id = TARN_MODULE_METAINV;
    ev->src_module_id = TARN_MODULE_DAEMON;
    ev->event_id = event_id;
    return ev;
}

} // namespace

// Every member is zeroed before the version fields are stamped. This leaves signers, path and
// guest null and result_flags clear. So the destructor's delete[] is harmless, and each getter on
// a client that was never queried returns METAINV_ABSENT.
MetaInvUtil::MetaInvUtil()
{
    memset(&input_, 0, sizeof input_);
    memset(&output_, 0, sizeof output_);
    memset(&user_data_, 0, sizeof user_data_);
    option_ = 0;
    // The version and body length are set once, here. SetQueryOption never touches them, so they
    // hold for every query this client sends.
    input_.version = METAINV_INPUT_VERSION;
    input_.body_len = METAINV_INPUT_BODY_LEN;
    output_.version = METAINV_OUTPUT_VERSION;
    output_.body_len = METAINV_OUTPUT_BODY_LEN;
}

MetaInvUtil::~MetaInvUtil()
{
    // The client releases the signer array that the module last left in output_.
    delete[] output_.signers;
}

void MetaInvUtil::SetQueryOption(const MetaUtilQueryOption_t &o)
{
    // The option is copied field by field. For path and context only the pointers are kept, not
    // the text, so that text must stay alive until QueryMeta returns.
    input_.query_flags = o.wanted_flags;
    input_.query_kind = o.query_kind;
    option_ = o.option;
    input_.guest = static_cast<const char *>(o.context);
    input_.path = o.path;
    input_.file_size = o.size;
    input_.identity = o.identity;
    input_.caller_word1 = o.caller_word1;
    input_.caller_word2 = o.caller_word2;
    // The fixed word and the zero reserved field are written on every call, whatever the option
    // holds.
    input_.fixed_seven = METAINV_INPUT_WORD64;
    input_.reserved = 0;
}

void MetaInvUtil::SetPrivateUserData(const MetaUtilUserData_t &data)
{
    // The whole user-data record is copied. The module reaches the copy through the payload
    // pointer that QueryMeta sets.
    user_data_ = data;
}

int MetaInvUtil::QueryMeta()
{
    tarn_event_t *ev = new_event(TARN_EVENT_METAINV_QUERY, sizeof(metainv_query_payload), "QueryMeta");
    if (!ev)
        return METAINV_NO_MEMORY;
    // A second query on the same client must not leak the first answer's names.
    delete[] output_.signers;
    output_.signers = nullptr;
    // The payload holds pointers to this client's own records. The module reads input_ and fills
    // output_ in place during the synchronous send, so these members must not move or be destroyed
    // while it runs.
    auto *p = static_cast<metainv_query_payload *>(ev->payload);
    p->rc = 0;
    p->input = &input_;
    p->output = &output_;
    p->user_data = &user_data_;
    p->option = &option_;
    int rc = send_tarn_event_sync(ev);
    // The status is read before the release, because the payload lives in the event's memory.
    int query_rc = p->rc;
    tarn_event_release(ev);
    // A transport error and any module status other than QOINV_STATUS_OK both become
    // METAINV_QUERY_FAILED.
    if (rc != 0 || query_rc != QOINV_STATUS_OK) {
        TARN_LOG(3, "MetaInvUtil%s: send_tarn_event_sync() failed, rc=%d, query_rc=%d, QOINV_STATUS_OK=%d", "QueryMeta",
                 rc, query_rc, QOINV_STATUS_OK);
        return METAINV_QUERY_FAILED;
    }
    return METAINV_OK;
}

int MetaInvUtil::GetFileHash(uint8_t *dst, int dst_len, const uint8_t *src, int src_len, uint32_t flag) const
{
    // The flag is checked first. A hash the module did not report is METAINV_ABSENT even when the
    // buffer is null or too small.
    if (!(output_.result_flags & flag))
        return METAINV_ABSENT;
    // The buffer may be larger than the hash, but only src_len bytes are written. For example, a
    // 32-byte buffer receives 20 bytes of SHA-1.
    if (!dst || dst_len < src_len)
        return METAINV_BAD_BUFFER;
    memcpy(dst, src, size_t(src_len));
    return METAINV_OK;
}

int MetaInvUtil::GetFileHashString(char *buf, int buf_len, const uint8_t *data, int n, uint32_t flag) const
{
    if (!(output_.result_flags & flag))
        return METAINV_ABSENT;
    // The text takes two hex digits per byte plus a terminator. A 20-byte SHA-1 needs at least 41
    // chars, and 40 gives METAINV_BAD_BUFFER.
    if (!buf || buf_len < 2 * n + 1)
        return METAINV_BAD_BUFFER;
    hash_binary_to_string(data, buf, size_t(n), 0);
    return METAINV_OK;
}

int MetaInvUtil::GetFileSize(uint64_t &size) const
{
    if (!(output_.result_flags & METAINV_FLAG_SIZE))
        return METAINV_ABSENT;
    size = output_.file_size;
    return METAINV_OK;
}

int MetaInvUtil::GetFileSHA1(uint8_t *buf, int len) const
{
    // The length passed on is the size of the output array itself, so each hash getter checks the
    // caller's buffer against its own hash width.
    return GetFileHash(buf, len, output_.sha1, sizeof output_.sha1, METAINV_FLAG_SHA1);
}

int MetaInvUtil::GetFileSHA256(uint8_t *buf, int len) const
{
    return GetFileHash(buf, len, output_.sha256, sizeof output_.sha256, METAINV_FLAG_SHA256);
}

// In FIPS mode there is no MD5: the caller gets zeros (or an empty text), but
// only into a buffer that can hold the answer.
int MetaInvUtil::GetFileMD5(uint8_t *buf, int len) const
{
    if (tarn_fips_mode_on) {
        if (!buf || len < int(sizeof output_.md5))
            return METAINV_BAD_BUFFER;
        // All len bytes are zeroed, not only the MD5 width. The result flag is never consulted in
        // this mode.
        memset(buf, 0, size_t(len));
        return METAINV_OK;
    }
    return GetFileHash(buf, len, output_.md5, sizeof output_.md5, METAINV_FLAG_MD5);
}

int MetaInvUtil::GetFilePathSHA1(uint8_t *buf, int len) const
{
    return GetFileHash(buf, len, output_.path_sha1, sizeof output_.path_sha1, METAINV_FLAG_PATH_SHA1);
}

int MetaInvUtil::GetFileSHA1String(char *buf, int len) const
{
    return GetFileHashString(buf, len, output_.sha1, sizeof output_.sha1, METAINV_FLAG_SHA1);
}

int MetaInvUtil::GetFileSHA256String(char *buf, int len) const
{
    return GetFileHashString(buf, len, output_.sha256, sizeof output_.sha256, METAINV_FLAG_SHA256);
}

int MetaInvUtil::GetFileMD5String(char *buf, int len) const
{
    if (tarn_fips_mode_on) {
        if (!buf || len < int(2 * sizeof output_.md5 + 1))
            return METAINV_BAD_BUFFER;
        // The answer is the empty string, but the buffer must still be large enough for a real MD5
        // text.
        buf[0] = '\0';
        return METAINV_OK;
    }
    return GetFileHashString(buf, len, output_.md5, sizeof output_.md5, METAINV_FLAG_MD5);
}

int MetaInvUtil::GetFilePathSHA1String(char *buf, int len) const
{
    return GetFileHashString(buf, len, output_.path_sha1, sizeof output_.path_sha1, METAINV_FLAG_PATH_SHA1);
}

int MetaInvUtil::GetFileSignerList(std::list<std::string> &signers) const
{
    if (!(output_.result_flags & METAINV_FLAG_SIGNERS))
        return METAINV_ABSENT;
    // Names are appended to whatever the list already holds. A set flag with a null array gives
    // METAINV_OK and adds nothing.
    for (uint32_t i = 0; output_.signers && i < output_.signer_count; ++i) {
        const char *name = output_.signers[i];
        // A name may fill its slot without a terminator. strnlen stops at METAINV_SIGNER_LEN, so
        // the copy never reads past the slot.
        signers.emplace_back(name, strnlen(name, METAINV_SIGNER_LEN));
    }
    return METAINV_OK;
}

int MetaInvUtil::GetFileType(int &type, int &subtype) const
{
    if (!(output_.result_flags & METAINV_FLAG_FILE_TYPE))
        return METAINV_ABSENT;
    type = output_.data_type;
    subtype = output_.data_sub_type;
    return METAINV_OK;
}

int MetaInvUtil::GetCacheExistence() const
{
    // Only the exact value 1 counts as a cache hit. Any other value reads as METAINV_ABSENT.
    return output_.cache_existence == 1 ? METAINV_FROM_CACHE : METAINV_ABSENT;
}

uint32_t MetaInvUtil::AMHashFlagToMetaInvHashFlag(uint32_t am_flags)
{
    // Each input bit maps separately and unknown bits are dropped. For example, 0x3 gives
    // METAINV_FLAG_MD5 | METAINV_FLAG_SHA1 | METAINV_FLAG_PATH_SHA1.
    uint32_t f = 0;
    if (am_flags & 0x1u)
        f |= METAINV_FLAG_MD5;
    if (am_flags & 0x2u)
        f |= METAINV_FLAG_SHA1 | METAINV_FLAG_PATH_SHA1;
    if (am_flags & 0x4u)
        f |= METAINV_FLAG_SHA256;
    return f;
}

// ---- credential query ----

// The event carries the caller's option itself: it is detached before the
// release, which would otherwise free it.
int MetaInvUtil::QueryCredential(MetaUtilQueryCredentialOption_t &option)
{
    tarn_event_t *ev = new_event(TARN_EVENT_METAINV_QUERY_CREDENTIAL, 0, "QueryCredential");
    if (!ev)
        return METAINV_NO_MEMORY;
    // The event carries no payload of its own. The module receives the caller's option record
    // directly and can write its answer into it.
    ev->payload = &option;
    int rc = send_tarn_event_sync(ev);
    ev->payload = nullptr;
    tarn_event_release(ev);
    if (rc != 0) {
        TARN_LOG(3, "MetaInvUtil%s: send_tarn_event_sync() failed, rc=%d", "QueryCredential", rc);
        return METAINV_QUERY_FAILED;
    }
    return METAINV_OK;
}

// ---- process queries ----

int MetaInvUtil::IsProcessInfoTableEnable(bool &on)
{
    // The answer defaults to true, and it stays true when allocation or the query fails.
    on = true;
    tarn_event_t *ev = new_event(TARN_EVENT_METAINV_QUERY_PROCESS_TABLE, 0, "IsProcessInfoTableEnable");
    if (!ev)
        return METAINV_NO_MEMORY;
    int rc = send_tarn_event_sync(ev);
    int out = METAINV_QUERY_FAILED;
    // The module must return at least four bytes, and only the value 1 means enabled. For example,
    // a result of 2 sets on to false with METAINV_OK.
    if (rc == 0 && ev->result && ev->result_size >= sizeof(uint32_t)) {
        on = *static_cast<uint32_t *>(ev->result) == 1;
        out = METAINV_OK;
    }
    tarn_event_release(ev);
    return out;
}

int MetaInvUtil::GetProcessTree(process_info_descriptor_t &descriptor, std::vector<MetaUtilProcessData_t> &records,
                                METAINV_PROC_QUERY kind)
{
    // The vector is emptied before anything can fail, so every error return leaves it empty.
    records.clear();
    tarn_event_t *ev = new_event(TARN_EVENT_METAINV_QUERY_PROCESS, sizeof(metainv_process_payload), "GetProcessTree");
    if (!ev)
        return METAINV_NO_MEMORY;
    auto *p = static_cast<metainv_process_payload *>(ev->payload);
    p->status = 0;
    p->kind = kind;
    p->descriptor = &descriptor;
    p->records = &records;
    int rc = send_tarn_event_sync(ev);
    // The status is copied out before the event, and the payload with it, is released.
    int status = p->status;
    tarn_event_release(ev);
    if (rc != 0 || status != 0)
        return METAINV_QUERY_FAILED;
    // A query that succeeds with no records returns METAINV_ABSENT, which tells "nothing found"
    // apart from a failure.
    return records.empty() ? METAINV_ABSENT : METAINV_OK;
}

int MetaInvUtil::GetProcessMeta(process_info_descriptor_t &descriptor, MetaUtilProcessData_t &record,
                                METAINV_PROC_QUERY kind)
{
    std::vector<MetaUtilProcessData_t> records;
    int rc = GetProcessTree(descriptor, records, kind);
    if (rc == METAINV_OK)
        record = records.front();
    return rc;
}

namespace {
process_info_descriptor_t pid_descriptor(int32_t pid)
{
    // Only the pid is filled in. The exec id and creation time stay zero.
    return process_info_descriptor_t{0, pid, 0, 0};
}
} // namespace

int MetaInvUtil::GetActiveProcessMeta(int32_t pid, MetaUtilProcessData_t &record)
{
    auto d = pid_descriptor(pid);
    return GetProcessMeta(d, record, METAINV_PROC_ACTIVE_BY_PID);
}

int MetaInvUtil::GetPastMeta(process_info_descriptor_t &d, MetaUtilProcessData_t &record)
{
    return GetProcessMeta(d, record, METAINV_PROC_PAST_BY_DESC);
}

int MetaInvUtil::GetParentMeta(process_info_descriptor_t &d, MetaUtilProcessData_t &record)
{
    return GetProcessMeta(d, record, METAINV_PROC_PARENT_BY_DESC);
}

int MetaInvUtil::GetPastTree(process_info_descriptor_t &d, std::vector<MetaUtilProcessData_t> &records)
{
    return GetProcessTree(d, records, METAINV_PROC_PAST_TREE_BY_DESC);
}

int MetaInvUtil::GetParentTree(process_info_descriptor_t &d, std::vector<MetaUtilProcessData_t> &records)
{
    return GetProcessTree(d, records, METAINV_PROC_PARENT_TREE_BY_DESC);
}

int MetaInvUtil::GetActiveProcessParent(int32_t pid, MetaUtilProcessData_t &record)
{
    auto d = pid_descriptor(pid);
    return GetProcessMeta(d, record, METAINV_PROC_ACTIVE_PARENT_BY_PID);
}

int MetaInvUtil::GetActiveProcessParentTree(int32_t pid, std::vector<MetaUtilProcessData_t> &records)
{
    auto d = pid_descriptor(pid);
    return GetProcessTree(d, records, METAINV_PROC_ACTIVE_PARENT_TREE_BY_PID);
}

int MetaInvUtil::GetActiveProcessPast(int32_t pid, MetaUtilProcessData_t &record)
{
    auto d = pid_descriptor(pid);
    return GetProcessMeta(d, record, METAINV_PROC_ACTIVE_PAST_BY_PID);
}

int MetaInvUtil::GetActiveProcessPastTree(int32_t pid, std::vector<MetaUtilProcessData_t> &records)
{
    auto d = pid_descriptor(pid);
    return GetProcessTree(d, records, METAINV_PROC_ACTIVE_PAST_TREE_BY_PID);
}

int MetaInvUtil::GetProcess(int32_t pid, uint64_t exec_id, uint64_t create_time, MetaUtilProcessData_t &record)
{
    process_info_descriptor_t d{0, pid, exec_id, create_time};
    return GetProcessMeta(d, record, METAINV_PROC_BY_PID_AND_IDS);
}

void MetaInvUtil::InitProcessInfoDescriptor(process_info_descriptor_t &d)
{
    // A pid of -1 marks the descriptor as unset. A real descriptor carries a pid of 0 or more.
    d = process_info_descriptor_t{0, -1, 0, 0};
}

void MetaInvUtil::InitImageMetadata(image_metadata_t &m)
{
    m.path.clear();
    m.identity = 0;
    m.size = 0;
}

void MetaInvUtil::InitMetaUtilProcessData(MetaUtilProcessData_t &p)
{
    // Both pids are reset to -1, the same unset marker that InitProcessInfoDescriptor uses.
    p.pid = -1;
    p.pid2 = -1;
    p.name.clear();
    p.text.clear();
    p.cmdline.clear();
    p.launch_time_ns = 0;
    p.word = 0;
    p.flag = 0;
    InitImageMetadata(p.image);
    InitImageMetadata(p.process_file);
    InitProcessInfoDescriptor(p.descriptor);
}
