#include "stg/registry.h"

#include <unordered_map>
#include <vector>

#include "errors/errors.h"
#include "formutil/query.h"
#include "stg/multi.h"

namespace ostrel::stg {

namespace {
std::unordered_map<std::string, SourceCreator>& sources() {
  static std::unordered_map<std::string, SourceCreator> m;
  return m;
}
std::unordered_map<std::string, DestCreator>& dests() {
  static std::unordered_map<std::string, DestCreator> m;
  return m;
}
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

std::string ParseProto(const std::string& path) {
  size_t i = 0;
  while (i < path.size() && IsLetter(path[i])) i++;
  if (i == path.size() || path[i] != ':' || i < 2) return "";
  return path.substr(0, i);
}

void RegisterSource(const std::string& scheme, SourceCreator creator) { sources()[scheme] = std::move(creator); }
void RegisterDest(const std::string& scheme, DestCreator creator) { dests()[scheme] = std::move(creator); }

error OpenSource(const std::string& cfg, std::unique_ptr<proto::Source>* out) {
  auto it = sources().find(ParseProto(cfg));
  if (it == sources().end()) return errors::EINVAL_;
  return it->second(cfg, out);
}

error OpenDest(const std::string& cfg, std::unique_ptr<proto::Destination>* out) {
  auto it = dests().find(ParseProto(cfg));
  if (it == dests().end()) return errors::EINVAL_;
  return it->second(cfg, out);
}

std::string WithoutSecret(const std::string& cfg) {
  // Parameters are separated by "&" (";" separates destinations and never
  // reaches here inside one part, but is honoured as a pair separator too).
  std::string out;
  size_t start = 0;
  auto colon = cfg.find(':');
  if (!ParseProto(cfg).empty()) {
    out = cfg.substr(0, colon + 1);
    start = colon + 1;
  }
  while (start <= cfg.size()) {
    size_t end = cfg.find_first_of("&;", start);
    if (end == std::string::npos) end = cfg.size();
    std::string pair = cfg.substr(start, end - start);
    // The key is compared as the query decoder will read it, so an escaped
    // spelling such as "secret%5Fkey" is caught too; a key that does not
    // decode is dropped with its value, since it cannot be told apart.
    std::string name;
    bool undecodable = bool(formutil::QueryUnescape(pair.substr(0, pair.find('=')), &name));
    if (undecodable) {
      pair.clear();
    } else if (name == "secret_key") {
      pair = pair.substr(0, pair.find('=')) + "=";
    }
    out += pair;
    if (end < cfg.size()) out += cfg[end];
    start = end + 1;
  }
  return out;
}

error OpenMultiDest(const std::string& cfg, std::unique_ptr<proto::Destination>* out) {
  if (cfg.find(';') == std::string::npos) return OpenDest(cfg, out);
  std::vector<std::unique_ptr<proto::Destination>> opened;
  size_t start = 0;
  for (;;) {
    size_t end = cfg.find(';', start);
    std::string part = cfg.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::unique_ptr<proto::Destination> d;
    error err = OpenDest(part, &d);
    if (err) {
      for (auto& o : opened) o->Close();
      return errors::Info(err, "OpenDest failed:", WithoutSecret(part)).Detail(err);
    }
    opened.push_back(std::move(d));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  *out = NewMulti(std::move(opened));
  return {};
}

}  // namespace ostrel::stg
