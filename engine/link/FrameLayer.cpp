#include "engine/link/FrameLayer.h"
#include "engine/link/SessionWait.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <thread>

namespace tess
{

namespace
{
constexpr size_t kReadAheadSize = 64 * 1024;
// Payload remainders at least this large are read straight into the receive buffer.
constexpr size_t kDirectReadThreshold = 16 * 1024;
} // namespace

CReceiveBuffer::CReceiveBuffer(size_t initialSize)
    : initial_(new char[initialSize]), initialSize_(initialSize), data_(initial_.get())
{
    data_[0] = 0;
}

CReceiveBuffer::~CReceiveBuffer() { Unmap(); }

bool CReceiveBuffer::Map(size_t size)
{
    Unmap();
    // Anonymous pages cost memory only once written: the frame's bytes as they arrive.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    mapped_ = static_cast<char*>(p);
    mappedSize_ = size;
    data_ = mapped_;
    return true;
}

void CReceiveBuffer::Unmap()
{
    if (mapped_)
        ::munmap(mapped_, mappedSize_);
    mapped_ = nullptr;
    mappedSize_ = 0;
    data_ = initial_.get();
    data_[0] = 0;
}

void CReceiveBuffer::Swap(CReceiveBuffer& other) noexcept
{
    std::swap(initial_, other.initial_);
    std::swap(initialSize_, other.initialSize_);
    std::swap(mapped_, other.mapped_);
    std::swap(mappedSize_, other.mappedSize_);
    std::swap(data_, other.data_);
}

CFrameLayer::CFrameLayer(CSessionInfo& session)
    : session_(session), receive_(kInitialReceiveSize), readAhead_(kReadAheadSize)
{
}

bool CFrameLayer::IsPlainFrameLink() const
{
    const CConnectionSettings* s = session_.Settings;
    return !s || s->Type == ConnectionTypeTcp || s->Type == ConnectionTypeBluetooth;
}

int CFrameLayer::LinkTimeoutMs() const { return session_.Timeout() * 1000 + 10; }

CMemoryBudget& FrameReceiveMemory()
{
    static CMemoryBudget budget(kDefaultFrameReceiveMemoryMiB * 1024 * 1024);
    return budget;
}

int CFrameLayer::ReadWaitMs()
{
    const int link = LinkTimeoutMs();
    if (!timed_)
        return link;
    // Rounded up, so that a read that gets nothing ends past the deadline, not just before it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
        lastError_ = FrameError::TooSlow;
        return 0;
    }
    return static_cast<int>(std::min<int64_t>(left, link));
}

void CFrameLayer::StartReceiveClock(bool secondSynWait)
{
    // An unidentified peer gets no more time than one frame needs: trickled bytes, keep-alives
    // and noise before SYN cannot hold the session (and its buffers) for longer.
    timed_ = !session_.Identified();
    if (!timed_)
        return;
    callDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(LinkTimeoutMs()) * (secondSynWait ? 2 : 1);
    deadline_ = callDeadline_;
}

void CFrameLayer::FrameBegins()
{
    if (timed_)
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(LinkTimeoutMs());
}

void CFrameLayer::AwaitNextFrame()
{
    if (timed_)
        deadline_ = callDeadline_;
}

bool CFrameLayer::WaitForByte(char wanted)
{
    for (;;) {
        while (readPos_ < readEnd_) {
            SpliceHeldPayload(1);
            if (readAhead_[readPos_++] == wanted) {
                ReadAheadTaken();
                return true;
            }
        }
        if (!session_.Link)
            return false;
        const int wait = ReadWaitMs();
        if (wait == 0)
            return false;
        RefillReadAhead();
        size_t got = session_.Link->Receive(readAhead_.data(), readAhead_.size(), wait);
        if (got == 0)
            return false;
        readPos_ = 0;
        readEnd_ = got;
    }
}

void CFrameLayer::ReadAheadTaken()
{
    // Bytes given back are let go with their memory as soon as they have been read.
    if (readPos_ >= readEnd_ && !givenBackClaims_.empty())
        RefillReadAhead();
}

void CFrameLayer::RefillReadAhead()
{
    // Bytes given back may have grown the buffer; once read it returns to its size.
    if (readAhead_.size() > kReadAheadSize) {
        readAhead_.assign(kReadAheadSize, 0);
        readAhead_.shrink_to_fit();
    }
    givenBackClaims_.clear();
    readPos_ = 0;
    readEnd_ = 0;
}

