#include "engine/session/ControlRequests.h"

#include "common/Credentials.h"
#include "common/Scrambler.h"
#include "common/TextHelpers.h"
#include "engine/services/FileTransfer.h"
#include "engine/session/SecurityPolicy.h"

#include <openssl/crypto.h>
#include <pthread.h>

namespace tess
{

namespace
{

constexpr char16_t kPolicyRefusal[] = u"Permission denied by Tessaline security policy!";

// PAM modules keep large buffers on the stack (pam_cap more than 256 KiB), more than a session
// thread has, so the check runs on a thread of its own with a full-size stack.
constexpr size_t kCheckStackSize = 8u * 1024 * 1024;

struct CheckCall
{
    std::u16string_view Domain, User, Password;
    std::string_view Service;
    std::u16string* Reason;
    bool Valid = false;
};

void* RunCheck(void* argument)
{
    auto* call = static_cast<CheckCall*>(argument);
    call->Valid = CheckWindowsCredentials(call->Domain, call->User, call->Password, *call->Reason, call->Service);
    return nullptr;
}

void Wipe(std::u16string& text)
{
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

// The file reception and sending of the file requests.
RemoteFileHooks FileServices()
{
    RemoteFileHooks hooks;
    hooks.ReceiveFile = [](CSincroniza& session, char16_t storeMode, const std::u16string& packageName, int64_t size,
                           const std::u16string& tempFolder, const std::u16string& targetFolder) {
        return ReceiveFile(session, storeMode, packageName, size, tempFolder, targetFolder, u"") == ReceiveStored ? 0 : 1;
    };
    hooks.SendFile = [](CSincroniza& session, const std::u16string& packageName, const std::u16string& folder,
                        std::u16string& error, int64_t& bytesSent) {
        return SendFile(session, u'R', packageName, folder, session.Session().Tries(), 1, error, &bytesSent);
    };
    return hooks;
}

} // namespace

HandlerExit ServeRemoteControl(CSincroniza& session, CDadosCarregados& configuration, const RemoteFileHooks& files)
{
    session.SetRequestStatus(u"Remote Control Session");
    const CFrameLayer& frames = session.Frames();
    const std::u16string payload =
        frames.PayloadLength() > 0 ? BytesToString(frames.Payload(), frames.PayloadLength(), false) : std::u16string();
    session.Log(u"1.56", u"Remote Control Session");
    session.Log(u"1.57", u"Initial Size :" + ReplaceAll(payload, u",", u"x"));
    if (!session.CheckPermission(PermissionRemoteControl, u"", u"", u"", u"", u"")) {
        session.Log(u"1.258", u"Remote Control Session to device permission denied by Tessaline security policy!");
        return HandlerExit::EndFailed;
    }
    const int width = StringToInt(GetField(payload, 0, u','));
    const int height = StringToInt(GetField(payload, 1, u','));
    {
        CRemoteControlSession remote(session, configuration,
                                     files.ReceiveFile || files.SendFile ? files : FileServices());
        remote.Run(width, height);
    }
    return HandlerExit::ReadEndFrame;
}

bool CheckWindowsLogin(std::u16string_view domain, std::u16string_view user, std::u16string_view password,
                       std::u16string& reason, std::string_view pamService)
{
    reason.clear();
    if (user.empty() || password.empty()) {
        reason = kInvalidCredentialsText;
        return false;
    }
    // No engine-wide lock here: the check serialises the PAM calls itself and waits out a
    // failed check's delay outside its lock, so one wrong password does not hold up others.
    CheckCall call{domain, user, password, pamService, &reason};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attributes, kCheckStackSize) == 0 &&
                         pthread_create(&thread, &attributes, &RunCheck, &call) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        reason = u"Unable to start the credential check!";
        return false;
    }
    pthread_join(thread, nullptr);
    return call.Valid;
}

HandlerExit ServeCredentialCheck(CSincroniza& session, std::string_view pamService)
{
    session.Log(u"1.265", u"Active Directory Validate Login.");
    session.SetRequestStatus(u"Checking credentials in AD...");
    const CFrameLayer& frames = session.Frames();
    std::u16string payload =
        frames.PayloadLength() > 0 ? BytesToString(frames.Payload(), frames.PayloadLength(), false) : std::u16string();
    const std::u16string domain = GetField(payload, 0, u'\x08');
    const std::u16string user = GetField(payload, 1, u'\x08');
    std::u16string scrambled = GetField(payload, 2, u'\x08');
    Wipe(payload);
    DescrambleResult password = Descramble(scrambled, session.Security().RequestKey);
    Wipe(scrambled);

    std::u16string answer;
    if (!session.CheckPermission(PermissionDirectory, domain, u"", u"", u"", u"")) {
        session.Log(u"1.266", u"AD query to \"" + domain + u"\" permission denied by Tessaline security policy!");
        answer = u"NOTOK" + std::u16string(kPolicyRefusal);
    } else {
        std::u16string reason;
        // A password that does not descramble is not valid; it is never checked as typed.
        const bool valid = password.Ok && CheckWindowsLogin(domain, user, password.Text, reason, pamService);
        answer = valid ? u"OK1" : u"OK0";
    }
    Wipe(password.Text);
    if (!session.SendCode(u"56", answer, 1)) {
        session.Log(u"1.268", u"Error sending answer!");
        return HandlerExit::EndFailed;
    }
    return HandlerExit::ReadEndFrame;
}

} // namespace tess
