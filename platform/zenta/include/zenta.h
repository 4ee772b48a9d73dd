/*
 * libzenta: the pattern-scan engine stand-in.
 *
 * A small, deterministic engine: it really matches signatures in content read
 * through an I/O plug-in (one linear pass over each object for all
 * signatures), types data by magic bytes, opens ustar archives, checks SHA-1
 * custom lists, cleans by blanking matched bytes and keeps encoded backups.
 * It never decides anything from a file name.
 *
 * Conventions: every function returns 0 (or a count) on success and a
 * negative XQ_RC_* code on failure. Engine contexts are 64-bit handles (0 is
 * none). Functions are safe to call from several threads as long as each
 * context is used by one thread at a time; making a context from another
 * (XQInit) and sharing its patterns (XQReadVirusPattern) may run in many
 * threads at once, while the other context's owner changes or reloads it:
 * they get its settings and patterns as they were at one moment. A thread
 * that keeps making contexts from the same one, and quitting them, writes
 * nothing that other threads write.
 *
 * Pattern files ("<prefix>NNN", NNN three decimal digits, the newest number
 * wins) are text, one item per line, '#' starts a comment:
 *
 *   zenta-pattern 1                     first line, required
 *   version <major> <build>             optional (default 1 0)
 *   sig <name> [key=value ...] hex:<hex digits>
 *   sig <name> [key=value ...] str:<literal to the end of the line>
 *   end                                 last item, required: a file cut
 *                                       short fails with XQ_RC_BAD_FORMAT
 *
 * Keys of a signature: type=<major type name> (default "Virus"),
 * level=<detection level> (default 0), act=<first>/<second> (suggested
 * actions, default 3/2), status=<negative code> (a hit reports that engine
 * status instead of a detection, to drive unscannable and error paths),
 * clean=no (the detection cannot be cleaned). In str: literals "\\", "\n",
 * "\t", "\r" and "\xHH" are escapes. The pattern version number of a file is
 * major * 100000 + NNN * 100 + build, so its middle number is the suffix.
 *
 * A pattern file is read only when it is a regular file (a link to one is
 * followed) of at most XQ_PATTERN_FILE_MAX bytes: a FIFO is not waited on, a
 * device is not read, and loading or validating it fails with XQ_RC_IO (not
 * a regular file) or XQ_RC_BAD_FORMAT (larger, also when it grows past the
 * bound while it is read).
 */
#ifndef ZENTA_H
#define ZENTA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t XQC;              /* engine context handle, 0 = none */
typedef void *XQ_PELK_HANDLE;      /* cloud-rating handle, stored as given */

/* ---- result codes ------------------------------------------------------- */
enum {
    XQ_RC_NO_ERROR = 0,
    XQ_RC_FAILED = -1,            /* also: a clean that cannot be done */
    XQ_RC_NOT_FOUND = -2,         /* pattern file, name or data type unknown */
    XQ_RC_BAD_PARAM = -3,
    XQ_RC_BAD_HANDLE = -4,
    XQ_RC_NO_MEMORY = -5,
    XQ_RC_IO = -6,                /* read, write or seek of the content failed */
    XQ_RC_BAD_FORMAT = -7,        /* malformed pattern, list or backup file */
    XQ_RC_NO_PATTERN = -8,        /* the context has no patterns loaded */
    XQ_RC_NOT_SUPPORTED = -9,     /* the plug-in lacks an operation */
    XQ_RC_NOT_RUNNING = -10,      /* service calls without XQStartService */
    XQ_RC_BUFFER_TOO_SMALL = -11,
    XQ_RC_EXISTS = -12,           /* restore: the target already exists */
    XQ_RC_RATIO_LIMIT = -65,      /* unscannable statuses ... */
    XQ_RC_CLOUD_QUERY = -66,
    XQ_RC_ARCHIVE_CRC = -70,      /* truncated or damaged archive member */
    XQ_RC_LAYER_LIMIT = -73,
    XQ_RC_COUNT_LIMIT = -74,
    XQ_RC_CLEAN_FAILED = -80,     /* member clean/delete could not be done */
    XQ_RC_SIZE_LIMIT = -82,
    XQ_RC_ABORTED = -88,          /* a callback asked to end the scan */
    XQ_RC_ENCRYPTED = -91,
    XQ_RC_PASSWORD = -92,
};

