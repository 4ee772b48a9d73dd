/* Records of a metadata query, from a querying module through the inventory
 * client (libtarn_utilMetaInv) and event TARN_EVENT_METAINV_QUERY to the
 * inventory module and its engine.
 *
 * These records stay inside the daemon process: native byte order, 64-bit
 * pointers, natural alignment; the layout is pinned by the static_asserts
 * below because the engine reads the input and output records by position. */
#ifndef METAINV_RECORDS_H
#define METAINV_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "zenta.h" /* XQIOPlugIn, XQC */

#ifdef __cplusplus
extern "C" {
#endif

#define METAINV_INPUT_VERSION 1
#define METAINV_INPUT_BODY_LEN 72
#define METAINV_OUTPUT_VERSION 1
#define METAINV_OUTPUT_BODY_LEN 160
#define METAINV_INPUT_WORD64 7 /* value of metadata_input_s.fixed_seven */

/* Result flags of the output (the same bits are the wanted flags). */
#define METAINV_FLAG_SIZE 0x1u
#define METAINV_FLAG_SHA1 0x2u
#define METAINV_FLAG_SHA256 0x4u
#define METAINV_FLAG_MD5 0x8u
#define METAINV_FLAG_SIGNERS 0x10u
#define METAINV_FLAG_PATH_SHA1 0x20u
#define METAINV_FLAG_FILE_TYPE 0x100u

/* Query kinds. */
#define METAINV_QUERY_KIND_ARCHIVE_TYPE 0
#define METAINV_QUERY_KIND_FILE_TYPE 1
#define METAINV_QUERY_KIND_HASH 3

/* Option word bit: ignore the inventory module's size limit. */
#define METAINV_OPTION_IGNORE_SIZE_LIMIT 0x1u

/* Engine status of a successful query. */
#define QOINV_STATUS_OK 0

#define METAINV_SIGNER_LEN 257 /* one signer name entry, NUL-terminated when shorter */

typedef struct metadata_input_s {
    uint32_t version;          /* 1 */
    uint32_t body_len;         /* 72 */
    const char *guest;         /* VM identifier text of the file's guest, or null */
    const char *path;          /* the file's path */
    uint64_t reserved;         /* 0 */
    uint64_t file_size;
    uint64_t identity;         /* file identity word (caller-defined) */
    uint64_t caller_word1;
    uint64_t caller_word2;
    uint32_t fixed_seven;      /* METAINV_INPUT_WORD64 */
    uint32_t query_kind;       /* METAINV_QUERY_KIND_* */
    uint32_t query_flags;      /* wanted METAINV_FLAG_* */
    uint32_t pad;
} metadata_input_s;

typedef char metainv_signer_name[METAINV_SIGNER_LEN];

typedef struct metadata_output_s {
    uint32_t version;          /* 1 */
    uint32_t body_len;         /* 160 */
    uint32_t result_flags;     /* which fields below hold an answer */
    uint32_t pad;
    uint64_t file_size;        /* METAINV_FLAG_SIZE */
    uint8_t engine_data[24];
    uint8_t sha1[20];          /* METAINV_FLAG_SHA1 */
    uint8_t sha256[32];        /* METAINV_FLAG_SHA256 */
    uint8_t md5[16];           /* METAINV_FLAG_MD5 */
    uint8_t path_sha1[20];     /* METAINV_FLAG_PATH_SHA1: SHA-1 of the path bytes */
    uint32_t signer_count;     /* METAINV_FLAG_SIGNERS */
    uint32_t pad2;
    metainv_signer_name *signers; /* new[]-allocated by the answering engine, delete[]d by the client */
    int32_t data_type;         /* METAINV_FLAG_FILE_TYPE */
    int32_t data_sub_type;
    uint32_t unread;
    uint32_t cache_existence;  /* 1: answered from the engine's cache */
} metadata_output_s;

/* Private user data handed to the engine's helpers: the caller's open file
 * (null: the helpers open the path) and a variable holding an engine context
 * (null: the file-type helper gets a temporary one). */
typedef struct MetaUtilUserData_t {
    XQIOPlugIn *io;
    XQC *xqc;
} MetaUtilUserData_t;

/* Payload of TARN_EVENT_METAINV_QUERY (40 bytes, zero-filled by the sender);
 * the pointers point into the sender's storage. */
typedef struct metainv_query_payload {
    int32_t rc;                /* written by the module: engine status or 3 */
    metadata_input_s *input;
    metadata_output_s *output;
    MetaUtilUserData_t *user_data;
    uint32_t *option;          /* METAINV_OPTION_* */
} metainv_query_payload;

/* The caller's description of one query (MetaInvUtil::SetQueryOption). */
typedef struct MetaUtilQueryOption_t {
    uint32_t unused;
    uint32_t wanted_flags;     /* -> input.query_flags */
    uint32_t query_kind;       /* -> input.query_kind */
    uint32_t option;           /* -> the client's option word */
    const void *context;       /* -> input.guest: a record whose first 48 bytes are the guest
                                  identifier (the scan module passes its scan result) */
    const char *path;          /* -> input.path */
    uint64_t size;             /* -> input.file_size */
    uint64_t identity;         /* -> input.identity */
    uint64_t caller_word1;     /* -> input.caller_word1 */
    uint64_t caller_word2;     /* -> input.caller_word2 */
} MetaUtilQueryOption_t;

/* Process descriptor (24 bytes). */
typedef struct process_info_descriptor_t {
    uint32_t word;             /* 0 */
    int32_t pid;               /* -1: unset */
    uint64_t exec_id;          /* first identity word */
    uint64_t create_time;      /* second identity word */
} process_info_descriptor_t;

/* Process query kinds (payload of TARN_EVENT_METAINV_QUERY_PROCESS). */
typedef enum METAINV_PROC_QUERY {
    METAINV_PROC_ACTIVE_BY_PID = 0,
    METAINV_PROC_PAST_BY_DESC = 1,
    METAINV_PROC_PARENT_BY_DESC = 2,
    METAINV_PROC_PAST_TREE_BY_DESC = 3,
    METAINV_PROC_PARENT_TREE_BY_DESC = 4,
    METAINV_PROC_ACTIVE_PARENT_BY_PID = 5,
    METAINV_PROC_ACTIVE_PARENT_TREE_BY_PID = 6,
    METAINV_PROC_ACTIVE_PAST_BY_PID = 7,
    METAINV_PROC_ACTIVE_PAST_TREE_BY_PID = 8,
    METAINV_PROC_BY_PID_AND_IDS = 9,
} METAINV_PROC_QUERY;

#ifdef __cplusplus
} /* extern "C" */

