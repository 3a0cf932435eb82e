// The frame layer (TCP and serial framing) on any byte stream from a terminal, in reads of
// varying size, with and without the payload cipher. Every frame received is sent back,
// buffered or not; on serial links the input also answers (ACK/NAK) what is sent.
#include "common/DCipher.h"
#include "engine/link/FrameLayer.h"
#include "engine/link/SerialTransport.h"
#include "fuzz/FuzzSupport.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace tess;

namespace
{

// Hands out the input in pieces of 1 to 16 bytes (the sizes follow a fixed cycle); sends go
// nowhere. Never "open", so "99" waits end at once.
class InputLink : public ILink
{
  public:
    InputLink(const uint8_t* data, size_t size, size_t step) : m_data(data), m_size(size), m_step(step) {}
    size_t Receive(void* buffer, size_t size, int) override
    {
        size_t n = std::min({size, m_size - m_pos, 1 + (m_pos * m_step + m_step) % 16});
        std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        return n;
    }
    bool Send(std::span<const ConstBuffer> parts, int) override
    {
        for (const ConstBuffer& part : parts)
        {
            fuzz::Check(part.Size == 0 || part.Data != nullptr, "send of a null buffer");
            m_sent += part.Size;
        }
        return true;
    }
    void Shutdown() override {}
    void Close() override {}
    bool IsOpen() const override { return false; }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_step;
    size_t m_pos = 0;
    size_t m_sent = 0;
};

class Cipher : public IPayloadCipher
{
  public:
    bool Encrypt(std::string_view plain, std::string& cipher) override
    {
        return EncryptBuffer(u"secret", plain, cipher, true, m_settings);
    }
    bool Decrypt(std::string_view cipher, std::string& plain) override
    {
        return DecryptBuffer(u"secret", cipher, plain, true, m_settings);
    }

  private:
    SecuritySettings m_settings;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const uint8_t mode = data[0];
    InputLink link(data + 1, size - 1, 1 + (mode >> 4));
    CSessionInfo session;
    session.Link = &link;
    session.MaxFrameLength = 1 << 20;
    session.EncryptionType = (mode & 1) != 0 ? 1 : 0;
    session.SetNegotiatedTimeouts(1, (mode & 2) != 0 ? 1 : 0);
    Cipher cipher;
    CConnectionSettings settings;
    settings.Type = (mode & 0x40) != 0 ? ConnectionTypeSerial : ConnectionTypeTcp;
    session.Settings = &settings;
    CSerialFrameLayer frames(session); // plain TCP framing unless the type is serial
    frames.SetCipher(&cipher);
    frames.BufferedSend = (mode & 4) != 0;

    for (int i = 0; i < 10000 && frames.ReceiveFrame(); ++i)
    {
        const int32_t length = frames.PayloadLength();
        fuzz::Check(length >= 0 && length <= session.MaxFrameLength, "payload length out of range");
        fuzz::Check(frames.Payload()[length] == '\0', "payload not NUL-terminated");
        fuzz::Check(frames.RequestCode().size() == 2, "request code is not two characters");
        std::u16string text = frames.GetPayloadText(length / 2, length);
        fuzz::Check(static_cast<int32_t>(text.size()) == length - length / 2, "payload text length");
        (void)frames.SendFrame(frames.RequestCode(), frames.Payload(), length, session.Tries());
        (void)frames.SendCode(u"OK", text, (mode & 8) != 0 ? 1 : 0);
    }
    (void)frames.SendBytes(nullptr, 0, true);
    return 0;
}