/* ---- I/O plug-in (72 bytes, read by position) --------------------------- */
typedef struct RESOURCE RESOURCE;

typedef struct XQFILEATTR {
    uint32_t fa_Uid;
    uint32_t fa_Gid;
    uint32_t fa_Mode;
    /* The rest was added later: the caller zero-fills the record, and a
     * plug-in that fills the rest sets XQ_FA_STATE in fa_Valid (one that
     * knows only the three fields above leaves it 0). The size and the
     * modification and change times are the object's as the query took
     * them, so a caller can tell whether it changed between two queries; a
     * plug-in without real times may count changes in them instead. Times
     * prove nothing within the tick of the last change (a same-size write
     * there keeps them): a caller that must know compares the content too,
     * through its reads after the query; for a plug-in that reports no
     * times (fa_Valid 0) those reads are all it has. */
    uint32_t fa_Valid;
    uint64_t fa_Size;
    int64_t fa_MtimeSec;
    int64_t fa_MtimeNsec;
    int64_t fa_CtimeSec;
    int64_t fa_CtimeNsec;
} XQFILEATTR;
enum { XQ_FA_STATE = 1 };

typedef struct XQIOPlugIn {
    uint32_t cb_Size;    /* 72 */
    uint32_t cb_Pad;
    int64_t handle;
    int (*cf_GetSize)(int64_t handle, uint32_t *size);
    int (*cf_Seek)(int64_t handle, int64_t offset, uint32_t *new_pos, int whence);
    int (*cf_Read)(int64_t handle, void *buf, uint32_t len, uint32_t *count);
    int (*cf_Write)(int64_t handle, const void *buf, uint32_t len, uint32_t *count);
    int (*cf_SetSize)(int64_t handle, uint32_t size);
    /* Gives the object the content of `res`; with none, removes it. */
    int (*cf_Replace)(int64_t handle, RESOURCE *res);
    /* Owner, group and mode (and, see XQFILEATTR, size and times). Reads
     * after the query must see the object as it is now: a plug-in that
     * keeps read-ahead of the object drops it here. A plug-in without times
     * must read the object anew after the query (never what it kept): a
     * caller that compares content has only those reads to go by. */
    int (*cf_GetAttr)(int64_t handle, XQFILEATTR *attr);
} XQIOPlugIn;
/* There is no 64-bit size operation: callers use cf_GetSize. */

/* ---- resources ------------------------------------------------------------ */
enum {
    XQRT_PATH = 0,        /* XQOpenResource source is a NUL-terminated path */
    XQRT_IOPLUGIN = 144,  /* source is an XQIOPlugIn */
    XQ_OPEN_READ = 0,
    XQ_OPEN_WRITE = 1,    /* the engine may write (cleaning inside archives) */
};

typedef struct XQRESHANDLE {
    int16_t h_DataType;   /* -1 until typed */
    int16_t h_SubType;
    uint32_t h_Pad;
    void *h_Private;      /* engine's view of the content */
} XQRESHANDLE;

struct RESOURCE {
    uint32_t r_Size;          /* sizeof(RESOURCE) */
    int32_t r_Type;           /* XQRT_PATH, XQRT_IOPLUGIN, or XQRT_MEMBER */
    const char *r_Name;       /* path, or the member name inside its archive */
    uint64_t r_Length;        /* content bytes */
    XQRESHANDLE *r_Handle;
    void *r_Private;
};
enum { XQRT_MEMBER = 1 };

int XQOpenResource(const void *source, int type, int mode, int reserved1, int reserved2, RESOURCE **out);
int XQCloseResource(RESOURCE *res);
/* Reads resource content at an offset (used by plug-ins' cf_Replace). */
int XQReadResource(RESOURCE *res, uint64_t offset, void *buf, uint32_t len, uint32_t *count);

