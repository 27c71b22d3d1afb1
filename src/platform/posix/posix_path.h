// The POSIX backend's one conversion from the internal path form to the byte
// path of a system call, shared by its files.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// `\` becomes `/`, the path ends at its first zero unit, and it is converted to
// UTF-8. False when it is empty or holds an unpaired surrogate (which names
// nothing on a UTF-8 file system).
bool ToNative(const std::u16string& path, std::string& native);

// The platform code of errno `e`, remembered so that DescribeSystemError
// gives the errno itself.
uint32_t SystemErrorOfErrno(int e);

}  // namespace platform
