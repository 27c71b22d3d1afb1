// SHA-256 of buffers and files, in the manifest's text form: 64 lowercase
// hexadecimal characters.
#pragma once

#include <cstdint>
#include <string>

// SHA-256 of `size` bytes at `data` (null allowed only with size 0). Clears
// `digest` first; on false `error` holds one fixed sentence.
bool ComputeBufferSha256(const void* data, uint32_t size, std::string& digest, std::u16string& error);

// SHA-256 and size of the regular file at `path`, read with read sharing only
// (no writer can hold it meanwhile). Directories, links, sparse files and
// missing files fail. Clears `digest` and sets `size` to 0 first.
bool ComputeFileSha256(const std::u16string& path, std::string& digest, uint64_t& size, std::u16string& error);
