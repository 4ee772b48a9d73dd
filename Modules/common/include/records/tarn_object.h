/* Object records that event sources use to describe system activity (files,
 * processes, connections, DNS queries, memory regions, API calls, detection
 * tags), the reference-counted buffer and the behaviour-monitoring settings.
 *
 * Each record type has an allocation function (a zero-filled record with its
 * version set, or null), a free function (null allowed; frees everything the
 * record owns) and a dump function (debug level). Texts are owned
 * NUL-terminated heap strings, digests owned blocks of raw bytes. */
#ifndef TARN_OBJECT_H
#define TARN_OBJECT_H

#include <stdint.h>

#ifdef __cplusplus
#include <set>
#include <string>
extern "C" {
#endif

#define TARN_MD5_LEN 16
#define TARN_SHA256_LEN 32

/* Object-type codes of the suspicious event's source and target. */
#define TARN_OBJECT_TYPE_TEXT      0
#define TARN_OBJECT_TYPE_FILE      1
#define TARN_OBJECT_TYPE_PROCESS   2
#define TARN_OBJECT_TYPE_NETCONN   3
#define TARN_OBJECT_TYPE_DNSQUERY  4
#define TARN_OBJECT_TYPE_MEMORY    5
#define TARN_OBJECT_TYPE_APICALL   6
#define TARN_OBJECT_TYPE_TAG       7
#define TARN_OBJECT_TYPE_TEXT_8    8
#define TARN_OBJECT_TYPE_TEXT_9    9

typedef struct tarn_object_file_t {
    uint32_t version;
    uint64_t size;
    uint32_t flags;
    char *path;
    int32_t uid;
    int32_t gid;
    char *username;
    char *groupname;
    uint64_t ctime;
    uint64_t mtime;
    uint8_t *md5;      /* 16 bytes */
    uint8_t *sha1;     /* 20 bytes */
    uint8_t *sha256;   /* 32 bytes */
} tarn_object_file_t;

typedef struct tarn_object_process_t {
    uint32_t version;
    int32_t sid;
    int32_t ppid;
    int32_t pid;
    int32_t tid;
    char *cid;
    char name[16];
    char *cmdline;
    uint64_t ctime;
    uint64_t mtime;
    tarn_object_file_t *image;
    int32_t ruid;
    int32_t rgid;
    char *rusername;
    char *rgroupname;
    int32_t euid;
    int32_t egid;
    char *eusername;
    char *egroupname;
} tarn_object_process_t;

typedef struct tarn_object_netconn_t {
    uint32_t version;
    uint16_t family;
    uint16_t protocol;
    uint16_t localPort;
    uint16_t remotePort;
    char *localAddr;
    char *remoteAddr;
} tarn_object_netconn_t;

typedef struct tarn_object_dnsquery_t {
    uint32_t version;
    char *queryPath;
} tarn_object_dnsquery_t;

typedef struct tarn_object_memory_t {
    uint32_t version;
    uint64_t start;
    uint64_t end;
    uint64_t flags;
    uint32_t type;
    uint32_t mode;
    tarn_object_file_t *file;
} tarn_object_memory_t;

#define TARN_APICALL_NARGS 6
typedef struct tarn_object_apicall_t {
    uint32_t version;
    int32_t apiType;
    int32_t apiId;
    int32_t hookNum;
    char *apiName;
    char *args[TARN_APICALL_NARGS];
    char *rv;
} tarn_object_apicall_t;

typedef struct tarn_object_tag {
    uint32_t version;
    uint32_t evtID;
    char *evtName;
    char *provider;
    char *cves;
    char *mitreTactics;
    char *mitreTechniques;
    char *extraData;
    struct tarn_object_tag *next;
    char *behaviorType;
    uint32_t action;
    uint32_t rating;
} tarn_object_tag;

tarn_object_file_t *TARNObjectFileAlloc(void);
void TARNObjectFileFree(tarn_object_file_t *obj);
void TARNObjectFileDump(const tarn_object_file_t *obj);

tarn_object_process_t *TARNObjectProcessAlloc(void);
void TARNObjectProcessFree(tarn_object_process_t *obj);
void TARNObjectProcessDump(const tarn_object_process_t *obj);

tarn_object_netconn_t *TARNObjectNetConnAlloc(void);
void TARNObjectNetConnFree(tarn_object_netconn_t *obj);
void TARNObjectNetConnDump(const tarn_object_netconn_t *obj);

tarn_object_dnsquery_t *TARNObjectDNSQueryAlloc(void);
void TARNObjectDNSQueryFree(tarn_object_dnsquery_t *obj);
void TARNObjectDNSQueryDump(const tarn_object_dnsquery_t *obj);

tarn_object_memory_t *TARNObjectMemoryAlloc(void);
void TARNObjectMemoryFree(tarn_object_memory_t *obj);
void TARNObjectMemoryDump(const tarn_object_memory_t *obj);

tarn_object_apicall_t *TARNObjectAPICallAlloc(void);
void TARNObjectAPICallFree(tarn_object_apicall_t *obj);
void TARNObjectAPICallDump(const tarn_object_apicall_t *obj);

tarn_object_tag *TARNObjectTagAlloc(void);
/* Frees the tag and the rest of its chain. */
void TARNObjectTagFree(tarn_object_tag *tag);
/* Dumps the whole chain. */
void TARNObjectTagDump(const tarn_object_tag *tag);
/* Deep copy of the tag and of the chain behind it, or null. */
tarn_object_tag *TARNObjectTagClone(const tarn_object_tag *tag);
/* Clones the tags of an array in order and links the clones into one chain;
 * null on any failure (the partial chain is freed). */
tarn_object_tag *TARNObjectTagArrayClone(tarn_object_tag *const *tags, int count);

/* Frees an object of one of the type codes above; an undefined code frees
 * the block with free and logs. */
void TARNObjectFreeTyped(void *obj, uint32_t type);
/* Dumps an object of one of the type codes above. */
void TARNObjectDumpTyped(const void *obj, uint32_t type, const char *heading);

/* Reference-counted buffer. Allocated with count 0: every holder, the first
 * included, takes its reference with tarn_buffer_addref; the release that
 * drops the count from 1 frees the data and the buffer. */
typedef struct tarn_buffer {
    void *data;
    uint32_t refcount;
} tarn_buffer;
tarn_buffer *tarn_buffer_alloc(void *data);
tarn_buffer *tarn_buffer_addref(tarn_buffer *buf);
void tarn_buffer_release(tarn_buffer *buf);

#ifdef __cplusplus
}

/* Behaviour-monitoring engine settings. */
struct tarn_bmengine_config {
    uint8_t switch_1;
    uint8_t switch_2;
    uint8_t switch_3;
    uint32_t value_1;
    uint32_t value_2;
    std::set<std::string> texts;
};

/* Quenk settings. */
struct tarn_quenk_config {
    uint8_t switch_1;
    uint8_t switch_2;
    uint8_t switch_3;
    uint32_t value;
    uint32_t level_1;
    uint32_t level_2;
    std::set<std::string> texts;
};

/* Each returns 1, or 0 when a pointer is null. */
int tarn_bm_config_init(tarn_bmengine_config *config);
int tarn_quenk_config_init(tarn_quenk_config *config);
int tarn_bm_config_copy(const tarn_bmengine_config *from, tarn_bmengine_config *to);
int tarn_quenk_config_copy(const tarn_quenk_config *from, tarn_quenk_config *to);
#endif

#endif
