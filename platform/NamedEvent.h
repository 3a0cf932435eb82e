// Named events shared between processes, over POSIX named semaphores (/dev/shm/sem.<name>).
//
// Auto-reset: Set wakes one Wait, which consumes the signal; Sets while already set count
// once. Manual-reset: a Set stays until Reset; Wait leaves it set. A reader of a manual-reset
// event that resets it before it looks for work (WaitAndReset) never misses a Set that comes
// after its look, because that Set lands after the reset.
//
//     CNamedEvent server;
//     if (!server.Create("/Tessaline_Remote_Controller_Server_" + id, NamedEventReset::Manual))
//         log(server.LastErrorText());
#pragma once

#include <semaphore.h>

#include <string>
#include <string_view>

namespace tess
{

enum class NamedEventReset
{
    Automatic,
    Manual,
};

class CNamedEvent
{
public:
    CNamedEvent() = default;
    ~CNamedEvent();
    CNamedEvent(const CNamedEvent&) = delete;
    CNamedEvent& operator=(const CNamedEvent&) = delete;

    // Creates the event, not set, mode 0660 (owner and group) from the moment its name exists,
    // and fails when the name exists.
    // The creator unlinks the name on Close.
    bool Create(const std::string& name, NamedEventReset reset);
    // Opens an event another process created.
    bool Open(const std::string& name, NamedEventReset reset);
    void Close();
    bool IsOpen() const { return m_sem != nullptr; }

    bool Set();
    bool Reset();
    // True when the event was (or became) set within timeoutMs; false on time-out or error.
    bool Wait(int timeoutMs);
    // Manual-reset readers: wait, then clear the event before looking for work.
    bool WaitAndReset(int timeoutMs);

    const std::string& Name() const { return m_name; }
    // strerror text of the last failed call.
    const std::string& LastErrorText() const { return m_error; }

private:
    bool Fail();

    sem_t* m_sem = nullptr;
    std::string m_name;
    NamedEventReset m_reset = NamedEventReset::Automatic;
    bool m_owner = false;
    std::string m_error;
};

// A valid event name: "/" followed by 1 to 240 characters of [A-Za-z0-9_.-].
bool IsValidNamedEventName(std::string_view name);

// Unlinks the events whose name starts with `prefix` (without the leading "/") and that no
// live process has open: leftovers of an engine that did not end cleanly. Events of other
// running processes stay. Returns how many were removed.
int RemoveStaleNamedEvents(std::string_view prefix);

// The mode bits of the event's backing file (0 when it does not exist).
unsigned NamedEventMode(const std::string& name);

} // namespace tess
