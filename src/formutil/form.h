// Decoding of forms (a key -> list of values map, as a query string gives it)
// into configuration records. C++ has no reflection, so a record lists its
// fields once, in declaration order, each with its name, its member pointer
// and its tag text:
//
//   struct Options {
//     std::string Bucket;
//     int64_t Threshold = 0;
//     bool HasThreshold = false;
//     std::vector<std::string> Tags;
//     Common common;  // a record with FormFields() of its own
//
//     static const formutil::Fields<Options>& FormFields() {
//       static const formutil::Fields<Options> fields = {
//           {"Bucket", &Options::Bucket, "bucket"},
//           {"Threshold", &Options::Threshold, "threshold,has"},
//           {"HasThreshold", &Options::HasThreshold},  // found by "has"
//           {"Tags", &Options::Tags, "tag"},
//           {"Common", &Options::common},  // no tag: embedded
//       };
//       return fields;
//     }
//   };
//
//   formutil::Form form;
//   if (error err = formutil::ParseQuery("bucket=b&threshold=4096&tag=x&tag=y", &form)) ...
//   Options opts;
//   if (error err = formutil::Parse(&opts, form)) ...
//
// The tag text is "key[,option]...": the form key (case-sensitive) and the
// options "has" (set the bool field "Has" + name to whether the key was in the
// form), "default" (leave the field alone when the key is absent) and
// "omitempty" (no effect here; the same tag serves JSON).
//
// Parse visits the fields in table order; the first error ends it and the
// fields already visited keep their new values.
//  - A field without a tag is decoded from the same form when it is a record
//    (embedded); otherwise it is only there to be found by "has".
//  - A field with an empty tag is skipped.
//  - When the key has values, a std::vector field gets one element per value,
//    in form order; any other field takes the first value and ignores the rest.
//  - When the key is absent (and the tag lacks "default"), or has no values,
//    the field is reset to its zero value.
// Field types: bool, integers of every width, float, double, std::string,
// std::vector of these, std::optional<T> and std::unique_ptr<T> (a new T is
// made), and records that offer `error ParseValue(std::string_view)`. Other
// types do not compile.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/error.h"
#include "formutil/conv.h"
#include "formutil/query.h"

namespace ostrel::formutil {

template <class T>
class Fields;

// A record that lists its fields for decoding.
template <class T>
concept Record = requires {
  { T::FormFields() } -> std::same_as<const Fields<T>&>;
};

// A type that converts itself from one text.
template <class T>
concept TextParser = requires(T& v, std::string_view s) {
  { v.ParseValue(s) } -> std::convertible_to<error>;
};

namespace detail {
template <class T>
struct isVector : std::false_type {};
template <class E, class A>
struct isVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class E>
struct isOptional<std::optional<E>> : std::true_type {};
template <class T>
struct isUniquePtr : std::false_type {};
template <class E, class D>
struct isUniquePtr<std::unique_ptr<E, D>> : std::true_type {};
template <class>
inline constexpr bool alwaysFalse = false;
}  // namespace detail

// Converts one text into the value v points to: numbers and booleans by the
// functions of conv.h at the width of the target, a text as it stands, an
// optional or unique_ptr by making a new value and converting into it, a byte
// vector from the bytes of the text, a record by its own ParseValue. On an
// error a number or boolean target is left unchanged.
template <class V>
error ParseValue(V* v, std::string_view text) {
  if constexpr (std::is_same_v<V, bool>) {
    return ParseBool(text, v);
  } else if constexpr (std::is_same_v<V, std::string>) {
    v->assign(text);
    return {};
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    int64_t n;
    if (error err = ParseInt(text, int(sizeof(V) * 8), &n)) return err;
    *v = V(n);
    return {};
  } else if constexpr (std::is_integral_v<V>) {
    uint64_t n;
    if (error err = ParseUint(text, int(sizeof(V) * 8), &n)) return err;
    *v = V(n);
    return {};
  } else if constexpr (std::is_same_v<V, float>) {
    return ParseFloat(text, v);
  } else if constexpr (std::is_same_v<V, double>) {
    return ParseFloat(text, 64, v);
  } else if constexpr (detail::isOptional<V>::value) {
    return ParseValue(&v->emplace(), text);
  } else if constexpr (detail::isUniquePtr<V>::value) {
    *v = std::make_unique<typename V::element_type>();
    return ParseValue(v->get(), text);
  } else if constexpr (std::is_same_v<V, std::vector<uint8_t>> || std::is_same_v<V, std::vector<char>>) {
    v->assign(text.begin(), text.end());
    return {};
  } else if constexpr (TextParser<V>) {
    return v->ParseValue(text);
  } else {
    static_assert(detail::alwaysFalse<V>, "formutil: no conversion from a text to this type");
  }
}

namespace detail {

struct TagOpts {
  bool fhas = false;
  bool fdefault = false;
};

// Splits a tag text into the form key and the options.
error parseTag(std::string_view tag, std::string* name, TagOpts* opts);

// The errors of decoding, each made in form.cpp.
error errNotPointer();
error errTag(const error& err, const std::string& field);
error errScalar(const error& err, const std::string& field);
error errList(const error& err, const std::string& field, size_t index);
error errHas(const std::string& field);

template <Record T>
error decode(T& rec, const Form& form);

// A field found by name: whether it exists, and the bool it holds if any.
struct Found {
  bool exists = false;
  bool* flag = nullptr;
};
template <Record T>
Found findField(T& rec, std::string_view name);

// What the decoder needs to know of one field, behind its member pointer.
template <class T>
class FieldOps {
 public:
  virtual ~FieldOps() = default;
  // Converts the (non-empty) values into the field.
  virtual error Assign(T&, const std::vector<std::string>&, const std::string&) const { return {}; }
  virtual void Zero(T&) const {}
  virtual bool* Flag(T&) const { return nullptr; }
  // For an embedded record: decode it, search it.
  virtual bool Embedded() const { return false; }
  virtual error Decode(T&, const Form&) const { return {}; }
  virtual Found Find(T&, std::string_view) const { return {}; }
};

template <class T, class M>
class UntaggedOps : public FieldOps<T> {
 public:
  explicit UntaggedOps(M T::*m) : m_(m) {}
  bool* Flag(T& rec) const override {
    if constexpr (std::is_same_v<M, bool>) return &(rec.*m_);
    return nullptr;
  }
  bool Embedded() const override { return Record<M>; }
  error Decode(T& rec, const Form& form) const override {
    if constexpr (Record<M>) return decode(rec.*m_, form);
    return {};
  }
  Found Find(T& rec, std::string_view name) const override {
    if constexpr (Record<M>) return findField(rec.*m_, name);
    return {};
  }

