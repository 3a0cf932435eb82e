#include "common/tls/TlsLoader.h"

#include "common/PathMapper.h"
#include "common/TextHelpers.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace tess
{

bool PassPhraseFits(std::u16string_view phrase)
{
    std::string bytes = StringToUtf8(phrase);
    bool fits = bytes.size() <= kMaxPassPhraseBytes;
    std::fill(bytes.begin(), bytes.end(), '\0');
    return fits;
}

extern "C" int TlsKeyPasswordCallback(char* buffer, int size, int /*rwflag*/, void* userData)
{
    if (!buffer || size <= 0 || !userData)
        return -1;
    std::string phrase = StringToUtf8(*static_cast<const std::u16string*>(userData));
    if (phrase.size() + 1 > static_cast<size_t>(size)) {
        // A pass phrase cut to the buffer would be a different one.
        std::fill(phrase.begin(), phrase.end(), '\0');
        return -1;
    }
    std::memcpy(buffer, phrase.data(), phrase.size());
    buffer[phrase.size()] = 0;
    int length = static_cast<int>(phrase.size());
    std::fill(phrase.begin(), phrase.end(), '\0');
    return length;
}

int TlsMinimumVersion(std::u16string_view text)
{
    if (text == u"1.0")
        return TLS1_VERSION;
    if (text == u"1.1")
        return TLS1_1_VERSION;
    if (text == u"1.3")
        return TLS1_3_VERSION;
    return TLS1_2_VERSION;
}

bool MapTlsFile(const PathMapper& paths, std::u16string_view baseFolder, std::u16string_view name, std::string& out)
{
    if (name.empty())
        return false;
    // Operators write POSIX paths here: a leading separator is the root, not the base folder.
    bool rooted = name[0] == u'/' || name[0] == u'\\';
    PathResult mapped = paths.MapPath(name, rooted ? std::u16string_view(u"/") : baseFolder);
    if (!mapped)
        return false;
    out = ToUtf8(mapped.path);
    return true;
}

namespace
{

// The reason of the library's last error, in words.
std::string LibraryReason()
{
    const unsigned long code = ERR_peek_last_error();
    if (code == 0)
        return {};
    if (ERR_SYSTEM_ERROR(code))
        return std::strerror(static_cast<int>(ERR_GET_REASON(code)));
    if (const char* text = ERR_reason_error_string(code))
        return text;
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

TlsLoadStep Fail(SSL_CTX* ctx, TlsLoadStep step, std::string* reason, const char* given = nullptr)
{
    if (reason)
        *reason = given != nullptr ? std::string(given) : LibraryReason();
    if (ctx)
        SSL_CTX_free(ctx);
    ERR_clear_error();
    return step;
}

constexpr const char* kNoPath = "the name gives no file";

} // namespace

TlsLoadStep LoadTlsServerContext(const TlsServerSettings& settings, const PathMapper& paths,
                                 std::u16string_view baseFolder, ssl_ctx_st** context, std::string* reason)
{
    if (context)
        *context = nullptr;
    if (reason)
        reason->clear();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        return Fail(nullptr, TlsLoadStep::Context, reason);

    std::string certificate;
    std::u16string phrase = settings.ServerCertificatePassword;
    SSL_CTX_set_default_passwd_cb(ctx, TlsKeyPasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &phrase);
    const bool mapped = MapTlsFile(paths, baseFolder, settings.ServerCertificateFile, certificate);
    if (!mapped || SSL_CTX_use_certificate_file(ctx, certificate.c_str(), SSL_FILETYPE_PEM) <= 0) {
        std::fill(phrase.begin(), phrase.end(), u'\0');
        return Fail(ctx, TlsLoadStep::Certificate, reason, mapped ? nullptr : kNoPath);
    }
    int keyLoaded = SSL_CTX_use_PrivateKey_file(ctx, certificate.c_str(), SSL_FILETYPE_PEM);
    // The pass phrase is needed only while the key is read.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    SSL_CTX_set_default_passwd_cb(ctx, nullptr);
    std::fill(phrase.begin(), phrase.end(), u'\0');
    if (keyLoaded <= 0 || SSL_CTX_check_private_key(ctx) != 1)
        return Fail(ctx, TlsLoadStep::PrivateKey, reason);

    if (!settings.RequireClientCertificate) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        std::string caList;
        if (!MapTlsFile(paths, baseFolder, settings.ClientCertificateCAListFile, caList))
            return Fail(ctx, TlsLoadStep::VerifyLocations, reason, kNoPath);
        if (SSL_CTX_load_verify_locations(ctx, caList.c_str(), nullptr) != 1)
            return Fail(ctx, TlsLoadStep::VerifyLocations, reason);
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caList.c_str());
        if (!names)
            return Fail(ctx, TlsLoadStep::ClientCaList, reason, "the file holds no certificate");
        SSL_CTX_set_client_CA_list(ctx, names);
    }

    int minimum = TlsMinimumVersion(settings.MinimumTLSVersion);
    if (minimum < TLS1_2_VERSION) {
        // OpenSSL 3 refuses TLS 1.0/1.1 at the default security level; the operator asked for them.
        SSL_CTX_set_security_level(ctx, 0);
    }
    if (SSL_CTX_set_min_proto_version(ctx, minimum) != 1)
        return Fail(ctx, TlsLoadStep::Context, reason);
    ERR_clear_error();
    if (context)
        *context = ctx;
    else
        SSL_CTX_free(ctx);
    return TlsLoadStep::Loaded;
}

} // namespace tess
