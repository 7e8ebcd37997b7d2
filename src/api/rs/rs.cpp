/*
 * Builds the service paths for the metadata, delete, move, copy and MIME-change operations,
 * decodes their JSON replies, and sends each one as a POST to conf::RS_HOST through the client's
 * rpc::Client. Every path embeds one or two entry URIs, which are the Base64 of "bucket:key", so
 * slashes and other characters in keys stay out of the path's own segments. The single-entry
 * methods send a bodiless request to a path. The Batch methods turn a list of entries into one
 * path per item, send them as repeated "op" form fields to /batch, and decode the returned array
 * into a vector the caller owns.
 */
#include "api/rs/rs.h"

#include "api/conf/conf.h"

namespace ostrel::rs {

namespace {

// Joins bucket and key with ':' and encodes the whole; bucket "b" and key "k" give "Yjpr", as the
// path tests expect.
std::string entryURI(const std::string& bucket, const std::string& key) { return encodeURI(bucket + ":" + key); }

}  // namespace

// Fails on a non-object before touching out. Otherwise it reads the fields in order and stops at
// the first failing one, leaving earlier fields set. Absent members do not fail, as the batch stat
// reply carrying only hash and fsize shows. Unlisted members such as "more" are ignored.
error DecodeJSON(const rpc::json::Value& v, Entry& out) {
  using rpc::json::Field;
  if (error err = rpc::json::ExpectObject(v, "Entry")) return err;
  if (error err = Field(v, "hash", out.Hash)) return err;
  if (error err = Field(v, "fsize", out.Fsize)) return err;
  if (error err = Field(v, "putTime", out.PutTime)) return err;
  if (error err = Field(v, "mimeType", out.MimeType)) return err;
  return Field(v, "customer", out.Customer);
}

error DecodeJSON(const rpc::json::Value& v, BatchItemRet& out) {
  if (error err = rpc::json::ExpectObject(v, "BatchItemRet")) return err;
  if (error err = rpc::json::Field(v, "error", out.Error)) return err;
  return rpc::json::Field(v, "code", out.Code);
}

error DecodeJSON(const rpc::json::Value& v, BatchStatItemRet& out) {
  if (error err = rpc::json::ExpectObject(v, "BatchStatItemRet")) return err;
  // A missing or null "data", as on a failed item such as code 612, leaves out.Data untouched
  // instead of failing the whole decode.
  if (const auto* data = rpc::json::Member(v, "data"); data && !data->is_null())
    if (error err = DecodeJSON(*data, out.Data)) return err;
  if (error err = rpc::json::Field(v, "error", out.Error)) return err;
  return rpc::json::Field(v, "code", out.Code);
}

// The path test checks that the result holds only letters, digits, '-', '_' and '=', even for keys
// with '/', '?', '#' or high bytes.
std::string encodeURI(const std::string& uri) { return auth::EncodeBase64(uri); }

std::string URIStat(const std::string& bucket, const std::string& key) { return "/stat/" + entryURI(bucket, key); }

std::string URIDelete(const std::string& bucket, const std::string& key) { return "/delete/" + entryURI(bucket, key); }

std::string URICopy(const std::string& bucketSrc, const std::string& keySrc, const std::string& bucketDest,
                    const std::string& keyDest) {
  return "/copy/" + entryURI(bucketSrc, keySrc) + "/" + entryURI(bucketDest, keyDest);
}

std::string URIMove(const std::string& bucketSrc, const std::string& keySrc, const std::string& bucketDest,
                    const std::string& keyDest) {
  return "/move/" + entryURI(bucketSrc, keySrc) + "/" + entryURI(bucketDest, keyDest);
}

std::string URIChangeMime(const std::string& bucket, const std::string& key, const std::string& mime) {
  // The MIME type is Base64-encoded like an entry, so the '/' in "text/plain" does not add a path
  // segment.
  return "/chgm/" + entryURI(bucket, key) + "/mime/" + auth::EncodeBase64(mime);
}

// With a null mac, signs with a Mac built from conf::ACCESS_KEY and conf::SECRET_KEY.
Client::Client(const auth::Mac* mac)
    : Conn(std::make_shared<auth::Transport>(mac ? *mac : auth::Mac{conf::ACCESS_KEY, conf::SECRET_KEY})) {}

Client New(const auth::Mac* mac) { return Client(mac); }

error Client::Stat(rpc::Logger* l, const std::string& bucket, const std::string& key, Entry& entry) const {
  // Reset before the call so that fields the reply omits read as defaults rather than as values
  // left over from the caller.
  entry = Entry{};
  // The host is read at each call, so a reassigned conf::RS_HOST reaches clients that already
  // exist; the tests rely on this.
  error err = Conn.Call(l, entry, conf::RS_HOST + URIStat(bucket, key));
  // After an error reply the entry is empty.
  if (err) entry = Entry{};
  return err;
}

error Client::Delete(rpc::Logger* l, const std::string& bucket, const std::string& key) const {
  // Like the other single-entry calls, passes nullptr as the result, so success or failure shows
  // only in the returned error.
  return Conn.Call(l, nullptr, conf::RS_HOST + URIDelete(bucket, key));
}

error Client::Move(rpc::Logger* l, const std::string& bucketSrc, const std::string& keySrc,
                   const std::string& bucketDest, const std::string& keyDest) const {
  return Conn.Call(l, nullptr, conf::RS_HOST + URIMove(bucketSrc, keySrc, bucketDest, keyDest));
}

error Client::Copy(rpc::Logger* l, const std::string& bucketSrc, const std::string& keySrc,
                   const std::string& bucketDest, const std::string& keyDest) const {
  return Conn.Call(l, nullptr, conf::RS_HOST + URICopy(bucketSrc, keySrc, bucketDest, keyDest));
}

error Client::ChangeMime(rpc::Logger* l, const std::string& bucket, const std::string& key,
                         const std::string& mime) const {
  return Conn.Call(l, nullptr, conf::RS_HOST + URIChangeMime(bucket, key, mime));
}

// ret wraps the caller's result object. The typed batches below pass their vectors here, and each
// element of the reply array lands in the matching struct via the DecodeJSON overloads above.
error Client::Batch(rpc::Logger* l, rpc::Ret ret, const std::vector<std::string>& op) const {
  // An empty batch is an empty form, which the signing step refuses.
  return Conn.CallWithForm(l, ret, conf::RS_HOST + "/batch", rpc::Values{{"op", op}});
}

error Client::BatchStat(rpc::Logger* l, const std::vector<EntryPath>& entries,
                        std::vector<BatchStatItemRet>& ret) const {
  std::vector<std::string> op;
  // One op per entry, in the entries' order, so ret[i] answers entries[i] as long as the reply
  // keeps that order.
  for (const auto& e : entries) op.push_back(URIStat(e.Bucket, e.Key));
  // Cleared first, so results from an earlier call do not linger when this call fails before any
  // reply, as an empty batch does.
  ret.clear();
  return Batch(l, ret, op);
}

error Client::BatchDelete(rpc::Logger* l, const std::vector<EntryPath>& entries,
                          std::vector<BatchItemRet>& ret) const {
  std::vector<std::string> op;
  // Each entry becomes one delete path.
  for (const auto& e : entries) op.push_back(URIDelete(e.Bucket, e.Key));
  ret.clear();
  return Batch(l, ret, op);
}

error Client::BatchMove(rpc::Logger* l, const std::vector<EntryPathPair>& entries,
                        std::vector<BatchItemRet>& ret) const {
  std::vector<std::string> op;
  // Each pair becomes one move path from Src to Dest.
  for (const auto& e : entries) op.push_back(URIMove(e.Src.Bucket, e.Src.Key, e.Dest.Bucket, e.Dest.Key));
  ret.clear();
  return Batch(l, ret, op);
}

error Client::BatchCopy(rpc::Logger* l, const std::vector<EntryPathPair>& entries,
                        std::vector<BatchItemRet>& ret) const {
  std::vector<std::string> op;
  // Each pair becomes one copy path from Src to Dest.
  for (const auto& e : entries) op.push_back(URICopy(e.Src.Bucket, e.Src.Key, e.Dest.Bucket, e.Dest.Key));
  ret.clear();
  return Batch(l, ret, op);
}

}  // namespace ostrel::rs