 protected:
  M T::*m_;
};

template <class T, class M>
class TaggedOps : public UntaggedOps<T, M> {
  using UntaggedOps<T, M>::m_;

 public:
  explicit TaggedOps(M T::*m) : UntaggedOps<T, M>(m) {}
  bool Embedded() const override { return false; }
  error Assign(T& rec, const std::vector<std::string>& values, const std::string& name) const override {
    M& field = rec.*m_;
    if constexpr (isVector<M>::value) {
      M list;
      list.reserve(values.size());
      for (size_t i = 0; i < values.size(); i++) {
        typename M::value_type e{};
        if (error err = ParseValue(&e, values[i])) return errList(err, name, i);
        list.push_back(std::move(e));
      }
      field = std::move(list);
    } else {
      if (error err = ParseValue(&field, values.front())) return errScalar(err, name);
    }
    return {};
  }
  void Zero(T& rec) const override { rec.*m_ = M{}; }
};

}  // namespace detail

// One entry of a record's field table.
template <class T>
class Field {
 public:
  // A decoded field: `name` is the member's name, `tag` its tag text.
  template <class M>
  Field(std::string_view name, M T::*member, std::string_view tag)
      : name_(name), tag_(std::string(tag)), ops_(std::make_shared<detail::TaggedOps<T, M>>(member)) {}
  // A field without a tag: an embedded record, or a "Has..." bool.
  template <class M>
  Field(std::string_view name, M T::*member)
      : name_(name), ops_(std::make_shared<detail::UntaggedOps<T, M>>(member)) {}

  const std::string& Name() const { return name_; }
  const std::optional<std::string>& Tag() const { return tag_; }
  const detail::FieldOps<T>& Ops() const { return *ops_; }

 private:
  std::string name_;
  std::optional<std::string> tag_;
  std::shared_ptr<const detail::FieldOps<T>> ops_;
};

// A record's field table, in declaration order.
template <class T>
class Fields {
 public:
  Fields(std::initializer_list<Field<T>> fields) : fields_(fields) {}
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field<T>> fields_;
};

// Fills *ret from the form as described at the top of this file. A null ret
// fails with EINVAL ("formutil.ParseValue: ret.type != pointer").
template <Record T>
error Parse(T* ret, const Form& form) {
  if (ret == nullptr) return detail::errNotPointer();
  return detail::decode(*ret, form);
}

namespace detail {

template <Record T>
Found findField(T& rec, std::string_view name) {
  for (const Field<T>& f : T::FormFields())
    if (f.Name() == name) return {true, f.Ops().Flag(rec)};
  for (const Field<T>& f : T::FormFields()) {
    if (!f.Ops().Embedded()) continue;
    if (Found found = f.Ops().Find(rec, name); found.exists) return found;
  }
  return {};
}

template <Record T>
error decode(T& rec, const Form& form) {
  for (const Field<T>& f : T::FormFields()) {
    const FieldOps<T>& ops = f.Ops();
    if (!f.Tag()) {
      if (ops.Embedded())
        if (error err = ops.Decode(rec, form)) return err;
      continue;
    }
    if (f.Tag()->empty()) continue;

    std::string key;
    TagOpts opts;
    if (error err = parseTag(*f.Tag(), &key, &opts)) return errTag(err, f.Name());

    auto it = form.find(key);
    const bool present = it != form.end();
    if (opts.fhas) {
      bool* has = findField(rec, "Has" + f.Name()).flag;
      if (!has) return errHas(f.Name());
      *has = present;
    }
    if (present && !it->second.empty()) {
      if (error err = ops.Assign(rec, it->second, f.Name())) return err;
    } else if (present || !opts.fdefault) {
      ops.Zero(rec);
    }
  }
  return {};
}

}  // namespace detail
}  // namespace ostrel::formutil
