/*
 * Builds, compares and prints errors made of a domain, a code and a user-info map whose values are
 * either text or a shared pointer to another error. The second kind lets errors nest: wrapping()
 * stores a cause under kUnderlyingErrorKey, underlying() reads it back, and comparison and
 * describe() recurse through it. errorFromErrno() uses this to put a Cocoa file code over the raw
 * POSIX number.
 */
#include "korvane/error.h"

#include <cerrno>

namespace korvane {

Error::Error(std::string_view domain, std::int64_t code, UserInfo user_info)
    : domain_(domain), code_(code), user_info_(std::move(user_info)) {}

Error Error::wrapping(std::string_view domain, std::int64_t code, const Error& inner) {
  UserInfo info;
  info.emplace(std::string(kUnderlyingErrorKey), std::make_shared<const Error>(inner));
  return Error(domain, code, std::move(info));
}

const Error* Error::underlying() const {
  auto it = user_info_.find(kUnderlyingErrorKey);
  if (it == user_info_.end()) return nullptr;
  // An entry under this key that holds text yields null, the same answer as a missing entry.
  const auto* nested = std::get_if<std::shared_ptr<const Error>>(&it->second);
  return nested ? nested->get() : nullptr;
}

const std::string* Error::text(std::string_view key) const {
  auto it = user_info_.find(key);
  if (it == user_info_.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

bool operator==(const Error& a, const Error& b) {
  if (a.domain_ != b.domain_ || a.code_ != b.code_ || a.user_info_.size() != b.user_info_.size()) return false;
  // Walking both maps in lockstep relies on equal keys coming up in the same order. The size check
  // above keeps ib from running past its end.
  for (auto ia = a.user_info_.begin(), ib = b.user_info_.begin(); ia != a.user_info_.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.index() != ib->second.index()) return false;
    if (const auto* text = std::get_if<std::string>(&ia->second)) {
      if (*text != std::get<std::string>(ib->second)) return false;
    } else {
      const auto& na = std::get<std::shared_ptr<const Error>>(ia->second);
      const auto& nb = std::get<std::shared_ptr<const Error>>(ib->second);
      // Nested errors compare by content, not by pointer, so separately wrapped copies of one
      // cause are equal. Two null pointers also match.
      if ((na == nullptr) != (nb == nullptr) || (na && !(*na == *nb))) return false;
    }
  }
  return true;
}

std::string Error::describe() const {
  std::string out = domain_ + " / " + std::to_string(code_);
  if (const Error* inner = underlying()) out += " (" + inner->describe() + ")";
  return out;
}

Error errorFromErrno(int error_number, FileOperation operation) {
  // Everything except kRead, kOther included, takes the second code of each pair below.
  const bool read = operation == FileOperation::kRead;
  std::int64_t code = 0;
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      code = read ? cocoa::kFileReadNoSuchFile : cocoa::kFileNoSuchFile;
      break;
    case EACCES:
    case EPERM:
      code = read ? cocoa::kFileReadNoPermission : cocoa::kFileWriteNoPermission;
      break;
    case ENOSPC:
    case EDQUOT:
      code = cocoa::kFileWriteOutOfSpace;
      break;
    case EEXIST:
      code = read ? cocoa::kFileReadUnknown : cocoa::kFileWriteFileExists;
      break;
    case EROFS:
      code = read ? cocoa::kFileReadUnknown : 642;  // NSFileWriteVolumeReadOnlyError
      break;
    default:
      code = read ? cocoa::kFileReadUnknown : cocoa::kFileWriteUnknown;
      break;
  }
  return Error::wrapping(kCocoaErrorDomain, code, Error(kPOSIXErrorDomain, error_number));
}

}  // namespace korvane
