#include "common/Credentials.h"

#include "common/TextHelpers.h"

#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <security/pam_appl.h>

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

bool HasNul(std::u16string_view text)
{
    return text.find(u'\0') != std::u16string_view::npos;
}

} // namespace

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
    const std::string serviceName(service);
    const std::string userName = ToUtf8(user);
    std::string secret = ToUtf8(password);
    ConversationData data{&userName, &secret};
    const pam_conv conversation{&AnswerPam, &data};

    pam_handle_t* handle = nullptr;
    int code = pam_start(serviceName.c_str(), userName.c_str(), &conversation, &handle);
    if (code == PAM_SUCCESS)
    {
        code = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        if (code == PAM_SUCCESS)
            code = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    }
    const bool valid = code == PAM_SUCCESS;
    if (!valid)
        errorText = PamErrorText(handle, code);
    if (handle)
        pam_end(handle, code);
    OPENSSL_cleanse(secret.data(), secret.size());
    return valid;
}

} // namespace tess
