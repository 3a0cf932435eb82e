#include "engine/session/Sincroniza.h"

#include "common/DCipher.h"
#include "common/DateHelpers.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "engine/host/CommandLinePaths.h"
#include "engine/host/DadosCarregados.h"
#include "engine/services/FileTransfer.h"
#include "engine/session/CertificateExpiry.h"
#include "engine/session/LoginCrypto.h"
#include "engine/session/SecurityPolicy.h"
#include "platform/RootStart.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <thread>

namespace tess
{
namespace
{

constexpr char16_t kRandomFailureReason[] = u"Internal server error in random number generator!";

bool PayloadStartsLike(std::string_view payload, std::string_view word)
{
    const size_t n = std::min(payload.size(), word.size());
    return payload.substr(0, n) == word.substr(0, n);
}

bool StartsWithExact(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

void LoginDelay() { std::this_thread::sleep_for(std::chrono::milliseconds(CSincroniza::kLoginDelayMs)); }

} // namespace

bool CSincroniza::PayloadCipher::Encrypt(std::string_view plain, std::string& cipher)
{
    const CSessionInfo& s = *m_owner.m_session;
    return EncryptBuffer(s.SendKey, plain, cipher, s.IvFlag, m_owner.m_security);
}

bool CSincroniza::PayloadCipher::Decrypt(std::string_view cipher, std::string& plain)
{
    const CSessionInfo& s = *m_owner.m_session;
    return DecryptBuffer(s.ReceiveKey, cipher, plain, s.IvFlag, m_owner.m_security);
}

CSincroniza::CSincroniza(CDadosCarregados* configuration, const CConnectionSettings* settings)
    : m_configuration(configuration), m_settings(settings)
{
}

CSincroniza::~CSincroniza()
{
    StopKeepAlive();
    StopStatusThread();
}

bool CSincroniza::LogEnabled() const { return m_configuration && m_configuration->LogMode > 0; }

void CSincroniza::Log(std::u16string_view number, std::u16string_view description, std::u16string_view additional)
{
    if (!LogEnabled())
        return;
    // Until the identification is accepted every line goes through the per-network summary:
    // a flood of connections must not erase the log.
    if (m_session && !m_accepted && !m_session->Identified()) {
        LogRefusal(number, description, additional);
        return;
    }
    // A transfer reaches its work folder through a descriptor; the line names the folder itself.
    m_configuration->WriteLog(m_session ? std::u16string_view(m_session->SessionId) : std::u16string_view(),
                              m_session ? m_session->TerminalNumber : 0, number, ShownWorkPaths(description),
                              ShownWorkPaths(additional));
}

void CSincroniza::LogRefusal(std::u16string_view number, std::u16string_view description,
                             std::u16string_view additional)
{
    if (!LogEnabled())
        return;
    const ILink* link = m_session ? m_session->Link : nullptr;
    m_configuration->WriteEarlyLog(link ? link->PeerAddress() : std::string(),
                                   m_session ? std::u16string_view(m_session->SessionId) : std::u16string_view(),
                                   m_session ? m_session->TerminalNumber : 0, number, description, additional);
}

void CSincroniza::SetRequestStatus(std::u16string_view status, std::u16string_view file)
{
    {
        std::lock_guard guard(SessionLock);
        Status.Status = status;
        Status.File = file;
        Status.Progress.clear();
        Status.Speed.clear();
    }
    PublishStatus();
}

void CSincroniza::PublishStatus()
{
    if (!m_configuration)
        return;
    std::lock_guard<std::mutex> guard(m_publishLock);
    if (m_hasPublished && Status == m_published)
        return;
    // Only a row that reached the database counts as written; a failed write is tried again.
    m_hasPublished = m_configuration->SetSessionStatus(Status.SessionID, Status.Terminal, Status.Product,
                                                       Status.Description, Status.Status, Status.Progress,
                                                       Status.Speed, Status.File);
    if (m_hasPublished)
        m_published = Status;
}

bool CSincroniza::CheckPermission(int32_t type, std::u16string_view exact, std::u16string_view prefix,
                                  std::u16string_view folder, std::u16string_view file,
                                  std::u16string_view command) const
{
    return tess::CheckPermission(m_settings->Permissions, type, exact, prefix, folder, file, command, m_drives,
                                 m_context.ProductFolder);
}

bool CSincroniza::CheckPathPermission(int32_t type, std::u16string_view posixPath) const
{
    return tess::CheckPathPermission(m_settings->Permissions, type, posixPath, m_drives);
}

bool CSincroniza::CheckProgramNamePermission(int32_t type, std::u16string_view name) const
{
    return tess::CheckProgramNamePermission(m_settings->Permissions, type, name);
}

bool CSincroniza::SendCode(std::u16string_view code, std::u16string_view text)
{
    return SendCode(code, text, m_context.Utf8);
}

bool CSincroniza::SendCode(std::u16string_view code, std::u16string_view text, int utf8)
{
    return m_frames && m_frames->SendCode(code, text, utf8);
}

bool CSincroniza::ReceiveFrame() { return m_frames && m_frames->ReceiveFrame(); }

bool CSincroniza::StartKeepAlive()
{
    if (!m_frames)
        return false;
    if (!m_keepAlive) {
        m_keepAlive = std::make_unique<CKeepAliveThread>(*m_frames);
        if (m_configuration && m_configuration->LogMode > 0 && m_configuration->LogKeepAlive)
            m_keepAlive->SetLog([this](std::u16string_view id, std::u16string_view text) { Log(id, text); });
    }
    return m_keepAlive->Start();
}

void CSincroniza::StopKeepAlive()
{
    if (m_keepAlive)
        m_keepAlive->Stop();
}

bool CSincroniza::StartStatusThread()
{
    if (!m_statusThread) {
        m_statusThread = std::make_unique<CStatusThread>([this] {
            std::lock_guard<std::mutex> guard(SessionLock);
            PublishStatus();
        });
    }
    return m_statusThread->Start();
}

void CSincroniza::StopStatusThread()
{
    if (m_statusThread)
        m_statusThread->Stop();
}

void CSincroniza::LoadEnvironment()
{
    m_security = SecuritySettings{};
    m_drives = PathMapper{};
    if (!m_configuration)
        return;
    const std::u16string path = m_configuration->ConfigurationsIniPath;
    m_security = LoadSecuritySettings([&path](std::u16string_view section, std::u16string_view key,
                                              std::u16string_view def) {
                     CIni ini;
                     ini.SetFileName(path);
                     return ini.GetString(section, key, def);
                 }).Settings;
    m_drives.LoadDrives(path);
}

int CSincroniza::RunSession(CSessionInfo& session, CFrameLayer& frames)
{
    m_session = &session;
    m_frames = &frames;
    {
        std::lock_guard<std::mutex> guard(m_publishLock);
        m_hasPublished = false;
    }
    frames.SetCipher(&m_cipher);
    // Until "02" "OK" has gone out only frames of an identification's size are taken.
    session.UnidentifiedFrameLength = IdentificationFrameLimit(m_settings ? m_settings->Password.size() : 0);
    session.TerminalNumber = 0;
    session.EncryptionType = 0;
    session.IvFlag = false;
    m_context = SessionContext{};
    m_ident = Identification{};
    m_accepted = false;
    m_timeoutWarning = {};
    LoadEnvironment();

    Open();
    bool identify = false;
    int result = AnswerFirstFrame(identify);
    if (identify) {
        result = Identify();
        if (result == 0)
            result = CheckAndAnswer();
    }
    StopKeepAlive();
    StopStatusThread();
    return result;
}

int CSincroniza::Open()
{
    if (!LogEnabled())
        return 0;
    Log(u"1.1", u"New connection", m_settings->Description);
    if (m_settings->Encryption == 2 && m_settings->TlsContext) {
        std::u16string today;
        GetLocalDateTimeText(&today, nullptr);
        const std::u16string warning = CertificateExpiryWarning(m_settings->TlsContext, today);
        if (!warning.empty())
            Log(u"1.238", warning);
    }
    return 0;
}

int CSincroniza::AnswerFirstFrame(bool& identify)
{
    identify = false;
    const bool received = m_frames->ReceiveFrame();
    const std::u16string code = received ? m_frames->RequestCode() : std::u16string();
    const std::string_view payload =
        received ? std::string_view(m_frames->Payload(), static_cast<size_t>(m_frames->PayloadLength()))
                 : std::string_view();

    if (code == u"30" && PayloadStartsLike(payload, "HELLO")) {
        SendCode(u"31", u"I AM ALIVE", 0);
        Log(u"1.2", u"I have been monitored.");
        return 0;
    }
    if (code == u"32" && PayloadStartsLike(payload, "DATETIME")) {
        Log(u"1.3", u"I have been asked for the date and time.");
        if (!CheckPermission(PermissionDateTime, {}, {}, {}, {}, {})) {
            Log(u"1.247", u"Get date and time permission denied by Tessaline security policy.");
            return -1;
        }
        std::u16string date;
        std::u16string time;
        GetLocalDateTimeText(&date, &time);
        SendCode(u"33", date + time.substr(0, 8), 0);
        return 0;
    }
    if (code != u"01") {
        LogRefusal(u"1.4", u"I received an invalid or unsupported function request!", u"[" + LogExcerpt(code) + u"]");
        return -1;
    }
    identify = true;
    return 0;
}

int CSincroniza::Identify()
{
    CSessionInfo& s = *m_session;
    const std::string payload(m_frames->Payload(), static_cast<size_t>(m_frames->PayloadLength()));
    Identification& ident = m_ident;
    auto invalid = [this] {
        LogRefusal(u"1.4", u"I received an invalid or unsupported identification request!");
        return -1;
    };

    if (!IsSeparatedIdentification(payload)) {
        if (ParseFixedIdentification(payload, ident) != IdentificationResult::Ok)
            return invalid();
    } else if (IdentificationProtocol(payload) == u"4") {
        // The crypto provider is OpenSSL's generator; it must be seeded before any challenge.
        if (RAND_status() != 1) {
            Log(u"1.237", u"Unable to initialize crypto provider!");
            return -1;
        }
        if (RunChallengeResponse(ident) != 0)
            return -1;
    } else {
        const IdentificationResult r = ParseSeparatedIdentification(payload, m_settings->Password, m_security, ident);
        if (r != IdentificationResult::Ok)
            return invalid();
        if (ident.Protocol == u"3") {
            s.EncryptionType = 1;
            s.IvFlag = false;
            s.SendKey = m_settings->Password;
            s.ReceiveKey = m_settings->Password;
        }
    }

    if (s.EncryptionType != 1)
        s.EncryptionType = m_settings->Encryption;

    ident.ProductCode = NormalizeProductCode(ident.ProductCode);
    s.ProductCode = ident.ProductCode;
    s.TerminalNumber = ident.Terminal;
    s.Device = ident.Device;
    s.ClientVersion = ident.ClientVersion;
    s.User = ident.User;
    s.CompressionType = ident.CompressionType;
    s.CommunicationPasswordProof = ident.Proof;
    s.UtcFlag = ident.Utc;
    m_context.ProtocolVersion = ident.Protocol;
    m_context.Utf8 = ident.Utf8;

    AgreeTimeouts();
    return 0;
}

int CSincroniza::RunChallengeResponse(Identification& ident)
{
    CSessionInfo& s = *m_session;
    const std::u16string first =
        FromUtf8(std::string_view(m_frames->Payload(), static_cast<size_t>(m_frames->PayloadLength())));
    const int32_t requested = StringToInt(GetField(first, 2, u'\x08'));
    const std::string terminalChallenge = ToUtf8(GetField(first, 3, u'\x08'));
    s.EncryptionType = requested == 1 ? 0 : requested;

    if (requested != m_settings->Encryption) {
        LogRefusal(u"1.240", u"Invalid client encryption type specified!");
        SendCode(u"02", u"NOTOK" + std::u16string(u"Invalid encryption type specified!"), 1);
        return -1;
    }
    auto randomFailure = [this](std::u16string_view detail) {
        Log(u"1.239", u"Internal error in random number generator!", detail);
        SendCode(u"02", u"NOTOK" + std::u16string(kRandomFailureReason), 1);
        return -1;
    };

    const std::string password = ToUtf8(m_settings->Password);
    const std::string a = ComputeAuthResponse(password, DecodeHex(terminalChallenge));
    const std::string c = MakeChallenge();
    if (c.empty() || a.empty())
        return randomFailure({});
    const std::string expected = ComputeAuthResponse(password, DecodeHex(c));
    if (expected.empty())
        return randomFailure({});
    std::string seed;
    if (m_settings->Encryption == 1) {
        seed = MakeChallenge();
        if (seed.empty())
            return randomFailure({});
        std::string key = HmacSha256(password, DecodeHex(seed));
        if (key.size() != kSha256Length)
            return randomFailure(u"The session key could not be made.");
        s.IvFlag = true;
        s.SendKey = Widen(key);
        s.ReceiveKey = s.SendKey;
        OPENSSL_cleanse(key.data(), key.size());
    }

    if (!SendCode(u"02", u"OK" + Widen(a) + Widen(c) + Widen(seed), 1)) {
        Log(u"1.242", u"Unable to send authentication answer to client!");
        return -1;
    }
    s.EncryptionType = requested;

    if (!m_frames->ReceiveFrame()) {
        Log(u"1.243", u"Did not receive client answer to authentication request!");
        return -1;
    }
    const std::u16string code = m_frames->RequestCode();
    if (code == u"02") {
        LogRefusal(u"1.245", u"Error in client authentication!", u"Invalid authentication password!");
        return -1;
    }
    if (code != u"01") {
        LogRefusal(u"1.244", u"Received invalid answer from client to authentication request!");
        return -1;
    }
    ParseLoginIdentification(std::string_view(m_frames->Payload(), static_cast<size_t>(m_frames->PayloadLength())),
                             ident);
    if (!EqualsHexNoCase(ToUtf8(ident.LoginAnswer), expected)) {
        LogRefusal(u"1.246", u"Error in client authentication!", u"Invalid client password!");
        LoginDelay();
        return -1;
    }
    return 0;
}

void CSincroniza::AgreeTimeouts()
{
    CSessionInfo& s = *m_session;
    int32_t t = m_ident.ClientTimeout;
    int32_t r = m_ident.ClientTries;
    if (m_settings->ClientDefinedTimeouts) {
        if (t == 0) {
            m_timeoutWarning = {u"1.216", u"Warning, no timeout defined! Defaulting to Timeout=10, Tries=3."};
            t = 10;
            r = 3;
        }
        // Kept in the session, bounded; the connection's shared settings stay as they are.
        s.SetNegotiatedTimeouts(t, r);
        return;
    }
    if (t > 0 && (t != m_settings->Timeout || r != m_settings->Tries)) {
        m_timeoutWarning = {u"1.217", u"Warning, server timeouts are different from client timeouts! Server Timeout=" +
                                          IntToString(m_settings->Timeout) + u", Tries=" +
                                          IntToString(m_settings->Tries) + u". Client Timeout=" + IntToString(t) +
                                          u", Tries=" + IntToString(r) + u"."};
    }
}

bool CSincroniza::Refuse(std::u16string_view reason)
{
    return SendCode(u"02", u"NOTOK" + std::u16string(reason));
}

int CSincroniza::CheckAndAnswer()
{
    CSessionInfo& s = *m_session;
    const int32_t protocol = StringToInt(m_context.ProtocolVersion);
    std::u16string reason;

    if (s.EncryptionType != m_settings->Encryption) {
        reason = u"Invalid encryption configuration!";
    } else if ((!m_settings->Password.empty() || !m_ident.Proof.empty()) && protocol <= 3) {
        const ProofCheck proof = CheckCommunicationProof(m_settings->Password, m_ident.Proof);
        if (proof == ProofCheck::Wrong)
            LoginDelay(); // this session's thread only; other sessions go on
        if (proof != ProofCheck::Accepted)
            reason = u"Invalid communication password!";
    }
    std::u16string& product = m_ident.ProductCode;
    const std::u16string identified = LogExcerpt(product); // as the terminal named it
    if (StartsWithExact(product, u"QB_"))
        product.erase(0, 3);
    s.ProductCode = product;

    ProductLookup lookup;
    if (reason.empty() && m_configuration) {
        lookup = LookupProduct(m_configuration->ProgramFolder + u"/Products.ini", product, m_drives,
                               m_configuration->ProgramFolder);
        if (!lookup.Defined)
            reason = ProductNotDefinedReason(product);
    }

    if (m_configuration && IsMaintenanceMode(m_configuration->ConfigurationsIniPath)) {
        LogRefusal(u"1.226", u"Server is in maintenance mode, connection rejected!");
        Refuse(u"Server is in maintenance mode!");
        return 0;
    }
    if (!reason.empty()) {
        LogRefusal(u"1.6", u"Not authorized! ", LogExcerpt(reason));
        Refuse(reason);
        return 0;
    }
    // The bounds on identified sessions come last: a terminal without the password learns
    // nothing of them. Their refusal is logged by the bound, once an interval.
    if (s.AdmitIdentified) {
        const std::u16string full = s.AdmitIdentified();
        if (!full.empty()) {
            Refuse(full);
            return 0;
        }
    }
    // Only for an accepted identification: a refused one writes its refusal alone.
    m_accepted = true;
    Log(u"1.5",
        u"Terminal identified - " + IntToString(m_ident.Terminal) + u" (" + identified +
            u" - " + LogExcerpt(m_ident.ClientVersion) + u" - " + LogExcerpt(m_ident.Device) + u")",
        m_settings->Description);
    if (!m_timeoutWarning.first.empty())
        Log(m_timeoutWarning.first, m_timeoutWarning.second);
    if (m_settings->Password.empty())
        Log(u"1.225", u"Warning! This connection is not password protected!");
    if (m_settings->Permissions.empty())
        Log(u"1.265", u"Warning! This connection does not have any permission! It cannot be used for anything!");
    for (const std::u16string& problem : m_settings->PermissionProblems)
        Log(kIgnoredPermissionLog, u"Warning! A permission entry of this connection was ignored!", problem);

    // A root engine judges what this session is about to serve or run as it reads it, as its
    // start judged everything: what others than root may have made changeable since then (a
    // folder an administrator opened to the group, a product added to Products.ini) is not
    // served or run as root.
    if (m_configuration && RunsAsRoot()) {
        const std::string changeable = RootMayNotOpen(
            SessionNamedPaths(m_configuration->ProgramFolder, lookup,
                              TerminalFolderPath(lookup.BaseFolder, s.TerminalNumber), *m_settings, m_drives));
        if (!changeable.empty()) {
            Log(kRootRefusalLog, RootRefusalText(changeable));
            Refuse(kRootRefusalReason);
            return 0;
        }
    }

    std::u16string answer = u"OK";
    std::string random;
    if (protocol < 4 && s.EncryptionType == 1) {
        random = MakeRandomCharacters(32);
        if (random.size() != 32) {
            Log(u"1.239", u"Internal error in random number generator!");
            Refuse(kRandomFailureReason);
            return -1;
        }
        answer += Widen(random);
    }
    // Out of the count of connections waiting for identification before the terminal hears it is
    // identified: a crowd arriving as it reads "02" must not end it as the oldest of them.
    s.MarkIdentified();
    if (!SendCode(u"02", answer)) {
        Log(u"1.241", u"Unable to send authentication answer to client!", u"");
        return -1;
    }
    if (!random.empty()) {
        const std::u16string& password = m_settings->Password;
        const std::u16string head = password.size() < 16 ? password : password.substr(0, 16);
        const std::u16string tail = password.size() < 16 ? password : password.substr(password.size() - 16);
        s.SendKey = head + Widen(random.substr(0, 16));
        s.ReceiveKey = tail + Widen(random.substr(16, 16));
        OPENSSL_cleanse(random.data(), random.size());
    }

    Status.SessionID = s.SessionId;
    Status.Terminal = s.TerminalNumber;
    Status.Product = product;
    Status.Description = m_settings->Description;
    Status.Status = u"Authorized";
    Status.Progress.clear();
    Status.Speed.clear();
    Status.File.clear();
    PublishStatus();

    m_context.Product = lookup.Config;
    m_context.ProductPath = lookup.ProductPath;
    m_context.ProductFolder = lookup.BaseFolder;
    m_context.TerminalFolder = CreateTerminalFolders(lookup.BaseFolder, product, s.TerminalNumber);

    // The one request of the session is served here.
    if (m_dispatcher)
        return m_dispatcher(*this, m_context);
    return 0;
}

SessionRunnerFactory MakeSessionRunnerFactory(CDadosCarregados& configuration, RequestDispatcher dispatcher)
{
    return [&configuration, dispatcher](const CConnectionSettings& settings) -> std::unique_ptr<ISessionRunner> {
        auto session = std::make_unique<CSincroniza>(&configuration, &settings);
        session->SetDispatcher(dispatcher);
        return session;
    };
}

} // namespace tess
