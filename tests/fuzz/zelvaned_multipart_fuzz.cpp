// The emulator's streaming multipart/form-data reader. The same body is fed
// once whole and once in pieces cut where the input says; both readers must
// agree on every part (header and bytes), on the outcome and on the reason.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zelvaned/multipart.h"

namespace zelvaned = ostrel::zelvaned;

namespace {

// Writes down what it is told, and stops where the input says.
class Recorder : public zelvaned::PartReceiver {
 public:
  explicit Recorder(int stopAt) : stopAt_(stopAt) {}
  bool OnPartBegin(const zelvaned::PartHeader& h) override {
    if (open_) std::abort();  // a part begins inside another
    open_ = true;
    log_ += "[" + h.name + "|" + (h.hasFilename ? "f:" + h.filename : "-") + "|" +
            (h.hasContentType ? "t:" + h.contentType : "-") + "]";
    return ++calls_ != stopAt_;
  }
  bool OnPartData(const char* data, size_t n) override {
    if (!open_) std::abort();  // bytes outside a part
    log_.append(data, n);
    return ++calls_ != stopAt_;
  }
  bool OnPartEnd() override {
    if (!open_) std::abort();
    open_ = false;
    log_ += "[end]";
    return ++calls_ != stopAt_;
  }
  const std::string& log() const { return log_; }

 private:
  int stopAt_;
  int calls_ = 0;
  bool open_ = false;
  std::string log_;
};

struct Outcome {
  bool fed = true, finished = false;
  std::string error, log;
};

Outcome run(const std::string& boundary, const std::string& body, const std::vector<size_t>& cuts, int stopAt) {
  // Data may arrive in any number of calls; the log holds only their bytes.
  Recorder rec(stopAt);
  zelvaned::MultipartReader r(boundary, &rec);
  Outcome o;
  size_t off = 0;
  for (size_t i = 0; o.fed && off < body.size(); i++) {
    size_t n = cuts.empty() ? body.size() : std::min(cuts[i % cuts.size()], body.size() - off);
    o.fed = r.Feed(body.data() + off, n);
    off += n;
  }
  if (o.fed) o.finished = r.Finish();
  o.error = r.error();
  o.log = rec.log();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string contentType = in.ConsumeBool() ? "multipart/form-data; boundary=" + in.ConsumeRandomLengthString(20)
                                             : in.ConsumeRandomLengthString(80);
  std::string reason;
  std::string boundary = zelvaned::MultipartReader::BoundaryOf(contentType, &reason);
  if (boundary.empty()) {
    if (reason.empty()) std::abort();
    boundary = "XyZ";
  }
  if (boundary.size() > 70) std::abort();
  int stopAt = in.ConsumeIntegralInRange<int>(0, 8);
  std::vector<size_t> cuts;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(1, 12); n > 0; n--) cuts.push_back(in.ConsumeIntegralInRange<size_t>(1, 90));
  std::string body = in.ConsumeRemainingBytesAsString();

  // A receiver that stops at its n-th call stops at different bytes when the
  // data calls are cut differently: such runs are checked only for the
  // receiver's invariants.
  Outcome whole = run(boundary, body, {}, stopAt == 0 ? -1 : stopAt);
  Outcome pieces = run(boundary, body, cuts, stopAt == 0 ? -1 : stopAt);
  if (stopAt != 0) return 0;
  if (whole.fed != pieces.fed || whole.finished != pieces.finished || whole.error != pieces.error ||
      whole.log != pieces.log)
    std::abort();
  if ((whole.fed && whole.finished) != whole.error.empty()) std::abort();
  return 0;
}
