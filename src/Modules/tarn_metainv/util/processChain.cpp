// Process chain: a process and its parents as JSON nodes, with the file
// hashes of each process image.
#include "processChain.h"

#include <glib.h>
#include <sys/stat.h>

#include "metainvUtil.h"
#include "tarn_common.h"
#include "tarn_log.h"

namespace {

// Process names, command lines and paths are bytes, not text: the document
// must stay valid UTF-8 for whoever parses the report, so broken sequences
// become U+FFFD (the file itself is still looked at by its real path).
void add_text(cJSON *node, const char *key, const std::string &bytes)
{
    // Text that is already valid goes in as it is, with no copy.
    if (g_utf8_validate(bytes.data(), gssize(bytes.size()), nullptr)) {
        cJSON_AddStringToObject(node, key, bytes.c_str());
        return;
    }
    // g_utf8_make_valid returns a new string. cJSON copies it, and then it is freed here.
    gchar *valid = g_utf8_make_valid(bytes.data(), gssize(bytes.size()));
    cJSON_AddStringToObject(node, key, valid);
    g_free(valid);
}

void add_hashes(cJSON *node, const MetaUtilProcessData_t &record)
{
    // A fresh client is used for each node. Its destructor releases the signer array that the
    // query leaves behind.
    MetaInvUtil util;
    MetaUtilQueryOption_t option{};
    // FIPS mode asks for a different flag set, and the MD5 key is then never written after a
    // successful query.
    option.wanted_flags = tarn_fips_mode_on ? 0x6u : 0xEu;
    option.query_kind = METAINV_QUERY_KIND_HASH;
    option.path = record.process_file.path.c_str();
    option.size = record.process_file.size;
    option.identity = record.process_file.identity;
    util.SetQueryOption(option);
    MetaUtilUserData_t none{};
    util.SetPrivateUserData(none);
    if (util.QueryMeta() != METAINV_OK) {
        TARN_LOG(3, "[SuspEvt] QueryMeta() failed");
        // On a failed query all three hash keys are present with empty values, MD5 included, even
        // in FIPS mode.
        for (const char *key : {"process_file_hash_md5", "process_file_hash_sha1", "process_file_hash_sha256"})
            cJSON_AddStringToObject(node, key, "");
        return;
    }
    // The sizes fit the hex text of 16, 20 and 32 bytes, each with a terminator, which is exactly
    // what the getters demand.
    char md5[33], sha1[41], sha256[65];
    if (!tarn_fips_mode_on) {
        if (util.GetFileMD5String(md5, sizeof md5) != METAINV_OK) {
            TARN_LOG(3, "[SuspEvt] GetFileMD5String() failed");
            // A getter that fails may leave the buffer untouched, so it is emptied before it is
            // added.
            md5[0] = '\0';
        }
        cJSON_AddStringToObject(node, "process_file_hash_md5", md5);
    }
    if (util.GetFileSHA1String(sha1, sizeof sha1) != METAINV_OK) {
        TARN_LOG(3, "[SuspEvt] GetFileSHA1String() failed");
        sha1[0] = '\0';
    }
    cJSON_AddStringToObject(node, "process_file_hash_sha1", sha1);
    if (util.GetFileSHA256String(sha256, sizeof sha256) != METAINV_OK) {
        TARN_LOG(3, "[SuspEvt] GetFileSHA256String() failed");
        sha256[0] = '\0';
    }
    cJSON_AddStringToObject(node, "process_file_hash_sha256", sha256);
}

} // namespace

