#include "engine/link/SerialTransport.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace tess
{

namespace
{

constexpr int kStopSliceMs = 250;

// Sleeps up to ms in short steps; false when the stop flag came first.
bool PauseUnlessStopped(int ms, const std::atomic<bool>* stop)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stop && stop->load())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !(stop && stop->load());
}

// A signed decimal of the 12 checksum characters; false when they are not one.
bool ParseChecksum(const char* text, size_t size, int64_t& value)
{
    size_t i = 0;
    bool negative = false;
    if (i < size && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == size)
        return false;
    int64_t v = 0;
    for (; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
    }
    value = negative ? -v : v;
    return true;
}

} // namespace

namespace
{

// Adds `bytes` to a running checksum; `weight` is 10 + the position of their first byte.
uint32_t AddToChecksum(uint32_t sum, uint32_t& weight, std::string_view bytes)
{
    for (unsigned char c : bytes)
        sum += static_cast<uint32_t>(c) * weight++;
    return sum;
}

} // namespace

int32_t FrameChecksum(std::string_view bytes)
{
    uint32_t weight = 11; // 10 + position, positions from 1
    return static_cast<int32_t>(AddToChecksum(0, weight, bytes));
}

std::string FrameChecksumText(int32_t checksum) { return NarrowToBuffer(PadNumber(checksum, 12, true)); }

CSerialLink::CSerialLink(std::string device, SerialLineSettings line, const std::atomic<bool>* stop,
                         SerialOpenCheck check)
    : device_(std::move(device)), line_(line), stop_(stop), check_(std::move(check))
{
}

CSerialLink::~CSerialLink() { port_.Close(); }

bool CSerialLink::TryOpen()
{
    shut_.store(false);
    if (check_.Changeable) {
        if (std::string changeable = check_.Changeable(device_); !changeable.empty()) {
            // Tried again after every pause: one line for each change, not one for each try.
            if (changeable != refused_ && check_.Refused)
                check_.Refused(changeable);
            refused_ = std::move(changeable);
            return false;
        }
        refused_.clear();
    }
    return port_.Open(device_, line_);
}

size_t CSerialLink::Receive(void* buffer, size_t size, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (shut_.load() || (stop_ && stop_->load()) || !port_.IsOpen())
            return 0;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        int slice = static_cast<int>(std::clamp<long long>(left, 0, kStopSliceMs));
        int ready = port_.WaitReadable(slice);
        if (ready < 0)
            return 0;
        if (ready > 0)
            return port_.Read(buffer, size, 0);
        if (left <= kStopSliceMs)
            return 0;
    }
}

bool CSerialLink::Send(std::span<const ConstBuffer> parts, int timeoutMs)
{
    if (shut_.load())
        return false;
    std::lock_guard<std::mutex> lock(writeLock_);
    for (const ConstBuffer& part : parts)
        if (part.Size > 0 && !port_.Write(part.Data, part.Size, timeoutMs))
            return false;
    return true;
}

bool OpenSerialPort(CSerialLink& link, int tries, const std::atomic<bool>* stop, int pauseMs)
{
    int attempts = tries > 0 ? tries + 1 : 1;
    for (int i = 0; i < attempts; ++i) {
        if (i > 0 && !PauseUnlessStopped(pauseMs, stop))
            return false;
        if (link.TryOpen())
            return true;
    }
    return false;
}

bool CSerialFrameLayer::WriteRaw(const char* bytes, size_t size)
{
    if (!session_.Link)
        return false;
    // Not under the send lock: a sender holds that while it waits for the reply that the frame
    // reader may be the one to meet. The link writes each call whole.
    const ConstBuffer part[] = {{bytes, size}};
    return session_.Link->Send(part, LinkTimeoutMs());
}

void CSerialFrameLayer::ClaimReadingForFrames()
{
    std::unique_lock lock(turnLock_);
    receiverWaiting_ = true;
    turnChanged_.wait(lock, [this] { return reader_ == std::thread::id{}; });
    reader_ = std::this_thread::get_id();
}

void CSerialFrameLayer::EndReading(bool receiver)
{
    {
        std::lock_guard lock(turnLock_);
        reader_ = {};
        if (receiver)
            receiverWaiting_ = false;
    }
    turnChanged_.notify_all();
}