bool CFrameLayer::ReadByte(char& out)
{
    SpliceHeldPayload(1);
    if (readPos_ >= readEnd_) {
        if (!session_.Link)
            return false;
        const int wait = ReadWaitMs();
        if (wait == 0)
            return false;
        RefillReadAhead();
        size_t got = session_.Link->Receive(readAhead_.data(), readAhead_.size(), wait);
        if (got == 0)
            return false;
        readPos_ = 0;
        readEnd_ = got;
    }
    out = readAhead_[readPos_++];
    ReadAheadTaken();
    return true;
}

void CFrameLayer::GiveBack(std::string_view bytes, std::unique_ptr<CMemoryClaim> claim)
{
    SpliceHeldPayload(readEnd_ - readPos_ + 1);
    // Bytes given back earlier that have all been read go with this buffer.
    if (readPos_ >= readEnd_)
        givenBackClaims_.clear();
    const size_t unread = readEnd_ - readPos_;
    std::vector<char> next(std::max(kReadAheadSize, bytes.size() + unread));
    std::memcpy(next.data(), bytes.data(), bytes.size());
    std::memcpy(next.data() + bytes.size(), readAhead_.data() + readPos_, unread);
    readAhead_.swap(next);
    readPos_ = 0;
    readEnd_ = bytes.size() + unread;
    if (claim)
        givenBackClaims_.push_back(std::move(claim));
}

void CFrameLayer::GiveBackFrame(std::string_view head, std::unique_ptr<CReceiveBuffer> payload, int64_t n,
                                std::unique_ptr<CMemoryClaim> claim, std::string_view tail)
{
    std::string rest(head);
    rest += tail;
    GiveBack(rest);
    heldPayload_ = std::move(payload);
    heldClaim_ = claim ? std::move(claim) : std::make_unique<CMemoryClaim>();
    heldLength_ = n;
    heldAt_ = head.size();
}

bool CFrameLayer::TakeHeldPayload(int64_t n, CReceiveBuffer& into, CMemoryClaim& claim)
{
    if (!heldPayload_ || readPos_ != heldAt_ || heldLength_ != n)
        return false;
    into.Swap(*heldPayload_);
    claim.Swap(*heldClaim_);
    heldPayload_.reset();
    heldClaim_.reset();
    return true;
}

void CFrameLayer::SpliceHeldPayload(size_t count)
{
    if (!heldPayload_ || readPos_ + count <= heldAt_)
        return;
    // Read other than as the payload it is (noise before it, a frame read differently): its
    // bytes take their place in the stream, its memory held until they have been read.
    const size_t n = static_cast<size_t>(heldLength_);
    std::vector<char> next(std::max(kReadAheadSize, readEnd_ - readPos_ + n));
    const size_t before = heldAt_ - readPos_;
    std::memcpy(next.data(), readAhead_.data() + readPos_, before);
    std::memcpy(next.data() + before, heldPayload_->get(), n);
    std::memcpy(next.data() + before + n, readAhead_.data() + heldAt_, readEnd_ - heldAt_);
    readAhead_.swap(next);
    readEnd_ = readEnd_ - readPos_ + n;
    readPos_ = 0;
    heldPayload_.reset();
    givenBackClaims_.push_back(std::move(heldClaim_));
}

bool CFrameLayer::ReceiveExact(char* dest, size_t count)
{
    SpliceHeldPayload(count);
    size_t have = std::min(count, readEnd_ - readPos_);
    std::memcpy(dest, readAhead_.data() + readPos_, have);
    readPos_ += have;
    ReadAheadTaken();
    bool retried = false;
    while (have < count) {
        if (!session_.Link)
            return false;
        const int wait = ReadWaitMs();
        if (wait == 0)
            return false;
        size_t missing = count - have;
        size_t got;
        if (missing >= kDirectReadThreshold) {
            got = session_.Link->Receive(dest + have, missing, wait);
            have += got;
        } else {
            RefillReadAhead();
            got = session_.Link->Receive(readAhead_.data(), readAhead_.size(), wait);
            readPos_ = 0;
            readEnd_ = got;
            size_t take = std::min(missing, got);
            std::memcpy(dest + have, readAhead_.data(), take);
            readPos_ = take;
            have += take;
        }
        if (got == 0) {
            // Nothing at all yet: one more wait before giving up, as a slow start is common.
            if (have > 0 || retried)
                return false;
            retried = true;
        }
    }
    return true;
}

bool CFrameLayer::ReadLengthField(std::string& field, bool rejectNul)
{
    char first = 0;
    if (!ReceiveExact(&first, 1))
        return false;
    field.assign(1, first);
    size_t more = first == kEnq ? 9 : 3;
    char digits[9];
    if (!ReceiveExact(digits, more))
        return false;
    field.append(digits, more);
    if (rejectNul && field[first == kEnq ? 1 : 0] == 0) {
        lastError_ = FrameError::BadFrame;
        return false;
    }
    return true;
}

