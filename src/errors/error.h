// The error value used throughout the program: a small copyable handle that is
// empty on success. System error numbers compare equal by number; every other
// error compares by identity, so fixed error values are defined once and tested
// with ==.
#pragma once

#include <memory>
#include <string>

namespace ostrel {

class error;

// The behaviour behind an error handle. Kinds of errors derive from it.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // The error's message.
  virtual std::string Error() const = 0;
  // The error this one wraps; empty when it offers no cause.
  virtual error Cause() const;
  virtual bool HasCause() const { return false; }
  // A multi-line rendering of a whole chain; only chain records offer it.
  virtual bool HasDetail() const { return false; }
  virtual std::string ErrorDetail() const;
  // The system error number (errno) this error stands for, or 0.
  virtual int Errno() const { return 0; }
};

class error {
 public:
  error() = default;
  explicit error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The message; "<nil>" for the empty error, as a debugging aid.
  std::string Error() const;
  // The wrapped error, or the empty error.
  error Cause() const;
  bool HasCause() const { return impl_ && impl_->HasCause(); }
  bool HasDetail() const { return impl_ && impl_->HasDetail(); }
  std::string ErrorDetail() const;
  // The system error number, or 0 when this is not a system error.
  int Errno() const { return impl_ ? impl_->Errno() : 0; }

  const ErrorImpl* get() const { return impl_.get(); }
  // The implementation as a given kind, or null.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(impl_.get());
  }

  friend bool operator==(const error& a, const error& b);

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

namespace errors {

// A plain error with a fixed message, compared by identity.
error New(std::string text);

// The bare system error number n; equal to every other error of the same number.
error Errno(int n);

// A system-call error: "<call>: <system message>", equal by number to Errno(n).
error Syscall(std::string call, int n);

// An error carrying an operation and a path around a system error number, as
// "<op> <path>: <system message>". Its Cause() is the bare number.
error PathError(std::string op, std::string path, int n);

// The bare number inside a path error, or err itself.
error StripPath(const error& err);

// Frequently compared system errors.
extern const error ENOENT_;  // "no such file or directory"
extern const error EINVAL_;  // "invalid argument"

}  // namespace errors
}  // namespace ostrel
