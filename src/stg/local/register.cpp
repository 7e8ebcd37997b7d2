/*
 * Wraps New and openEx as creators for the scheme registry. Each creator turns the opened Storage
 * into the source or destination interface the caller asked for. Plain paths use the keep mode,
 * and "local:" strings carry their own mode.
 */
#include "stg/local/register.h"

#include "stg/local/parse.h"
#include "stg/local/storage.h"
#include "stg/registry.h"

namespace ostrel::stg::local {

namespace {
// Storage derives from both interfaces, so one helper serves sources and destinations; on error
// out is left unchanged.
template <class Interface>
error Opened(error err, std::unique_ptr<Storage> s, std::unique_ptr<Interface>* out) {
  if (err) return err;
  *out = std::move(s);
  return {};
}
}  // namespace

error OpenSource(const std::string& rootDir, std::unique_ptr<proto::Source>* out) {
  std::unique_ptr<Storage> s;
  error err = New(rootDir, nullptr, &s);
  return Opened(err, std::move(s), out);
}

error OpenDest(const std::string& rootDir, std::unique_ptr<proto::Destination>* out) {
  std::unique_ptr<Storage> s;
  error err = New(rootDir, nullptr, &s);
  return Opened(err, std::move(s), out);
}

error OpenSourceEx(const std::string& cfg, std::unique_ptr<proto::Source>* out) {
  std::unique_ptr<Storage> s;
  error err = openEx(cfg, &s);
  return Opened(err, std::move(s), out);
}

error OpenDestEx(const std::string& cfg, std::unique_ptr<proto::Destination>* out) {
  std::unique_ptr<Storage> s;
  error err = openEx(cfg, &s);
  return Opened(err, std::move(s), out);
}

void Register() {
  // The empty scheme catches strings without one, such as "/data/photos".
  RegisterSource("", OpenSource);
  RegisterDest("", OpenDest);
  RegisterSource("local", OpenSourceEx);
  RegisterDest("local", OpenDestEx);
}

}  // namespace ostrel::stg::local
