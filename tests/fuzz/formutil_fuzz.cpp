// Query strings and their decoding into a record with fields of every kind
// the decoder supports. A parsed form, written out again with every byte
// escaped, must parse back to the same form.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formutil/form.h"
#include "formutil/query.h"

namespace formutil = ostrel::formutil;

namespace {

struct Inner {
  std::string Name;
  uint8_t Small = 0;
  std::vector<int16_t> Shorts;

  static const formutil::Fields<Inner>& FormFields() {
    static const formutil::Fields<Inner> fields = {
        {"Name", &Inner::Name, "name"},
        {"Small", &Inner::Small, "small,default"},
        {"Shorts", &Inner::Shorts, "short"},
    };
    return fields;
  }
};

struct Record {
  std::string Bucket;
  int64_t Threshold = 0;
  bool HasThreshold = false;
  uint32_t Count = 0;
  int8_t Tiny = 0;
  bool Flag = false;
  float Ratio = 0;
  double Scale = 0;
  std::vector<std::string> Tags;
  std::vector<bool> Bits;
  std::optional<uint64_t> Limit;
  std::unique_ptr<double> Weight;
  std::vector<char> Raw;
  Inner inner;

  static const formutil::Fields<Record>& FormFields() {
    static const formutil::Fields<Record> fields = {
        {"Bucket", &Record::Bucket, "bucket"},
        {"Threshold", &Record::Threshold, "threshold,has"},
        {"HasThreshold", &Record::HasThreshold},
        {"Count", &Record::Count, "count,omitempty"},
        {"Tiny", &Record::Tiny, "tiny"},
        {"Flag", &Record::Flag, "flag,default"},
        {"Ratio", &Record::Ratio, "ratio"},
        {"Scale", &Record::Scale, "scale"},
        {"Tags", &Record::Tags, "tag"},
        {"Bits", &Record::Bits, "bit"},
        {"Limit", &Record::Limit, "limit"},
        {"Weight", &Record::Weight, "weight"},
        {"Raw", &Record::Raw, "raw"},
        {"Inner", &Record::inner},
    };
    return fields;
  }
};

std::string escapeAll(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view q(reinterpret_cast<const char*>(data), size);

  formutil::Form form;
  ostrel::error err = formutil::ParseQuery(q, &form);

  // Every pair that survived the parse comes back unchanged through a
  // complete escaping.
  std::string again;
  for (const auto& [key, values] : form) {
    for (const auto& v : values) {
      if (!again.empty()) again += (again.size() % 2) ? '&' : ';';
      again += escapeAll(key) + "=" + escapeAll(v);
    }
  }
  formutil::Form back;
  if (formutil::ParseQuery(again, &back)) std::abort();
  // A key without values cannot be written out; ParseQuery never makes one.
  if (back != form) std::abort();

  Record rec;
  err = formutil::Parse(&rec, form);
  (void)err;
  // Text fields take the first value as it stands.
  if (!err) {
    auto it = form.find("bucket");
    if (it != form.end() && !it->second.empty() && rec.Bucket != it->second.front()) std::abort();
    if (rec.HasThreshold != form.count("threshold")) std::abort();
  }
  return 0;
}