/* ---- data types ----------------------------------------------------------- */
enum {
    XQDT_UNKNOWN = -2,
    XQDT_EXE = 7,        /* MZ executable */
    XQDT_TEXT = 18,      /* plain text */
    XQDT_TAR = 20,       /* ustar */
    XQDT_HTML = 28,      /* sub-type 1 */
    XQDT_JPEG = 4002,
    XQDT_ZIP = 4003,
    XQDT_JAR = 4049,     /* ZIP holding META-INF/ */
    XQDT_GIF = 6005,
    XQDT_PDF = 6015,
};

typedef struct XQDTYPE {
    int16_t dt_Type;
    int16_t dt_SubType;
} XQDTYPE;

/* Types the object behind a plug-in (type must be XQRT_IOPLUGIN); returns 0,
 * or XQ_RC_NOT_FOUND (-2, out holds -2/-2) for an unknown type. */
int XQResourceDataType(XQC ctx, const XQIOPlugIn *io, int type, int reserved1, int reserved2, XQDTYPE *out);
/* Types a resource's content into its handle record (-2/-2 when unknown);
 * returns 0, or a negative code when the content cannot be read. */
int XQDataTypeFD(XQC ctx, XQRESHANDLE *handle);

/* ---- contexts and patterns ------------------------------------------------ */
typedef struct XQVERSION {
    uint32_t v_Major;
    uint32_t v_Minor;
    uint32_t v_Build;
} XQVERSION;

#define XQ_NAME_MAX 256
/* What a pattern file may weigh: a full set of a real engine's patterns,
 * its largest file included, stays within a few hundred MiB; these are text
 * and a few KiB. The bound keeps a link to an endless device or a runaway
 * file from being held in memory. */
#define XQ_PATTERN_FILE_MAX ((size_t)512 << 20)

typedef struct XQPATTERNINFO {
    char pi_FileName[XQ_NAME_MAX];
    uint32_t pi_Number;       /* the three-digit suffix */
    long pi_Version;          /* major * 100000 + suffix * 100 + build */
    uint32_t pi_Signatures;   /* counted when validated */
} XQPATTERNINFO;

int XQGetVersion(XQVERSION *out);
/* New context; with a parent it inherits the parent's settings and callbacks
 * (not its patterns: share them with XQReadVirusPattern). */
int XQInit(int reserved, const char *product, XQC parent, XQC *out);
int XQQuit(XQC ctx);
int XQSetPatternPath(XQC ctx, const char *dir);
/* Newest "<prefix>NNN" in dir; out holds XQ_NAME_MAX bytes. */
int XQFindNewestPattern(XQC ctx, const char *dir, const char *prefix, char *out_name);
/* Same, without a context; validate=1 also parses the file. */
int XQGetLastPattern(const char *dir, const char *prefix, XQPATTERNINFO *out, int validate);
/* share != 0: ctx shares share's loaded patterns and custom lists (they stay
 * alive while any context uses them). share == 0: loads the newest file of
 * prefix from the context's pattern path on top of what ctx has; *word (may
 * be none) receives the file's version number. */
int XQReadVirusPattern(XQC ctx, XQC share, const char *prefix, uint32_t *word);

enum {
    XQPP_MAJOR_TYPES = 0x1000001,   /* arg none: out int32 count; arg int32* capacity: rows */
    XQPP_VERSION = 0x3000001,       /* arg prefix: out long version number */
};
typedef struct XQMAJORTYPE {        /* 22 bytes */
    uint16_t mt_FirstAction;
    uint16_t mt_SecondAction;
    char mt_Name[18];
} XQMAJORTYPE;
int XQGetPatternProperty(XQC ctx, uint32_t item, const void *arg, void *out);

enum { XQVPN_QUERY_MAJOR = 0x1000001 };
typedef XQMAJORTYPE XQVIRUSPROP;    /* suggested actions and major type name */
int XQGetVirusPropertyByName(XQC ctx, const char *name, uint32_t item, int reserved, XQVIRUSPROP *out);
/* Number of signatures the context's patterns hold. */
int XQGetVirusCount(XQC ctx, uint32_t *count);

