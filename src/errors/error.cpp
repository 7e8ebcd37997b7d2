/*
 * Implements the error handle's forwarding to its shared implementation, the equality rule, and
 * four kinds: fixed text, bare system number, system call with number, and operation with path and
 * number. Each factory call creates a new implementation, so the resulting errors are distinct
 * identities. StripPath turns a path error back into a bare number that compares equal to ENOENT_
 * and EINVAL_.
 */
#include "errors/error.h"

#include <cstring>

namespace ostrel {

// The base kind wraps nothing, so walking causes stops here.
error ErrorImpl::Cause() const { return {}; }
// A leaf renders as one line in the same arrow form that chain records use.
std::string ErrorImpl::ErrorDetail() const { return " ==> " + Error(); }

std::string error::Error() const { return impl_ ? impl_->Error() : "<nil>"; }
error error::Cause() const { return impl_ ? impl_->Cause() : error(); }
std::string error::ErrorDetail() const { return impl_ ? impl_->ErrorDetail() : " ==> <nil>"; }

bool operator==(const error& a, const error& b) {
  // Pointer equality covers two empty handles as well as two copies of one implementation.
  if (a.impl_ == b.impl_) return true;
  if (!a.impl_ || !b.impl_) return false;
  int na = a.impl_->Errno();
  // Different implementations match only on a nonzero number from kinds without a cause.
  // PathError("open", "/x", 2) and Errno(2) both report 2, but they differ because the path error
  // has a cause.
  return na != 0 && na == b.impl_->Errno() && !a.impl_->HasCause() && !b.impl_->HasCause();
}

namespace errors {
namespace {

class TextError : public ErrorImpl {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

class ErrnoError : public ErrorImpl {
 public:
  explicit ErrnoError(int n) : n_(n) {}
  std::string Error() const override { return Message(n_); }
  int Errno() const override { return n_; }
  static std::string Message(int n) {
    char buf[256];
    // The GNU strerror_r returns the message, possibly not in buf.
    const char* m = strerror_r(n, buf, sizeof buf);
    std::string s = m;
    // Messages read in lower case like the rest of the program's texts.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
      s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
  }

 private:
  int n_;
};

class SyscallError : public ErrnoError {
 public:
  SyscallError(std::string call, int n) : ErrnoError(n), call_(std::move(call)) {}
  std::string Error() const override { return call_ + ": " + ErrnoError::Error(); }

 private:
  std::string call_;
};

class PathErr : public ErrorImpl {
 public:
  PathErr(std::string op, std::string path, int n) : op_(std::move(op)), path_(std::move(path)), n_(n) {}
  std::string Error() const override { return op_ + " " + path_ + ": " + ErrnoError::Message(n_); }
  error Cause() const override { return errors::Errno(n_); }
  bool HasCause() const override { return true; }
  int Errno() const override { return n_; }

 private:
  std::string op_, path_;
  int n_;
};

}  // namespace

error New(std::string text) { return error(std::make_shared<TextError>(std::move(text))); }
error Errno(int n) { return error(std::make_shared<ErrnoError>(n)); }
error Syscall(std::string call, int n) { return error(std::make_shared<SyscallError>(std::move(call), n)); }
error PathError(std::string op, std::string path, int n) {
  return error(std::make_shared<PathErr>(std::move(op), std::move(path), n));
}
error StripPath(const error& err) {
  // A path error is replaced by a new bare number, which compares equal to ENOENT_ and the like;
  // other kinds pass through unchanged.
  if (err.As<PathErr>()) return Errno(err.Errno());
  return err;
}

const error ENOENT_ = Errno(2);
const error EINVAL_ = Errno(22);

}  // namespace errors
}  // namespace ostrel
