#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/ioseam.h"

namespace quillomar::platform {

namespace fs_detail {

// The path as a NUL-terminated string, or false when it holds a NUL byte of its own.
bool CPath(std::string_view path, std::string& out) {
  if (path.find('\0') != std::string_view::npos) return false;
  out.assign(path);
  return true;
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

Result<FileInfo> StatWith(std::string_view op, std::string_view path, bool follow) {
  std::string c;
  if (!CPath(path, c)) return Fail(PathError(op, path, ErrInvalid()));
  struct stat st {};
  const int rc = follow ? ::stat(c.c_str(), &st) : ::lstat(c.c_str(), &st);
  if (rc != 0) return Fail(PathErrno(op, path, errno));
  return FileInfoFromStat(st, BaseName(path));
}

FileKind KindFromDirentType(unsigned char type, bool& known) {
  known = true;
  switch (type) {
    case DT_REG:
      return FileKind::kRegular;
    case DT_DIR:
      return FileKind::kDirectory;
    case DT_LNK:
      return FileKind::kSymlink;
    case DT_FIFO:
      return FileKind::kFifo;
    case DT_SOCK:
      return FileKind::kSocket;
    case DT_BLK:
      return FileKind::kBlockDevice;
    case DT_CHR:
      return FileKind::kCharDevice;
    default:
      known = false;
      return FileKind::kOther;
  }
}

}  // namespace fs_detail

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string DirName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

Result<FileInfo> Lstat(std::string_view path) { return fs_detail::StatWith("lstat", path, false); }

Result<FileInfo> Stat(std::string_view path) { return fs_detail::StatWith("stat", path, true); }

Result<File> OpenFile(std::string_view path, int flags, uint32_t perm) {
  std::string c;
  if (!fs_detail::CPath(path, c)) return Fail(PathError("open", path, ErrInvalid()));
  IoSeam* seam = ActiveIoSeam();
  if (seam != nullptr) {
    if (const int err = seam->Before(IoCall{IoOp::kOpen, path, {}, -1})) return Fail(PathErrno("open", path, err));
  }
  for (;;) {
    const int fd = ::open(c.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(perm));
    if (fd >= 0) {
      if (seam != nullptr) seam->After(IoCall{IoOp::kOpen, path, {}, fd});
      return File(fd, std::string(path));
    }
    if (errno == EINTR) continue;
    return Fail(PathErrno("open", path, errno));
  }
}

Result<File> OpenDirectory(std::string_view path) { return OpenFile(path, O_RDONLY | O_DIRECTORY, 0); }

Result<std::string> ReadFile(std::string_view path) {
  auto file = OpenFile(path, O_RDONLY, 0);
  if (!file) return Fail(std::move(file).error());
  return file->ReadRest();
}

Status Remove(std::string_view path) {
  std::string c;
  if (!fs_detail::CPath(path, c)) return Fail(PathError("remove", path, ErrInvalid()));
  IoSeam* seam = ActiveIoSeam();
  const IoCall call{IoOp::kRemove, path, {}, -1};
  if (seam != nullptr) {
    if (const int err = seam->Before(call)) return Fail(PathErrno("remove", path, err));
  }
  if (::unlink(c.c_str()) == 0) {
    if (seam != nullptr) seam->After(call);
    return Ok();
  }
  const int unlinkErr = errno;
  if (::rmdir(c.c_str()) == 0) {
    if (seam != nullptr) seam->After(call);
    return Ok();
  }
  const int rmdirErr = errno;
  // Report the failure that belongs to what the entry is: rmdir says ENOTDIR for anything but a directory (and for a
  // path through a file, where unlink says the same), so any other rmdir failure is the real one.
  const int err = rmdirErr != ENOTDIR ? rmdirErr : unlinkErr;
  return Fail(PathErrno("remove", path, err));
}

Status RemoveAll(std::string_view path) {
  auto info = Lstat(path);
  if (!info) return IsNotFound(info.error()) ? Ok() : Fail(info.error());
  if (info->IsDir()) {
    std::vector<DirEntry> entries;
    {
      // O_NOFOLLOW: a directory swapped for a link after the lstat is refused rather than entered.
      auto dir = OpenFile(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
      if (!dir) return Fail(dir.error());
      auto read = ReadDirEntries(*dir);
      if (!read) return Fail(read.error());
      entries = std::move(*read);
    }
    for (const auto& e : entries) QUILLOMAR_TRY(RemoveAll(JoinPath(path, e.name)));
  }
  auto removed = Remove(path);
  if (!removed && IsNotFound(removed.error())) return Ok();
  return removed;
}

Status Mkdir(std::string_view path, uint32_t perm) {
  std::string c;
  if (!fs_detail::CPath(path, c)) return Fail(PathError("mkdir", path, ErrInvalid()));
  IoSeam* seam = ActiveIoSeam();
  const IoCall call{IoOp::kMkdir, path, {}, -1};
  if (seam != nullptr) {
    if (const int err = seam->Before(call)) return Fail(PathErrno("mkdir", path, err));
  }
  if (::mkdir(c.c_str(), static_cast<mode_t>(perm)) != 0) return Fail(PathErrno("mkdir", path, errno));
  if (seam != nullptr) seam->After(call);
  return Ok();
}

Status MkdirAll(std::string_view path, uint32_t perm) {
  std::string c;
  if (!fs_detail::CPath(path, c)) return Fail(PathError("mkdir", path, ErrInvalid()));
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  if (c.empty()) return Fail(PathErrno("mkdir", path, ENOENT));

  // The ends of every prefix that names one more element: "a", "a/b", "a/b/c".
  std::vector<size_t> ends;
  for (size_t i = 1; i <= c.size(); ++i) {
    if ((i == c.size() || c[i] == '/') && c[i - 1] != '/') ends.push_back(i);
  }
  // Find the deepest prefix that exists, walking up from the full path.
  size_t missingFrom = ends.size();
  while (missingFrom > 0) {
    const std::string prefix = c.substr(0, ends[missingFrom - 1]);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(PathErrno("mkdir", prefix, ENOTDIR));
      break;
    }
    // ENOTDIR: some shorter prefix is not a directory; the walk up finds and names it.
    if (errno != ENOENT && errno != ENOTDIR) return Fail(PathErrno("mkdir", prefix, errno));
    --missingFrom;
  }
  IoSeam* seam = missingFrom < ends.size() ? ActiveIoSeam() : nullptr;
  const IoCall call{IoOp::kMkdir, path, {}, -1};
  if (seam != nullptr) {
    if (const int err = seam->Before(call)) return Fail(PathErrno("mkdir", path, err));
  }
  for (size_t i = missingFrom; i < ends.size(); ++i) {
    const std::string prefix = c.substr(0, ends[i]);
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(perm)) == 0) continue;
    const int err = errno;
    // Someone else may have created it meanwhile; that is as good as creating it here.
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(PathErrno("mkdir", prefix, err));
  }
  if (seam != nullptr) seam->After(call);
  return Ok();
}