int CSerialFrameLayer::WaitForReply()
{
    std::unique_lock lock(turnLock_);
    if (reader_ == std::this_thread::get_id()) {
        lock.unlock();
        return ScanForReply();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LinkTimeoutMs());
    for (;;) {
        if (!replies_.empty()) {
            const int reply = replies_.front();
            replies_.pop_front();
            return reply;
        }
        if (reader_ == std::thread::id{} && !receiverWaiting_)
            break;
        // While the frame reader has the port, the reply comes through it.
        if (turnChanged_.wait_until(lock, deadline) == std::cv_status::timeout && replies_.empty())
            return 0;
    }
    reader_ = std::this_thread::get_id();
    lock.unlock();
    const int reply = ScanForReply();
    EndReading(false);
    return reply;
}

int CSerialFrameLayer::ScanForReply()
{
    // The last four bytes for the acknowledgements, the last three for the refusal.
    char window[4] = {'?', '?', '?', '?'};
    const char ack0[4] = {kSyn, kAck, '0', kEtb};
    const char ack1[4] = {kSyn, kAck, '1', kEtb};
    const char nak[3] = {kSyn, kNak, kEtb};
    // A frame of the terminal's met on the way (remote control sends while the terminal sends):
    // read whole, its payload into a receive buffer whose memory is taken from
    // FrameReceiveMemory() as its bytes arrive, and given back so that the frame reader still
    // finds it and takes that buffer over.
    MetFrame met;
    int reply = 0;
    char c = 0;
    // Within the time-out, even while bytes keep coming: a line full of noise must not hold
    // the sender (and the frame reader waiting for the port) for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LinkTimeoutMs());
    while (reply == 0 && std::chrono::steady_clock::now() < deadline && ReadByte(c)) {
        std::memmove(window, window + 1, 3);
        window[3] = c;
        if (std::memcmp(window, ack0, 4) == 0)
            reply = 1;
        else if (std::memcmp(window, ack1, 4) == 0)
            reply = 2;
        else if (std::memcmp(window + 1, nak, 3) == 0)
            reply = 3;
        else if (window[2] == kSyn && c >= '0' && c <= '9') {
            // A terminal that waits for its own acknowledgement has one frame under way: the
            // first is kept, later ones are read and dropped (the terminal sends again what is
            // not acknowledged). Noise that looked like a frame's start is dropped too.
            const int rest = ReadFrameRest(c, met.Payload ? nullptr : &met);
            if (rest == 0)
                break;
            std::memset(window, '?', sizeof window);
        }
    }
    if (met.Payload)
        GiveBackFrame(met.Head, std::move(met.Payload), met.Length, std::move(met.Claim), met.Tail);
    return reply;
}

// After SYN and the first code character `first`: the rest of a frame as it came, up to its ETB,
// into `keep` (its payload in a receive buffer under its own claim), otherwise read and dropped
// a piece at a time. 1 read, 0 the link failed or no receive memory came within
// the time-out, -1 no frame (the length is no length or too long).
int CSerialFrameLayer::ReadFrameRest(char first, MetFrame* keep)
{
    char code[2]; // second code character, sequence
    std::string field;
    if (!ReceiveExact(code, 2) || !ReadLengthField(field, false))
        return 0;
    std::string head{kSyn, first};
    head.append(code, 2);
    head += field;
    const std::string_view digits = field[0] == kEnq ? std::string_view(field).substr(1) : std::string_view(field);
    int64_t n = 0;
    for (char d : digits) {
        if (d < '0' || d > '9')
            return -1;
        n = n * 10 + (d - '0');
    }
    if (n > session_.FrameLimit())
        return -1;
    if (keep == nullptr) {
        char piece[4096];
        for (int64_t left = n + 13; left > 0;) { // payload, checksum, ETB
            const size_t part = static_cast<size_t>(std::min<int64_t>(left, sizeof piece));
            if (!ReceiveExact(piece, part))
                return 0;
            left -= static_cast<int64_t>(part);
        }
        return 1;
    }
    // The buffer, claim, steps and waits of the frame reader's own receive buffer, which the
    // reader then takes over.
    auto payload = std::make_unique<CReceiveBuffer>(kInitialReceiveSize);
    auto claim = std::make_unique<CMemoryClaim>();
    const int64_t need = n + 100;
    if (!TakeHeldPayload(n, *payload, *claim)) {
        if (need > kInitialReceiveSize &&
            (!OpenReceiveClaim(*claim, need) || !payload->Map(static_cast<size_t>(need))))
            return 0;
        FrameError error = FrameError::None;
        if (!ReadClaimed(*claim, *payload, 0, n, error))
            return 0;
    }
    char tail[13]; // checksum, ETB
    if (!ReceiveExact(tail, sizeof tail))
        return 0;
    keep->Head = std::move(head);
    keep->Payload = std::move(payload);
    keep->Claim = std::move(claim);
    keep->Length = n;
    keep->Tail.assign(tail, sizeof tail);
    return 1;
}

