// Body encodings of the HTTP forwarding ("51", field 8): how the terminal's body text becomes
// the bytes sent, and how the response bytes come back to the terminal.
//
//   type 0  sent in Windows-1252; response up to its first NUL, read as Windows-1252, as UTF-8
//   type 2  sent as UTF-7;        response up to its first NUL, read as UTF-7, as UTF-8
//   type 3  sent as UTF-16LE;     response read as UTF-16LE up to its first NUL unit, as UTF-8
//   type 4  Base64 text decoded to bytes (CR and LF dropped first); response unchanged
//   other   sent as UTF-8;        response unchanged
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tess
{

std::string EncodeHttpBody(std::u16string_view body, int32_t encodingType);
std::string DecodeHttpResponse(std::string_view response, int32_t encodingType);
// The same, the bytes handed on as they are when the encoding leaves them unchanged.
std::string DecodeHttpResponseFrom(std::string&& response, int32_t encodingType);

// What encoding the body text may hold at most: its bytes and the copies made on the way.
int64_t EncodedHttpBodyBound(std::u16string_view body, int32_t encodingType);
// What decoding `bytes` response bytes (DecodeHttpResponseFrom) may hold at most beside them.
int64_t DecodedHttpResponseBound(int64_t bytes, int32_t encodingType);

// UTF-7 (RFC 2152): direct characters of set D, blank, tab, CR and LF; "+" as "+-"; the rest
// in modified Base64 of UTF-16BE, each run closed by "-".
std::string EncodeUtf7(std::u16string_view text);
// Decodes UTF-7 bytes; a negative length reads up to the first NUL byte. Bytes above 0x7F
// outside a Base64 run are taken as Latin-1; a run's leftover bits are dropped.
std::u16string ReadHttpResponseText(const char* bytes, int64_t length);

} // namespace tess