bool CFrameLayer::ReceivePayload(int64_t n)
{
    payloadLength_ = 0;
    if (n <= 0) {
        receive_.get()[0] = 0;
        return true;
    }
    if (n > session_.FrameLimit()) {
        // Refused before anything is allocated: an unauthenticated peer cannot size our memory.
        lastError_ = FrameError::TooLong;
        receive_.get()[0] = 0;
        return false;
    }
    // Read ahead whole (a serial frame met while waiting for an acknowledgement): taken over
    // with its memory, not read and claimed a second time.
    if (TakeHeldPayload(n, receive_, receiveClaim_)) {
        payloadLength_ = static_cast<int32_t>(n);
        receive_.get()[n] = 0;
        return true;
    }
    // Every large frame gets a fresh buffer, and a large buffer goes back once a frame fits the
    // first size again: what one large frame took is not held for the rest of the session.
    const int64_t need = n + 100;
    if ((need > kInitialReceiveSize || receive_.Size() > static_cast<size_t>(kInitialReceiveSize)) &&
        !SizeReceiveBuffer(need)) {
        LogFailure(n);
        return false;
    }
    payloadLength_ = static_cast<int32_t>(n);
    if (!ReadPayload(n)) {
        LogFailure(n);
        receive_.get()[0] = 0;
        return false;
    }
    receive_.get()[n] = 0;
    return true;
}

bool CFrameLayer::ReadClaimed(CMemoryClaim& claim, CReceiveBuffer& buffer, int64_t from, int64_t to, FrameError& error)
{
    const int64_t size = static_cast<int64_t>(buffer.Size());
    for (int64_t at = from; at < to;) {
        const int64_t next = std::min(to, std::max<int64_t>(at + kReceiveStep, kInitialReceiveSize));
        // What the buffer holds beyond its first size, up to `next` (the slack after the last
        // byte with the last step).
        const int64_t end = next + 100 >= size ? size : next;
        const int64_t more = end - kInitialReceiveSize - claim.Held();
        if (more > 0 && !TakeReceiveMemory(claim, more)) {
            error = FrameError::NoMemory;
            return false;
        }
        if (!ReceiveExact(buffer.get() + at, static_cast<size_t>(next - at)))
            return false;
        at = next;
    }
    return true;
}

bool CFrameLayer::OpenReceiveClaim(CMemoryClaim& claim, int64_t size)
{
    claim.Close();
    return size <= kInitialReceiveSize || claim.Open(FrameReceiveMemory(), size - kInitialReceiveSize);
}

bool CFrameLayer::ReadPayload(int64_t n)
{
    auto readAll = [&] { return ReadClaimed(receiveClaim_, receive_, 0, n, lastError_); };
    if (timed_ || receive_.Size() <= static_cast<size_t>(kInitialReceiveSize))
        return readAll();
    timed_ = true;
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::milliseconds(LinkTimeoutMs()) * (kPayloadTimeouts + n / kBytesPerTimeout);
    const bool read = readAll();
    timed_ = false;
    // A read that waited out the rest of the bound failed for want of time, not of a link (the
    // link's own wait may end a little before the deadline it was given).
    if (!read && lastError_ == FrameError::LinkFailed &&
        std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= deadline_)
        lastError_ = FrameError::TooSlow;
    return read;
}

void CFrameLayer::LogFailure(int64_t n)
{
    // Only identified terminals: unidentified ones are ended quietly, or they could fill the log.
    if (!failureLog_ || !session_.Identified())
        return;
    const std::u16string frame = u"The frame \"" + requestCode_ + u"\" of " + Widen(std::to_string(n)) + u" bytes";
    if (lastError_ == FrameError::NoMemory)
        failureLog_(u"1.331", frame + u" found no room in FrameReceiveMemory within the time-out; the session ends.");
    else if (lastError_ == FrameError::TooSlow)
        failureLog_(u"1.332", frame + u" did not arrive within " +
                                   Widen(std::to_string(static_cast<int64_t>(session_.Timeout()) *
                                                        (kPayloadTimeouts + n / kBytesPerTimeout))) +
                                   u" s; the session ends.");
}

bool CFrameLayer::TakeReceiveMemory(CMemoryClaim& claim, int64_t bytes)
{
    // The terminal is in the middle of its frame and waits for us to read on; no keep-alive.
    const CSessionWait wait(session_);
    return WaitForRoom([&](CSessionWait::Ms within) { return claim.TryTake(bytes, within); },
                       CSessionWait::Ms(LinkTimeoutMs()), wait.RoomSlices()) == RoomWait::Done;
}

