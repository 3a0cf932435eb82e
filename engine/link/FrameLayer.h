// Frames of the session protocol over an ILink:
//   SYN, 2-character code, length (4 digits, or ENQ + 9 digits), payload, ETB.
// "96" (keep-alive) and "99" (wait) are consumed here and never reach a caller.
#pragma once

#include "engine/link/SessionInfo.h"

#include "common/MemoryBudget.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

constexpr char kSyn = 0x16;
constexpr char kEtb = 0x17;
constexpr char kEnq = 0x05;
constexpr char16_t KeepAliveCode[] = u"96";
constexpr char16_t WaitCode[] = u"99";

// The payload cipher of a session with encryption type 1 (set up by identification).
class IPayloadCipher
{
public:
    virtual ~IPayloadCipher() = default;
    virtual bool Encrypt(std::string_view plain, std::string& cipher) = 0;
    virtual bool Decrypt(std::string_view cipher, std::string& plain) = 0;
};

enum class FrameError
{
    None,
    LinkFailed,    // closed, failed or silent past the session's time-out
    BadFrame,      // NUL where a code or length digit must be
    TooLong,       // payload length above the session's FrameLimit(): nothing was allocated
    TooSlow,       // before identification: the frame did not arrive whole within the time-out
    NoMemory,      // the receive buffer found no room in FrameReceiveMemory() within the time-out
    CipherFailed,
};

// [General] FrameReceiveMemory: MiB that the receive buffers of all sessions may hold together
// beyond each session's first kInitialReceiveSize bytes. A frame takes its share as its bytes
// arrive, so a slow sender holds only what it has sent.
inline constexpr int64_t kDefaultFrameReceiveMemoryMiB = 256;
CMemoryBudget& FrameReceiveMemory();

// A session's receive buffer: the first kInitialReceiveSize bytes from the heap, a larger one as
// address space for the whole frame whose pages are only taken as its bytes are written.
class CReceiveBuffer
{
public:
    explicit CReceiveBuffer(size_t initialSize);
    ~CReceiveBuffer();
    CReceiveBuffer(const CReceiveBuffer&) = delete;
    CReceiveBuffer& operator=(const CReceiveBuffer&) = delete;

    char* get() const { return data_; }
    size_t Size() const { return mapped_ ? mappedSize_ : initialSize_; }
    // A fresh buffer of `size` bytes (the old one and its contents go first); false: no
    // address space, and the first buffer is in place.
    bool Map(size_t size);
    // Back to the first buffer.
    void Unmap();
    void Swap(CReceiveBuffer& other) noexcept;

private:
    std::unique_ptr<char[]> initial_;
    size_t initialSize_;
    char* mapped_ = nullptr;
    size_t mappedSize_ = 0;
    char* data_;
};

using FrameLogSink = std::function<void(std::u16string_view internalId, std::u16string_view description)>;

class CFrameLayer
{
public:
    explicit CFrameLayer(CSessionInfo& session);
    virtual ~CFrameLayer() = default;
    CFrameLayer(const CFrameLayer&) = delete;
    CFrameLayer& operator=(const CFrameLayer&) = delete;

    // True when a frame other than "96"/"99" arrived: RequestCode, Payload, PayloadLength hold it.
    bool ReceiveFrame();
    // utf8 == 1: the text goes as UTF-8; otherwise each unit's low byte. Cut at the first NUL.
    bool SendCode(std::u16string_view code, std::u16string_view text, int utf8);
    // What SendCode holds beside `text` while it sends it: the encoded text and the copies the
    // link makes of that (the payload cipher's, a serial frame's checked copy).
    int64_t SendCodeBytes(std::u16string_view text, int utf8) const;
    // One frame with any payload bytes; `tries` is the resend count of serial links.
    bool SendFrame(std::u16string_view code, const char* data, int32_t length, int tries);
    // Raw bytes through the session's send buffer (buffered) or straight out. Length 0 flushes.
    bool SendBytes(const char* data, int32_t length, bool buffered);

    std::u16string GetPayloadText(int32_t offset, int32_t count) const;
    const std::u16string& RequestCode() const { return requestCode_; }
    const char* Payload() const { return receive_.get(); }  // followed by a NUL
    int32_t PayloadLength() const { return payloadLength_; }
    FrameError LastError() const { return lastError_; }

    // Small frames gather in a 1100-byte buffer while on (the database session's bursts).
    bool BufferedSend = false;

    void SetCipher(IPayloadCipher* cipher) { cipher_ = cipher; }
    // Called for "96" frames received (with the log number) when keep-alive logging is on.
    void SetKeepAliveLog(FrameLogSink sink) { keepAliveLog_ = std::move(sink); }
    // Called when an identified terminal's frame fails for want of receive memory or time.
    void SetFailureLog(FrameLogSink sink) { failureLog_ = std::move(sink); }
    CSessionInfo& Session() { return session_; }

    static constexpr int32_t kSendBufferSize = 1100;
    static constexpr int32_t kInitialReceiveSize = 10000;
    // Once identified, a payload that holds receive memory must arrive within this many
    // time-outs, plus one for every kBytesPerTimeout of it: a trickle cannot hold the memory
    // that other terminals' frames wait for.
    static constexpr int kPayloadTimeouts = 3;
    static constexpr int64_t kBytesPerTimeout = 256 * 1024;
    // Receive memory is taken in steps of this many bytes, each before its bytes are read.
    static constexpr int64_t kReceiveStep = 256 * 1024;
    // Gives back a large receive buffer and its receive memory once its frame has been handled,
    // so a terminal that goes quiet after a large frame holds none of it.
    void ReleaseReceiveBuffer();

protected:
    // Serial links (type 1 and every type that is neither TCP nor Bluetooth) add a sequence
    // character, a checksum and acknowledgements; their framing overrides these two.
    virtual bool ReceiveSerialFrame();
    virtual bool SendSerialFrame(std::u16string_view code, const char* data, int32_t length, int tries);

