/*
 * Uses libcurl's URL API to split an absolute http or https URL into scheme, host, port, decoded
 * path and raw query, and to resolve a reference against a base. Each call owns a fresh handle
 * that UrlDeleter frees, and every failure reads `parse "<raw>": <why>`.
 */
#include "rpc/url.h"

#include <curl/curl.h>

#include <memory>

#include "fmt/fmt.h"

namespace ostrel::rpc {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

error parseError(const std::string& raw, CURLUcode rc) {
  return errors::New(fmt::Format("parse %q: %s", raw, curl_url_strerror(rc)));
}

// One part of u, or the empty text when the URL has none.
std::string part(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, what, &s, flags) != CURLUE_OK || !s) return {};
  std::string out = s;
  curl_free(s);
  return out;
}

}  // namespace

error ParseURL(const std::string& raw, URL& out) {
  UrlHandle u(curl_url());
  if (!u) return errors::New("out of memory");
  // CURLU_PATH_AS_IS keeps dot segments in the path instead of letting curl remove them.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, raw.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return parseError(raw, rc);
  out.scheme = part(u.get(), CURLUPART_SCHEME);
  if (out.scheme != "http" && out.scheme != "https")
    return errors::New(fmt::Format("parse %q: unsupported scheme %q", raw, out.scheme));
  out.host = part(u.get(), CURLUPART_HOST);
  if (out.host.empty()) return errors::New(fmt::Format("parse %q: no host", raw));
  // CURLU_DEFAULT_PORT supplies the scheme's port, 80 or 443, when the URL names none, so two URLs
  // that differ only by an explicit default port give the same Origin.
  out.port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.path = part(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (out.path.empty()) out.path.push_back('/');
  out.query = part(u.get(), CURLUPART_QUERY);
  return {};
}

error ResolveURL(const std::string& base, const std::string& ref, std::string& out) {
  UrlHandle u(curl_url());
  if (!u) return errors::New("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return parseError(base, rc);
  // Setting a URL on a handle that already holds one resolves it against that URL, so a relative
  // ref is joined to base and an absolute ref replaces it.
  rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0);
  if (rc != CURLUE_OK) return parseError(ref, rc);
  out = part(u.get(), CURLUPART_URL);
  return {};
}

}  // namespace ostrel::rpc
