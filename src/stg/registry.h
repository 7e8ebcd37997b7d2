// The scheme registry: storage modules register creators by scheme at start-up;
// the sync job opens its source and destinations from their storage strings.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "proto/proto.h"

namespace ostrel::stg {

// A creator receives the whole storage string, scheme prefix included.
using SourceCreator = std::function<error(const std::string& cfg, std::unique_ptr<proto::Source>* out)>;
using DestCreator = std::function<error(const std::string& cfg, std::unique_ptr<proto::Destination>* out)>;

// The scheme of a storage string: two or more ASCII letters before a ":", or
// "" (a plain path).
std::string ParseProto(const std::string& path);

// Registration replaces an earlier creator of the same scheme. Call before any
// other thread runs; the tables are read without locks afterwards.
void RegisterSource(const std::string& scheme, SourceCreator creator);
void RegisterDest(const std::string& scheme, DestCreator creator);

// EINVAL when no creator is registered for the scheme; otherwise the
// creator's result, unchanged.
error OpenSource(const std::string& cfg, std::unique_ptr<proto::Source>* out);
error OpenDest(const std::string& cfg, std::unique_ptr<proto::Destination>* out);

// Splits cfg at ";" into destinations; one part opens directly, several open a
// fan-out over all of them. A failing part is named in the error without the
// value of its secret_key parameter.
error OpenMultiDest(const std::string& cfg, std::unique_ptr<proto::Destination>* out);

// The storage string with the value of every secret_key parameter removed.
std::string WithoutSecret(const std::string& cfg);

}  // namespace ostrel::stg
