#include "core/base/error.h"

#include <cerrno>
#include <cstring>

namespace quillomar {

struct Error::Impl {
  std::string message;
  std::string code;
  ErrorKind kind = ErrorKind::kNone;
  int errnum = 0;
  bool join = false;
  std::vector<Error> causes;
  std::shared_ptr<const ErrorDetail> detail;
};

namespace error_impl {
const std::vector<Error>& EmptyCauses() {
  static const std::vector<Error> empty;
  return empty;
}
}  // namespace error_impl

Error::Error() : Error(std::string("unknown error")) {}

Error::Error(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl_ = std::move(impl);
}

const std::string& Error::Message() const { return impl_->message; }
std::string_view Error::Code() const { return impl_->code; }
ErrorKind Error::Kind() const { return impl_->kind; }
int Error::Errno() const { return impl_->errnum; }
const std::vector<Error>& Error::Causes() const { return impl_->causes; }
const Error* Error::Cause() const { return impl_->causes.empty() ? nullptr : &impl_->causes.front(); }
bool Error::IsJoin() const { return impl_->join; }
const ErrorDetail* Error::Detail() const { return impl_->detail.get(); }

Error Error::WithCode(std::string code) const {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->code = std::move(code);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::WithKind(ErrorKind kind) const {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->kind = kind;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->detail = std::move(detail);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->causes = std::move(causes);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error NewSentinel(std::string message, ErrorKind kind) { return Error(std::move(message)).WithKind(kind); }

const Error& ErrNotExist() {
  static const Error e = NewSentinel("file does not exist", ErrorKind::kNotFound);
  return e;
}
const Error& ErrExist() {
  static const Error e = NewSentinel("file already exists", ErrorKind::kAlreadyExists);
  return e;
}
const Error& ErrCancelled() {
  static const Error e = NewSentinel("context canceled", ErrorKind::kCancelled);
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = NewSentinel("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return e;
}

namespace error_impl {

// Walks the error tree depth-first (the error, then its causes in order) without recursion, so a long chain of
// wrapping cannot exhaust the stack.
template <class Visit>
bool Walk(const Error& root, Visit&& visit) {
  std::vector<const Error*> stack{&root};
  while (!stack.empty()) {
    const Error* e = stack.back();
    stack.pop_back();
    if (visit(*e)) return true;
    const auto& causes = e->Causes();
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) stack.push_back(&*it);
  }
  return false;
}

ErrorKind SentinelKind(const Error& target) {
  if (target.SameAs(ErrNotExist())) return ErrorKind::kNotFound;
  if (target.SameAs(ErrExist())) return ErrorKind::kAlreadyExists;
  if (target.SameAs(ErrCancelled())) return ErrorKind::kCancelled;
  if (target.SameAs(ErrDeadlineExceeded())) return ErrorKind::kDeadlineExceeded;
  return ErrorKind::kNone;
}

bool HasKind(const Error& err, ErrorKind kind) {
  return Walk(err, [kind](const Error& e) { return e.Kind() == kind; });
}

}  // namespace error_impl

bool Is(const Error& err, const Error& target) {
  const ErrorKind kind = error_impl::SentinelKind(target);
  return error_impl::Walk(err, [&](const Error& e) {
    return e.SameAs(target) || (kind != ErrorKind::kNone && e.Kind() == kind);
  });
}

bool IsNotFound(const Error& err) { return error_impl::HasKind(err, ErrorKind::kNotFound); }
bool IsAlreadyExists(const Error& err) { return error_impl::HasKind(err, ErrorKind::kAlreadyExists); }
bool IsCancelled(const Error& err) { return error_impl::HasKind(err, ErrorKind::kCancelled); }
bool IsDeadlineExceeded(const Error& err) { return error_impl::HasKind(err, ErrorKind::kDeadlineExceeded); }
bool IsContextDone(const Error& err) { return IsCancelled(err) || IsDeadlineExceeded(err); }

int FindErrno(const Error& err) {
  int found = 0;
  error_impl::Walk(err, [&](const Error& e) {
    found = e.Errno();
    return found != 0;
  });
  return found;
}

std::string_view FindCode(const Error& err) {
  std::string_view found;
  error_impl::Walk(err, [&](const Error& e) {
    found = e.Code();
    return !found.empty();
  });
  return found;
}

namespace error_detail {
void CollectDetails(const Error& err, std::vector<const ErrorDetail*>& out) {
  error_impl::Walk(err, [&](const Error& e) {
    if (e.Detail() != nullptr) out.push_back(e.Detail());
    return false;
  });
}
}  // namespace error_detail

Error Join(std::vector<Error> errors) {
  // One error needs no join around it: callers collecting failures pass whatever they gathered.
  if (errors.size() == 1) return std::move(errors.front());
  auto impl = std::make_shared<Error::Impl>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) impl->message += '\n';
    impl->message += errors[i].Message();
  }
  impl->join = true;
  impl->causes = std::move(errors);
  return Error(std::shared_ptr<const Error::Impl>(std::move(impl)));
}

Error ErrnoError(int err) {
  auto impl = std::make_shared<Error::Impl>();
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  impl->message = text != nullptr ? text : "unknown error";
  // Messages inside the system are lower case: "no such file or directory".
  if (!impl->message.empty() && impl->message[0] >= 'A' && impl->message[0] <= 'Z') {
    impl->message[0] = static_cast<char>(impl->message[0] - 'A' + 'a');
  }
  impl->errnum = err;
  switch (err) {
    case ENOENT:
      impl->kind = ErrorKind::kNotFound;
      break;
    case EEXIST:
    case ENOTEMPTY:
      impl->kind = ErrorKind::kAlreadyExists;
      break;
    case ECANCELED:
      impl->kind = ErrorKind::kCancelled;
      break;
    default:
      break;
  }
  return Error(std::shared_ptr<const Error::Impl>(std::move(impl)));
}

Error PathError(std::string_view op, std::string_view path, const Error& cause) {
  std::string msg;
  msg.reserve(op.size() + path.size() + cause.Message().size() + 3);
  msg.append(op).append(" ").append(path).append(": ").append(cause.Message());
  auto detail = std::make_shared<PathErrorDetail>();
  detail->op = std::string(op);
  detail->path = std::string(path);
  return Error::Wrap(std::move(msg), {cause}).WithDetail(std::move(detail));
}

Error LinkError(std::string_view op, std::string_view oldPath, std::string_view newPath, const Error& cause) {
  std::string msg;
  msg.append(op).append(" ").append(oldPath).append(" ").append(newPath).append(": ").append(cause.Message());
  auto detail = std::make_shared<LinkErrorDetail>();
  detail->op = std::string(op);
  detail->oldPath = std::string(oldPath);
  detail->newPath = std::string(newPath);
  return Error::Wrap(std::move(msg), {cause}).WithDetail(std::move(detail));
}

Error ErrorfList(std::string_view fmt, std::span<const FormatArg> args) {
  std::vector<size_t> wrapped;
  std::string message = FormatList(fmt, args, &wrapped);
  // Every error argument used with %w becomes a cause, in argument order.
  std::vector<Error> causes;
  for (size_t k : wrapped) {
    if (args[k].type() == FormatArg::Type::kError) causes.push_back(*args[k].err());
  }
  return Error::Wrap(std::move(message), std::move(causes));
}

}  // namespace quillomar
