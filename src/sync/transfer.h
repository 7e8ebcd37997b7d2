// The single steps of the sync loop: naming the destination key, copying one
// object, deleting one, and comparing content etags.
#pragma once

#include <string>

#include "proto/proto.h"

namespace ostrel::sync {

// The destination key of a source key: the key itself, or its last path
// component when the directory structure is ignored.
std::string keyOf(const std::string& key, bool ignoreDirStructure);

// Streams srcKey from src to destKey on dest. An error of src.Open comes back
// unwrapped, so that proto::ErrFileEditing stays recognisable.
// sent, when given, receives the size of the file sent.
error putFile(proto::Source& src, proto::Destination& dest, const std::string& srcKey, const std::string& destKey,
              int64_t* sent = nullptr);

// Deletes key at dest; an object that is already gone counts as deleted.
error deleteFile(proto::Destination& dest, const std::string& key);

// Whether dest already holds the content of srcKey under destKey. The source
// is read only when the destination reports an etag.
bool hasSameFileOnDest(proto::Source& src, proto::Destination& dest, const std::string& srcKey,
                       const std::string& destKey);

// The content etag of a source object, or "" when it cannot be read.
std::string calSrcContentEtag(proto::Source& src, const std::string& srcKey);

}  // namespace ostrel::sync