Result<std::string> Getwd() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return Fail(Errorf("getwd: %w", ErrnoError(errno)));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  auto wd = Getwd();
  if (!wd) return Fail(wd.error());
  return JoinPath(*wd, path);
}

Status RenameReplace(std::string_view oldPath, std::string_view newPath) {
  std::string o, n;
  if (!fs_detail::CPath(oldPath, o) || !fs_detail::CPath(newPath, n)) return Fail(ErrInvalid());
  IoSeam* seam = ActiveIoSeam();
  const IoCall call{IoOp::kRename, oldPath, newPath, -1};
  if (seam != nullptr) {
    if (const int err = seam->Before(call)) return Fail(ErrnoError(err));
  }
  if (::rename(o.c_str(), n.c_str()) != 0) return Fail(ErrnoError(errno));
  if (seam != nullptr) seam->After(call);
  return Ok();
}

Status RenameNoReplace(std::string_view oldPath, std::string_view newPath) {
  std::string o, n;
  if (!fs_detail::CPath(oldPath, o) || !fs_detail::CPath(newPath, n)) return Fail(ErrInvalid());
  IoSeam* seam = ActiveIoSeam();
  const IoCall call{IoOp::kRename, oldPath, newPath, -1};
  if (seam != nullptr) {
    if (const int err = seam->Before(call)) return Fail(ErrnoError(err));
  }
  if (::renameat2(AT_FDCWD, o.c_str(), AT_FDCWD, n.c_str(), RENAME_NOREPLACE) == 0) {
    if (seam != nullptr) seam->After(call);
    return Ok();
  }
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return Fail(ErrnoError(err));
  // The file system does not take the flag (or the call is otherwise invalid, for example a directory moved into
  // itself). Only a non-directory can be published without replacing by other means.
  struct stat st {};
  if (::lstat(o.c_str(), &st) != 0) return Fail(ErrnoError(errno));
  if (S_ISDIR(st.st_mode)) return Fail(ErrnoError(err));
  QUILLOMAR_TRY(LinkThenUnlink(oldPath, newPath));
  if (seam != nullptr) seam->After(call);
  return Ok();
}

