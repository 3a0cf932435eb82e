// Identification payloads as a terminal builds them, for tests that play the terminal.
#pragma once

#include "common/TextHelpers.h"
#include "engine/session/LoginCrypto.h"

#include <string>

namespace tess::test
{

// Separated identification: version, product, terminal, device, program version, password
// proof, encryption, client time-out and tries, user, and the last field.
inline std::string Separated(const std::string& version, const std::string& product, int terminal,
                      const std::string& proof, const std::string& timeout = "", const std::string& tries = "")
{
    return "\x08" + version + "\x08" + product + "\x08" + std::to_string(terminal) + "\x08" + "dev\x08" + "5.1\x08" +
           proof + "\x08" + "1\x08" + timeout + "\x08" + tries + "\x08" + "ann\x08" + "0";
}

inline std::string Proof(const std::string& password)
{
    return ToUtf8(MakeCommunicationProof(Widen(password), u"PQRSTU"));
}

} // namespace tess::test