/* ---- settings -------------------------------------------------------------- */
#define XQ_FLAG_LIST(X)                                                                      \
    X(ActiveScan) X(BackupEncode) X(CleanBackup) X(CleanZip) X(Decode) X(EncryptTempFile)     \
    X(ExpandLite) X(ExtractAmg) X(ExtractArchive) X(KeepDecompressFile) X(Log)                \
    X(ProcessAllFile) X(RedAlert) X(ScanBP) X(ScanMemory) X(SmartDecompress) X(Gravik)        \
    X(ProcessAllFileInArc) X(ScanMacro) X(StripMacro)
/* Each flag has XQSet<Name>Flag(ctx, value) and XQGet<Name>Flag(ctx, &value).
 * Honoured: ExtractArchive (default 1), ProcessAllFileInArc (default 1),
 * CleanZip (actions inside archives, default 1). The rest are stored. */
#define XQ_DECLARE_FLAG(n) int XQSet##n##Flag(XQC ctx, int value); int XQGet##n##Flag(XQC ctx, int *value);
XQ_FLAG_LIST(XQ_DECLARE_FLAG)
#undef XQ_DECLARE_FLAG

#define XQ_VALUE_LIST(X)                                                                        \
    X(DecompressLayer) X(OleEmbedScanLayer) X(ExtractFileCountLimit) X(ExtractFileRatioLimit)   \
    X(ExtractFileSizeLimit) X(HeuristicLevel) X(MemoryDecompressSize) X(XQVerboseLevel)
/* XQSet<Name>(ctx, value) and XQGet<Name>(ctx, &value). DecompressLayer must
 * lie in 1..20 (default 20); the extraction limits are 0 for none and count
 * members, bytes per member and percent of the archive. */
#define XQ_DECLARE_VALUE(n) int XQSet##n(XQC ctx, int value); int XQGet##n(XQC ctx, int *value);
XQ_VALUE_LIST(XQ_DECLARE_VALUE)
#undef XQ_DECLARE_VALUE

int XQSetVirusHospitalPath(XQC ctx, const char *path);
int XQSetTempPath(XQC ctx, const char *path);
/* Paths are copied into buf (len bytes, NUL-terminated). */
int XQGetVirusHospitalPath(XQC ctx, char *buf, uint32_t len);
int XQGetTempPath(XQC ctx, char *buf, uint32_t len);

/* Extension tables (lower-cased, without the dot). The archive tables pick
 * the members to scan: with ProcessAllFileInArc 0 only members listed in the
 * process table, else every member not listed in the exclude table. */
int XQClearProcessExcludeExtNameTable(XQC ctx);
int XQAddProcessExcludeExtName(XQC ctx, const char *ext);
int XQClearArchProcessExtNameTable(XQC ctx);
int XQAddArchProcessExtName(XQC ctx, const char *ext);
int XQClearArchProcessExcludeExtNameTable(XQC ctx);
int XQAddArchProcessExcludeExtName(XQC ctx, const char *ext);
/* Each table as "a;b;c" into buf. */
int XQGetProcessExcludeExtNameTable(XQC ctx, char *buf, uint32_t len);
int XQGetArchProcessExtNameTable(XQC ctx, char *buf, uint32_t len);
int XQGetArchProcessExcludeExtNameTable(XQC ctx, char *buf, uint32_t len);

/* Numbered items; ctx 0 addresses engine-wide items. Values are stored as
 * given and read back with XQGetConfig. */
