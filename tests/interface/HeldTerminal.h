#pragma once

#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/session/SessionTestSupport.h"

#include <string>
#include <unistd.h>

namespace tess::test
{

// A terminal that identifies with the connection's password and then stays connected until
// End(), so that the engine counts an active session meanwhile.
class HeldTerminal
{
  public:
    HeldTerminal(int port, int number, const char* password)
    {
        m_fd = ConnectTo(port);
        if (m_fd < 0)
            return;
        ClientFrame frame;
        if (WriteAll(m_fd, Frame("01", Separated("2", "NV41", number, Proof(password)))) &&
            ReadClientFrame(m_fd, frame, kWaitMs))
        {
            Code = frame.Code;
            Answer = frame.Payload;
        }
    }
    ~HeldTerminal() { Close(); }
    HeldTerminal(const HeldTerminal&) = delete;
    HeldTerminal& operator=(const HeldTerminal&) = delete;

    bool Identified() const { return Answer == "OK"; }
    // "98", then wait for the engine to end the session.
    void End()
    {
        if (m_fd < 0)
            return;
        WriteAll(m_fd, Frame("98", ""));
        char c;
        while (ReadExact(m_fd, &c, 1, kWaitMs))
        {
        }
        Close();
    }
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    std::string Code;
    std::string Answer;

  private:
    // Only a hang reaches it: a loaded machine may take its time.
    static constexpr int kWaitMs = 30000;
    int m_fd = -1;
};

} // namespace tess::test
