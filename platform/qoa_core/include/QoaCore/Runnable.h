// A joinable worker thread with a stop request.
#pragma once

#include <atomic>
#include <memory>

namespace QoaCore {

class CDom;

class CRunnable {
public:
    // detached: run without join; stackSize: bytes, -1 for the default;
    // autoStart is accepted for symmetry and not used.
    CRunnable(bool detached, int stackSize, bool autoStart);
    virtual ~CRunnable();

    CRunnable(const CRunnable&) = delete;
    CRunnable& operator=(const CRunnable&) = delete;

    // priority 0..100, joinable, flags (unused). True when the thread started.
    bool start(int priority, bool joinable, int flags);
    void requestExit() { m_exitRequested = true; }
    bool exitRequested() const { return m_exitRequested; }
    // Waits for the thread's end; returns its Work() result (-1 when not started).
    int join();
    bool running() const { return m_running; }

    void SetDom(CDom* dom) { m_dom = dom; }
    CDom* GetDom() const { return m_dom; }

    virtual const char* GetClassName() const { return "CRunnable"; }

    // Real-time signal used to ask a thread to end; its handler is installed by the owner.
    static int SigThreadDelete();

protected:
    virtual int Work() = 0;

private:
    class Thread;
    friend class Thread;

    bool m_detached;
    int m_stackSize;
    CDom* m_dom = nullptr;
    std::atomic<bool> m_exitRequested{false};
    std::atomic<bool> m_running{false};
    Thread* m_thread = nullptr;
    int m_result = -1;
};

} // namespace QoaCore
