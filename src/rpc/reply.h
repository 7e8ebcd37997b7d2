// Reading replies: decoding a JSON reply body and releasing a reply.
#pragma once

#include <functional>
#include <type_traits>
#include <vector>

#include "errors/error.h"
#include "rpc/json.h"
#include "rpc/transport.h"

namespace ostrel::rpc {

// Reads the rest of resp's body and decodes its first JSON value into out.
error DecodeBody(Response& resp, json::Value& out);

// Reads the rest of the body, throws it away and closes the body.
void DrainAndClose(Response& resp);

// The raw JSON value, for callers that want no record.
inline error DecodeJSON(const json::Value& v, json::Value& out) {
  out = v;
  return {};
}

template <class T>
error DecodeJSON(const json::Value& v, std::vector<T>& out);

// The caller's result record, or none. Any type with an
// `error DecodeJSON(const json::Value&, T&)` found by argument lookup serves.
class Ret {
 public:
  Ret() = default;
  Ret(std::nullptr_t) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, Ret>)
  Ret(T& rec) : fn_([p = &rec](const json::Value& v) { return DecodeJSON(v, *p); }) {}
  template <class T>
  Ret(T* rec) {
    if (rec) fn_ = [rec](const json::Value& v) { return DecodeJSON(v, *rec); };
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }
  error Decode(const json::Value& v) const { return fn_(v); }

 private:
  std::function<error(const json::Value&)> fn_;
};

template <class T>
error DecodeJSON(const json::Value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return errors::New("json: cannot decode " + std::string(v.type_name()) + " into a list");
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    out.emplace_back();
    if (error err = DecodeJSON(e, out.back())) return err;
  }
  return {};
}

}  // namespace ostrel::rpc