// SYN and `kind` (ACK or NAK) are read: the rest of the reply, handed to a waiting sender.
bool CSerialFrameLayer::ReceiveReply(char kind)
{
    char rest[2] = {0, 0};
    const size_t size = kind == kAck ? 2 : 1;
    if (!ReceiveExact(rest, size))
        return false;
    int reply = 0;
    if (kind == kNak && rest[0] == kEtb)
        reply = 3;
    else if (kind == kAck && rest[1] == kEtb && (rest[0] == '0' || rest[0] == '1'))
        reply = rest[0] == '0' ? 1 : 2;
    if (reply != 0) {
        {
            std::lock_guard lock(turnLock_);
            if (replyWanted_)
                replies_.push_back(reply);
        }
        turnChanged_.notify_all();
    }
    return true;
}

bool CSerialFrameLayer::ReceiveSerialFrame()
{
    ClaimReadingForFrames();
    struct Turn
    {
        CSerialFrameLayer& Layer;
        ~Turn() { Layer.EndReading(true); }
    } turn{*this};
    struct Clock
    {
        CSerialFrameLayer& Layer;
        ~Clock() { Layer.StopReceiveClock(); }
    } clock{*this};
    StartReceiveClock(false);
    int rejects = 0;
    for (;;) {
        lastError_ = FrameError::LinkFailed;
        AwaitNextFrame();
        if (!WaitForByte(kSyn))
            return false;
        FrameBegins();
        char head[3]; // code and sequence character
        if (!ReceiveExact(head, 1))
            return false;
        if (head[0] == kAck || head[0] == kNak) {
            // The reply to a frame that another thread sent meanwhile.
            if (!ReceiveReply(head[0]))
                return false;
            continue;
        }
        if (!ReceiveExact(head + 1, 2))
            return false;
        requestCode_ = FromAnsi(std::string_view(head, 2));
        std::string field;
        if (!ReadLengthField(field, false))
            return false;
        std::string_view digits = field[0] == kEnq ? std::string_view(field).substr(1) : std::string_view(field);
        int64_t n = StringToInt(Widen(std::string(digits.data(), strnlen(digits.data(), digits.size()))));
        if (!ReceivePayload(n))
            return false;
        char checkText[12];
        if (!ReceiveExact(checkText, sizeof checkText) || !WaitForByte(kEtb))
            return false;

        // Over the bytes as they are held: no second copy of the payload.
        uint32_t weight = 11;
        uint32_t sum = AddToChecksum(0, weight, std::string_view(head, 3));
        sum = AddToChecksum(sum, weight, field);
        sum = AddToChecksum(sum, weight, std::string_view(receive_.get(), static_cast<size_t>(payloadLength_)));
        int64_t received = 0;
        bool match = ParseChecksum(checkText, sizeof checkText, received) && received == static_cast<int32_t>(sum);
        const char sequence = head[2];
        if (!match) {
            const char refusal[3] = {kSyn, kNak, kEtb};
            if (!WriteRaw(refusal, sizeof refusal) || ++rejects > MaxRejects)
                return false;
            continue;
        }
        const char ack[4] = {kSyn, kAck, sequence, kEtb};
        if (!WriteRaw(ack, sizeof ack))
            return false;
        if (ExpectedSequence.size() != 1 || static_cast<char16_t>(static_cast<unsigned char>(sequence)) != ExpectedSequence[0]) {
            // Our acknowledgement of it was lost: the sender repeats a frame we already have.
            if (++rejects > MaxRejects)
                return false;
            continue;
        }
        ExpectedSequence = ExpectedSequence == u"0" ? u"1" : u"0";
        rejects = 0;
        lastError_ = FrameError::None;
        bool failed = false;
        if (FinishFrame(u"1.156", failed))
            return true;
        if (failed)
            return false;
    }
}

