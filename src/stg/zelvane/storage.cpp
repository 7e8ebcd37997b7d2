#include "stg/zelvane/storage.h"

#include "api/io/form.h"
#include "api/resumable/io/resumable.h"
#include "api/rs/rs.h"
#include "errors/errors.h"
#include "rpc/error_info.h"
#include "stg/registry.h"
#include "stg/zelvane/progress.h"

namespace ostrel::stg::zelvane {

error zelvaneError(const error& err) {
  if (auto* info = err.As<rpc::ErrorInfo>()) {
    if (info->Code == 612) return proto::ErrNoSuchEntry;
    if (info->Code == 614) return proto::ErrEntryExists;
  }
  return err;
}

error Storage::Put(const std::string& key, io::Reader& f, int64_t fsize, const std::string& mime) {
  std::string objectKey = cfg_.KeyPrefix + key;
  auth::PutPolicy policy = cfg_.Policy;
  policy.Scope = cfg_.Bucket + ":" + objectKey;
  std::string uptoken = policy.Token(&cfg_.Mac);

  auto* at = dynamic_cast<io::ReaderAt*>(&f);
  if (fsize > cfg_.Threshold && at) {
    resumable::PutExtra extra;
    extra.MimeType = mime;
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
  if (rs::New(&cfg_.Mac).Stat(nullptr, cfg_.Bucket, cfg_.KeyPrefix + key, entry)) return "";
  return entry.Hash;
}

error OpenDest(const std::string& cfg, std::unique_ptr<proto::Destination>* out) {
  Config c;
  if (error err = OpenConfig(cfg, &c)) return err;
  *out = std::make_unique<Storage>(std::move(c));
  return {};
}

void Register() { stg::RegisterDest("zelvane", OpenDest); }

}  // namespace ostrel::stg::zelvane
