/*
 * Makes a one-shot request body readable more than once. New returns the body unchanged when it is
 * already seekable. Otherwise it drains the body through ReadAll into a shared string and wraps a
 * bytes::Reader over that string in readCloser. It then swaps the caller's body pointer for the
 * wrapper. The wrapper keeps the former body alive, so Close still reaches it after its bytes have
 * been consumed.
 */
#include "bytes/seekable.h"

#include <algorithm>

namespace ostrel::seekable {

const error ErrNoBody = errors::New("no body");

namespace {

// The replacement body: reads go to the rewindable reader, Close to the former body.
class readCloser : public bytes::SeekableCloser {
 public:
  readCloser(std::shared_ptr<bytes::Reader> r, std::shared_ptr<io::Reader> former)
      : r_(std::move(r)), former_(std::move(former)) {}
  std::string_view Bytes() const override { return r_->Bytes(); }
  error SeekToBegin() override { return r_->SeekToBegin(); }
  io::Result Read(std::span<char> p) override { return r_->Read(p); }
  error Close() override {
    // Only a former body that implements io::Closer is closed; any other body makes Close succeed
    // without doing anything.
    auto* c = dynamic_cast<io::Closer*>(former_.get());
    return c ? c->Close() : error();
  }

 private:
  std::shared_ptr<bytes::Reader> r_;
  std::shared_ptr<io::Reader> former_;
};

}  // namespace

error ReadAll(io::Reader* body, int64_t contentLength, std::string& out) {
  out.clear();
  // Both a null body and an announced length of 0 give ErrNoBody, with out left empty.
  if (!body || contentLength == 0) return ErrNoBody;
  // Any negative length, not just -1, reads to the end of the stream.
  if (contentLength < 0) return io::ReadAll(*body, out);
  // Grow as bytes arrive rather than trusting a large announced length.
  const int64_t step = 1 << 20;
  while (static_cast<int64_t>(out.size()) < contentLength) {
    // Each round asks for at most 1 MiB, so memory follows the bytes that arrive. For example, 2.5
    // MiB is read as 1 MiB, 1 MiB, then 0.5 MiB.
    size_t want = static_cast<size_t>(std::min(step, contentLength - static_cast<int64_t>(out.size())));
    size_t have = out.size();
    out.resize(have + want);
    auto [n, err] = io::ReadFull(*body, std::span<char>(out.data() + have, want));
    // Shrinks back to the bytes actually read, so on a short read out holds only real data.
    out.resize(have + n);
    // A plain EOF from ReadFull here still means fewer than contentLength bytes arrived.
    if (err) return (err == io::ErrEOF) ? io::ErrUnexpectedEOF : err;
  }
  return {};
}

NewResult New(std::shared_ptr<io::Reader>& body, int64_t contentLength) {
  // An announced length of 0 means no body, whatever the stream.
  if (!body || contentLength == 0) return {nullptr, ErrNoBody};
  // A seekable body is returned as it is, and the caller's pointer is not replaced.
  if (auto s = std::dynamic_pointer_cast<bytes::SeekableCloser>(body)) return {s, {}};
  auto data = std::make_shared<std::string>();
  if (error err = ReadAll(body.get(), contentLength, *data)) return {nullptr, err};
  // The reader shares ownership of data, so the bytes outlive this function.
  auto r = std::make_shared<bytes::Reader>(std::shared_ptr<const std::string>(data));
  auto replacement = std::make_shared<readCloser>(r, body);
  // Replacing body through the reference makes later reads of the request go through the same
  // reader that is returned.
  body = replacement;
  return {replacement, {}};
}

}  // namespace ostrel::seekable
