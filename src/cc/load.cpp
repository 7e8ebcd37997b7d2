/*
 * Loads JSON configuration files into a Field list. readFile reads the file under a size cap,
 * trimComments strips the comments, and DecodeJSON drives nlohmann's SAX parser with a Decoder.
 * The Decoder writes top-level scalar members straight into the Field targets. It tracks the
 * nesting depth, the field chosen by the last key, and two errors. A stop error aborts parsing,
 * while a type error records only the first mismatch and lets parsing go on.
 */
#include "cc/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

namespace ostrel::cc {

namespace {

// Folds only ASCII letters; any other byte must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Bytes outside printable ASCII as \xNN, so that a message quoting the input
// stays one clean line.
std::string printable(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      // For example, byte 0xff becomes "\xff".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Falls through to boolean, the remaining alternative of the variant.
const char* typeName(const Field& f) {
  if (std::holds_alternative<std::string*>(f.target)) return "a string";
  if (std::holds_alternative<int64_t*>(f.target)) return "an integer";
  return "a boolean";
}

// Decodes the members of the top-level object as the parser reports them, in
// input order, so nothing but the current key is held. Nested values are
// only counted, never built.
class Decoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Decoder(const std::vector<Field>& fields) : fields_(fields) {}

  // The first syntax or nesting error; else the first type error.
  error result(bool parsed) const {
    // A stop error wins over a type error, so a syntax error later in the text is still reported
    // after a mismatch.
    if (!parsed) return stopErr_ ? stopErr_ : errors::New("json: parse failed");
    return typeErr_;
  }

  bool null() override {
    // member is still called so the pending key's field is consumed, and a null standing alone at
    // the top passes.
    member("null");  // leaves the member as it is
    return true;
  }
  bool boolean(bool v) override {
    assign<bool*>(member("bool"), "bool", v);
    return true;
  }
  bool number_integer(number_integer_t v) override {
    std::string what = "number " + std::to_string(v);
    assign<int64_t*>(member(what), what, static_cast<int64_t>(v));
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    std::string what = "number " + std::to_string(v);
    const Field* f = member(what);
    // Values above INT64_MAX, such as 18446744073709551615, fail for a known member and are
    // ignored for unknown keys.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      if (f) mismatch(what + " (out of range)", f);
      return true;
    }
    assign<int64_t*>(f, what, static_cast<int64_t>(v));
    return true;
  }
  bool number_float(number_float_t, const string_t& raw) override {
    // No member takes a fraction or an exponent.
    std::string what = "number " + raw;
    if (const Field* f = member(what)) mismatch(what, f);
    return true;
  }
  bool string(string_t& v) override {
    assign<std::string*>(member("string"), "string", std::move(v));
    return true;
  }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override { return enter("object"); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter("array"); }
  bool end_array() override { return leave(); }

  bool key(string_t& k) override {
    // Keys count only directly inside a top-level object; keys of nested objects are ignored.
    if (depth_ == 1 && topIsObject_) field_ = lookup(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string msg = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = msg.find("] "); msg.rfind("[json.", 0) == 0 && close != std::string::npos) msg.erase(0, close + 2);
    stopErr_ = errors::New("json: " + printable(msg));
    // Returning false makes sax_parse stop and return false.
    return false;
  }

 private:
  // Exact matches over all fields are tried before any folded match, so list order decides only
  // among folded matches.
  const Field* lookup(std::string_view k) const {
    for (const auto& f : fields_)
      if (f.key == k) return &f;
    for (const auto& f : fields_)
      if (equalFold(f.key, k)) return &f;
    return nullptr;
  }

  // The member that the scalar at the current position decodes into: null
  // when it is nested, belongs to an unknown key, or stands alone at the top.
  const Field* member(const std::string& what) {
    // At depth 0 the scalar is the whole document, and only null is accepted there.
    if (depth_ == 0) {
      if (what != "null") mismatchTop(what);
      return nullptr;
    }
    if (depth_ != 1) return nullptr;
    const Field* f = field_;
    // Cleared so that each key delivers at most one value.
    field_ = nullptr;
    return f;
  }

  template <class P, class V>
  void assign(const Field* f, const std::string& what, V&& v) {
    if (!f) return;
    // When the field holds another alternative, the value is dropped and the first mismatch is
    // recorded.
    if (auto* p = std::get_if<P>(&f->target)) {
      **p = std::forward<V>(v);
    } else {
      mismatch(what, f);
    }
  }

  bool enter(const std::string& what) {
    if (depth_ == 0) {
      topIsObject_ = what == "object";
      if (!topIsObject_) mismatchTop(what);
    } else if (depth_ == 1 && field_) {
      mismatch(what, field_);
      field_ = nullptr;
    }
    // Counted before the check, so kMaxDepth levels pass and the next one is refused.
    if (++depth_ > kMaxDepth) {
      stopErr_ = errors::New("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      return false;
    }
    return true;
  }
  bool leave() {
    depth_--;
    return true;
  }

  void mismatchTop(const std::string& what) {
    // Only the first type error is kept.
    if (!typeErr_) typeErr_ = errors::New("json: cannot decode " + what + " into an object");
  }
  void mismatch(const std::string& what, const Field* f) {
    if (!typeErr_)
      typeErr_ = errors::New("json: cannot decode " + printable(what) + " into \"" + f->key + "\" (" + typeName(*f) + ")");
  }

  const std::vector<Field>& fields_;
  int depth_ = 0;
  bool topIsObject_ = false;
  const Field* field_ = nullptr;  // the member of the key just read
  error stopErr_, typeErr_;
};

}  // namespace

error DecodeJSON(std::string_view text, const std::vector<Field>& fields) {
  Decoder d(fields);
  // The whole text must be one value: anything after it, or a trailing comma, is a parse error.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &d);
  return d.result(ok);
}

namespace {

error readFile(const std::string& name, std::string* data) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::PathError("open", name, errno);
  error err;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      err = errors::PathError("read", name, errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending, so reading stops as soon as the total would pass the cap.
    if (static_cast<int64_t>(data->size()) + n > kMaxFileSize) {
      err = errors::New("read " + name + ": file is larger than " + std::to_string(kMaxFileSize >> 20) + " MiB");
      break;
    }
    data->append(buf, static_cast<size_t>(n));
  }
  // The descriptor is closed on every path, including on errors.
  close(fd);
  return err;
}

}  // namespace

error LoadFile(const std::vector<Field>& fields, const std::string& confName) {
  std::string data;
  if (error err = readFile(confName, &data)) return err;
  // Comments are stripped before parsing, because the parser itself rejects "#".
  return DecodeJSON(trimComments(data), fields);
}

}  // namespace ostrel::cc