enum {
    XQCFG_AFI_EVENT_ENABLE = 0x100fffd,
    XQCFG_MIRO_AGGRESSIVE_LEVEL = 0x1010002,
    XQCFG_MIRO_RULE_EXCLUSION = 0x1010008,   /* Ex: adds one rule name */
    XQCFG_GREY_FLAG = 0x3000001,
    XQCFG_PRODUCT_ID = 0x11000001,
    XQCFG_PETRAP_SENSITIVITY = 0x22000001,
    XQCFG_PTN_OPTION_FLAG = 0xff000002,
    XQCFG_MAILTRAP_FLAG = 0xff000003,
    XQCFG_AGGRESSIVE_FLAG = 0xff000007,
    XQCFG_PAGING_FLAG = 0xff00000a,
    XQCFG_PELK_HANDLE = 0xff000010,          /* Ex: an XQ_PELK_HANDLE */
    XQCFG_POLICY_CATEGORY_FLAG = 0xff000028,
    XQCFG_BRAMBLE_FLAG = 0xff000029,         /* custom-list detection on */
    XQCFG_ENABLE_MULTI_DETECTION_FLAG = 0xff00002e,
    XQCFG_ENGINE_TLM_CFG = 0xff000046,
    XQCFG_PLATFORM_INFO = 0xff000048,        /* Ex: five uint32_t */
};
int XQSetConfig(XQC ctx, uint32_t item, long value, long *out);
int XQGetConfig(XQC ctx, uint32_t item, long *value);
/* size 0 means the item's own size (a pointer, a 20-byte platform record, or
 * a NUL-terminated text); XQGetConfigEx copies at most size bytes (rule
 * exclusions come back as "a;b"). */
int XQSetConfigEx(XQC ctx, uint32_t item, const void *data, uint32_t size);
int XQGetConfigEx(XQC ctx, uint32_t item, void *out, uint32_t size);

/* ---- scanning and callbacks ---------------------------------------------- */
#define XQ_MAX_LAYER 20

enum {                    /* detection kinds of a detection-list entry */
    XQDK_PATTERN = 0,
    XQDK_CDF = 1,
    XQDK_UDF = 2,
};

typedef struct XQDETECTION {
    uint32_t d_Valid;       /* 0: unused entry */
    int32_t d_Kind;
    char d_Name[64];
    char d_LongName[128];
    char d_Sha1[41];        /* custom-list hits: 40 hex digits */
    int32_t d_Action;       /* custom-list hits: the entry's action */
    int32_t d_Level;
} XQDETECTION;

typedef struct XQVIRUSRECORD {
    uint32_t vr_Size;       /* sizeof(XQVIRUSRECORD) */
    char vr_Name[64];       /* first detection */
    int32_t vr_Kind;
    int32_t vr_Level;       /* detection level of the first pattern hit */
    uint32_t vr_Count;
    XQDETECTION *vr_List;
} XQVIRUSRECORD;

/* Per-file control block handed to the process-file callback. Layer 0 is the
 * scanned file; pf_LayerName[i] names the object at layer i, the current one
 * included. */
typedef struct XQPFCB {
    uint32_t pf_Size;
    int32_t pf_Status;      /* 0 clean, > 0 detections, < 0 engine status */
    int32_t pf_Layer;
    uint32_t pf_Pad;
    void *pf_UserData;
    const char *pf_FilePath;    /* the scan target's file name */
    const char *pf_FileName;    /* current object */
    const char *pf_NewName;     /* name after an action, or none */
    const char *pf_LayerName[XQ_MAX_LAYER];
    int16_t pf_LayerType[XQ_MAX_LAYER];
    int16_t pf_LayerSubType[XQ_MAX_LAYER];
    XQVIRUSRECORD *pf_Virus;    /* none when nothing was detected */
} XQPFCB;

/* Time codes of the process-file callback. */
enum {
    XQTC_SCANNED = 1,     /* one object scanned; *action -1, or 0 for an error report */
    XQTC_ACTION1 = 2,     /* the first action on an object was taken; status = its result */
    XQTC_ACTION2 = 3,     /* the second action */
};
/* Actions the callback may ask for in *action. */
enum {
    XQ_ACT_NONE = -1,
    XQ_ACT_DENY = 0,
    XQ_ACT_QUARANTINE = 2,
    XQ_ACT_CLEAN = 3,     /* blank the matched bytes in place */
    XQ_ACT_DELETE = 4,    /* members: zero-fill in place; top level: cf_Replace(none) */
    XQ_ACT_PASS = 25,
};
/*
 * After XQTC_SCANNED the engine takes *action when it is 3 or 4 and reports
 * the result with XQTC_ACTION1; a non-zero return with *action 3 or 4 from
 * that report asks for a second action, reported with XQTC_ACTION2. A return
 * of XQ_RC_ABORTED (-88) from any callback ends the scan with -88.
 */
