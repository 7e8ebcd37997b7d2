// Resource management: read an object's metadata, delete, move, copy, change
// its MIME type, and run several such operations in one batch. Every call is
// one signed POST to conf::RS_HOST.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/auth/auth.h"
#include "errors/error.h"
#include "rpc/client.h"

namespace ostrel::rs {

// An object's metadata as Stat returns it.
struct Entry {
  std::string Hash;      // "hash": the content hash
  int64_t Fsize = 0;     // "fsize"
  int64_t PutTime = 0;   // "putTime"
  std::string MimeType;  // "mimeType"
  std::string Customer;  // "customer"
};

struct EntryPath {
  std::string Bucket, Key;
};

struct EntryPathPair {
  EntryPath Src, Dest;
};

struct BatchItemRet {
  std::string Error;  // "error"
  int32_t Code = 0;   // "code"
};

struct BatchStatItemRet {
  Entry Data;         // "data"
  std::string Error;  // "error"
  int32_t Code = 0;   // "code"
};

error DecodeJSON(const rpc::json::Value& v, Entry& out);
error DecodeJSON(const rpc::json::Value& v, BatchItemRet& out);
error DecodeJSON(const rpc::json::Value& v, BatchStatItemRet& out);

// Paths. The entry URI of bucket and key is the URL-safe Base64 of "bucket:key".
std::string encodeURI(const std::string& uri);
std::string URIStat(const std::string& bucket, const std::string& key);
std::string URIDelete(const std::string& bucket, const std::string& key);
std::string URICopy(const std::string& bucketSrc, const std::string& keySrc, const std::string& bucketDest,
                    const std::string& keyDest);
std::string URIMove(const std::string& bucketSrc, const std::string& keySrc, const std::string& bucketDest,
                    const std::string& keyDest);
std::string URIChangeMime(const std::string& bucket, const std::string& key, const std::string& mime);

class Client {
 public:
  // Signs with mac, or with the default key pair when mac is null.
  explicit Client(const auth::Mac* mac);
  // Over an RPC client of the caller's choice (tests record with one).
  explicit Client(rpc::Client conn) : Conn(std::move(conn)) {}

  error Stat(rpc::Logger* l, const std::string& bucket, const std::string& key, Entry& entry) const;
  error Delete(rpc::Logger* l, const std::string& bucket, const std::string& key) const;
  error Move(rpc::Logger* l, const std::string& bucketSrc, const std::string& keySrc, const std::string& bucketDest,
             const std::string& keyDest) const;
  error Copy(rpc::Logger* l, const std::string& bucketSrc, const std::string& keySrc, const std::string& bucketDest,
             const std::string& keyDest) const;
  error ChangeMime(rpc::Logger* l, const std::string& bucket, const std::string& key, const std::string& mime) const;

  // One request for the operations op (paths built above); the reply, a JSON
  // array of results, is decoded into ret.
  error Batch(rpc::Logger* l, rpc::Ret ret, const std::vector<std::string>& op) const;
  // The typed batches return one result per entry, filled for every 2xx
  // reply, even when the status makes the call fail.
  error BatchStat(rpc::Logger* l, const std::vector<EntryPath>& entries, std::vector<BatchStatItemRet>& ret) const;
  error BatchDelete(rpc::Logger* l, const std::vector<EntryPath>& entries, std::vector<BatchItemRet>& ret) const;
  error BatchMove(rpc::Logger* l, const std::vector<EntryPathPair>& entries, std::vector<BatchItemRet>& ret) const;
  error BatchCopy(rpc::Logger* l, const std::vector<EntryPathPair>& entries, std::vector<BatchItemRet>& ret) const;

  rpc::Client Conn;
};

// A client for mac (null: the default key pair).
Client New(const auth::Mac* mac);

}  // namespace ostrel::rs
