#pragma once

#include <string>

#include "blat/outcome.h"
#include "blat/plan.h"

/// Runs one SMTP session through libcurl: the envelope from `plan`, the
/// already composed `message` as the data, AUTH with `plan.login` and
/// `password` when a login is set; with a login, a server that offers no
/// AUTH gets no envelope (Failure::NoAuthOffered). `ca_certificates`, when
/// not empty, is the PEM text of extra trusted roots, used instead of the
/// system's bundle file; when empty, the system's roots are looked up in its
/// certificate directory. Sets up and releases the library's global state
/// itself. Never prints anything itself.
SessionOutcome smtp_send(const Plan& plan, const std::string& password, const std::string& ca_certificates,
                         const std::string& message);

/// The kind of failure that a CURLcode stands for.
Failure failure_of(int curl_code);
