// Registers the local storage in the scheme registry: a plain directory path
// (no scheme) and "local:" storage strings, as source and as destination.
#pragma once

#include <memory>
#include <string>

#include "proto/proto.h"

namespace ostrel::stg::local {

// Call once at start-up, before other threads run.
void Register();

// The creators: the whole string is a directory path.
error OpenSource(const std::string& rootDir, std::unique_ptr<proto::Source>* out);
error OpenDest(const std::string& rootDir, std::unique_ptr<proto::Destination>* out);
// The string is "local:" and a query with "base" and "symlink".
error OpenSourceEx(const std::string& cfg, std::unique_ptr<proto::Source>* out);
error OpenDestEx(const std::string& cfg, std::unique_ptr<proto::Destination>* out);

}  // namespace ostrel::stg::local
