/*
 * Reads a keys file into a map from access key to secret key. Load reads the whole file and hands
 * its text to Parse, which builds a fresh Keyring and moves it into *out only once every line has
 * passed, so a failed parse leaves *out untouched. Secret looks a key up without copying the map's
 * string.
 */
#include "zelvaned/keys.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace ostrel::zelvaned {

error Keyring::Parse(std::string_view text, std::string_view name, Keyring* out) {
  Keyring ring;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line needs no trailing newline: when find gives npos, the rest becomes empty and
    // the loop ends after this line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    lineNo++;
    // Files with CRLF line ends are accepted because the CR is dropped before any check.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    // The line itself is never quoted: it holds a secret.
    auto bad = [&](const char* what) {
      return errors::New(std::string(name) + " line " + std::to_string(lineNo) + ": " + what);
    };
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad("expected ACCESS_KEY:SECRET_KEY");
    std::string ak(line.substr(0, colon));
    // Everything after the first colon is the secret, so a secret may itself contain colons.
    std::string sk(line.substr(colon + 1));
    if (ak.empty() || sk.empty()) return bad("empty access key or secret key");
    if (ak.find_first_of(" \t") != std::string::npos) return bad("access key contains white space");
    // emplace reports false for a key already present, so a repeated access key refuses the whole
    // file instead of one pair silently replacing the other.
    if (!ring.keys_.emplace(std::move(ak), std::move(sk)).second) return bad("access key listed twice");
  }
  if (ring.keys_.empty()) return errors::New(std::string(name) + ": no key pairs");
  *out = std::move(ring);
  return {};
}

error Keyring::Load(const std::string& path, Keyring* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::PathError("open", path, errno ? errno : ENOENT);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return errors::PathError("read", path, EIO);
  return Parse(text.str(), path, out);
}

const std::string* Keyring::Secret(std::string_view accessKey) const {
  auto it = keys_.find(accessKey);
  return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace ostrel::zelvaned
