// Checks an operating-system user name and password through PAM, without opening a session.
#pragma once

#include <string>
#include <string_view>

namespace tess
{

// The PAM service (/etc/pam.d/tessaline, shipped in packaging/pam.d).
inline constexpr std::string_view kCredentialPamService = "tessaline";

// Text given when the request itself is unusable (empty user, NUL characters).
inline constexpr std::u16string_view kInvalidCredentialsText = u"Invalid credentials!";

// True when PAM authenticates the user with the password and accepts the account (not locked,
// not expired, no forced password change). Any PAM failure is a refusal, and errorText then
// receives pam_strerror's text for it. The domain names the account database on Windows; local
// PAM accounts have none, so it is not used. Empty passwords are never accepted.
// Each call has its own PAM handle: checks may run on several threads at once.
bool CheckWindowsCredentials(std::u16string_view domain, std::u16string_view user,
                             std::u16string_view password, std::u16string& errorText,
                             std::string_view service = kCredentialPamService);

} // namespace tess