void CFrameLayer::ReleaseReceiveBuffer()
{
    receive_.Unmap();
    receiveClaim_.Close();
    payloadLength_ = 0;
}

bool CFrameLayer::SizeReceiveBuffer(int64_t need)
{
    receive_.Unmap();
    receiveClaim_.Close();
    if (need <= kInitialReceiveSize)
        return true;
    // A frame larger than all the receive memory can never find room.
    if (!OpenReceiveClaim(receiveClaim_, need) || !receive_.Map(static_cast<size_t>(need))) {
        receiveClaim_.Close();
        lastError_ = FrameError::NoMemory;
        return false;
    }
    return true;
}

bool CFrameLayer::FinishFrame(std::u16string_view logNumber, bool& failed)
{
    failed = false;
    if (requestCode_ == WaitCode) {
        // The terminal asks for patience; the wait ends early when the link is shut or the
        // terminal has gone, so a burst of "99" left behind by a vanished peer cannot hold
        // the session for a pause per frame.
        const CSessionWait wait(session_);
        wait.Until(
            [&wait](CSessionWait::Ms slice) {
                if (wait.TerminalLeft())
                    return true;
                std::this_thread::sleep_for(std::min(slice, CSessionWait::Ms(10)));
                return false;
            },
            {}, wait.WaitPace());
        return false;
    }
    if (requestCode_ == KeepAliveCode) {
        if (keepAliveLog_)
            keepAliveLog_(logNumber, u"Received Keep Alive.");
        return false;
    }
    if (session_.EncryptionType == 1 && payloadLength_ > 0) {
        std::string plain;
        if (!cipher_ || !cipher_->Decrypt(std::string_view(receive_.get(), static_cast<size_t>(payloadLength_)), plain) ||
            plain.size() > static_cast<size_t>(payloadLength_)) {
            lastError_ = FrameError::CipherFailed;
            failed = true;
            return false;
        }
        std::memcpy(receive_.get(), plain.data(), plain.size());
        payloadLength_ = static_cast<int32_t>(plain.size());
        receive_.get()[payloadLength_] = 0;
    }
    return true;
}

bool CFrameLayer::ReceiveFrame()
{
    if (!IsPlainFrameLink())
        return ReceiveSerialFrame();
    struct Clock
    {
        CFrameLayer& Layer;
        ~Clock() { Layer.StopReceiveClock(); }
    } clock{*this};
    StartReceiveClock(session_.Tries() != 0);
    for (;;) {
        lastError_ = FrameError::LinkFailed;
        AwaitNextFrame();
        if (!WaitForByte(kSyn) && (session_.Tries() == 0 || !WaitForByte(kSyn)))
            return false;
        FrameBegins();
        char code[2];
        if (!ReceiveExact(code, 2))
            return false;
        if (code[0] == 0) {
            lastError_ = FrameError::BadFrame;
            return false;
        }
        requestCode_ = FromAnsi(std::string_view(code, 2));
        std::string field;
        if (!ReadLengthField(field, true))
            return false;
        std::string_view digits = field[0] == kEnq ? std::string_view(field).substr(1) : std::string_view(field);
        int64_t n = StringToInt(Widen(std::string(digits.data(), strnlen(digits.data(), digits.size()))));
        if (!ReceivePayload(n))
            return false;
        if (!WaitForByte(kEtb))
            return false;
        lastError_ = FrameError::None;
        bool failed = false;
        if (FinishFrame(u"1.155", failed))
            return true;
        if (failed)
            return false;
    }
}

bool CFrameLayer::ReceiveSerialFrame() { return false; }

bool CFrameLayer::SendSerialFrame(std::u16string_view, const char*, int32_t, int) { return false; }

std::string CFrameLayer::LengthField(int32_t length)
{
    if (length < 10000)
        return NarrowToBuffer(PadNumber(length, 4, false));
    return std::string(1, kEnq) + NarrowToBuffer(PadNumber(length, 9, true));
}

bool CFrameLayer::EncryptForSend(const char*& data, int32_t& length, std::string& holder)
{
    if (session_.EncryptionType != 1 || length <= 0)
        return true;
    if (!cipher_ || !cipher_->Encrypt(std::string_view(data, static_cast<size_t>(length)), holder) ||
        holder.size() > 999999999u) {
        lastError_ = FrameError::CipherFailed;
        return false;
    }
    data = holder.data();
    length = static_cast<int32_t>(holder.size());
    return true;
}

