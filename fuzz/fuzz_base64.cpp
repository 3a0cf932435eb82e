// The lenient Base64 decoder on any text, and the encoder/decoder round trip.
#include "common/Base64.h"
#include "fuzz/FuzzSupport.h"

#include <string>

using namespace tess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bool skipInvalid : {false, true})
    {
        CBase64 decoder;
        if (decoder.Decode(text.data(), text.size(), skipInvalid))
        {
            fuzz::Check(decoder.GetDecodedLength() <= text.size(), "decoded length beyond the input");
            // Touch every decoded byte so ASan sees a short buffer.
            volatile uint8_t sum = 0;
            for (size_t i = 0; i < decoder.GetDecodedLength(); ++i)
            {
                sum = static_cast<uint8_t>(sum + decoder.GetData()[i]);
            }
            (void)sum;
        }
        CBase64 textDecoder;
        (void)textDecoder.DecodeText(text.c_str(), skipInvalid);
        std::string once = CBase64::DecodeToString(text, skipInvalid);
        fuzz::Check(once.size() <= text.size(), "decoded text longer than the input");
    }

    std::string encoded = CBase64::Encode(text);
    fuzz::Check(encoded.size() == (text.size() + 2) / 3 * 4, "encoded length");
    fuzz::Check(CBase64::DecodeToString(encoded, false) == text, "round trip");
    fuzz::Check(CBase64::DecodeToString(encoded, true) == text, "round trip skipping invalid");

    CBase64 encoder;
    if (encoder.EncodeBuffer(data, size))
    {
        fuzz::Check(std::string(encoder.GetText(), encoder.GetTextLength()) == encoded, "EncodeBuffer differs");
    }
    return 0;
}
