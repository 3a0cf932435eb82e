#include "common/Credentials.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <openssl/crypto.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tess
{

namespace
{

struct ConversationData
{
    const std::string* User;
    const std::string* Password;
};

char* CopyForPam(const std::string& text)
{
    // PAM owns and frees the copy (the modules wipe authentication tokens they keep).
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void FreeResponses(pam_response* responses, int count)
{
    for (int i = 0; i < count; ++i)
    {
        if (responses[i].resp)
        {
            OPENSSL_cleanse(responses[i].resp, std::strlen(responses[i].resp));
            std::free(responses[i].resp);
        }
    }
    std::free(responses);
}

// Answers hidden prompts with the password and visible ones with the user name; messages get
// empty answers. Anything else ends the conversation, which fails the check.
int AnswerPam(int count, const pam_message** messages, pam_response** responses, void* appData)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !messages || !responses || !appData)
        return PAM_CONV_ERR;
    const auto* data = static_cast<const ConversationData*>(appData);
    auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!answers)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i)
    {
        switch (messages[i]->msg_style)
        {
        case PAM_PROMPT_ECHO_OFF:
            answers[i].resp = CopyForPam(*data->Password);
            break;
        case PAM_PROMPT_ECHO_ON:
            answers[i].resp = CopyForPam(*data->User);
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            answers[i].resp = CopyForPam(std::string());
            break;
        default:
            FreeResponses(answers, count);
            return PAM_CONV_ERR;
        }
        if (!answers[i].resp)
        {
            FreeResponses(answers, count);
            return PAM_BUF_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

std::u16string PamErrorText(pam_handle_t* handle, int code)
{
    const char* text = pam_strerror(handle, code);
    return text ? FromUtf8(text) : std::u16string(kInvalidCredentialsText);
}

// Set only while the PAM lock is held.
unsigned* currentFailDelay = nullptr;

void RecordFailDelay(int /*status*/, unsigned delayMicroseconds, void* /*appData*/)
{
    if (currentFailDelay)
        *currentFailDelay = delayMicroseconds;
}

bool HasNul(std::u16string_view text)
{
    return text.find(u'\0') != std::u16string_view::npos;
}

// A decimal user id, or nothing.
bool ParseUid(std::string_view text, uid_t& uid)
{
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
        value > static_cast<unsigned long>(static_cast<uid_t>(-1)))
        return false;
    uid = static_cast<uid_t>(value);
    return true;
}

} // namespace

LoginUidRange ReadLoginUidRange(std::string_view loginDefs)
{
    LoginUidRange range;
    uid_t min = range.Min;
    uid_t max = range.Max;
    while (!loginDefs.empty())
    {
        const size_t end = loginDefs.find('\n');
        std::string_view line = loginDefs.substr(0, end);
        loginDefs = end == std::string_view::npos ? std::string_view() : loginDefs.substr(end + 1);
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (!line.empty() && blank(line.front()))
            line.remove_prefix(1);
        while (!line.empty() && blank(line.back()))
            line.remove_suffix(1);
        size_t keyEnd = 0;
        while (keyEnd < line.size() && !blank(line[keyEnd]))
            ++keyEnd;
        const std::string_view key = line.substr(0, keyEnd);
        std::string_view value = line.substr(keyEnd);
        while (!value.empty() && blank(value.front()))
            value.remove_prefix(1);
        if (key == "UID_MIN")
            ParseUid(value, min);
        else if (key == "UID_MAX")
            ParseUid(value, max);
    }
    // Root is never a person's account, and an empty range would leave every account checked.
    if (min >= 1 && min <= max)
    {
        range.Min = min;
        range.Max = max;
    }
    return range;
}

bool IsNeverCheckedAccount(std::u16string_view user)
{
    const std::string name = ToUtf8(user);
    if (name.empty() || name.find('\0') != std::string::npos)
        return true;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int code = 0;
    while ((code = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (code == 0 && found == nullptr)
        return false; // no such account: PAM answers it as any wrong password
    if (code != 0)
        return true;
    const uid_t uid = found->pw_uid;
    if (uid == 0 || uid == ::getuid() || uid == ::geteuid())
        return true;
    std::string loginDefs(64 * 1024, '\0');
    std::ifstream file("/etc/login.defs", std::ios::binary);
    file.read(loginDefs.data(), static_cast<std::streamsize>(loginDefs.size()));
    loginDefs.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    const LoginUidRange range = ReadLoginUidRange(loginDefs);
    return uid < range.Min || uid > range.Max;
}

bool CheckWindowsCredentials(std::u16string_view /*domain*/, std::u16string_view user,
                             std::u16string_view password, std::u16string& errorText,
                             std::string_view service)
{
    // A NUL would cut the text PAM sees, so that "pw\0junk" could pass for "pw".
    if (user.empty() || password.empty() || HasNul(user) || HasNul(password) || service.empty())
    {
        errorText = kInvalidCredentialsText;
        return false;
    }
    if (IsNeverCheckedAccount(user))
    {
        errorText = u"Authentication failure";
        return false;
    }
    const std::string serviceName(service);
    const std::string userName = ToUtf8(user);
    std::string secret = ToUtf8(password);
    ConversationData data{&userName, &secret};
    const pam_conv conversation{&AnswerPam, &data};

    bool valid = false;
    unsigned failDelayMicroseconds = 0;
    const auto started = std::chrono::steady_clock::now();
    {
        // PAM modules are not thread-safe (pam_unix and pam_cap use getpwnam and libaudit's
        // static state), so one check runs at a time. The failure delay a module asks for is
        // taken over and slept outside the lock, so a wrong password does not hold up others.
        static std::mutex pamLock;
        std::lock_guard<std::mutex> guard(pamLock);
        pam_handle_t* handle = nullptr;
        int code = pam_start(serviceName.c_str(), userName.c_str(), &conversation, &handle);
        if (code == PAM_SUCCESS)
            code = pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&RecordFailDelay));
        if (code == PAM_SUCCESS)
        {
            currentFailDelay = &failDelayMicroseconds;
            code = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
            if (code == PAM_SUCCESS)
                code = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        }
        valid = code == PAM_SUCCESS;
        if (!valid)
            errorText = PamErrorText(handle, code);
        if (handle)
            pam_end(handle, code);
        currentFailDelay = nullptr;
    }
    OPENSSL_cleanse(secret.data(), secret.size());
    // Right and wrong answers alike come when the delay (counted from the start) has passed, so
    // that the time an answer takes tells nothing about the password.
    if (failDelayMicroseconds > 0)
        std::this_thread::sleep_until(started + std::chrono::microseconds(std::min(failDelayMicroseconds, 10'000'000u)));
    return valid;
}

} // namespace tess