bool CFrameLayer::SendFrame(std::u16string_view code, const char* data, int32_t length, int tries)
{
    if (length < 0 || (length > 0 && !data))
        return false;
    if (!IsPlainFrameLink())
        return SendSerialFrame(code, data, length, tries);
    if (!session_.Link)
        return false;
    std::string cipherText;
    if (!EncryptForSend(data, length, cipherText))
        return false;

    char header[16];
    size_t headerLength = 0;
    header[headerLength++] = kSyn;
    for (size_t i = 0; i < 2; ++i)
        header[headerLength++] = i < code.size() ? static_cast<char>(code[i] & 0xFF) : 0;
    std::string field = LengthField(length);
    std::memcpy(header + headerLength, field.data(), field.size());
    headerLength += field.size();
    const char trailer = kEtb;
    const size_t total = headerLength + static_cast<size_t>(length) + 1;

    std::lock_guard<std::mutex> lock(session_.Link->SendLock());
    if (BufferedSend && total <= static_cast<size_t>(kSendBufferSize)) {
        // Small frames join the send buffer whole.
        if (sendFill_ > 0 && sendFill_ + static_cast<int32_t>(total) >= kSendBufferSize && !FlushLocked())
            return false;
        std::memcpy(sendBuffer_ + sendFill_, header, headerLength);
        if (length > 0)
            std::memcpy(sendBuffer_ + sendFill_ + headerLength, data, static_cast<size_t>(length));
        sendBuffer_[sendFill_ + total - 1] = trailer;
        sendFill_ += static_cast<int32_t>(total);
        return true;
    }
    const ConstBuffer parts[] = {{header, headerLength}, {data, static_cast<size_t>(length)}, {&trailer, 1}};
    return SendPartsLocked(parts);
}

bool CFrameLayer::FlushLocked()
{
    if (sendFill_ > 0) {
        const ConstBuffer held[] = {{sendBuffer_, static_cast<size_t>(sendFill_)}};
        if (!session_.Link->Send(held, LinkTimeoutMs()))
            return false;
        sendFill_ = 0;
    }
    return true;
}

bool CFrameLayer::SendPartsLocked(std::span<const ConstBuffer> parts)
{
    // Held bytes leave first so that nothing overtakes them.
    return FlushLocked() && session_.Link->Send(parts, LinkTimeoutMs());
}

bool CFrameLayer::SendLocked(const char* data, int32_t length, bool buffered)
{
    const ConstBuffer part[] = {{data, static_cast<size_t>(length)}};
    if (!buffered)
        return SendPartsLocked(part);
    if (length == 0)
        return FlushLocked();
    if (sendFill_ > 0 && sendFill_ + length >= kSendBufferSize && !FlushLocked())
        return false;
    if (length <= kSendBufferSize) {
        std::memcpy(sendBuffer_ + sendFill_, data, static_cast<size_t>(length));
        sendFill_ += length;
        return true;
    }
    return session_.Link->Send(part, LinkTimeoutMs());
}

bool CFrameLayer::SendBytes(const char* data, int32_t length, bool buffered)
{
    if (!session_.Link || length < 0 || (length > 0 && !data))
        return false;
    std::lock_guard<std::mutex> lock(session_.Link->SendLock());
    return SendLocked(data, length, buffered);
}

bool CFrameLayer::SendCode(std::u16string_view code, std::u16string_view text, int utf8)
{
    std::string bytes = utf8 == 1 ? StringToUtf8(text) : StringToAnsi(text, false);
    size_t nul = bytes.find('\0');
    if (nul != std::string::npos)
        bytes.resize(nul);
    if (bytes.size() > 999999999u)
        return false;
    return SendFrame(code, bytes.data(), static_cast<int32_t>(bytes.size()), session_.Tries());
}

int64_t CFrameLayer::SendCodeBytes(std::u16string_view text, int utf8) const
{
    int64_t encoded = 0;
    for (const char16_t c : text)
        encoded += utf8 != 1 || c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    int64_t copies = 1;
    if (session_.EncryptionType == 1)
        ++copies;
    if (!IsPlainFrameLink())
        ++copies;
    // The cipher adds its header, an IV and up to a block of padding.
    return encoded * copies + (session_.EncryptionType == 1 ? 64 : 0);
}

std::u16string CFrameLayer::GetPayloadText(int32_t offset, int32_t count) const
{
    if (offset < 0 || offset >= payloadLength_ || count <= 0)
        return {};
    int32_t take = std::min(count, payloadLength_ - offset);
    return Widen(std::string_view(receive_.get() + offset, static_cast<size_t>(take)));
}

} // namespace tess
