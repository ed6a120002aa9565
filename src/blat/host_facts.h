#pragma once

#include <string>

/// Hex text from the system's random source, mixed with the time and the
/// process id, so that two mails never share a Message-ID.
std::string unique_token();

/// This machine's name for EHLO when it is a plain host name, else "localhost".
std::string host_name();
