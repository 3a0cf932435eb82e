#include "engine/session/ControlRequests.h"

#include "common/Credentials.h"
#include "common/FileHelpers.h"
#include "common/Scrambler.h"
#include "common/TextHelpers.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/SourceNetwork.h"
#include "engine/link/SessionWait.h"
#include "engine/services/FileTransfer.h"
#include "engine/session/SecurityPolicy.h"
#include "platform/Process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace tess
{

namespace
{

constexpr char16_t kPolicyRefusal[] = u"Permission denied by Tessaline security policy!";

// The credential check beside the engine: it alone may read the shadow data (group shadow,
// setgid), so the engine's account, and every program the engine starts, need not.
constexpr char kCredentialCheckProgram[] = "TessalineCredentialCheck";
// A user name and a password with room to spare, and one page: the least a pipe ever holds.
constexpr size_t kMaxCheckInput = 4096;

bool HasNul(std::u16string_view text)
{
    return text.find(u'\0') != std::u16string_view::npos;
}

// PAM modules keep large buffers on the stack (pam_cap more than 256 KiB), more than a session
// thread has, so a check in this process runs on a thread of its own with a full-size stack.
constexpr size_t kCheckStackSize = 8u * 1024 * 1024;

struct CheckCall
{
    std::u16string_view User, Password;
    std::string_view Service;
    std::u16string* Reason;
    bool Valid = false;
};

void* RunCheck(void* argument)
{
    auto* call = static_cast<CheckCall*>(argument);
    call->Valid = CheckWindowsCredentials(u"", call->User, call->Password, *call->Reason, call->Service);
    return nullptr;
}

// Root reads the shadow data itself, and never runs the check program: that file belongs to the
// service account, which could have changed it.
bool CheckAsRoot(std::u16string_view user, std::u16string_view password, std::u16string& reason,
                 std::string_view pamService)
{
    CheckCall call{user, password, pamService, &reason};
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
    session.Log(u"1.57", u"Initial Size :" + LogExcerpt(ReplaceAll(LogExcerpt(payload), u",", u"x")));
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

namespace
{

// The check program's run, once the turn has come: true when it answers "right". `ended` is set
// when the engine stops or the terminal leaves meanwhile; the program is then killed.
bool RunCheckProgram(const std::string& program, std::u16string_view user, std::u16string_view password,
                     std::u16string& reason, const CredentialCheckRoute& route, const CSessionWait& wait,
                     bool& ended)
{
    std::string input = ToUtf8(user);
    input += '\0';
    input += ToUtf8(password);
    if (input.size() > kMaxCheckInput) {
        OPENSSL_cleanse(input.data(), input.size());
        reason = kInvalidCredentialsText;
        return false;
    }
    int pipeFds[2] = {-1, -1};
    if (program.empty() || ::pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        OPENSSL_cleanse(input.data(), input.size());
        reason = u"Unable to start the credential check!";
        return false;
    }
    // The password goes through a pipe, never the command line. It is all written before the
    // program starts (it fits the pipe's buffer), so no write waits for the program or meets a
    // closed pipe.
    const bool written = WriteFully(pipeFds[1], input);
    ::close(pipeFds[1]);
    OPENSSL_cleanse(input.data(), input.size());
    ChildProcess child;
    std::string spawnError = "the input could not be written";
    if (written) {
        SpawnRequest request;
        request.argv = {program, std::string(route.Service)};
        request.inputFd = pipeFds[0];
        child = ChildProcess::Spawn(request, spawnError);
    }
    ::close(pipeFds[0]);
    if (!child.Valid()) {
        reason = u"Unable to start the credential check!\r\n" + FromUtf8(spawnError);
        return false;
    }
    WaitResult result;
    bool left = false;
    const SessionWaitEnd end = wait.Until(
        [&](CSessionWait::Ms slice)
        {
            result = child.Wait(static_cast<int>(slice.count()));
            return result.status != WaitStatus::TimedOut || (left = wait.TerminalLeft());
        },
        {}, route.Limit);
    if (end != SessionWaitEnd::Done || left)
    {
        // Stopping, no terminal left or no answer in time: the check is given up, not waited for.
        ::kill(child.Pid(), SIGKILL);
        child.Release();
        ended = end == SessionWaitEnd::Stopped || left;
        reason = u"The credential check did not end!";
        return false;
    }
    if (result.status != WaitStatus::Exited || result.exitCode != 0) {
        reason = result.status == WaitStatus::Exited && result.exitCode == 1 ? u"Authentication failure"
                                                                             : u"The credential check failed!";
        return false;
    }
    return true;
}

// Waits until `until`; false when the engine stops or the terminal leaves first.
bool PauseUntil(std::chrono::steady_clock::time_point until, const CSessionWait& wait)
{
    bool left = false;
    const SessionWaitEnd end = wait.Until(
        [&](CSessionWait::Ms slice)
        {
            const auto now = std::chrono::steady_clock::now();
            if (now < until)
                std::this_thread::sleep_for(
                    std::min<std::chrono::steady_clock::duration>(until - now, slice));
            if (std::chrono::steady_clock::now() >= until)
                return true;
            left = wait.TerminalLeft();
            return left;
        },
        {});
    return end == SessionWaitEnd::Done && !left;
}

} // namespace

CredentialAnswer CheckWindowsLogin(std::u16string_view /*domain*/, std::u16string_view user,
                                   std::u16string_view password, std::u16string& reason,
                                   const CredentialCheckRoute& route, CCredentialLock& lock,
                                   const CSessionWait& wait, std::string network)
{
    reason.clear();
    // A NUL would cut the text PAM sees, so that "pw\0junk" could pass for "pw".
    if (user.empty() || password.empty() || HasNul(user) || HasNul(password))
    {
        reason = kInvalidCredentialsText;
        return CredentialAnswer::NotValid;
    }
    CCredentialLock::Place place(lock, std::move(network));
    if (!place.Joined())
        return CredentialAnswer::QueueFull;
    // The checks before this one each end within the limit and the failure delay: the wait for
    // the turn is not the check's own, so a right password is never failed for having queued.
    const auto turnLimit = (route.Limit + lock.FailureDelay()) * lock.MaxQueued();
    switch (place.AwaitTurn(wait, turnLimit))
    {
    case SessionWaitEnd::Done:
        break;
    case SessionWaitEnd::TimedOut:
        return place.Displaced() ? CredentialAnswer::QueueFull : CredentialAnswer::NoTurn;
    default:
        return CredentialAnswer::Ended;
    }
    const auto turnCame = std::chrono::steady_clock::now();
    CredentialAnswer answer = CredentialAnswer::NotValid;
    bool ended = false;
    if (IsNeverCheckedAccount(user))
        answer = CredentialAnswer::NeverChecked;
    else if (route.Program.empty() && ::geteuid() == 0)
        answer = CheckAsRoot(user, password, reason, route.Service) ? CredentialAnswer::Valid : answer;
    else
    {
        const std::u16string folder = GetProgramFolder();
        const std::string program = !route.Program.empty() ? std::string(route.Program)
                                    : folder.empty()       ? std::string()
                                                           : ToUtf8(folder) + "/" + kCredentialCheckProgram;
        answer = RunCheckProgram(program, user, password, reason, route, wait, ended)
                     ? CredentialAnswer::Valid
                     : answer;
    }
    if (ended)
        return CredentialAnswer::Ended;
    // A right password costs the others nothing more; a wrong one keeps the turn for the delay.
    if (answer == CredentialAnswer::Valid)
        place.Leave();
    // Right and wrong answers alike come once the delay has passed, so that the time an answer
    // takes tells nothing about the password or the account.
    if (!PauseUntil(turnCame + lock.FailureDelay(), wait))
        return CredentialAnswer::Ended;
    return answer;
}

HandlerExit ServeCredentialCheck(CSincroniza& session, const CredentialCheckRoute& route)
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
        session.Log(u"1.266", u"AD query to \"" + LogExcerpt(domain) + u"\" permission denied by Tessaline security policy!");
        answer = u"NOTOK" + std::u16string(kPolicyRefusal);
    } else {
        std::u16string reason;
        CredentialAnswer result = CredentialAnswer::NotValid;
        // A password that does not descramble is not valid; it is never checked as typed.
        if (password.Ok)
        {
            // The turn may be long in coming: the terminal hears from the engine meanwhile.
            session.StartKeepAlive();
            CCredentialLock& lock = session.Configuration().CredentialLock;
            const ILink* link = session.Session().Link;
            result = CheckWindowsLogin(domain, user, password.Text, reason, route, lock,
                                       CSessionWait(session.Session()),
                                       NetworkOf(link != nullptr ? link->PeerAddress() : std::string()));
            session.StopKeepAlive();
            switch (result)
            {
            case CredentialAnswer::NeverChecked:
                session.Log(kCredentialNeverCheckedLog,
                            u"Credentials of \"" + LogExcerpt(user) +
                                u"\" not checked: root, system accounts and the server's "
                                u"own account are never checked.");
                break;
            case CredentialAnswer::QueueFull:
                session.Log(kCredentialQueueFullLog, u"Credentials of \"" + LogExcerpt(user) +
                                                         u"\" not checked: " + IntToString(lock.MaxQueued()) +
                                                         u" checks wait already.");
                break;
            case CredentialAnswer::NoTurn:
                session.Log(kCredentialNoTurnLog, u"Credentials of \"" + LogExcerpt(user) +
                                                      u"\" not checked: the checks before them did not end.");
                break;
            default:
                break;
            }
        }
        if (result == CredentialAnswer::Ended)
        {
            Wipe(password.Text);
            return HandlerExit::EndFailed;
        }
        // A check that never ran says so: a right password is never answered as a wrong one.
        if (result == CredentialAnswer::QueueFull || result == CredentialAnswer::NoTurn)
            answer = u"NOTOK" + std::u16string(kCredentialBusy);
        else
            answer = result == CredentialAnswer::Valid ? u"OK1" : u"OK0";
    }
    Wipe(password.Text);
    if (!session.SendCode(u"56", answer, 1)) {
        session.Log(u"1.268", u"Error sending answer!");
        return HandlerExit::EndFailed;
    }
    return HandlerExit::ReadEndFrame;
}

} // namespace tess
