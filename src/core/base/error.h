// Errors are values. An Error is an immutable, cheaply copied handle: a message, an optional stable code that callers
// branch on, wrapped causes (the %w of a formatted message, or the parts of a join), a kind for the few failure
// classes every layer recognises (not found, already exists, cancelled, deadline exceeded), the errno of a system
// call, and an optional typed detail record that callers read back with As<T>.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/format.h"

namespace quillomar {

enum class ErrorKind {
  kNone,
  kNotFound,
  kAlreadyExists,
  kCancelled,
  kDeadlineExceeded,
};

// Base of typed error details: a failure that carries fields (a path, a name, a code) derives from this and is read
// back with As<T>. Details are immutable once attached.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A generic failure with no message; prefer Error(message).
  Error();
  explicit Error(std::string message);
  Error(const char* message) : Error(std::string(message)) {}  // NOLINT: errors are built from literals everywhere

  const std::string& Message() const;
  // The stable lower snake_case code, or empty.
  std::string_view Code() const;
  ErrorKind Kind() const;
  // The errno of the failed system call, or 0.
  int Errno() const;
  // Wrapped causes: one for a %w, several for a join or several %w.
  const std::vector<Error>& Causes() const;
  const Error* Cause() const;  // the first cause or nullptr
  bool IsJoin() const;
  const ErrorDetail* Detail() const;

  // Copies with one property changed; the identity used by Is changes too, so sentinels are never modified this way.
  Error WithCode(std::string code) const;
  Error WithKind(ErrorKind kind) const;
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;

  // Builds an error whose message is `message` and whose causes are `causes` (as Errorf does with %w).
  static Error Wrap(std::string message, std::vector<Error> causes);

  // Identity: two handles are the same error when they share one record. Sentinels compare this way.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

  // The text form, for logs and %v.
  const std::string& String() const { return Message(); }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  friend Error Join(std::vector<Error> errors);
  friend Error ErrnoError(int err);
};

// Fixed failure values that callers test with Is, even after wrapping.
const Error& ErrNotExist();       // "file does not exist"
const Error& ErrExist();          // "file already exists"
const Error& ErrCancelled();      // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// Defines a process-wide sentinel error: `const Error& ErrBusy() { return Sentinel("file lock is held"); }` style use
// is through QUILLOMAR_SENTINEL-free helper below: call once and keep the handle.
Error NewSentinel(std::string message, ErrorKind kind = ErrorKind::kNone);

// True when err, or any error it wraps or joins, is target: the same record, or target is one of the kind sentinels
// above and the error has that kind.
bool Is(const Error& err, const Error& target);
bool IsNotFound(const Error& err);
bool IsAlreadyExists(const Error& err);
bool IsCancelled(const Error& err);         // the context was cancelled
bool IsDeadlineExceeded(const Error& err);  // the context's deadline passed
bool IsContextDone(const Error& err);       // either of the two
// The errno found first while walking the causes, or 0.
int FindErrno(const Error& err);
// The first wrapped (or joined) error that carries a stable code, or empty.
std::string_view FindCode(const Error& err);

// The first detail of type T in err's tree, or nullptr.
template <class T>
const T* As(const Error& err);

// Joins errors: the message is the parts' messages one per line, in order. A lone error comes back unchanged, so a
// caller can pass whatever failures it gathered; an empty list gives an empty join (callers check for none first).
Error Join(std::vector<Error> errors);

// A failure of a system call: message from the errno (lower-case), kind from the errno (ENOENT -> not found,
// EEXIST/ENOTEMPTY -> already exists).
Error ErrnoError(int err);

// "op path: cause" with the cause wrapped: the failure of a one-path file operation.
struct PathErrorDetail : ErrorDetail {
  std::string op;
  std::string path;
};
Error PathError(std::string_view op, std::string_view path, const Error& cause);
inline Error PathErrno(std::string_view op, std::string_view path, int err) { return PathError(op, path, ErrnoError(err)); }

// "op old new: cause": the failure of a two-path file operation.
struct LinkErrorDetail : ErrorDetail {
  std::string op;
  std::string oldPath;
  std::string newPath;
};
Error LinkError(std::string_view op, std::string_view oldPath, std::string_view newPath, const Error& cause);

// Formats a message with the printf-style verbs of format.h; every Error argument used with %w becomes a cause.
Error ErrorfList(std::string_view fmt, std::span<const FormatArg> args);
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg()};
  return ErrorfList(fmt, std::span<const FormatArg>(list, sizeof...(Args)));
}

// ---- implementation of the template above ----
namespace error_detail {
void CollectDetails(const Error& err, std::vector<const ErrorDetail*>& out);
}

template <class T>
const T* As(const Error& err) {
  std::vector<const ErrorDetail*> details;
  error_detail::CollectDetails(err, details);
  for (const ErrorDetail* d : details) {
    if (auto* t = dynamic_cast<const T*>(d)) return t;
  }
  return nullptr;
}

}  // namespace quillomar