cJSON *ProcessDataToJSON(MetaUtilProcessData_t &record, int level)
{
    cJSON *node = cJSON_CreateObject();
    if (!node) {
        TARN_LOG(3, "[SuspEvt] Failed to create JSON object");
        return nullptr;
    }
    // Level 0 leaves out the level key. GetProcessChain numbers the nodes from 1.
    if (level != 0)
        cJSON_AddNumberToObject(node, "level", level);
    add_text(node, "process_file_path", record.process_file.path);
    add_text(node, "process_name", record.name);
    add_text(node, "process_cmd", record.cmdline);
    // A pid of 0 is treated as unknown and left out, like a zero launch time and a zero file size.
    if (record.pid != 0)
        cJSON_AddNumberToObject(node, "process_pid", record.pid);
    // For example, 1,500,000,000 ns becomes 1500 ms. Anything under 1 ms rounds down to 0 and is
    // left out.
    uint64_t launch_ms = record.launch_time_ns / 1000000u;
    if (launch_ms != 0)
        cJSON_AddNumberToObject(node, "process_launch_time", double(launch_ms));
    struct stat st;
    // The size comes from stat of the path at this moment, not from the size in the record. When
    // stat fails, a log line is written and the key is left out.
    if (stat(record.process_file.path.c_str(), &st) != 0)
        TARN_LOG(3, "[SuspEvt] Failed to get file size for process file %s", record.process_file.path.c_str());
    else if (st.st_size != 0)
        cJSON_AddNumberToObject(node, "process_file_size", double(st.st_size));
    add_hashes(node, record);
    // These keys always carry the same zero, empty-string or empty-array values.
    cJSON_AddNumberToObject(node, "process_true_type", 0);
    cJSON_AddNumberToObject(node, "process_sub_true_type", 0);
    cJSON_AddNumberToObject(node, "integrity_level", 0);
    cJSON_AddStringToObject(node, "process_user", "");
    cJSON_AddStringToObject(node, "process_user_domain", "");
    cJSON_AddItemToObject(node, "process_signer", cJSON_CreateArray());
    cJSON_AddItemToObject(node, "process_signer_valid", cJSON_CreateArray());
    return node;
}

cJSON *GetProcessChain(int pid, uint64_t exec_id, uint64_t create_time, ProcessChainCallback callback, void *user_data)
{
    // A pid below 1 is rejected before anything is allocated.
    if (pid < 1) {
        TARN_LOG(3, "[SuspEvt] Invalid process ID");
        return nullptr;
    }
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        TARN_LOG(3, "[SuspEvt] Failed to create root object");
        return nullptr;
    }
    cJSON *array = cJSON_CreateArray();
    if (!array) {
        TARN_LOG(3, "[SuspEvt] Failed to create process chain array");
        cJSON_Delete(root);
        return nullptr;
    }
    MetaUtilProcessData_t record;
    // The live table is tried first. Only when that lookup fails is the process looked up by pid
    // together with the exec id and creation time.
    bool found = MetaInvUtil::GetActiveProcessMeta(pid, record) == METAINV_OK ||
                 MetaInvUtil::GetProcess(pid, exec_id, create_time, record) == METAINV_OK;
    // A process that is not found still yields a root holding an empty process_chain_info array.
    if (!found) {
        TARN_LOG(3, "[SuspEvt] Failed to get active process meta for process %d", pid);
        TARN_LOG(7, "[SuspEvt] pid=%d, exec_id=%llu, createTime=%llu", pid, (unsigned long long)exec_id,
                 (unsigned long long)create_time);
    } else if (cJSON *node = ProcessDataToJSON(record, 1); !node) {
        TARN_LOG(3, "[SuspEvt] Failed to create process data node");
    } else {
        cJSON_AddItemToArray(array, node);
        // The callback sees level 1 after the node is already in the array. A negative return
        // stops the walk before the parent tree is queried.
        if (callback && callback(1, record, user_data) < 0) {
            TARN_LOG(7, "[SuspEvt] Callback function break");
        } else {
            std::vector<MetaUtilProcessData_t> parents;
            // The parent tree is looked up by the descriptor filled in by the record found above.
            if (MetaInvUtil::GetParentTree(record.descriptor, parents) != METAINV_OK) {
                TARN_LOG(3, "[SuspEvt] Failed to get parent tree for process %d", pid);
            } else {
                // Parents are numbered 2, 3 and so on, in the order the module returns them. A
                // node is added before its callback runs, so a callback that stops the walk still
                // leaves its own node in the array.
                int level = 2;
                for (auto &parent : parents) {
                    cJSON *pnode = ProcessDataToJSON(parent, level);
                    if (!pnode) {
                        TARN_LOG(3, "[SuspEvt] Failed to create process data node");
                        break;
                    }
                    cJSON_AddItemToArray(array, pnode);
                    if (callback && callback(level, parent, user_data) < 0) {
                        TARN_LOG(7, "[SuspEvt] Callback function break");
                        break;
                    }
                    ++level;
                }
            }
        }
    }
    // The root now owns the array. The caller owns the root and must free it with cJSON_Delete.
    cJSON_AddItemToObject(root, "process_chain_info", array);
    if (char *text = cJSON_PrintUnformatted(root)) {
        TARN_LOG(7, "Generated JSON string: %s", text);
        cJSON_free(text);
    }
    return root;
}