typedef int (*XQ_PROCESS_FILE_CB)(XQC ctx, XQPFCB *pfcb, int time_code, int *action);
typedef int (*XQ_PRE_EXTRACT_CB)(XQC ctx, const char *path, const char *archive_name, void *user);
typedef int (*XQ_POST_EXTRACT_CB)(XQC ctx, RESOURCE *member, void *user);
typedef struct XQOLEEMBEDINFO {
    const char *oe_Name;
    int32_t oe_Layer;
} XQOLEEMBEDINFO;
typedef int (*XQ_OLE_EMBED_CB)(XQC ctx, XQOLEEMBEDINFO *info, void *user);

/* Advanced file information about one scanned object: a chain of records,
 * one fact each, in the order the engine learnt them. Strings and arrays
 * are the engine's and live only for the callback. */
enum {                        /* afi_Id */
    XQAFI_BASIC = 1,          /* data type, sub-type, file name and name type */
    XQAFI_PATTERN_IDS = 6,    /* ids of the pattern entries that hit */
    XQAFI_LAYER_BEGIN = 7,    /* the engine enters a layer ... */
    XQAFI_LAYER_END = 8,      /* ... and leaves it */
    XQAFI_SHA1 = 9,           /* SHA-1 of the object */
    XQAFI_RULE_MATCHED = 14,  /* a detection rule matched */
    XQAFI_CUSTOM_LIST = 22,   /* a custom-list entry matched */
    XQAFI_PASSWORD = 25,      /* password protection seen (flag non-zero) */
};
typedef struct XQAFI {
    struct XQAFI *afi_Next;   /* none ends the chain */
    int32_t afi_Id;
    union {
        struct {
            int16_t b_Type;
            int16_t b_SubType;
            int32_t b_NameType;
            const char *b_FileName;
        } basic;
        struct {
            uint32_t p_Count;
            const uint32_t *p_Ids;
        } patterns;
        int32_t layer;        /* layer begin/end: the layer number */
        uint8_t sha1[20];
        struct {
            uint32_t r_Rule;
            int32_t r_Level;
            int32_t r_Class;  /* detection class */
            const char *r_Name;
            const char *r_Category;
        } rule;
        struct {
            uint32_t c_FilterCrc;
            uint8_t c_Sha1[20];
        } custom;
        int32_t password;     /* non-zero: protected */
    } afi_u;
} XQAFI;

int XQSetProcessFileCallBackFunc(XQC ctx, XQ_PROCESS_FILE_CB cb);
int XQSetPreExtractArchFunc(XQC ctx, XQ_PRE_EXTRACT_CB cb);
int XQSetPostExtractArchFunc(XQC ctx, XQ_POST_EXTRACT_CB cb);
int XQSetOleEmbedCallBackFunc(XQC ctx, XQ_OLE_EMBED_CB cb);

typedef struct XQSCANTARGET {
    const char *st_FileName;
    const char *st_DisplayName;
    RESOURCE *st_Resource;      /* none: the file is opened by st_FileName */
    int32_t st_ResType;         /* XQRT_IOPLUGIN when a resource is given, else 0 */
} XQSCANTARGET;

/* Scans one target; 0, XQ_RC_ABORTED, or the failure to read the target. */
int XQScanResource(XQC ctx, const XQSCANTARGET *target, void *user_data);
/* Cleans the file at path in place (blanks every matched signature, members
 * of archives included); XQ_RC_FAILED when a hit cannot be cleaned. */
int XQCleanVirus(XQC ctx, const char *path, int reserved1, int reserved2, int reserved3);