bool CSerialFrameLayer::SendSerialFrame(std::u16string_view code, const char* data, int32_t length, int tries)
{
    if (!session_.Link)
        return false;
    // The frame and its acknowledgement belong together: no other frame goes out in between.
    std::lock_guard<std::mutex> lock(session_.Link->SendLock());
    struct Wanted
    {
        CSerialFrameLayer& Layer;
        explicit Wanted(CSerialFrameLayer& layer) : Layer(layer) { Set(true); }
        ~Wanted() { Set(false); }
        void Set(bool on)
        {
            std::lock_guard turn(Layer.turnLock_);
            Layer.replyWanted_ = on;
            Layer.replies_.clear();
        }
    } wanted(*this);
    for (int left = tries;; --left) {
        const char* payload = data;
        int32_t size = length;
        std::string cipherText;
        if (!EncryptForSend(payload, size, cipherText))
            return false;
        std::string header(1, kSyn);
        for (size_t i = 0; i < 2; ++i)
            header += i < code.size() ? static_cast<char>(code[i] & 0xFF) : '\0';
        const char sequence = SendSequence == u"1" ? '1' : '0';
        header += sequence;
        header += LengthField(size);
        std::string covered = header.substr(1);
        covered.append(payload ? payload : "", static_cast<size_t>(size));
        std::string trailer = FrameChecksumText(FrameChecksum(covered));
        trailer += kEtb;
        const ConstBuffer parts[] = {{header.data(), header.size()}, {payload, static_cast<size_t>(size)},
                                     {trailer.data(), trailer.size()}};
        if (!session_.Link->Send(parts, LinkTimeoutMs()))
            return false;
        int reply = WaitForReply();
        if ((reply == 1 && sequence == '0') || (reply == 2 && sequence == '1')) {
            SendSequence = sequence == '0' ? u"1" : u"0";
            return true;
        }
        if (left <= 0)
            return false;
    }
}

void RunSerialConnection(IConnectionLoop& connection, const IniLookup& configurations,
                         const SerialOpenCheck& check)
{
    const CConnectionSettings& settings = *connection.Settings();
    const std::atomic<bool>& stop = connection.StopFlag();
    SerialLineSettings line{settings.BaudRate, settings.Parity, settings.DataBits, settings.StopBits};
    CSerialLink link(SerialDevicePath(settings.Port, configurations), line, &stop, check);
    if (!OpenSerialPort(link, settings.Tries, &stop)) {
        connection.SetStatus(stop.load() ? ConnectionStateTerminated : ConnectionStateError,
                             stop.load() ? u"Connection terminated!" : u"Unable to open port!");
        return;
    }
    connection.SetStatus(ConnectionStateActive, u"Connection active");
    // A refused reopen shows on the row until the device is open again.
    bool refusalShown = false;
    auto reopen = [&] {
        link.TryOpen();
        if (link.OpenRefused() && !refusalShown) {
            refusalShown = true;
            connection.SetStatus(ConnectionStateError, u"Unable to open port!");
        } else if (refusalShown && link.IsOpen()) {
            refusalShown = false;
            connection.SetStatus(ConnectionStateActive, u"Connection active");
        }
    };
    while (!stop.load()) {
        int32_t waiting = link.InputCount();
        if (waiting == 0) {
            waiting = link.WaitReadable(kConnectionPollMs);
            if (waiting == 0)
                continue;
            if (waiting > 0)
                waiting = link.InputCount();
        }
        if (waiting < 0) {
            // Gone or hung up (an unplugged adapter): reopen after a pause, never in a busy loop.
            link.Close();
            if (PauseUnlessStopped(kSerialReopenPauseMs, &stop))
                reopen();
            continue;
        }
        if (waiting == 0)
            continue;
        connection.RunSessionOn(&link);
        link.Close();
        reopen();
    }
    link.Close();
    connection.SetStatus(ConnectionStateTerminated, u"Connection terminated!");
}

} // namespace tess
