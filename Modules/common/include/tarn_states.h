/* The small state file shared by the daemon's monitor, its worker and the
 * state-print tool: scan-cache statistics and restart reasons. */
#ifndef TARN_STATES_H
#define TARN_STATES_H

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TARN_RESTART_REASON_NONE = 0,
    TARN_RESTART_REASON_OOM = 1,
    TARN_RESTART_REASON_IPC_HANG = 2,
    TARN_RESTART_REASON_CHANGE_TP = 3,
    TARN_RESTART_REASON_FD_LEAKS = 4,
    TARN_RESTART_REASON_MAX = 5,
} TARN_RESTART_REASON;

extern const char *tarn_restart_reason_string[TARN_RESTART_REASON_MAX];

/* The four counters of restarts by reason 1 to 4, in order. */
typedef struct {
    uint32_t count[4];
} tarn_restart_reason_count_t;

#ifdef __cplusplus
}
#endif

class TARNStates {
public:
    enum PROCESS_TYPE {
        PROCESS_TYPE_TOOL = 0,
        PROCESS_TYPE_MONITOR = 1,
        PROCESS_TYPE_WORKER = 2,
    };

    /* File layout: four 36-byte statistics blocks, then the last reason and
     * the four restart counters; 32-bit fields in host order. */
    static constexpr size_t kStatsBlockSize = 36;
    static constexpr size_t kReasonOffset = 144;
    static constexpr size_t kCountOffset = 148;
    static constexpr size_t kFileSize = 164;

    static TARNStates *GetInstance();

    void SetProcessType(PROCESS_TYPE type);
    PROCESS_TYPE GetProcessType() const { return m_type; }
    void SetWorkingFolder(const char *folder);
    const std::string &GetWorkingFolder() const { return m_workFolder; }

    bool InitSharedMem();
    void DeinitSharedMem();
    bool InitStates();
    void DeinitStates();

    bool SetRestartReason(int reason);
    int GetAndClearRestartReason();
    bool GetRestartReasonCount(tarn_restart_reason_count_t *out);
    void PrintStates();

    /* Statistics block of a cache (0 to 3), or null when not mapped. */
    void *StatsBlock(int cache);

    void Logger(int level, int line, const char *function, const char *file, const char *fmt, ...)
        __attribute__((format(printf, 6, 7)));

    virtual ~TARNStates();

private:
    TARNStates();
    uint32_t *Word(size_t offset);
    /* Unmaps and closes whatever is held, without a log line. */
    void Release();

    std::string m_workFolder;
    unsigned char *m_map = nullptr;
    int m_fd = -1;
    PROCESS_TYPE m_type = PROCESS_TYPE_TOOL;
};

#endif