    bool IsPlainFrameLink() const;
    int LinkTimeoutMs() const;
    // What one read may wait: the link's time-out, held to the frame's deadline before the
    // terminal is identified. 0: that deadline has passed (lastError_ is TooSlow).
    int ReadWaitMs();
    // Before identification a receive call ends within the time-out (twice it when a second
    // wait for SYN is allowed), and each frame once begun within the time-out as well.
    void StartReceiveClock(bool secondSynWait);
    void FrameBegins();
    void AwaitNextFrame();
    void StopReceiveClock() { timed_ = false; }
    // Byte helpers over the link's read-ahead buffer.
    bool WaitForByte(char wanted);
    bool ReceiveExact(char* dest, size_t count);
    // One byte within the session's time-out (serial acknowledgements).
    bool ReadByte(char& out);
    // Puts bytes back before what is still unread, to be read next. `claim`: their receive
    // memory, held until the read-ahead has been read to its end.
    void GiveBack(std::string_view bytes, std::unique_ptr<CMemoryClaim> claim = nullptr);
    // Gives back a whole frame read ahead: `head`, the `n` payload bytes held in `payload` under
    // `claim` (as the frame reader's own buffer and claim would hold them), then `tail`. The
    // payload is handed on as it is, with its memory, to whoever reads it next.
    void GiveBackFrame(std::string_view head, std::unique_ptr<CReceiveBuffer> payload, int64_t n,
                       std::unique_ptr<CMemoryClaim> claim, std::string_view tail);
    // When the next `n` bytes are a payload given back whole: exchanges it and its claim with
    // `into` and `claim` (which go), and true.
    bool TakeHeldPayload(int64_t n, CReceiveBuffer& into, CMemoryClaim& claim);
    // Reads the 4-digit or ENQ + 9-digit field into `field`; false on a failed read.
    bool ReadLengthField(std::string& field, bool rejectNul);
    // Bounds n, sizes the receive buffer and reads the payload. A non-positive n is empty.
    bool ReceivePayload(int64_t n);
    // Reads the payload into the receive buffer, taking FrameReceiveMemory() for each step
    // before its bytes are read; within its own deadline when it is larger than the first
    // buffer after identification.
    bool ReadPayload(int64_t n);
    // Reads bytes [from, to) of `buffer` in steps of kReceiveStep, each step's receive memory
    // taken under `claim` before its bytes are read (the buffer's first kInitialReceiveSize bytes
    // come free). The error is NoMemory when no room came within the time-out.
    bool ReadClaimed(CMemoryClaim& claim, CReceiveBuffer& buffer, int64_t from, int64_t to, FrameError& error);
    // A claim on FrameReceiveMemory() for a receive buffer of `size` bytes, nothing taken yet:
    // what lies beyond the first kInitialReceiveSize. False when it can never fit.
    static bool OpenReceiveClaim(CMemoryClaim& claim, int64_t size);
    void LogFailure(int64_t n);
    // A receive buffer of `need` bytes (the initial size at least); the old buffer and its
    // contents go first. Its claim on FrameReceiveMemory() opens, nothing taken yet.
    bool SizeReceiveBuffer(int64_t need);
    // Takes `bytes` more of `claim` on FrameReceiveMemory(), waiting at most the time-out; ends
    // on a stop.
    bool TakeReceiveMemory(CMemoryClaim& claim, int64_t bytes);
    // Handles a frame read completely: false = read the next one, or failure (see *failed).
    bool FinishFrame(std::u16string_view logNumber, bool& failed);
    bool EncryptForSend(const char*& data, int32_t& length, std::string& holder);
    bool SendLocked(const char* data, int32_t length, bool buffered);
    bool SendPartsLocked(std::span<const ConstBuffer> parts);
    bool FlushLocked();
    static std::string LengthField(int32_t length);

    CSessionInfo& session_;
    std::u16string requestCode_;
    CReceiveBuffer receive_;
    // The frame's claim on FrameReceiveMemory(): its length beyond the first buffer, taken as
    // its bytes arrive.
    CMemoryClaim receiveClaim_;
    int32_t payloadLength_ = 0;
    FrameError lastError_ = FrameError::None;
    std::u16string SendSequence = u"0";
    std::u16string ExpectedSequence = u"0";

private:
    // Before a read into the read-ahead buffer (all of it consumed).
    void RefillReadAhead();
    // After bytes of the read-ahead were taken: once all are, given-back ones go.
    void ReadAheadTaken();
    // A read of `count` bytes would reach a payload given back whole: its bytes go into the
    // read-ahead after all.
    void SpliceHeldPayload(size_t count);

    std::vector<char> readAhead_;
    // The receive memory of bytes given back into the read-ahead.
    std::vector<std::unique_ptr<CMemoryClaim>> givenBackClaims_;
    // A payload given back whole, which belongs before readAhead_[heldAt_].
    std::unique_ptr<CReceiveBuffer> heldPayload_;
    std::unique_ptr<CMemoryClaim> heldClaim_;
    int64_t heldLength_ = 0;
    size_t heldAt_ = 0;
    size_t readPos_ = 0;
    size_t readEnd_ = 0;
    char sendBuffer_[kSendBufferSize];
    int32_t sendFill_ = 0;
    IPayloadCipher* cipher_ = nullptr;
    FrameLogSink keepAliveLog_;
    FrameLogSink failureLog_;
    bool timed_ = false;
    std::chrono::steady_clock::time_point callDeadline_{};
    std::chrono::steady_clock::time_point deadline_{};
};

} // namespace tess