#include <string>
#include <vector>

struct image_metadata_t {
    std::string path;
    uint64_t identity = 0;
    uint64_t size = 0;
};

/* One process record of a process query. */
struct MetaUtilProcessData_t {
    int32_t pid = -1;
    int32_t pid2 = -1;
    std::string name;
    image_metadata_t image;
    std::string text;
    std::string cmdline;
    uint64_t launch_time_ns = 0;
    uint64_t word = 0;
    uint8_t flag = 0;
    image_metadata_t process_file;     /* the process's executable */
    process_info_descriptor_t descriptor{0, -1, 0, 0};
};

/* Payload of TARN_EVENT_METAINV_QUERY_PROCESS (24 bytes); the answering module
 * fills the caller's vector and sets status 0. */
struct metainv_process_payload {
    int32_t status;
    uint32_t kind;             /* METAINV_PROC_QUERY */
    process_info_descriptor_t *descriptor;
    std::vector<MetaUtilProcessData_t> *records;
};

static_assert(sizeof(metainv_process_payload) == 24, "process query payload is 24 bytes");

#include <map>

/* Payload pointer of TARN_EVENT_METAINV_QUERY_CREDENTIAL: the caller's maps
 * (either may be null). The caller fills the ids; the inventory module fills
 * the names in place, an empty name while an id is not resolved yet. */
struct MetaUtilQueryCredentialOption_t {
    std::map<int32_t, std::string> *users;  /* uid -> user name */
    std::map<int32_t, std::string> *groups; /* gid -> group name */
};
#endif

#ifdef __cplusplus
#define METAINV_STATIC_ASSERT static_assert
#else
#define METAINV_STATIC_ASSERT _Static_assert
#endif
METAINV_STATIC_ASSERT(sizeof(metadata_input_s) == 80, "metadata_input_s is 80 bytes");
METAINV_STATIC_ASSERT(offsetof(metadata_input_s, path) == 16, "input path at 16");
METAINV_STATIC_ASSERT(offsetof(metadata_input_s, file_size) == 32, "input size at 32");
METAINV_STATIC_ASSERT(offsetof(metadata_input_s, fixed_seven) == 64, "input word at 64");
METAINV_STATIC_ASSERT(offsetof(metadata_input_s, query_flags) == 72, "input flags at 72");
METAINV_STATIC_ASSERT(sizeof(metadata_output_s) == 168, "metadata_output_s is 168 bytes");
METAINV_STATIC_ASSERT(offsetof(metadata_output_s, file_size) == 16, "output size at 16");
METAINV_STATIC_ASSERT(offsetof(metadata_output_s, sha1) == 48, "output SHA-1 at 48");
METAINV_STATIC_ASSERT(offsetof(metadata_output_s, sha256) == 68, "output SHA-256 at 68");
METAINV_STATIC_ASSERT(offsetof(metadata_output_s, md5) == 100, "output MD5 at 100");
METAINV_STATIC_ASSERT(offsetof(metadata_output_s, path_sha1) == 116, "output path SHA-1 at 116");
METAINV_STATIC_ASSERT(offsetof(metadata_output_s, signer_count) == 136, "output signer count at 136");
METAINV_STATIC_ASSERT(offsetof(metadata_output_s, signers) == 144, "output signers at 144");
METAINV_STATIC_ASSERT(offsetof(metadata_output_s, data_type) == 152, "output data type at 152");
METAINV_STATIC_ASSERT(offsetof(metadata_output_s, cache_existence) == 164, "output cache word at 164");
METAINV_STATIC_ASSERT(sizeof(MetaUtilUserData_t) == 16, "user data is 16 bytes");
METAINV_STATIC_ASSERT(sizeof(metainv_query_payload) == 40, "query payload is 40 bytes");
METAINV_STATIC_ASSERT(sizeof(process_info_descriptor_t) == 24, "process descriptor is 24 bytes");
#undef METAINV_STATIC_ASSERT

#endif
