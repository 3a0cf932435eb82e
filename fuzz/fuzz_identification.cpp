// The identification and login payloads of frame "01" in every form: fixed-position,
// 0x08-separated (versions 2 to 4, version 3 encrypted) and the second "01" of a version-4 login.
#include "engine/session/Identification.h"
#include "common/TextHelpers.h"
#include "fuzz/FuzzSupport.h"

#include <string>

using namespace tess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const SecuritySettings security;
    std::string_view payload(reinterpret_cast<const char*>(data), size);

    (void)IsSeparatedIdentification(payload);
    (void)IdentificationProtocol(payload);
    Identification fixed;
    if (ParseFixedIdentification(payload, fixed) == IdentificationResult::Ok)
    {
        fuzz::Check(payload.size() >= kFixedIdentificationMinimum, "short fixed identification accepted");
        (void)NormalizeProductCode(fixed.ProductCode);
    }
    Identification separated;
    (void)ParseSeparatedIdentification(payload, u"secret", security, separated);
    (void)NormalizeProductCode(separated.ProductCode);
    Identification login;
    (void)ParseLoginIdentification(payload, login);

    int utf8 = 0;
    (void)ApplyVersionRules(Widen(payload), utf8);
    fuzz::Check(utf8 == 0 || utf8 == 1, "UTF-8 flag out of range");
    return 0;
}
