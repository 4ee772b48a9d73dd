/* Rating engine (stand-in of our own): a file-rating client (KY_CS_*) and a
 * connection core (KY_UF_*). Every call returns 1 for success.
 *
 * A rating is an HTTP request "GET /rate?guid=..&sha1=..&md5=..[&name=value]"
 * to the host and port of KY_CS_OPTION_RS_INFO (or through the proxy of
 * KY_CS_OPTION_PROXY_INFO), made with the connection handle's own libcurl
 * handle, kept alive between ratings. Outcomes:
 *   1            HTTP 200; the body is the rating text
 *   -2000 - code any other HTTP status (-2402, -2408, -2500 .. -2505)
 *   -727 / -747  refused or unreachable (directly / through the proxy); a host
 *                under ".invalid" gets -727 at once, without a lookup
 *   -728 / -748  connected, but no answer within the answer time-out, which
 *                counts from the request sent (checked about once a second)
 *   -729         answer longer than the rating text field
 *   -730         answer that is no text (it holds a zero byte)
 *   -1           bad argument; -3 engine not initialised */
#ifndef QUBLENG_H
#define QUBLENG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Options of KY_CS_setOption (value size in bytes). */
#define KY_CS_OPTION_RS_INFO 1u            /* KY_CS_RS_INFO, 260 */
#define KY_CS_OPTION_PROXY_INFO 2u         /* KY_CS_PROXY_INFO, 364 */
#define KY_CS_OPTION_RATING_TYPE 3u        /* u32 */
#define KY_CS_OPTION_CACHE_SIZE 4u         /* i32 bytes */
#define KY_CS_OPTION_RS_TIMEOUT 6u         /* i32 seconds, answer time-out */
#define KY_CS_OPTION_RS_CONN_TIMEOUT 8u    /* i32 seconds, connection time-out */
#define KY_CS_OPTION_RATING_PROTOCOL 9u    /* u32: 4 https, 1 http */
#define KY_CS_OPTION_AUTH_TOKEN 12u        /* text, no NUL */
#define KY_CS_OPTION_SSL_MIN_VERSION 16u   /* u32, stored only */
#define KY_CS_OPTION_SSL_VERIFYPEER 17u    /* u32, stored only */
#define KY_CS_OPTION_SSL_VERIFYHOST 18u    /* u32, stored only */
#define KY_CS_OPTION_SSL_CIPHER_SUITES 19u /* u32, stored only */

#define KY_CS_HASH_MD5 0u
#define KY_CS_HASH_SHA1 1u

#define KY_UF_HANDLE_OPTION_GUID 2u

#define KY_RC_OK 1
#define KY_RC_BAD_ARGUMENT (-1)
#define KY_RC_NOT_INITED (-3)
#define KY_RC_UNREACHABLE (-727)
#define KY_RC_NO_ANSWER (-728)
#define KY_RC_ANSWER_TOO_LONG (-729)
#define KY_RC_BAD_ANSWER (-730)
#define KY_RC_PROXY_UNREACHABLE (-747)
#define KY_RC_PROXY_NO_ANSWER (-748)

#define KY_CS_RS_INFO_SIZE 260u
#define KY_CS_PROXY_INFO_SIZE 364u
#define KY_CS_RATING_TEXT_SIZE 4096u

/* KY_CS_OPTION_RS_INFO value: u16 port at 0, host text at 2 (NUL-terminated
 * within the record). */
typedef struct KY_CS_RS_INFO {
    uint16_t port;
    char host[258];
} KY_CS_RS_INFO;

/* KY_CS_OPTION_PROXY_INFO value; type 0 none, 1 HTTP, 2 SOCKS4, 3 SOCKS5. */
typedef struct KY_CS_PROXY_INFO {
    uint32_t type;     /* 0 */
    uint16_t port;     /* 4 */
    char host[257];    /* 6 */
    char user[33];     /* 263 */
    char password[65]; /* 296 */
    char reserved[3];  /* 361 */
} KY_CS_PROXY_INFO;

typedef struct _tagKY_CS_HASH_HANDLE_INTERNAL *KY_CS_HASH_HANDLE;
typedef struct _tagKY_UF_CTX_HANDLE_INTERNAL *KY_UF_CTX_HANDLE;

