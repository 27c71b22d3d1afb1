// The fault seam's dispatch, shared by both backends: every mutating call
// goes through one table that tests may wrap. Composite operations (the
// durable move) are built here from single entries, so that a test can stop
// the process between any two system calls.
#include "platform/platform.h"

namespace platform {
namespace {

FileSystemCalls& Table() {
  static FileSystemCalls calls = RealFileSystemCalls();
  return calls;
}

}  // namespace

std::u16string ParentDirectory(const std::u16string& path) {
  const size_t sep = path.find_last_of(u"\\/");
  if (sep == std::u16string::npos) return std::u16string();
  if (sep < kRootLength) return path.substr(0, kRootLength);
  return path.substr(0, sep);
}

FileSystemCalls& MutatingCalls() { return Table(); }

// File::Close is the backend's; the rest of the handle's life is shared.
File::~File() { Close(); }
File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kInvalid;
}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kInvalid;
  }
  return *this;
}

bool CreateFileForWrite(const std::u16string& path, File& file, uint32_t& error) {
  return Table().create_file(path, file, error);
}
bool WriteToFile(File& file, const void* data, size_t size, size_t& written, uint32_t& error) {
  return Table().write_file(file, data, size, written, error);
}
bool FlushFile(File& file, uint32_t& error) { return Table().flush_file(file, error); }
bool RemoveFile(const std::u16string& path, uint32_t& error) { return Table().delete_file(path, error); }
bool MakeDirectory(const std::u16string& path, uint32_t& error) { return Table().make_directory(path, error); }
bool DeleteDirectory(const std::u16string& path, uint32_t& error) { return Table().delete_directory(path, error); }
bool AppendBytes(const std::u16string& path, const std::string& bytes, uint32_t& error) {
  return Table().append_bytes(path, bytes, error);
}
bool OpenLockFile(const std::u16string& path, File& file, uint32_t& error) {
  return Table().open_lock_file(path, file, error);
}
bool FlushDirectory(const std::u16string& path, uint32_t& error) { return Table().flush_directory(path, error); }
bool CopyPermissions(const std::u16string& like, const std::u16string& path, uint32_t& error) {
  return Table().copy_permissions(like, path, error);
}
bool LinkFile(const std::u16string& existing, const std::u16string& link, uint32_t& error) {
  return Table().link_file(existing, link, error);
}
bool SetReadOnly(const std::u16string& path, bool read_only, uint32_t& error) {
  return Table().set_read_only(path, read_only, error);
}

bool MoveFileDurable(const std::u16string& from, const std::u16string& to, uint32_t& error) {
  if (!Table().move_file(from, to, error)) return false;
  // The rename is durable only once both directories are on disk.
  const std::u16string to_parent = ParentDirectory(to), from_parent = ParentDirectory(from);
  if (!to_parent.empty() && !Table().flush_directory(to_parent, error)) return false;
  if (!from_parent.empty() && !PathsEqual(from_parent, to_parent) && !Table().flush_directory(from_parent, error))
    return false;
  return true;
}

}  // namespace platform
