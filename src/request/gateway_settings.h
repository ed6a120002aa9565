#pragma once

#include <cstddef>

#include "request/origin.h"

/// Room for a list setting: "Allowed recipients", "Allowed origins",
/// "Trusted proxies" are read whole up to this.
constexpr size_t kListSettingCapacity = 65536;

/// The gateway's own settings under SOFTWARE\Tovanel, read once per request.
/// A guarding value that is present but unusable takes its strict answer,
/// and the load writes one log line saying so.
struct GatewaySettings {
    /// False when the settings as a whole cannot be read: then nothing is
    /// mailed, and `unusable_reason` says why.
    bool usable;
    char unusable_reason[512];

    MethodRule methods;

    bool rate_limited;
    unsigned long submissions_per_minute;
    /// Null when no proxy is trusted.
    const char* trusted_proxies;

    bool space_guarded;
    /// Bytes that must stay free; with `space_guarded` and a value that
    /// cannot be used, every submission is refused.
    unsigned long long minimum_free_bytes;
    bool space_refuse_all;

    unsigned long max_recipients;

    /// Null when there is no honeypot.
    const char* honeypot_field;

    /// Null when origins are not checked; "" when the setting is unusable,
    /// so that no origin is listed.
    const char* allowed_origins;

    /// Null when unset: only bare local names pass. "" when unusable, so
    /// that no recipient passes.
    const char* allowed_recipients;

    /// Who gets the mail of a form that names no recipient: addresses or
    /// alias names, trusted like an alias. Null when unset; "" when
    /// unusable, which refuses such a submission.
    const char* default_recipient;

    /// Bytes that the files of one submission may hold together; 0 keeps
    /// no file.
    unsigned long max_upload_bytes;

    /// How much of a form-encoded body or a query string is decoded.
    size_t max_form_bytes;
    /// The charset named in every HTML answer's header; null when unset.
    const char* page_charset;
    /// The visitor's address goes to the mailer as Reply-To instead of as
    /// the sender, so that the mail passes the receivers' sender checks.
    bool visitor_as_reply_to;
};

/// Reads the settings into `settings`. The lists point into static storage
/// that lives until the process ends.
void gateway_settings_load(GatewaySettings* settings);
