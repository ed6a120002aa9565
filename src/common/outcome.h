#pragma once

/// How a request ended, which decides its answer: each is one row of the
/// answer table (pages/answer.cpp).
enum class Outcome {
    NoSubmission,   ///< No method, or a GET without a query: nothing to record.
    Challenge,      ///< A proof-of-work challenge, answered as JSON.
    NoChallenge,    ///< A challenge asked for while there is no usable key.
    Preflight,      ///< A CORS preflight from a listed origin.
    OtherMethod,    ///< A method that submits nothing (HEAD, PUT, ...).
    MethodRefused,  ///< A GET while only POST is allowed.
    RateLimited,    ///< Over "Submissions per minute".
    NoSpace,        ///< Below "Minimum free space".
    NotRecorded,    ///< The message file or an uploaded file could not be written.
    Held,           ///< Recorded and not mailed, answered as if mailed.
    MissingFields,  ///< A field of Tovanel-Required missing or blank.
    Refused,        ///< Recorded; the settings, origin or recipients forbid the mail.
    BotRefused,     ///< Recorded; a bot check failed and "Bot verdict" is refuse.
    NotMailed,      ///< Recorded; the mailer failed.
    Mailed,
};
