/* Inventory client (libtarn_utilMetaInv): how other daemon modules query the
 * inventory module. Every query is a synchronous daemon event to module
 * 0x419000 from 0x100400; nothing here calls the module directly.
 *
 * One MetaInvUtil serves one query on one thread: set the option and user
 * data, QueryMeta, then read the answer with the getters. */
#ifndef METAINV_UTIL_H
#define METAINV_UTIL_H

#include <stdint.h>

#include <list>
#include <string>
#include <vector>

#include "metainv_records.h"

/* Return codes of the client. */
enum {
    METAINV_OK = 0,
    METAINV_ABSENT = 1,          /* the asked field or record is absent */
    METAINV_BAD_BUFFER = 2,      /* buffer missing or too small */
    METAINV_NO_MEMORY = 3,       /* no event could be allocated */
    METAINV_QUERY_FAILED = 4,    /* send failed or the module reported a failure */
    METAINV_FROM_CACHE = 5,      /* GetCacheExistence: answered from the engine cache */
};

class MetaInvUtil {
public:
    MetaInvUtil();
    virtual ~MetaInvUtil();
    MetaInvUtil(const MetaInvUtil &) = delete;
    MetaInvUtil &operator=(const MetaInvUtil &) = delete;

    void SetQueryOption(const MetaUtilQueryOption_t &option);
    void SetPrivateUserData(const MetaUtilUserData_t &data);
    int QueryMeta();

    int GetFileSize(uint64_t &size) const;
    int GetFileSHA1(uint8_t *buf, int len) const;
    int GetFileSHA256(uint8_t *buf, int len) const;
    int GetFileMD5(uint8_t *buf, int len) const;
    int GetFilePathSHA1(uint8_t *buf, int len) const;
    int GetFileSHA1String(char *buf, int len) const;
    int GetFileSHA256String(char *buf, int len) const;
    int GetFileMD5String(char *buf, int len) const;
    int GetFilePathSHA1String(char *buf, int len) const;
    int GetFileSignerList(std::list<std::string> &signers) const;
    int GetFileType(int &type, int &subtype) const;
    int GetCacheExistence() const;

    /* Scan-module hash bits (0x1 MD5, 0x2 SHA-1 pair, 0x4 SHA-256) to wanted flags. */
    static uint32_t AMHashFlagToMetaInvHashFlag(uint32_t am_flags);

    /* User and group names of the ids in the option's maps, filled in place;
     * a name not resolved yet stays empty (the module resolves it in the
     * background for a later query). */
    static int QueryCredential(MetaUtilQueryCredentialOption_t &option);

    /* Process queries (answered by a module that keeps a process table). */
    static int IsProcessInfoTableEnable(bool &on);
    static int GetProcessTree(process_info_descriptor_t &descriptor, std::vector<MetaUtilProcessData_t> &records,
                              METAINV_PROC_QUERY kind);
    static int GetProcessMeta(process_info_descriptor_t &descriptor, MetaUtilProcessData_t &record,
                              METAINV_PROC_QUERY kind);
    static int GetActiveProcessMeta(int32_t pid, MetaUtilProcessData_t &record);
    static int GetPastMeta(process_info_descriptor_t &descriptor, MetaUtilProcessData_t &record);
    static int GetParentMeta(process_info_descriptor_t &descriptor, MetaUtilProcessData_t &record);
    static int GetPastTree(process_info_descriptor_t &descriptor, std::vector<MetaUtilProcessData_t> &records);
    static int GetParentTree(process_info_descriptor_t &descriptor, std::vector<MetaUtilProcessData_t> &records);
    static int GetActiveProcessParent(int32_t pid, MetaUtilProcessData_t &record);
    static int GetActiveProcessParentTree(int32_t pid, std::vector<MetaUtilProcessData_t> &records);
    static int GetActiveProcessPast(int32_t pid, MetaUtilProcessData_t &record);
    static int GetActiveProcessPastTree(int32_t pid, std::vector<MetaUtilProcessData_t> &records);
    static int GetProcess(int32_t pid, uint64_t exec_id, uint64_t create_time, MetaUtilProcessData_t &record);

    static void InitProcessInfoDescriptor(process_info_descriptor_t &d);
    static void InitImageMetadata(image_metadata_t &m);
    static void InitMetaUtilProcessData(MetaUtilProcessData_t &p);

private:
    int GetFileHash(uint8_t *dst, int dst_len, const uint8_t *src, int src_len, uint32_t flag) const;
    int GetFileHashString(char *buf, int buf_len, const uint8_t *data, int n, uint32_t flag) const;

    metadata_input_s input_;
    metadata_output_s output_;
    MetaUtilUserData_t user_data_;
    uint32_t option_;
};

#endif
