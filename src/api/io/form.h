// The form upload: one object stored with a single multipart/form-data POST
// to conf::UP_HOST carrying the upload token, the key, optional fields and the
// content. The content is streamed, never held in memory.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "bytes/io.h"
#include "errors/error.h"
#include "rpc/client.h"

namespace ostrel::form {

struct PutExtra {
  // Extra form fields, sent after "token" and "key".
  std::map<std::string, std::string> Params;
  // The Content-Type of the file part; empty: the part has none.
  std::string MimeType;
  // CRC-32 (IEEE) of the content, sent as "crc32" only when CheckCrc != 0.
  uint32_t Crc32 = 0;
  uint32_t CheckCrc = 0;
};

// Stores size bytes of data under key. The reply is decoded into ret when
// given; a reply other than 200 or 204 is returned as rpc::ErrorInfo. data
// must yield exactly size bytes: a shorter or longer stream fails the request
// before it is complete. extra may be null.
error Put2(rpc::Logger* l, rpc::Ret ret, const std::string& uptoken, const std::string& key, io::Reader& data,
           int64_t size, const PutExtra* extra);

// The same through the given client instead of rpc::DefaultClient().
error Put2(const rpc::Client& c, rpc::Logger* l, rpc::Ret ret, const std::string& uptoken, const std::string& key,
           io::Reader& data, int64_t size, const PutExtra* extra);

// The multipart framing of one upload: everything before the content, and
// the closing line after it.
struct Multipart {
  std::string boundary;
  std::string head;
  std::string tail;
};
// Fails, before anything is sent, on a MIME type or field name that would
// break the part headers.
error buildMultipart(const std::string& uptoken, const std::string& key, const PutExtra& extra, Multipart& out);

// The filename parameter for key: "filename" for an empty key; backslashes and
// double quotes escaped with a backslash, CR and LF percent-encoded.
std::string escapeFileName(const std::string& key);

}  // namespace ostrel::form
