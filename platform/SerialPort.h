// Serial ports over termios: raw 8-bit lines, no flow control, poll-based time-outs.
#pragma once

#include "common/SecuritySettings.h" // IniLookup

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace tess
{

struct SerialLineSettings
{
    int BaudRate = 0; // 1..9 -> 1200..115200; anything else keeps the port's rate
    int Parity = 0;   // 1 even, 2 odd, other none
    int DataBits = 0; // 1 -> 7 bits, other 8
    int StopBits = 0; // 1 one, 2 two, other the port's setting
};

// Bits per second for a BaudRate key value, 0 when the value keeps the port's rate.
int32_t SerialSpeedForKey(int baudRateKey);

// The device of COM<port>: [SerialPorts] COM<port>=... of Configurations.ini, else /dev/ttyS<port-1>.
// Empty for a port number below 1.
std::string SerialDevicePath(int port, const IniLookup& configurations);

class CSerialPort
{
public:
    CSerialPort() = default;
    ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // One attempt: opens the device exclusively, applies the line settings in raw mode and
    // raises DTR and RTS where the device has them. Closes a port already open first.
    bool Open(const std::string& device, const SerialLineSettings& line);
    // True when an open port was closed.
    bool Close();
    bool IsOpen() const { return fd_.load() >= 0; }

    // Bytes waiting; -1 without an open port, -2 when the device cannot tell (it went away).
    int32_t InputCount() const;
    // Waits up to timeoutMs for input. 1 input, 0 time-out, -1 the device hung up or failed.
    int WaitReadable(int timeoutMs) const;
    // What is waiting (up to size) once a byte came within timeoutMs; 0 on time-out or failure.
    size_t Read(void* buffer, size_t size, int timeoutMs);
    // Writes everything; false when a write fails or stays blocked for timeoutMs.
    bool Write(const void* data, size_t size, int timeoutMs);

    int Handle() const { return fd_.load(); }
    // The rate the line really runs at (for tests); 0 when unknown.
    int32_t CurrentSpeed() const;

private:
    std::atomic<int> fd_{-1};
};

// Defined apart from <termios.h> (their declarations clash): sets any rate through termios2.
bool SetSerialCustomSpeed(int fd, int32_t bitsPerSecond);
int32_t GetSerialSpeed(int fd);

} // namespace tess
