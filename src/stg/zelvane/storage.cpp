/*
 * Implements the cloud destination over the storage service's form, resumable and
 * resource-management calls. Every operation prepends the configured key prefix to the caller's
 * key. Put first refuses keys that are not well-formed UTF-8, signs a per-upload token from a copy
 * of the shared policy, then picks form or resumable upload by size and reader kind. For Delete
 * and Move, service codes 612 and 614 become the protocol's missing-entry and existing-entry
 * errors.
 */
#include "stg/zelvane/storage.h"

#include <string_view>

#include "api/io/form.h"
#include "api/resumable/io/resumable.h"
#include "api/rs/rs.h"
#include "errors/errors.h"
#include "rpc/error_info.h"
#include "stg/registry.h"
#include "stg/zelvane/progress.h"

namespace ostrel::stg::zelvane {

const error ErrKeyNotUTF8 = errors::New("key is not valid UTF-8: an upload policy cannot name it");

namespace {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// or code points above U+10FFFF.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    int len;
    // Second-byte bounds narrow for E0 (overlong), ED (surrogates), F0 (overlong) and F4 (above
    // U+10FFFF); C0, C1 and F5 upward fail as lead bytes.
    unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // A sequence cut short by the end of the key fails, as E2 82 does.
    if (i + len > s.size()) return false;
    for (int k = 1; k < len; k++) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      // Later bytes must be continuation bytes 80 to BF; ED A0 80 fails because A0 exceeds ED's
      // bound of 9F.
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

error zelvaneError(const error& err) {
  if (auto* info = err.As<rpc::ErrorInfo>()) {
    if (info->Code == 612) return proto::ErrNoSuchEntry;
    if (info->Code == 614) return proto::ErrEntryExists;
  }
  return err;
}

error Storage::Put(const std::string& key, io::Reader& f, int64_t fsize, const std::string& mime) {
  std::string objectKey = cfg_.KeyPrefix + key;
  // The policy is JSON text, which would carry such a key with its bad bytes
  // replaced: the service would refuse the upload, but only after the whole
  // file had been sent.
  if (!validUTF8(objectKey)) return ErrKeyNotUTF8;
  auth::PutPolicy policy = cfg_.Policy;
  // The scope names bucket:key of this upload only, set on a copy so the shared policy stays
  // unchanged.
  policy.Scope = cfg_.Bucket + ":" + objectKey;
  std::string uptoken = policy.Token(&cfg_.Mac);

  // Resumable upload needs positioned reads; a plain stream always takes the form upload, whatever
  // its size.
  auto* at = dynamic_cast<io::ReaderAt*>(&f);
  if (fsize > cfg_.Threshold && at) {
    resumable::PutExtra extra;
    extra.MimeType = mime;
    // Progress shows the key without its prefix and must outlive the resumable call, since Notify
    // captures it by reference.
    Progress progress(key, fsize);
    extra.Notify = [&progress](int blkIdx, int, const resumable::BlkputRet& ret) { progress.Chunk(blkIdx, ret.Offset); };
    error err = resumable::Put(nullptr, nullptr, uptoken, objectKey, *at, fsize, &extra);
    progress.Finish();
    return err;
  }
  form::PutExtra extra;
  extra.MimeType = mime;
  return form::Put2(nullptr, nullptr, uptoken, objectKey, f, fsize, &extra);
}

error Storage::Delete(const std::string& key) {
  return zelvaneError(rs::New(&cfg_.Mac).Delete(nullptr, cfg_.Bucket, cfg_.KeyPrefix + key));
}

error Storage::Move(const std::string& oldKey, const std::string& newKey) {
  return zelvaneError(
      rs::New(&cfg_.Mac).Move(nullptr, cfg_.Bucket, cfg_.KeyPrefix + oldKey, cfg_.Bucket, cfg_.KeyPrefix + newKey));
}

std::string Storage::ContentEtag(const std::string& key) {
  rs::Entry entry;
  // Any Stat failure, a missing object included, yields an empty hash.
  if (rs::New(&cfg_.Mac).Stat(nullptr, cfg_.Bucket, cfg_.KeyPrefix + key, entry)) return "";
  return entry.Hash;
}

error OpenDest(const std::string& cfg, std::unique_ptr<proto::Destination>* out) {
  Config c;
  // The string is only parsed here; no request is made until an operation runs.
  if (error err = OpenConfig(cfg, &c)) return err;
  *out = std::make_unique<Storage>(std::move(c));
  return {};
}

void Register() { stg::RegisterDest("zelvane", OpenDest); }

}  // namespace ostrel::stg::zelvane