Status LinkThenUnlink(std::string_view oldPath, std::string_view newPath) {
  std::string o, n;
  if (!fs_detail::CPath(oldPath, o) || !fs_detail::CPath(newPath, n)) return Fail(ErrInvalid());
  // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself, as a rename would move it.
  if (::linkat(AT_FDCWD, o.c_str(), AT_FDCWD, n.c_str(), 0) != 0) return Fail(ErrnoError(errno));
  if (::unlink(o.c_str()) != 0) {
    const int err = errno;
    ::unlink(n.c_str());
    return Fail(ErrnoError(err));
  }
  return Ok();
}

Result<std::vector<DirEntry>> ReadDirEntries(File& dir) {
  DirReader reader(dir);
  std::vector<DirEntry> entries;
  for (;;) {
    auto n = reader.Next(256, entries);
    if (!n) return Fail(n.error());
    if (*n == 0) return entries;
  }
}

Result<std::vector<DirEntry>> ListDirectorySorted(std::string_view path) {
  auto dir = OpenDirectory(path);
  if (!dir) return Fail(dir.error());
  auto entries = ReadDirEntries(*dir);
  if (!entries) return entries;
  std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<size_t> DirReader::Next(size_t max, std::vector<DirEntry>& out) {
  if (!dir_.IsOpen()) return Fail(PathError("readdirent", dir_.Name(), ErrInvalid()));
  if (buf_.empty()) buf_.resize(32 * 1024);
  size_t added = 0;
  while (added < max) {
    if (pos_ >= len_) {
      if (end_) break;
      const ssize_t n = ::getdents64(dir_.Fd(), buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathErrno("readdirent", dir_.Name(), errno));
      }
      if (n == 0) {
        end_ = true;
        break;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    // Fields are copied out rather than read through a cast: the records are packed back to back.
    const unsigned char* rec = buf_.data() + pos_;
    unsigned short reclen = 0;
    std::memcpy(&reclen, rec + offsetof(struct dirent64, d_reclen), sizeof reclen);
    unsigned char type = 0;
    std::memcpy(&type, rec + offsetof(struct dirent64, d_type), sizeof type);
    const char* nameStart = reinterpret_cast<const char*>(rec + offsetof(struct dirent64, d_name));
    const size_t nameMax = reclen - offsetof(struct dirent64, d_name);
    const std::string name(nameStart, strnlen(nameStart, nameMax));
    if (reclen == 0) return Fail(PathError("readdirent", dir_.Name(), ErrInvalid()));
    pos_ += reclen;
    if (name == "." || name == "..") continue;

    bool known = false;
    FileKind kind = fs_detail::KindFromDirentType(type, known);
    if (!known) {
      struct stat st {};
      if (::fstatat(dir_.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since the directory was read
        return Fail(PathErrno("lstat", dir_.Name() + "/" + name, errno));
      }
      kind = FileInfoFromStat(st, name).Kind();
    }
    out.push_back(DirEntry{name, kind});
    ++added;
  }
  return added;
}

}  // namespace quillomar::platform
