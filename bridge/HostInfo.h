#pragma once
// What the host tells the page about the machine it runs on, and the check of links the
// page may open.

#include <string>

#include "platform/Value.h"

namespace morvane {

// The machine id of the systemd/D-Bus machine-id file at path (32 hexadecimal digits) as
// 36 upper-case characters in groups of 8, 4, 4, 4 and 12 joined by hyphens; "" when the
// file cannot be read or holds anything else.
std::string machineIdFrom(const std::string& path);

// The font file fontconfig picks for family; "" when it picks none.
std::string systemFontFile(const std::string& family);

// The computer's host name; "this computer" when it has none.
std::string computerName();

// True for a string that parses as an absolute URI whose scheme is exactly "https".
bool isWebsiteLink(const Value* url);

}  // namespace morvane
