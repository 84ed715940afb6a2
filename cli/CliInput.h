#pragma once

#include <string>

// Checks of what the user gives the tool: dates and camera addresses.
namespace cli {

// 2026-12-16, or with a time of day: 2026-12-16T08:30 (seconds optional); a
// day or time that exists (no 2026-13-45, no 2026-02-29, no 24:00).
bool IsDateOrTime(const std::string& text);

// Where a camera address came from. A report is written by cameras' answers
// and anyone's editor; the command line is the user's own, who may aim at
// virtual cameras on loopback.
enum class TargetSource { CommandLine, Report };

// Why the IPv4 address `ip` (dotted, as IsIpv4Address takes it) is no
// camera's to ask, as the search's rules decide, or empty when it may be
// asked: 0.0.0.0/8, multicast (224/4) and the limited broadcast never are;
// loopback (127/8) only from the command line.
std::string RefusedTarget(const std::string& ip, TargetSource source);

}  // namespace cli
