// The fault seam's dispatch, shared by both backends: every mutating call
// goes through one table that tests may wrap. Composite operations (the
// durable move) are built here from single entries, so that a test can stop
// the process between any two system calls.
#include "platform/platform.h"
#include "platform/work_progress.h"

namespace platform {
namespace {

// Routes every mutating file-system call through one process-wide table of function entries, built
// from the real backend on first use and reachable for replacement through MutatingCalls. Each
// public wrapper fetches that table through Step, which notes work progress before the call, so
// each call counts as one step whether it succeeds or fails. MoveFileDurable chains a move and up
// to two directory flushes as separate steps, and any of them may be the one that stops.
FileSystemCalls& Table() {
  static FileSystemCalls calls = RealFileSystemCalls();
  return calls;
}

// A mutating call is a step of the update's work, made or refused.
FileSystemCalls& Step() {
  NoteWorkProgress();
  return Table();
}

}  // namespace

// Returns empty when the path has no separator, e.g. "file.txt". A separator inside the root
// prefix yields the whole root prefix rather than a shorter string. Otherwise the result is
// everything before the last separator of either kind.
std::u16string ParentDirectory(const std::u16string& path) {
  const size_t sep = path.find_last_of(u"\\/");
  if (sep == std::u16string::npos) return std::u16string();
  if (sep < kRootLength) return path.substr(0, kRootLength);
  return path.substr(0, sep);
}

// Hands out the same table without noting progress, so reading or replacing an entry is not itself
// a step of the work.
FileSystemCalls& MutatingCalls() { return Table(); }

// Maps a Win32 error code to its symbol name. Any code not listed gives nullptr, so callers must
// handle that case.
const char* Win32ErrorSymbol(uint32_t error) {
  switch (error) {
    case 1: return "ERROR_INVALID_FUNCTION";
    case 2: return "ERROR_FILE_NOT_FOUND";
    case 3: return "ERROR_PATH_NOT_FOUND";
    case 4: return "ERROR_TOO_MANY_OPEN_FILES";
    case 5: return "ERROR_ACCESS_DENIED";
    case 6: return "ERROR_INVALID_HANDLE";
    case 8: return "ERROR_NOT_ENOUGH_MEMORY";
    case 15: return "ERROR_INVALID_DRIVE";
    case 17: return "ERROR_NOT_SAME_DEVICE";
    case 19: return "ERROR_WRITE_PROTECT";
    case 21: return "ERROR_NOT_READY";
    case 23: return "ERROR_CRC";
    case 31: return "ERROR_GEN_FAILURE";
    case 32: return "ERROR_SHARING_VIOLATION";
    case 33: return "ERROR_LOCK_VIOLATION";
    case 39: return "ERROR_HANDLE_DISK_FULL";
    case 50: return "ERROR_NOT_SUPPORTED";
    case 53: return "ERROR_BAD_NETPATH";
    case 64: return "ERROR_NETNAME_DELETED";
    case 80: return "ERROR_FILE_EXISTS";
    case 82: return "ERROR_CANNOT_MAKE";
    case 87: return "ERROR_INVALID_PARAMETER";
    case 112: return "ERROR_DISK_FULL";
    case 123: return "ERROR_INVALID_NAME";
    case 145: return "ERROR_DIR_NOT_EMPTY";
    case 161: return "ERROR_BAD_PATHNAME";
    case 170: return "ERROR_BUSY";
    case 183: return "ERROR_ALREADY_EXISTS";
    case 206: return "ERROR_FILENAME_EXCED_RANGE";
    case 225: return "ERROR_VIRUS_INFECTED";
    case 226: return "ERROR_VIRUS_DELETED";
    case 267: return "ERROR_DIRECTORY";
    case 740: return "ERROR_ELEVATION_REQUIRED";
    case 1142: return "ERROR_TOO_MANY_LINKS";
    case 1224: return "ERROR_USER_MAPPED_FILE";
    case 1314: return "ERROR_PRIVILEGE_NOT_HELD";
    case 1920: return "ERROR_CANT_ACCESS_FILE";
    default: return nullptr;
  }
}

// File::Close is the backend's; the rest of the handle's life is shared.
File::~File() { Close(); }
// Leaves the source holding kInvalid, so its destructor's Close does not release the handle that
// now belongs to this object.
File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kInvalid;
}
// Close runs first so the handle this object held is not leaked. The self check keeps
// self-assignment from closing the very handle it would then keep.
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
  return Step().create_file(path, file, error);
}
bool OpenFileToAppend(const std::u16string& path, File& file, uint64_t& size, uint32_t& error) {
  return Step().open_to_append(path, file, size, error);
}
bool WriteToFile(File& file, const void* data, size_t size, size_t& written, uint32_t& error) {
  return Step().write_file(file, data, size, written, error);
}
bool FlushFile(File& file, uint32_t& error) { return Step().flush_file(file, error); }
bool RemoveFile(const std::u16string& path, uint32_t& error) { return Step().delete_file(path, error); }
bool MakeDirectory(const std::u16string& path, uint32_t& error) { return Step().make_directory(path, error); }
bool DeleteDirectory(const std::u16string& path, uint32_t& error) { return Step().delete_directory(path, error); }
bool AppendBytes(const std::u16string& path, const std::string& bytes, uint32_t& error) {
  return Step().append_bytes(path, bytes, error);
}
bool OpenLockFile(const std::u16string& path, File& file, uint32_t& error) {
  return Step().open_lock_file(path, file, error);
}
bool FlushDirectory(const std::u16string& path, uint32_t& error) { return Step().flush_directory(path, error); }
bool CopyPermissions(const std::u16string& like, const std::u16string& path, uint32_t& error) {
  return Step().copy_permissions(like, path, error);
}
bool LinkFile(const std::u16string& existing, const std::u16string& link, uint32_t& error) {
  return Step().link_file(existing, link, error);
}
bool SetReadOnly(const std::u16string& path, bool read_only, uint32_t& error) {
  return Step().set_read_only(path, read_only, error);
}

// A single move with no directory flush; use MoveFileDurable when the rename must survive a crash.
bool RenameFile(const std::u16string& from, const std::u16string& to, uint32_t& error) {
  return Step().move_file(from, to, error);
}

// Reads the entry directly rather than through Step, so a query counts as no step. With no rule
// installed, it returns 0.
uint32_t QueryRefusal(const std::u16string& path) {
  const auto rule = Table().refuse_query;
  return rule ? rule(path) : 0;
}

bool MoveFileDurable(const std::u16string& from, const std::u16string& to, uint32_t& error) {
  // On a failed move nothing is flushed, and error holds the move's code.
  if (!Step().move_file(from, to, error)) return false;
  // The rename is durable only once both directories are on disk.
  const std::u16string to_parent = ParentDirectory(to), from_parent = ParentDirectory(from);
  // An empty parent means a bare name, so there is no directory path to flush. If a flush fails,
  // the rename has already happened and error holds the flush's code.
  if (!to_parent.empty() && !Step().flush_directory(to_parent, error)) return false;
  // The source directory is flushed only when it differs from the destination's, so a move within
  // one directory costs a single flush step.
  if (!from_parent.empty() && !PathsEqual(from_parent, to_parent) && !Step().flush_directory(from_parent, error))
    return false;
  return true;
}

}  // namespace platform
