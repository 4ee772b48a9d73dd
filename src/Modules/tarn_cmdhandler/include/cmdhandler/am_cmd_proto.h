/* Wire format of the command socket "am_cmd_socket" and of the agent event
 * sockets. Shared by the command channel module and the test client, so the
 * two can never disagree on a size or an offset.
 *
 * Every integer is in host byte order: the agent and the daemon always run on
 * the same host, and the agent's own writer uses the native order. */
#ifndef AM_CMD_PROTO_H
#define AM_CMD_PROTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QOAM_VMID_SIZE 48
/* Guest identifier as carried in the headers: NUL-terminated, zero-padded. */
typedef char QoAm_VmId[QOAM_VMID_SIZE];

/* The host's own identifier (an empty vm_id means the host as well). */
#define QOAM_HOST_VMID "0000-0000-0000"

/* Request header (also the header of every agent event), 68 bytes. */
typedef struct QoAmRqHdr {
    uint32_t version;
    uint32_t seq;     /* copied into the reply */
    int32_t code;     /* command code (QOAM_CMD_*) or agent event type */
    QoAm_VmId vm_id;
    uint32_t data_len; /* bytes of body that follow the header */
    uint32_t flags;    /* QOAM_RQ_FLAG_GLOBAL */
} QoAmRqHdr;

/* Reply header, 12 bytes; the body follows only when result is 0. */
typedef struct QoAmRspHdr {
    uint32_t seq;
    int32_t result;
    uint32_t length;
} QoAmRspHdr;

#define QOAM_RQ_FLAG_GLOBAL 0x80000000u

#define QOAM_CMD_SOCKET_NAME "am_cmd_socket"
#define QOAM_EVENT_SOCKET_AM "../event_socket_am"
#define QOAM_EVENT_SOCKET_AC "../event_socket_ac"

/* Command codes. */
enum {
    QOAM_CMD_SET_GLOBAL_CONFIG = 1,
    QOAM_CMD_SET_VM_CONFIG = 2,
    QOAM_CMD_SCAN_ENQUEUE_SCHEDULED = 3,
    QOAM_CMD_SCAN_ENQUEUE_MANUAL = 4,
    QOAM_CMD_SCAN_SYNC_MANUAL = 5,
    QOAM_CMD_SCAN_CANCEL = 6,
    QOAM_CMD_SCAN_GET_STATUS = 7,
    QOAM_CMD_UPDATE_ENGINE = 8,
    QOAM_CMD_UPDATE_PATTERN = 9,
    QOAM_CMD_GET_QOVA_STATUS = 10,
    QOAM_CMD_DELETE_VM = 11,
    QOAM_CMD_STOP_VM = 12,
    QOAM_CMD_VMOTION_SAVE = 13,
    QOAM_CMD_VMOTION_RESTORE = 14,
    QOAM_CMD_IM_SCAN_BASELINE = 15,
    QOAM_CMD_IM_SCAN_INCREMENTAL = 16,
    QOAM_CMD_QUARANTINE_RESTORE = 17,
    QOAM_CMD_RECOMMENDATION_SCAN = 18,
    QOAM_CMD_NOTIFY = 19,
    QOAM_CMD_SET_SAPSCAN_ABILITY = 20,
    QOAM_CMD_SET_AGENT_ACTIVATION = 21,
    QOAM_CMD_GET_METRICS = 22,
    QOAM_CMD_RTS_SCHEDULE_CHECK = 23,
    QOAM_CMD_AC_BUILD_INVENTORY = 24,
    QOAM_CMD_AC_GET_INVENTORY = 25,
    QOAM_CMD_AC_SET_RULESETS = 26,
    QOAM_CMD_AC_SET_CONFIG = 27,
    QOAM_CMD_AC_GET_STATUS = 28,
    QOAM_CMD_AC_GET_METRICS = 29,
    QOAM_CMD_AC_CHECK_RUNNING_PROCESS = 30,
    QOAM_CMD_SENSOR_GET_INDICATOR = 31,
    QOAM_CMD_SENSOR_GET_ACTIVITY = 32,
    QOAM_CMD_STOP_PROCESS = 33,
    QOAM_CMD_RTIM_SET_CONFIG = 34,
    QOAM_CMD_SENSOR_SET_XDR_CONFIG = 35,
    QOAM_CMD_TOPN_SCANNED_FILES = 36,
    QOAM_CMD_TOPN_BUSY_PROCESS = 37,
    QOAM_CMD_TOPN_DIR_PATH = 38,
    QOAM_CMD_IPC_HANG_TEST = 39,
    QOAM_CMD_SENSOR_HANDLE_COMMAND = 40,
    QOAM_CMD_SET_SELF_PROTECTION = 41,
    QOAM_CMD_IM_BUILD_BASELINE = 42,
    QOAM_CMD_IM_SCAN_FOR_CHANGES = 43,
    QOAM_CMD_IM_SET_RULESET = 44,
    QOAM_CMD_IM_GET_STATUS = 45,
    QOAM_CMD_IM_MIGRATE_BASELINE = 46,
    QOAM_CMD_IM_GET_BASELINE = 47,
    QOAM_CMD_SAP_GET_STATUS = 48,
    QOAM_CMD_QUARANTINE_DELETE = 49,
    QOAM_CMD_FIRST = 1,
    QOAM_CMD_LAST = 49
};

