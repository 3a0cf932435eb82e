// Certificate generation and the shared server-context loader, read back by the openssl tool.
// Two RSA 4096 keys are made for the whole program (server and client); every other certificate
// reuses the server key.
#include "common/tls/Certificates.h"
#include "common/tls/TlsLoader.h"

#include "common/PathMapper.h"
#include "common/TextHelpers.h"

#include "tests/support/TestSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>
#define OPENSSL_SUPPRESS_DEPRECATED // RAND_METHOD: the one way to make RAND_bytes fail on purpose
#include <openssl/asn1.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace tess
{
namespace
{

using namespace tess::test;

const std::u16string kServerPassword = u"server p\u00e4ss";
const std::string kServerPasswordUtf8 = "server p\xc3\xa4ss";

CertificateSubject FullSubject()
{
    return {u"tessaline.example", u"DE", u"Hamburg", u"Hamburg State", u"Orrinwave", u"Terminals"};
}

std::string Sh(const std::string& command, int* status = nullptr)
{
    return CommandOutput(command + " 2>&1", status);
}

time_t DateSeconds(const std::string& openSslDate)
{
    std::string text = openSslDate.substr(openSslDate.find('=') + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return static_cast<time_t>(std::stoll(CommandOutput("date -u -d '" + text + "' +%s")));
}

std::string Line(const std::string& output, const std::string& prefix)
{
    size_t at = output.find(prefix);
    if (at == std::string::npos)
        return "";
    size_t end = output.find('\n', at);
    return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class CertificatesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        folder_ = new TempFolder();
        CertificateRequest request{FullSubject(), 365, kServerPassword};
        GeneratorResult made = CreateServerCertificate(File("server.pem"), request, folder_->Path());
        ASSERT_TRUE(made.Ok) << ToUtf8(made.Message);
        EXPECT_EQ(made.Message, u"Certificate generated.");
        serverKey_ = ReadPrivateKeyFile(File("server.pem"), kServerPassword).release();
        ASSERT_NE(serverKey_, nullptr);
        CertificateRequest client{{u"terminal 7", u"", u"", u"", u"Orrinwave", u""}, 30, u"client pass"};
        made = CreateClientCertificate(File("server.pem"), kServerPassword, File("client.p12"), client, folder_->Path());
        ASSERT_TRUE(made.Ok) << ToUtf8(made.Message);
        ASSERT_EQ(RunCommand("openssl pkcs12 -in '" + File("client.p12") +
                             "' -clcerts -nokeys -passin 'pass:client pass' -out '" + File("client.crt") + "' 2>/dev/null"),
                  0);
    }
    static void TearDownTestSuite()
    {
        PKeyFree()(serverKey_);
        serverKey_ = nullptr;
        delete folder_;
        folder_ = nullptr;
    }
    static std::string File(const std::string& name) { return folder_->Path() + "/" + name; }

    // A self-signed certificate on the server key (as "Renew" makes it).
    static GeneratorResult Renew(const std::string& name, CertificateSubject subject, int days,
                                 const std::u16string& password = kServerPassword)
    {
        return RenewServerCertificate(File(name), serverKey_, {std::move(subject), days, password}, folder_->Path());
    }

    static TempFolder* folder_;
    static evp_pkey_st* serverKey_;
};
TempFolder* CertificatesTest::folder_ = nullptr;
evp_pkey_st* CertificatesTest::serverKey_ = nullptr;

TEST_F(CertificatesTest, ServerCertificateIsVersion3SelfSignedAuthorityWithEncryptedKey)
{
    std::string text = Sh("openssl x509 -in '" + File("server.pem") + "' -noout -text -nameopt oneline");
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (4096 bit)"), std::string::npos);
    EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos);
    const std::string name = "CN = tessaline.example, C = DE, L = Hamburg, ST = Hamburg State, O = Orrinwave, OU = Terminals";
    EXPECT_EQ(Line(text, "Subject: "), "Subject: " + name);
    EXPECT_EQ(Line(text, "Issuer: "), "Issuer: " + name);
    EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:TRUE"), std::string::npos) << text;
    EXPECT_NE(text.find("Digital Signature, Key Encipherment, Certificate Sign"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Subject Key Identifier"), std::string::npos);
    EXPECT_EQ(text.find("Extended Key Usage"), std::string::npos);

    // 20 octets, top bit clear: at least 64 bits, never the old fixed 1.
    std::string serial = Sh("openssl x509 -in '" + File("server.pem") + "' -noout -serial");
    std::string hex = serial.substr(serial.find('=') + 1);
    hex.erase(hex.find_last_not_of("\n") + 1);
    EXPECT_GE(hex.size(), 16u) << serial;
    EXPECT_LE(hex.size(), 40u);
    std::string other = Sh("openssl x509 -in '" + File("client.crt") + "' -noout -serial");
    EXPECT_NE(serial, other);

    // The key: PKCS#8 under PBES2 with AES-256-CBC, opened only by its pass phrase.
    std::string pem = ReadFile(File("server.pem"));
    ASSERT_NE(pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
    WriteFile(File("key-only.pem"), pem.substr(pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----")));
    std::string asn = Sh("openssl asn1parse -in '" + File("key-only.pem") + "'");
    EXPECT_NE(asn.find("PBES2"), std::string::npos) << asn;
    EXPECT_NE(asn.find("aes-256-cbc"), std::string::npos);
    EXPECT_EQ(RunCommand("openssl pkey -in '" + File("server.pem") + "' -noout -passin 'pass:" + kServerPasswordUtf8 +
                         "' 2>/dev/null"),
              0);
    EXPECT_NE(RunCommand("openssl pkey -in '" + File("server.pem") + "' -noout -passin pass:server 2>/dev/null"), 0);

    struct stat st{};
    ASSERT_EQ(::stat(File("server.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(::stat(File("client.p12").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(CertificatesTest, ValidityIsExactlyTheDaysAskedForUpTo36500)
{
    for (int days : {1, 24855, 24856, 36500}) {
        SCOPED_TRACE(days);
        std::string name = "days" + std::to_string(days) + ".pem";
        GeneratorResult made = Renew(name, {u"only cn", u"", u"", u"", u"", u""}, days);
        ASSERT_TRUE(made.Ok) << ToUtf8(made.Message);
        std::string dates = Sh("openssl x509 -in '" + File(name) + "' -noout -startdate -enddate -subject -issuer");
        time_t begin = DateSeconds(Line(dates, "notBefore="));
        time_t end = DateSeconds(Line(dates, "notAfter="));
        EXPECT_EQ(end - begin, static_cast<time_t>(days) * 86400) << dates;
        EXPECT_EQ(Line(dates, "subject="), "subject=CN = only cn");
        EXPECT_EQ(Line(dates, "issuer="), "issuer=CN = only cn");
        EXPECT_EQ(ToUtf8(DescribeCertificate(ReadCertificateFile(File(name)).get()).Expiration),
                  CommandOutput("date -u -d '" + Line(dates, "notAfter=").substr(9) + "' '+%Y/%m/%d  %H:%M:%S' | tr -d '\\n'"));
    }
    for (int days : {0, -1, 36501}) {
        GeneratorResult refused = Renew("refused.pem", {u"x", u"", u"", u"", u"", u""}, days);
        EXPECT_FALSE(refused.Ok);
        EXPECT_EQ(refused.Message, days > 0 ? u"Expiration days can not be more than 36500!"
                                            : u"Expiration days must be a positive value!");
        EXPECT_FALSE(std::filesystem::exists(File("refused.pem")));
    }
}

TEST_F(CertificatesTest, FingerprintsAndExpirationMatchTheOpensslTool)
{
    CertificateDetails details = DescribeCertificate(ReadCertificateFile(File("server.pem")).get());
    std::string tool = Sh("openssl x509 -in '" + File("server.pem") + "' -noout -fingerprint -sha256");
    std::string expected = tool.substr(tool.find('=') + 1);
    expected.erase(expected.find_last_not_of('\n') + 1);
    for (char& c : expected)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(ToUtf8(details.CertificateFingerprint), expected);
    EXPECT_EQ(details.CertificateFingerprint.size(), 95u);

    std::string pub = CommandOutput("openssl x509 -in '" + File("server.pem") +
                                    "' -noout -pubkey | openssl rsa -pubin -RSAPublicKey_out -outform DER 2>/dev/null"
                                    " | sha256sum | cut -c1-64");
    std::string colons;
    for (size_t i = 0; i + 1 < pub.size() && i < 64; i += 2)
        colons += (i ? ":" : "") + pub.substr(i, 2);
    EXPECT_EQ(ToUtf8(details.PublicKeyFingerprint), colons);

    std::string end = Sh("openssl x509 -in '" + File("server.pem") + "' -noout -enddate");
    EXPECT_EQ(ToUtf8(details.Expiration),
              CommandOutput("date -u -d '" + Line(end, "notAfter=").substr(9) + "' '+%Y/%m/%d  %H:%M:%S' | tr -d '\\n'"));

    // Stored forms: UTCTime 50-99 is 19xx, 00-49 is 20xx; GeneralizedTime from 2050.
    struct Case
    {
        const char* stored;
        bool utc;
        const char16_t* shown;
    } cases[] = {
        {"491231235959Z", true, u"2049/12/31  23:59:59"},
        {"500101000000Z", true, u"1950/01/01  00:00:00"},
        {"991231120000Z", true, u"1999/12/31  12:00:00"},
        {"20500101000000Z", false, u"2050/01/01  00:00:00"},
        {"21260314010203Z", false, u"2126/03/14  01:02:03"},
    };
    for (const Case& c : cases) {
        ASN1_TIME* time = ASN1_TIME_new();
        ASSERT_EQ(c.utc ? ASN1_UTCTIME_set_string(time, c.stored) : ASN1_GENERALIZEDTIME_set_string(time, c.stored), 1);
        EXPECT_EQ(ExpirationText(time), c.shown) << c.stored;
        ASN1_TIME_free(time);
    }
}

TEST_F(CertificatesTest, ClientPkcs12UsesTheTerminalAlgorithmsAndVerifiesAfterRenew)
{
    std::string info = Sh("openssl pkcs12 -info -noout -in '" + File("client.p12") + "' -passin 'pass:client pass'");
    EXPECT_NE(info.find("MAC: sha1, Iteration 2048"), std::string::npos) << info;
    EXPECT_NE(info.find("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos);
    EXPECT_NE(info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos);
    EXPECT_EQ(info.find("RC2"), std::string::npos);
    // The friendly name sits on both bags.
    std::string bags = Sh("openssl pkcs12 -in '" + File("client.p12") + "' -passin 'pass:client pass' -nodes");
    size_t first = bags.find("friendlyName: terminal 7");
    EXPECT_NE(first, std::string::npos) << bags;
    EXPECT_NE(bags.find("friendlyName: terminal 7", first + 1), std::string::npos);
    EXPECT_NE(RunCommand("openssl pkcs12 -info -noout -in '" + File("client.p12") + "' -passin pass:wrong >/dev/null 2>&1"),
              0);

    std::string text = Sh("openssl x509 -in '" + File("client.crt") + "' -noout -text -nameopt oneline");
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_EQ(Line(text, "Subject: "), "Subject: CN = terminal 7, O = Orrinwave");
    EXPECT_EQ(Line(text, "Issuer: "),
              "Issuer: CN = tessaline.example, C = DE, L = Hamburg, ST = Hamburg State, O = Orrinwave, OU = Terminals");
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
    EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos);
    EXPECT_NE(text.find("TLS Web Client Authentication"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos);
    EXPECT_EQ(text.find("DirName:"), std::string::npos); // key id only
    EXPECT_EQ(text.find("Certificate Sign"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (4096 bit)"), std::string::npos);

    EXPECT_EQ(Sh("openssl verify -CAfile '" + File("server.pem") + "' '" + File("client.crt") + "'"),
              File("client.crt") + ": OK\n");
    // A renewed authority (same key, new serial and dates) still accepts the old client.
    ASSERT_TRUE(Renew("renewed.pem", FullSubject(), 400).Ok);
    EXPECT_EQ(Sh("openssl verify -CAfile '" + File("renewed.pem") + "' '" + File("client.crt") + "'"),
              File("client.crt") + ": OK\n");
    CertificateDetails before = DescribeCertificate(ReadCertificateFile(File("server.pem")).get());
    CertificateDetails after = DescribeCertificate(ReadCertificateFile(File("renewed.pem")).get());
    EXPECT_NE(before.CertificateFingerprint, after.CertificateFingerprint);
    EXPECT_EQ(before.PublicKeyFingerprint, after.PublicKeyFingerprint);

    // The server pass phrase must open the issuing key; nothing is written otherwise.
    GeneratorResult wrong = CreateClientCertificate(File("server.pem"), u"wrong", File("never.p12"),
                                                    {{u"t", u"", u"", u"", u"", u""}, 1, u""}, folder_->Path());
    EXPECT_FALSE(wrong.Ok);
    EXPECT_EQ(wrong.Message, u"Error reading private key from server certificate file!");
    EXPECT_FALSE(std::filesystem::exists(File("never.p12")));
    GeneratorResult missing = CreateClientCertificate(File("nothing.pem"), kServerPassword, File("never.p12"),
                                                      {{u"t", u"", u"", u"", u"", u""}, 1, u""}, folder_->Path());
    EXPECT_EQ(missing.Message, u"Error opening server certificate file for reading the private key!");
}

int FailingBytes(unsigned char*, int) { return 0; }
int NoStatus() { return 0; }

TEST_F(CertificatesTest, NoRandomBytesNoCertificate)
{
    RAND_METHOD failing{};
    failing.bytes = FailingBytes;
    failing.status = NoStatus;
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    std::u16string message;
    X509Ptr certificate = MakeCertificate(CertificateKind::Server, serverKey_, {u"x", u"", u"", u"", u"", u""}, 5,
                                          nullptr, nullptr, message);
    ASSERT_EQ(RAND_set_rand_method(RAND_OpenSSL()), 1);
    EXPECT_EQ(certificate, nullptr);
    EXPECT_EQ(message, u"Error generating serial number!");
    EXPECT_NE(MakeCertificate(CertificateKind::Server, serverKey_, {u"x", u"", u"", u"", u"", u""}, 5, nullptr, nullptr,
                              message),
              nullptr);
}

TEST_F(CertificatesTest, EmptyPassPhraseStillEncryptsTheKey)
{
    ASSERT_TRUE(Renew("empty.pem", {u"empty", u"", u"", u"", u"", u""}, 10, u"").Ok);
    std::string pem = ReadFile(File("empty.pem"));
    EXPECT_NE(pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(RunCommand("openssl pkey -in '" + File("empty.pem") + "' -noout -passin pass: 2>/dev/null"), 0);
    EXPECT_NE(ReadPrivateKeyFile(File("empty.pem"), u"").get(), nullptr);
    EXPECT_EQ(ReadPrivateKeyFile(File("empty.pem"), u"x").get(), nullptr);
}

TEST_F(CertificatesTest, SubjectValuesTheLibraryRefusesAreNamedByField)
{
    struct Case
    {
        int field;
        std::u16string value;
        int refused;
    } cases[] = {
        {1, u"DEU", 1},           {1, u"D", 1},       {1, u"D\u00e9", 1},         {1, u"DE", -1},
        {0, std::u16string(64, u'c'), -1},  {0, std::u16string(65, u'c'), 0},
        {2, std::u16string(128, u'l'), -1}, {2, std::u16string(129, u'l'), 2},
        {3, std::u16string(129, u's'), 3}, {4, std::u16string(65, u'o'), 4},
        {5, std::u16string(64, u'\u00fc'), -1}, {5, std::u16string(65, u'u'), 5},
    };
    for (const Case& c : cases) {
        CertificateSubject subject{u"cn", u"", u"", u"", u"", u""};
        SubjectField(subject, c.field) = c.value;
        EXPECT_EQ(FindRefusedSubjectField(subject), c.refused) << c.field << " " << ToUtf8(c.value);
    }
    CertificateSubject subject{u"cn", u"USA", u"", u"", u"", u""};
    GeneratorResult refused = Renew("country.pem", subject, 5);
    EXPECT_FALSE(refused.Ok);
    EXPECT_EQ(refused.Message, u"(C) Country Name is not valid!");
    EXPECT_FALSE(std::filesystem::exists(File("country.pem")));
}

TEST_F(CertificatesTest, DetailsReadOnlyBoundedRegularFiles)
{
    ASSERT_EQ(::mkfifo(File("fifo.pem").c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadCertificateFile(File("fifo.pem")), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
    EXPECT_EQ(ReadCertificateFile(folder_->Path()), nullptr);
    std::string pem = ReadFile(File("server.pem"));
    // A certificate after more than the bound of padding is not read at all.
    WriteFile(File("huge.pem"), std::string(kMaxCertificateFileBytes, '\n') + pem);
    EXPECT_EQ(ReadCertificateFile(File("huge.pem")), nullptr);
    WriteFile(File("padded.pem"), std::string(1000, '\n') + pem);
    EXPECT_NE(ReadCertificateFile(File("padded.pem")), nullptr);
    EXPECT_EQ(ReadCertificateFile(File("absent.pem")), nullptr);
}

TEST_F(CertificatesTest, FailedWriteKeepsThePreviousFileAndModesNeverWiden)
{
    ASSERT_TRUE(Renew("keep.pem", {u"keep", u"", u"", u"", u"", u""}, 3).Ok);
    std::string before = ReadFile(File("keep.pem"));
    // A file size limit below the new file's size makes the write fail half-way.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    GeneratorResult failed = Renew("keep.pem", {u"other", u"", u"", u"", u"", u""}, 3);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(failed.Ok);
    EXPECT_EQ(failed.Message.rfind(u"Error writing certificate to file!", 0), 0u) << ToUtf8(failed.Message);
    EXPECT_EQ(ReadFile(File("keep.pem")), before);
    for (const auto& entry : std::filesystem::directory_iterator(folder_->Path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();

    // A replaced file keeps its group and a narrower mode; a wider one is cut to 0640.
    ASSERT_EQ(::chmod(File("keep.pem").c_str(), 0600), 0);
    gid_t group = ::geteuid() == 0 ? 4242 : ::getegid();
    ASSERT_EQ(::chown(File("keep.pem").c_str(), ::geteuid(), group), 0);
    ASSERT_TRUE(Renew("keep.pem", {u"keep", u"", u"", u"", u"", u""}, 3).Ok);
    struct stat st{};
    ASSERT_EQ(::stat(File("keep.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_gid, group);
    ASSERT_EQ(::chmod(File("keep.pem").c_str(), 0666), 0);
    ASSERT_TRUE(Renew("keep.pem", {u"keep", u"", u"", u"", u"", u""}, 3).Ok);
    ASSERT_EQ(::stat(File("keep.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A new file takes the group of the program folder.
    std::filesystem::create_directories(File("program"));
    gid_t programGroup = ::geteuid() == 0 ? 4343 : ::getegid();
    ASSERT_EQ(::chown(File("program").c_str(), ::geteuid(), programGroup), 0);
    ASSERT_TRUE(RenewServerCertificate(File("new.pem"), serverKey_, {{u"n", u"", u"", u"", u"", u""}, 3, u"p"},
                                       File("program"))
                    .Ok);
    ASSERT_EQ(::stat(File("new.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, programGroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The installed layout: the program folder's Connections.ini is a link into the data folder,
    // whose group the service reads through; a new file takes that group.
    if (::geteuid() == 0)
    {
        std::filesystem::create_directories(File("data"));
        ASSERT_EQ(::chown(File("data").c_str(), 0, 4444), 0);
        std::filesystem::create_symlink(File("data/Connections.ini"), File("program/Connections.ini"));
        ASSERT_TRUE(RenewServerCertificate(File("installed.pem"), serverKey_,
                                           {{u"n", u"", u"", u"", u"", u""}, 3, u"p"}, File("program"))
                        .Ok);
        ASSERT_EQ(::stat(File("installed.pem").c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, 4444u);
    }
}

TEST_F(CertificatesTest, LoaderStopsAtTheStepTheEngineWould)
{
    std::string pem = ReadFile(File("server.pem"));
    size_t keyAt = pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----");
    WriteFile(File("cert-only.pem"), pem.substr(0, keyAt));
    WriteFile(File("key-only.pem"), pem.substr(keyAt));
    std::filesystem::create_directories(File("\xe6\x9c\x8d\xe5\x8a\xa1/certs"));
    std::filesystem::copy_file(File("server.pem"), File("\xe6\x9c\x8d\xe5\x8a\xa1/certs/s.pem"));
    std::filesystem::create_directories(File("base"));
    std::filesystem::copy_file(File("server.pem"), File("base/relative.pem"),
                               std::filesystem::copy_options::overwrite_existing);
    // A pass phrase of 1024 UTF-8 bytes does not fit the callback; 1023 does.
    std::u16string longest(1023, u'p');
    ASSERT_TRUE(Renew("longest.pem", {u"l", u"", u"", u"", u"", u""}, 3, longest).Ok);
    EXPECT_TRUE(PassPhraseFits(longest));
    EXPECT_FALSE(PassPhraseFits(longest + u"p"));
    EXPECT_TRUE(PassPhraseFits(std::u16string(341, u'\u20ac')));
    EXPECT_FALSE(PassPhraseFits(std::u16string(342, u'\u20ac')));

    PathMapper paths;
    ASSERT_TRUE(paths.SetDrive(u'C', FromUtf8(folder_->Path())));
    auto f = [](const std::string& name) { return FromUtf8(File(name)); };
    struct Case
    {
        const char* what;
        TlsServerSettings settings;
        TlsLoadStep step;
    } cases[] = {
        {"good", {f("server.pem"), kServerPassword, false, u"", u""}, TlsLoadStep::Loaded},
        {"wrong pass phrase", {f("server.pem"), u"wrong", false, u"", u""}, TlsLoadStep::PrivateKey},
        {"no key", {f("cert-only.pem"), kServerPassword, false, u"", u""}, TlsLoadStep::PrivateKey},
        {"no certificate", {f("key-only.pem"), kServerPassword, false, u"", u""}, TlsLoadStep::Certificate},
        {"empty path", {u"", kServerPassword, false, u"", u""}, TlsLoadStep::Certificate},
        {"no CA list", {f("server.pem"), kServerPassword, true, u"", u""}, TlsLoadStep::VerifyLocations},
        {"CA list absent", {f("server.pem"), kServerPassword, true, f("none.pem"), u""}, TlsLoadStep::VerifyLocations},
        {"CA list", {f("server.pem"), kServerPassword, true, f("server.pem"), u"1.3"}, TlsLoadStep::Loaded},
        {"CA list off", {f("server.pem"), kServerPassword, false, f("none.pem"), u""}, TlsLoadStep::Loaded},
        {"non-Latin-1 path", {f("\xe6\x9c\x8d\xe5\x8a\xa1/certs/s.pem"), kServerPassword, false, u"", u""},
         TlsLoadStep::Loaded},
        {"drive path", {u"C:\\\u670d\u52a1\\certs\\s.pem", kServerPassword, false, u"", u"1.0"}, TlsLoadStep::Loaded},
        {"unmapped drive", {u"D:\\server.pem", kServerPassword, false, u"", u""}, TlsLoadStep::Certificate},
        {"relative to base", {u"relative.pem", kServerPassword, false, u"", u""}, TlsLoadStep::Loaded},
        {"longest pass phrase", {f("longest.pem"), longest, false, u"", u""}, TlsLoadStep::Loaded},
        {"pass phrase too long", {f("longest.pem"), longest + u"p", false, u"", u""}, TlsLoadStep::PrivateKey},
    };
    for (const Case& c : cases) {
        SSL_CTX* ctx = nullptr;
        EXPECT_EQ(LoadTlsServerContext(c.settings, paths, FromUtf8(File("base")), &ctx), c.step) << c.what;
        EXPECT_EQ(ctx != nullptr, c.step == TlsLoadStep::Loaded) << c.what;
        if (ctx && c.settings.MinimumTLSVersion == u"1.3") {
            EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
        }
        if (ctx && c.settings.RequireClientCertificate) {
            EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
        }
        SSL_CTX_free(ctx);
    }
}

} // namespace
} // namespace tess