/* ---- custom lists ----------------------------------------------------------- */
/*
 * Files "BrambleListCDF.dat" / "BrambleListUDF.dat", big-endian whatever the
 * host: u32 count, then count entries of 64 bytes: 0 filter CRC (u32),
 * 4 source type (u32), 8 detected action (u32), 12 zero, 16 expire time
 * (u64), 24 SHA-1 (20 bytes), 44 rule name (16 bytes, NUL-padded; byte 60
 * is zero, so 17 bytes read from 44 end in a NUL), 60 zero. The command
 * channel writes them; the named offsets are in tarn_bramble_list.h.
 *
 * Record for XQLoadBrambleList, host byte order: XQBRAMBLEHDR then count
 * XQBRAMBLEENTRY; length = 12 + count * 48.
 */
#define XQ_BRAMBLE_FILE_ENTRY 64
typedef struct XQBRAMBLEHDR {
    uint32_t bh_HeaderSize;   /* 12 */
    uint32_t bh_Count;
    uint16_t bh_Version;      /* 1 */
    uint16_t bh_SourceType;   /* 1 CDF, 2 UDF */
} XQBRAMBLEHDR;
typedef struct XQBRAMBLEENTRY {   /* 48 bytes */
    uint32_t be_FilterCrc;
    uint8_t be_Sha1[20];
    uint32_t be_Action;
    char be_VirusName[17];
    uint8_t be_Pad[3];
} XQBRAMBLEENTRY;
int XQLoadBrambleList(XQC ctx, uint32_t len, const void *record);

/* ---- backup and restore ------------------------------------------------------ */
/*
 * Backup file: "ZQBK" magic, u16 version 1, then big-endian fields: u16 name
 * length + original path, u16 length + platform name, u32 mode, u32 uid,
 * u32 gid, u8 Unicode flag, i64 backup time, u64 size, u32 CRC-32 of the
 * content, then the content XOR-ed with a keystream (reversible).
 */
typedef struct XQBACKUPINFO {
    char bi_FileName[1024];
    char bi_Platform[32];
    uint32_t bi_Attributes;   /* st_mode */
    uint32_t bi_Uid;
    uint32_t bi_Gid;
    uint32_t bi_Unicode;
    int64_t bi_Time;
    uint64_t bi_Size;
} XQBACKUPINFO;
/* -1 source unreadable, -2 backup not creatable, -3 write failed. */
int XQEncBackupFile(const char *src, const char *backup);
int XQGetBackupFileInfo(const char *backup, XQBACKUPINFO *out);
int XQRestoreFile(const char *backup, const char *target);

/* ---- telemetry service --------------------------------------------------------- */
typedef struct XQGENERICDATA {
    uint32_t gd_Length;     /* out: bytes of text (NUL not counted) */
    uint32_t gd_Capacity;
    char *gd_Buffer;
} XQGENERICDATA;
/* Returns the worker count (>= 1) or a negative code. */
int XQStartService(int workers);
int XQStopService(int timeout_ms);
/* kind 1 metrics, 2 telemetry, as JSON text. */
int XQGetGenericData(int kind, int reserved, XQGENERICDATA *data);

/* ---- test hooks (not engine interface) ------------------------------------------ */
/* The next call of the named XQ function returns code without doing anything. */
void zenta_test_fail_next(const char *function, int code);
void zenta_test_reset(void);
/* Contexts made by XQInit and not yet quit. */
int zenta_test_live_contexts(void);
/* While on (1), XQEncBackupFile waits before it starts until switched off. */
void zenta_test_stall_backup(int on);
/* Backups waiting on the stall now. */
int zenta_test_stalled_backups(void);
/* (No function: the environment variable ZENTA_TEST_HOLD_BACKUP holds the
 * backups of another process, a daemon under test. While the file it names
 * exists, XQEncBackupFile waits before it starts, and the file
 * "<that name>.held" exists for as long as it waits.) */

/* While on (1), XQRestoreFile waits with the file decoded beside its target
 * (not yet in place) until switched off. */
void zenta_test_stall_restore(int on);
/* Restores waiting on the stall now. */
int zenta_test_stalled_restores(void);

#ifdef __cplusplus
}
#endif

#endif
