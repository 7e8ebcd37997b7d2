// Process-wide settings of the storage service client: the default key pair,
// the endpoints and the user agent. They are fixed at start-up.
#pragma once

#include <string>

#include "errors/error.h"

namespace ostrel::conf {

// The default key pair, used by an operation given no key pair. Empty.
extern std::string ACCESS_KEY;
extern std::string SECRET_KEY;

// Base URLs (scheme and host, no trailing "/") of the resource-management and
// upload endpoints. The environment variables OSTREL_RS_HOST and
// OSTREL_UP_HOST, read once at start-up, override the public endpoints.
extern std::string RS_HOST;
extern std::string UP_HOST;

// The client library version written into the user agent.
extern const std::string version;

// "invalid user format".
extern const error ErrInvalidUserFormat;

// Sets the user part of the user agent. Letters, digits, "_", "." and "-"
// only (the empty text too); anything else leaves the user agent unchanged.
error SetUser(const std::string& user);

// "ZelvaneCpp/<version> (<os>; <arch>; <user>) <runtime>".
std::string formatUserAgent(const std::string& user);

}  // namespace ostrel::conf
