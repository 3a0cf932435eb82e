// Checks an operating-system user name and password through PAM, without opening a session.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace tess
{

// The PAM service (/etc/pam.d/tessaline, shipped in packaging/pam.d).
inline constexpr std::string_view kCredentialPamService = "tessaline";

// Text given when the request itself is unusable (empty user, NUL characters).
inline constexpr std::u16string_view kInvalidCredentialsText = u"Invalid credentials!";

// The user ids of people's accounts: UID_MIN and UID_MAX of login.defs' text, 1000 and 60000
// where it names none (or names no usable range).
struct LoginUidRange
{
    uid_t Min = 1000;
    uid_t Max = 60000;
};
LoginUidRange ReadLoginUidRange(std::string_view loginDefs);

// Accounts no credential check asks PAM about: root and every account with user id 0, system
// accounts (a user id outside /etc/login.defs' UID_MIN..UID_MAX: daemons, nobody) and the
// account of the process asking (the service account). Judged by the user id only, not by
// the shell: accounts made for terminal users alone often have no login shell. A name no
// account has is none of these; an account whose lookup fails is one.
bool IsNeverCheckedAccount(std::u16string_view user);

// True when PAM authenticates the user with the password and accepts the account (not locked,
// not expired, no forced password change). Any PAM failure is a refusal, and errorText then
// receives pam_strerror's text for it. An account IsNeverCheckedAccount names is refused without
// asking PAM ("Authentication failure"). The domain names the account database on Windows; local
// PAM accounts have none, so it is not used. Empty passwords are never accepted.
// Each call has its own PAM handle: checks may run on several threads at once.
bool CheckWindowsCredentials(std::u16string_view domain, std::u16string_view user,
                             std::u16string_view password, std::u16string& errorText,
                             std::string_view service = kCredentialPamService);

} // namespace tess
