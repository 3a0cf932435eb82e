// Payload decryption on any buffer, with and without an IV, and the encrypt/decrypt round trip.
// The first input byte picks the pass phrase length.
#include "common/DCipher.h"
#include "common/TextHelpers.h"
#include "fuzz/FuzzSupport.h"

#include <string>

using namespace tess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const SecuritySettings settings;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::u16string password = u"TessalineSecret";
    if (!input.empty())
    {
        size_t length = static_cast<uint8_t>(input[0]) % 40;
        input.remove_prefix(1);
        if (length > 0 && length <= input.size())
        {
            password = FromUtf8(input.substr(0, length));
            input.remove_prefix(length);
        }
    }

    for (bool withIv : {false, true})
    {
        std::string out = "untouched";
        int result = -1;
        bool ok = DecryptBuffer(password, input, out, withIv, settings, &result);
        fuzz::Check(ok == (result == kCipherOk), "result code and return value disagree");
        if (!ok)
        {
            fuzz::Check(out == "untouched", "a failed decryption changed the output");
        }
        else
        {
            fuzz::Check(out.size() <= input.size(), "plain text longer than the cipher text");
        }
        DCipher cipher;
        std::string direct;
        (void)cipher.CheckHeader(input, withIv);
        (void)cipher.Decrypt("pass", input, withIv, direct);
    }

    if (input.size() <= 3 * kCipherChunkSize)
    {
        for (bool withIv : {false, true})
        {
            std::string cipherText;
            int result = -1;
            if (!EncryptBuffer(password, input, cipherText, withIv, settings, &result))
            {
                fuzz::Fail("encryption failed");
            }
            std::string plain;
            fuzz::Check(DecryptBuffer(password, cipherText, plain, withIv, settings, &result), "round trip refused");
            fuzz::Check(plain == input, "round trip changed the data");
        }
    }
    return 0;
}
