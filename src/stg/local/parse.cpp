/*
 * Turns a "local:" storage string into a ConfigEx through the form decoder, then maps the symlink
 * word to a mode and opens the storage with it.
 */
#include "stg/local/parse.h"

#include "errors/errors.h"

namespace ostrel::stg::local {

const formutil::Fields<ConfigEx>& ConfigEx::FormFields() {
  // Binds each member to its query key, so "base=/x" sets Root.
  static const formutil::Fields<ConfigEx> fields = {
      {"Root", &ConfigEx::Root, "base"},
      {"SymlinkMode", &ConfigEx::SymlinkMode, "symlink"},
  };
  return fields;
}

error Parse(const std::string& cfg, ConfigEx* out) {
  constexpr std::string_view kPrefix = "local:";
  // A shorter or different start compares unequal; this error is returned bare, unlike the wrapped
  // ones below.
  if (cfg.compare(0, kPrefix.size(), kPrefix) != 0) return errors::EINVAL_;
  formutil::Form form;
  if (error err = formutil::ParseQuery(std::string_view(cfg).substr(kPrefix.size()), &form))
    return errors::Info(errors::EINVAL_, "url.ParseQuery failed").Detail(err);
  ConfigEx c;
  // Decoded into a local so out changes only when every step succeeded.
  if (error err = formutil::Parse(&c, form)) return errors::Info(errors::EINVAL_, "formutil.Parse failed").Detail(err);
  *out = std::move(c);
  return {};
}

error openEx(const std::string& cfg, std::unique_ptr<Storage>* out) {
  ConfigEx c;
  if (error err = Parse(cfg, &c)) return err;
  Config opts;
  // Matching is exact, so "Follow" falls through to the error.
  if (c.SymlinkMode == "" || c.SymlinkMode == "keep") {
    opts.SymlinkMode = kSymlinkKeep;
  } else if (c.SymlinkMode == "skip") {
    opts.SymlinkMode = kSymlinkSkip;
  } else if (c.SymlinkMode == "follow") {
    opts.SymlinkMode = kSymlinkFollow;
  } else {
    return errors::Info(errors::EINVAL_, "invalid symlink", c.SymlinkMode);
  }
  return New(c.Root, &opts, out);
}

}  // namespace ostrel::stg::local
