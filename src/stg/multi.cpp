#include "stg/multi.h"

#include <thread>

#include "errors/errors.h"
#include "stg/pipe.h"

namespace ostrel::stg {
namespace {

// One destination's side of a put: once a write fails, it receives nothing
// more.
struct OptimisticWriter {
  io::Writer* w = nullptr;
  error Err;
  int64_t Written = 0;

  std::string String() const { return "{" + Err.Error() + " " + std::to_string(Written) + "}"; }
};

// Hands every chunk to each writer that has not failed, one after another,
// and never fails itself: the source is read to its end whatever happens to
// the destinations.
struct OptimisticMultiWriter : io::Writer {
  std::vector<OptimisticWriter> Writers;
  int Fails = 0;

  io::Result Write(std::span<const char> buf) override {
    for (auto& w : Writers) {
      if (w.Err) continue;
      auto [n, err] = w.w->Write(buf);
      w.Written += static_cast<int64_t>(n);
      if (err) {
        w.Err = err;
        Fails++;
      }
    }
    return {buf.size(), {}};
  }
};

// The failures of a delete or move: none, all of them "no such entry" (the key
// is gone wherever it failed, so the operation is done), or a wrapped list.
error Summarize(const std::vector<error>& errs) {
  int fails = 0;
  bool allMissing = true;
  for (const auto& e : errs) {
    if (!e) continue;
    fails++;
    if (!(e == proto::ErrNoSuchEntry)) allMissing = false;
  }
  if (fails == 0) return {};
  if (allMissing) return proto::ErrNoSuchEntry;
  if (fails == static_cast<int>(errs.size())) return errors::Info(errs[0], "errors:", errs).Detail(errs[0]);
  return errors::Info(proto::ErrPartialOK, "errors:", fails, errs);
}

class Multi : public proto::Destination {
 public:
  explicit Multi(std::vector<std::unique_ptr<proto::Destination>> dests) : dests_(std::move(dests)) {}
  ~Multi() override { Close(); }

  error Close() override {
    for (auto& d : dests_) d->Close();
    dests_.clear();
    return {};
  }

  error Delete(const std::string& key) override {
    std::vector<error> errs;
    for (auto& d : dests_) errs.push_back(d->Delete(key));
    return Summarize(errs);
  }

  error Move(const std::string& src, const std::string& dst) override {
    std::vector<error> errs;
    for (auto& d : dests_) errs.push_back(d->Move(src, dst));
    return Summarize(errs);
  }

  std::string DisplayBase() override { return ""; }

  std::string Eigen() override {
    std::string s;
    for (size_t i = 0; i < dests_.size(); i++) {
      if (i) s += ';';
      s += dests_[i]->Eigen();
    }
    return s;
  }

  int Features() override { return 0; }

  std::string ContentEtag(const std::string& key) override {
    std::string first;
    for (size_t i = 0; i < dests_.size(); i++) {
      std::string e = dests_[i]->ContentEtag(key);
      if (e.empty()) return "";
      if (i == 0) {
        first = e;
      } else if (e != first) {
        return "";
      }
    }
    return first;
  }

  error Put(const std::string& key, io::Reader& r, int64_t fsize, const std::string& mime) override;

 private:
  std::vector<std::unique_ptr<proto::Destination>> dests_;
};

struct Lane {
  Pipe pipe;
  error putErr;
  std::thread t;
};

error Multi::Put(const std::string& key, io::Reader& r, int64_t fsize, const std::string& mime) {
  size_t n = dests_.size();
  std::vector<Lane> lanes(n);
  OptimisticMultiWriter mw;
  mw.Writers.resize(n);
  for (size_t i = 0; i < n; i++) {
    Lane& lane = lanes[i];
    mw.Writers[i].w = &lane.pipe.WriteEnd();
    proto::Destination* d = dests_[i].get();
    lane.t = std::thread([&lane, d, &key, fsize, &mime] {
      lane.putErr = d->Put(key, lane.pipe.ReadEnd(), fsize, mime);
      lane.pipe.CloseRead(lane.putErr);
    });
  }

  io::CopyResult copied = io::Copy(mw, r, 32 * 1024);

  // A failed source read ends every stream with that failure, so that no
  // destination takes a shortened file for a complete one.
  for (auto& lane : lanes) lane.pipe.CloseWrite(copied.err);
  for (auto& lane : lanes) lane.t.join();

  if (copied.err) return copied.err;

  // A destination may fail after it has read its whole stream; it counts too,
  // so that the key is not recorded as stored.
  for (size_t i = 0; i < n; i++) {
    if (lanes[i].putErr && !mw.Writers[i].Err) {
      mw.Writers[i].Err = lanes[i].putErr;
      mw.Fails++;
    }
  }
  if (mw.Fails == 0) return {};
  if (mw.Fails == static_cast<int>(n)) {
    error first = lanes[0].putErr ? lanes[0].putErr : mw.Writers[0].Err;
    return errors::Info(first, "writers:", mw.Fails, mw.Writers).Detail(first);
  }
  return errors::Info(proto::ErrPartialOK, "writers:", mw.Fails, mw.Writers);
}

}  // namespace

std::unique_ptr<proto::Destination> NewMulti(std::vector<std::unique_ptr<proto::Destination>> dests) {
  return std::make_unique<Multi>(std::move(dests));
}

}  // namespace ostrel::stg