/* Rate data: result at 0, hash handle at 24, a word at 32, the rating text
 * (NUL-terminated) at 36. */
typedef struct tagKY_CS_RATE_DATA {
    int32_t result;
    uint8_t reserved_4[20];
    KY_CS_HASH_HANDLE hash;
    uint32_t word;
    char rating[KY_CS_RATING_TEXT_SIZE];
} tagKY_CS_RATE_DATA;

/* Extra name/value pair of a rating (kind 1: query parameter). */
typedef struct KY_CS_PAIR {
    uint32_t kind;
    const char *name;
    const char *value;
} KY_CS_PAIR;

/* Log bridge: write gets the engine level (0 error .. 4 debug). */
typedef void (*KY_LOG_WRITE_CB)(int level, const char *message, const char *file, int line, const char *function);
typedef int (*KY_LOG_CHECK_CB)(int level);

int KY_CS_initLog(int enable, KY_LOG_WRITE_CB write, KY_LOG_CHECK_CB check);
int KY_CS_enableLog(int enable);
int KY_CS_initEng(const char *service, const char *product, void *reserved);
int KY_CS_uninitEng(void);
int KY_CS_setOption(uint32_t option, const void *value, uint32_t size);
int KY_CS_purgeCache(void);
int KY_CS_initHashHandle(KY_CS_HASH_HANDLE *hash);
int KY_CS_setHashToHandle(KY_CS_HASH_HANDLE hash, uint32_t type, const unsigned char *bytes);
int KY_CS_uninitHashHandle(KY_CS_HASH_HANDLE hash);
int KY_CS_rateFileCtx(void *reserved1, void *reserved2, tagKY_CS_RATE_DATA *data, void *reserved3, uint32_t reserved4,
                      const KY_CS_PAIR *pairs, uint32_t pair_count, KY_UF_CTX_HANDLE handle);

int KY_UF_initLog(int enable, KY_LOG_WRITE_CB write, KY_LOG_CHECK_CB check);
int KY_UF_initEng(const char *service, const char *product, void *reserved);
int KY_UF_uninitEng(void);
int KY_UF_getEngineVersion(int *major, int *minor, int *build);
int KY_UF_initHandle(KY_UF_CTX_HANDLE *handle);
int KY_UF_uninitHandle(KY_UF_CTX_HANDLE handle);
/* Forgets the per-rating settings (GUID); the connection stays open. */
int KY_UF_cleanHandle(KY_UF_CTX_HANDLE handle);
int KY_UF_setHandleOption(KY_UF_CTX_HANDLE handle, uint32_t option, const void *value, uint32_t size);

/* ---- test seams ---- */
/* Clears the recorded options, counters, failure settings and held ratings. */
void qubleng_test_reset(void);
/* Makes KY_CS_setOption of `option` return rc (0: no failure). */
void qubleng_test_fail_option(uint32_t option, int rc);
/* Makes every rating return rc without a request (0: no failure). */
void qubleng_test_fail_rating(int rc);
/* While on, ratings wait (after their query is recorded) until turned off. */
void qubleng_test_hold_ratings(int on);
int qubleng_test_held_ratings(void);
/* Milliseconds per configured time-out second (1000 by default), for both
 * time-outs or for the connection's and the answer's each. */
void qubleng_test_set_timeout_scale(uint32_t ms_per_second);
void qubleng_test_set_timeout_scales(uint32_t conn_ms_per_second, uint32_t answer_ms_per_second);
int qubleng_test_purge_count(void);
int qubleng_test_live_handles(void);
int qubleng_test_live_hash_handles(void);
int qubleng_test_cs_inited(void);
int qubleng_test_uf_inited(void);
int qubleng_test_log_enabled(void);
int qubleng_test_rating_count(void);

#ifdef __cplusplus
}

#include <string>
#include <vector>

struct QublengOptionRecord {
    uint32_t option;
    uint32_t size;
    std::string value; /* the bytes given */
    int rc;
};
/* Every KY_CS_setOption call since the last reset, in order. */
std::vector<QublengOptionRecord> qubleng_test_options();
/* The query text of the latest rating ("guid=..&sha1=.."). */
std::string qubleng_test_last_query();
#endif

#endif
