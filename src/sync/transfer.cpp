/*
 * Carries out single sync steps against a source and a destination: mapping a source key to its
 * destination key, streaming one object across, deleting one, and comparing content etags. putFile
 * and calSrcContentEtag both open the source object themselves and close its stream once they are
 * done with it.
 */
#include "sync/transfer.h"

#include "errors/errors.h"
#include "etag/etag.h"
#include "log/log.h"

namespace ostrel::sync {

std::string keyOf(const std::string& key, bool ignoreDirStructure) {
  if (!ignoreDirStructure) return key;
  // With ignoreDirStructure, "d/b.txt" becomes "b.txt"; a key without '/' comes back whole, and a
  // key ending in '/' gives "".
  auto slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

error putFile(proto::Source& src, proto::Destination& dest, const std::string& srcKey, const std::string& destKey,
              int64_t* sent) {
  log::Info("Putting", srcKey);
  proto::OpenedFile f;
  error err = src.Open(srcKey, &f);
  if (err) return err;
  log::Debugf("Open %v: fsize: %v mime: %v\n", srcKey, f.fsize, f.mime);
  err = dest.Put(destKey, *f.f, f.fsize, f.mime);
  // The stream is closed before the Put error is checked, so a failed Put still leaves no open
  // file.
  f.f->Close();
  if (err) return errors::Info(err, "putFile: dest.Put failed", srcKey).Detail(err);
  if (sent) *sent = f.fsize;
  return {};
}

error deleteFile(proto::Destination& dest, const std::string& key) {
  log::Info("Deleting", key);
  error err = dest.Delete(key);
  if (!err || err == proto::ErrNoSuchEntry) return {};
  return errors::Info(err, "deleteFile: dest.Delete failed", key).Detail(err);
}

bool hasSameFileOnDest(proto::Source& src, proto::Destination& dest, const std::string& srcKey,
                       const std::string& destKey) {
  std::string destEtag = dest.ContentEtag(destKey);
  if (destEtag.empty()) return false;
  return calSrcContentEtag(src, srcKey) == destEtag;
}

std::string calSrcContentEtag(proto::Source& src, const std::string& srcKey) {
  proto::OpenedFile f;
  if (src.Open(srcKey, &f)) return "";
  std::string etag = etag::StreamEtag(*f.f);
  f.f->Close();
  return etag;
}

}  // namespace ostrel::sync