/* Agent event types (the code field of an event header). */
enum {
    QOAM_EVT_AGENT_EVENT = 1,         /* "|"-separated text */
    QOAM_EVT_AM_EVENT = 2,            /* XML of an anti-malware event record */
    QOAM_EVT_IM_EVENTS = 3,           /* XML of an integrity-monitoring entity */
    QOAM_EVT_IM_SCAN_COMPLETE = 4,    /* no body */
    QOAM_EVT_AC_EVENT = 7,            /* application-control bytes, on "ac" */
    QOAM_EVT_AC_SCAN_COMPLETE = 8,    /* no body, on "ac" */
    QOAM_EVT_AC_INV_REPORT = 12,      /* "second|first|third" */
    QOAM_EVT_RTIM_REPORT = 15,        /* bytes */
    QOAM_EVT_BM_EVENT = 17,           /* XML of a behaviour-monitoring event record */
    QOAM_EVT_IM_BASELINE_DONE = 18,   /* bytes */
    QOAM_EVT_IM_CHANGES_DONE = 19,    /* bytes */
    QOAM_EVT_IM_EVENT_FQ = 20,        /* bytes */
    QOAM_EVT_IM_PARTIAL_BASELINE_DONE = 21, /* bytes */
    QOAM_EVT_SUSPICIOUS_OBJECT = 22,  /* JSON text */
    QOAM_EVT_ADC_REPORT_ITEM = 23     /* XML of an ADC event record */
};

/* Short names of the two event sockets ("../event_socket_" + name). */
#define QOAM_EVENT_SOCKET_NAME_AM "am"
#define QOAM_EVENT_SOCKET_NAME_AC "ac"

/* Records of outside modules whose own length field sets the reply length. */
#define QOAM_AC_STATUS_LENGTH_OFFSET 56
#define QOAM_AC_RUNNING_PROCESS_LENGTH_OFFSET 8
#define QOAM_IM_STATUS_LENGTH_OFFSET 52
/* Body of code 24. */
#define QOAM_AC_INVENTORY_RECORD_SIZE 1540

#ifdef __cplusplus
}
#endif

/* The layout is the wire: pin it. */
#ifdef __cplusplus
#define QOAM_STATIC_ASSERT static_assert
#else
#define QOAM_STATIC_ASSERT _Static_assert
#endif
QOAM_STATIC_ASSERT(sizeof(QoAmRqHdr) == 68, "request header is 68 bytes");
QOAM_STATIC_ASSERT(offsetof(QoAmRqHdr, version) == 0, "version at 0");
QOAM_STATIC_ASSERT(offsetof(QoAmRqHdr, seq) == 4, "seq at 4");
QOAM_STATIC_ASSERT(offsetof(QoAmRqHdr, code) == 8, "code at 8");
QOAM_STATIC_ASSERT(offsetof(QoAmRqHdr, vm_id) == 12, "vm_id at 12");
QOAM_STATIC_ASSERT(offsetof(QoAmRqHdr, data_len) == 60, "data_len at 60");
QOAM_STATIC_ASSERT(offsetof(QoAmRqHdr, flags) == 64, "flags at 64");
QOAM_STATIC_ASSERT(sizeof(QoAmRspHdr) == 12, "reply header is 12 bytes");
QOAM_STATIC_ASSERT(offsetof(QoAmRspHdr, seq) == 0, "seq at 0");
QOAM_STATIC_ASSERT(offsetof(QoAmRspHdr, result) == 4, "result at 4");
QOAM_STATIC_ASSERT(offsetof(QoAmRspHdr, length) == 8, "length at 8");

#endif
