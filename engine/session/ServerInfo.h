// The answers of the information requests: the server's name and network adapters, and the
// date and time texts.
#pragma once

#include <cstdint>
#include <string>

namespace tess
{

// The network adapters that have a hardware address, loopback and tunnels left out, in the
// kernel's interface order. `hardware` gets one "00:1A:2B:3C:4D:5E" line per adapter and
// `ipv4` the adapter's first IPv4 address on the same line (an empty line when it has none);
// lines are separated by CR. Empty result on success, else the reason (both lists empty).
std::u16string GetServerAddresses(std::u16string& hardware, std::u16string& ipv4);

// The host name as a terminal sees it: up to the first ".", upper case, at most 15 characters
// (the length of a NetBIOS name). Empty when it cannot be read.
std::u16string GetServerComputerName();

// "GET SERVER INFO": name, adapter count, hardware list and IPv4 list separated by 0x08.
std::u16string BuildServerInfo();

// "DATETIME": local YYYYMMDD followed by HHMMSShh (16 digits).
std::u16string BuildDateTimeAnswer();

// The answer to the end frame "98": empty, or (when sendDateTime) the local YYYYMMDDHHMMSSmmm,
// or with `utc` "UTC" followed by the same 17 digits in UTC.
std::u16string BuildEndAnswer(bool sendDateTime, bool utc);

} // namespace tess
