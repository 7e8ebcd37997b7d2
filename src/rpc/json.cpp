/*
 * Parses JSON text into a Value with nlohmann's SAX interface, stopping after the first complete
 * value, and decodes Values into strings, integers and string lists with type and range checks.
 * ParseOne drives a FirstValue, which forwards each event to nlohmann's DOM builder and ends the
 * parse once a top-level value is complete. Member, ExpectObject and the Decode overloads then
 * read the result, and their type errors name the JSON kind, the field and the target type.
 * Compact prints a value without whitespace.
 */
#include "rpc/json.h"

#include <limits>

#include "bytes/io.h"
#include "fmt/fmt.h"
#include "rpc/header.h"

namespace ostrel::rpc::json {

namespace {

// Only the four JSON whitespace bytes count, and empty text also passes.
bool onlySpace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

// Collects the first complete value and stops the parser right after it.
class FirstValue : public nlohmann::json_sax<Value> {
 public:
  // nlohmann's own DOM builder does the work; this only tracks nesting depth
  // so parsing can stop once the first value is complete.
  explicit FirstValue(Value& out) : dom_(out, false) {}
  bool null() override { return dom_.null() && leaf(); }
  bool boolean(bool v) override { return dom_.boolean(v) && leaf(); }
  bool number_integer(number_integer_t v) override { return dom_.number_integer(v) && leaf(); }
  bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v) && leaf(); }
  bool number_float(number_float_t v, const string_t& s) override { return dom_.number_float(v, s) && leaf(); }
  bool string(string_t& v) override { return dom_.string(v) && leaf(); }
  bool binary(binary_t& v) override { return dom_.binary(v) && leaf(); }
  // Containers raise the depth on entry. Their end event runs leaf at the outer depth, so a closed
  // top-level object or array completes the document.
  bool start_object(std::size_t n) override { depth_++; return dom_.start_object(n); }
  bool key(string_t& v) override { return dom_.key(v); }
  bool end_object() override { depth_--; return dom_.end_object() && leaf(); }
  bool start_array(std::size_t n) override { depth_++; return dom_.start_array(n); }
  bool end_array() override { depth_--; return dom_.end_array() && leaf(); }
  // Keeps the position and message. Returning false stops the parse and leaves done false.
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& e) override {
    errPos_ = pos;
    errText_ = e.what();
    return false;
  }
  bool done = false;
  std::size_t errPos_ = 0;
  std::string errText_;

 private:
  // A value at depth 0 completes the document: returning false stops the parser.
  bool leaf() {
    if (depth_ == 0) done = true;
    return !done;
  }
  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  int depth_ = 0;
};

// Every type not listed, including each number kind, reports "number".
std::string kind(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::null: return "null";
    default: return "number";
  }
}

error typeError(const Value& v, std::string_view name, std::string_view type) {
  if (name.empty()) return errors::New(fmt::Format("json: cannot decode %s into %s", kind(v), type));
  return errors::New(fmt::Format("json: cannot decode %s into field %q of type %s", kind(v), name, type));
}

template <class T>
error decodeInt(const Value& v, T& out, std::string_view name, std::string_view type) {
  // Non-negative integers arrive as unsigned and only need the upper bound. For example, 70000
  // into uint16 fails.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return typeError(v, name, type);
    out = static_cast<T>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    // Signed values check the lower bound and compare positives as unsigned, so no cast can
    // overflow. For example, -1 into uint32 fails because it is below 0.
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return typeError(v, name, type);
    out = static_cast<T>(i);
    return {};
  }
  return typeError(v, name, type);
}

}  // namespace

error ParseOne(std::string_view text, Value& out) {
  out = Value();
  // Empty or whitespace-only text reads as end of input.
  if (onlySpace(text)) return io::ErrEOF;
  FirstValue sax(out);
  // The final false lets text continue after the first value, so "{} x" parses as {}.
  Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
  if (sax.done) return {};
  // An error at or past the end of the text counts as text that ended too early, not as bad JSON.
  if (sax.errPos_ >= text.size()) return io::ErrUnexpectedEOF;
  std::string why = sax.errText_;
  // Keep the parser's own reason, without its internal exception tag.
  if (auto p = why.find("] "); p != std::string::npos) why = why.substr(p + 2);
  // A failed parse never leaves a partial value in out.
  out = Value();
  return errors::New("invalid JSON: " + why);
}

const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // Without an exact match, the first key equal to it ignoring ASCII case, in iteration order,
  // wins.
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (EqualFold(i.key(), key)) return &*i;
  return nullptr;
}

error ExpectObject(const Value& v, std::string_view what) {
  // null passes like an object, so a null member is not an error.
  if (v.is_object() || v.is_null()) return {};
  return errors::New(fmt::Format("json: cannot decode %s into %s", kind(v), what));
}

error Decode(const Value& v, std::string& out, std::string_view name) {
  if (!v.is_string()) return typeError(v, name, "string");
  out = v.get<std::string>();
  return {};
}
error Decode(const Value& v, int64_t& out, std::string_view name) { return decodeInt(v, out, name, "int64"); }
error Decode(const Value& v, int32_t& out, std::string_view name) { return decodeInt(v, out, name, "int32"); }
error Decode(const Value& v, uint32_t& out, std::string_view name) { return decodeInt(v, out, name, "uint32"); }
error Decode(const Value& v, uint16_t& out, std::string_view name) { return decodeInt(v, out, name, "uint16"); }

error Decode(const Value& v, std::vector<std::string>& out, std::string_view name) {
  if (!v.is_array()) return typeError(v, name, "[]string");
  out.clear();
  // On a bad element the error names the field, and out keeps the elements before it plus one
  // empty slot.
  for (const auto& e : v) {
    out.emplace_back();
    if (error err = Decode(e, out.back(), name)) return err;
  }
  return {};
}

std::string Compact(const nlohmann::ordered_json& v) {
  // No indentation or newlines, non-ASCII kept as UTF-8, and invalid UTF-8 replaced instead of
  // throwing.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ostrel::rpc::json
