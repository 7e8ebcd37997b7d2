/*
 * Non-template helpers for form decoding. parseTag splits a tag into its key and options. The err
 * functions build the errors that decode returns, each from the underlying error and the field
 * name.
 */
#include "formutil/form.h"

#include "errors/errors.h"

namespace ostrel::formutil::detail {

error parseTag(std::string_view tag, std::string* name, TagOpts* opts) {
  if (tag.empty()) return errors::New("Struct field has no tag");
  size_t comma = tag.find(',');
  *name = std::string(tag.substr(0, comma));
  *opts = {};
  // Each pass drops the text up to the comma it found. So "n,has,omitempty" yields key "n" with
  // fhas set, and omitempty is accepted and ignored.
  while (comma != std::string_view::npos) {
    tag.remove_prefix(comma + 1);
    comma = tag.find(',');
    std::string_view opt = tag.substr(0, comma);
    if (opt == "has") {
      opts->fhas = true;
    } else if (opt == "default") {
      opts->fdefault = true;
    } else if (opt != "omitempty") {
      // A trailing comma gives an empty option, which is not omitempty and so fails.
      return errors::New("Unknown tag option: " + std::string(opt));
    }
  }
  return {};
}

error errNotPointer() { return errors::Info(errors::EINVAL_, "formutil.ParseValue: ret.type != pointer"); }

error errTag(const error& err, const std::string& field) {
  return errors::Info(err, "Parse struct field:", field).Detail(err);
}

error errScalar(const error& err, const std::string& field) {
  return errors::Info(err, "formutil.ParseValue: parse struct field -", field).Detail(err);
}

error errList(const error& err, const std::string& field, size_t index) {
  return errors::Info(err, "formutil.ParseValue: parse slice field -", field, index).Detail(err);
}

error errHas(const std::string& field) {
  return errors::New("Struct filed `Has" + field + "` not found or not bool");
}

}  // namespace ostrel::formutil::detail
