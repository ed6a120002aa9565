#pragma once

// The sysexits values the mailer ends with, so that a caller can tell a
// failure worth retrying (75) from one that is not.
constexpr int kExitSent = 0;
constexpr int kExitUsage = 64;
constexpr int kExitBadAddress = 65;
constexpr int kExitNoInput = 66;
constexpr int kExitUnavailable = 69;
constexpr int kExitTemporary = 75;
constexpr int kExitProtocol = 76;
constexpr int kExitConfig = 78;
