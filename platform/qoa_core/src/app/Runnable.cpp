/*
 * Runs a CRunnable's Work method on a wxThread. start creates and runs the thread and hands it the
 * log target that is active in the calling thread. The thread stores Work's return value in
 * m_result and sets m_running around the call. join waits for a joinable thread, deletes it and
 * returns that result; the destructor requests exit and joins when a joinable thread exists.
 */
#include "QoaCore/Runnable.h"

#include <csignal>
#include <cstdint>

#include <wx/log.h>
#include <wx/thread.h>

namespace QoaCore {

class CRunnable::Thread : public wxThread {
public:
    Thread(CRunnable* owner, bool joinable, wxLog* target)
        : wxThread(joinable ? wxTHREAD_JOINABLE : wxTHREAD_DETACHED), m_owner(owner), m_target(target) {}

protected:
    ExitCode Entry() override
    {
        // Messages of this thread go straight to the process's log target
        // instead of waiting for the main thread to flush them.
        wxLog* target = m_target;
        if (target)
            wxLog::SetThreadActiveTarget(target);
        m_owner->m_running = true;
        const int rc = m_owner->Work();
        m_owner->m_result = rc;
        m_owner->m_running = false;
        if (target)
            wxLog::SetThreadActiveTarget(nullptr);
        // The return code travels through a pointer-sized integer.
        return reinterpret_cast<ExitCode>(static_cast<intptr_t>(rc));
    }

private:
    CRunnable* m_owner;
    wxLog* m_target;
};

CRunnable::CRunnable(bool detached, int stackSize, bool /*autoStart*/)
    : m_detached(detached), m_stackSize(stackSize)
{
}

CRunnable::~CRunnable()
{
    if (m_thread && !m_detached) {
        requestExit();
        join();
    }
}

bool CRunnable::start(int priority, bool joinable, int /*flags*/)
{
    if (m_thread)
        return false;
    // A false joinable makes the thread detached, and then neither join nor the destructor waits
    // for it.
    m_detached = m_detached || !joinable;
    auto* t = new Thread(this, !m_detached, wxLog::GetActiveTarget());
    if (t->Create(m_stackSize > 0 ? static_cast<unsigned>(m_stackSize) : 0) != wxTHREAD_NO_ERROR) {
        delete t;
        return false;
    }
    // A priority outside 0 to 100 keeps the default.
    if (priority >= 0 && priority <= 100)
        t->SetPriority(static_cast<unsigned>(priority));
    if (t->Run() != wxTHREAD_NO_ERROR) {
        delete t;
        return false;
    }
    m_thread = t;
    return true;
}

int CRunnable::join()
{
    // Without a joinable thread, the last stored result comes back without waiting.
    if (!m_thread || m_detached)
        return m_result;
    m_thread->Wait();
    delete m_thread;
    m_thread = nullptr;
    return m_result;
}

int CRunnable::SigThreadDelete() { return SIGRTMIN + 2; }

} // namespace QoaCore
