// Decoding of the service's JSON replies into records. A member is found by
// its exact key first and then by a key that differs only in letter case;
// members a record does not name are ignored, and null leaves a field as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace ostrel::rpc::json {

using Value = nlohmann::json;

// Parses the first JSON value of text; later bytes are ignored. An input with
// no value at all gives io::ErrEOF, one that stops inside a value
// io::ErrUnexpectedEOF.
error ParseOne(std::string_view text, Value& out);

// The member named key of obj, or null.
const Value* Member(const Value& obj, std::string_view key);

// Decoders of one value into a field; name is used in the error text.
error Decode(const Value& v, std::string& out, std::string_view name = "");
error Decode(const Value& v, int64_t& out, std::string_view name = "");
error Decode(const Value& v, int32_t& out, std::string_view name = "");
error Decode(const Value& v, uint32_t& out, std::string_view name = "");
error Decode(const Value& v, uint16_t& out, std::string_view name = "");
error Decode(const Value& v, std::vector<std::string>& out, std::string_view name = "");

// The member key of obj into out, when present and not null.
template <class T>
error Field(const Value& obj, std::string_view key, T& out) {
  const Value* m = Member(obj, key);
  if (!m || m->is_null()) return {};
  return Decode(*m, out, key);
}

// Fails unless v is an object (or null); records are decoded only from objects.
error ExpectObject(const Value& v, std::string_view what);

// Encodes a value as compact JSON; invalid UTF-8 in texts becomes U+FFFD.
std::string Compact(const nlohmann::ordered_json& v);

}  // namespace ostrel::rpc::json
