/*
 * Stand-in update-relay library: duplicates products and their components from
 * local download sources ("file:///folder" holding a "catalogue.json") into a
 * repository folder, answers information about what a source offers, and exports
 * one stored package. It has no network access.
 *
 * Wide text is wchar_t (4 bytes on the supported platforms). Paths and URLs
 * handed in are narrowed to UTF-8; a character in U+DC80..U+DCFF stands for the
 * raw byte 0x80..0xFF that was not valid UTF-8 on the caller's side, so any
 * byte path survives the round trip.
 *
 * Status codes: a value above 0 is success, 0 or below a failure.
 */
#ifndef EKWRELAY_H
#define EKWRELAY_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    EKWRELAY_OK = 1,
    EKWRELAY_ALREADY_STARTED = 2,
    EKWRELAY_E_FAILED = -1,
    EKWRELAY_E_NOT_STARTED = -2,
    EKWRELAY_E_INVALID_ARGUMENT = -3,
    EKWRELAY_E_NO_MEMORY = -4,
    EKWRELAY_E_REPOSITORY = -5,
    EKWRELAY_E_BUSY = -6,
    EKWRELAY_E_NO_SOURCE = -7,
    EKWRELAY_E_UNSUPPORTED_SOURCE = -8,
    EKWRELAY_E_CATALOGUE = -9,
    EKWRELAY_E_PRODUCT_NOT_FOUND = -10,
    EKWRELAY_E_COMPONENT_NOT_FOUND = -11,
    EKWRELAY_E_COPY = -12,
    EKWRELAY_E_CANCELLED = -13,
    EKWRELAY_E_INVALID_OPTION = -14
};

/* Option ids of EKWRELAY_SetOption. Only keepcount changes what the stand-in
 * does; the others are validated and stored. */
enum {
    EKWRELAY_OPT_MAXBANDWIDTH = 0,
    EKWRELAY_OPT_BUILDPATCH = 9,
    EKWRELAY_OPT_MAXMERGE = 10,
    EKWRELAY_OPT_DIFFCOUNT = 11,
    EKWRELAY_OPT_KEEPCOUNT = 12, /* stored versions kept per component, 0 = all */
    EKWRELAY_OPT_HTTPSLEVEL = 15,
    EKWRELAY_OPT_DUPDIGISIGN = 19
};

/* Events fired during EKWRELAY_Duplicate, on the calling thread. */
enum {
    EKWRELAY_EVENT_DOWNLOAD = 0,      /* one package stored: total packages, finished so far */
    EKWRELAY_EVENT_PROGRESS = 1,      /* bytes of the current package */
    EKWRELAY_EVENT_REMOVEBEGIN = 2,   /* an old package is about to be removed (keepcount) */
    EKWRELAY_EVENT_REMOVEFAILED = 3,  /* removing it failed */
    EKWRELAY_EVENT_DOWNLOADBEGIN = 4, /* a package starts: total = its size */
    EKWRELAY_EVENT_DOWNLOADEND = 5,   /* a package is complete */
    EKWRELAY_EVENT_INDEX = 6,         /* "server.ini" of the repository was rewritten */
    EKWRELAY_EVENT_COUNT = 7
};

typedef struct EKWRELAY_Version {
    uint64_t major;
    uint64_t minor; /* units of 1/10000: ".5" is 5000 */
    uint64_t build;
} EKWRELAY_Version;

/* -1 in language, platform, region or oem matches any value; a zero version
 * matches any version. */
typedef struct EKWRELAY_EntityItem {
    int32_t klass;
    int32_t type;
    int32_t language;
    int32_t platform;
    int32_t region;
    int32_t oem;
    EKWRELAY_Version version;
    uint64_t revision;
} EKWRELAY_EntityItem;

typedef struct EKWRELAY_Product {
    EKWRELAY_EntityItem item;
    EKWRELAY_EntityItem* components; /* NULL with count 0: every component */
    uint64_t component_count;
} EKWRELAY_Product;

typedef struct EKWRELAY_Proxy {
    uint32_t type;
    const wchar_t* host;
    int32_t port;
    const wchar_t* user;
    const wchar_t* password;
} EKWRELAY_Proxy;

typedef struct EKWRELAY_Source {
    const wchar_t* url;
    uintptr_t reserved[2]; /* zero */
    const EKWRELAY_Proxy* proxy; /* optional */
} EKWRELAY_Source;

typedef struct EKWRELAY_Information {
    EKWRELAY_Product* products;
    uint64_t product_count;
} EKWRELAY_Information;

typedef struct EKWRELAY_LibraryVersion {
    int32_t major;
    int32_t minor;
    int32_t build;
    int32_t revision;
} EKWRELAY_LibraryVersion;

typedef struct EKWRELAY_Progress {
    uint64_t total;
    uint64_t finished;
    const wchar_t* information; /* may be NULL */
} EKWRELAY_Progress;

/* Returns 0 to stop the running operation (it then fails with
 * EKWRELAY_E_CANCELLED); any other value lets it go on. */
typedef int (*EKWRELAY_EventCallback)(int event, const EKWRELAY_Progress* progress, void* user);

typedef struct EKWRELAY_Context EKWRELAY_Context;

/* Reference-counted start: 1 when this call started the library, 2 when it
 * was already running. */
int EKWRELAY_Startup(int flags);
int EKWRELAY_Shutdown(void);
int EKWRELAY_GetVersion(EKWRELAY_LibraryVersion* version);
/* Writes at most size characters including the terminating zero. */
int EKWRELAY_GetStatusMessage(int status, wchar_t* buffer, size_t size);

/* A context works on one repository folder (created when missing) and holds
 * the machine-wide semaphore "/ekwrelay" until it is destroyed. */
int EKWRELAY_CreateContext(const wchar_t* repository, EKWRELAY_Context** context);
int EKWRELAY_DestroyContext(EKWRELAY_Context* context);
int EKWRELAY_SetOption(EKWRELAY_Context* context, int option, int64_t value);
int EKWRELAY_SubscribeEvent(EKWRELAY_Context* context, int event, EKWRELAY_EventCallback callback,
                            void* user);

/* What the sources offer for the given products; *information is released
 * with EKWRELAY_DestroyData. */
int EKWRELAY_GetInformation(EKWRELAY_Context* context, const EKWRELAY_Product* products,
                            size_t product_count, const EKWRELAY_Source* sources,
                            size_t source_count, EKWRELAY_Information** information);
/* Copies the products' packages into the repository and rewrites its
 * "server.ini"; *information lists what was stored. */
int EKWRELAY_Duplicate(EKWRELAY_Context* context, const EKWRELAY_Product* products,
                       size_t product_count, const EKWRELAY_Source* sources, size_t source_count,
                       EKWRELAY_Information** information);
/* Copies the stored package of one component (newest when its version is
 * zero) into the destination folder. */
int EKWRELAY_ExportComponent(EKWRELAY_Context* context, const EKWRELAY_EntityItem* component,
                             const wchar_t* destination);
void EKWRELAY_DestroyData(void* data);

#ifdef __cplusplus
}
#endif

#endif
