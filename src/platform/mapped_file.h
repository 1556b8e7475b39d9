// A read-only view of a whole file mapped into memory: large reference
// data (a word database) is read in place, and only the pages a lookup
// touches become resident.
// Thread-safety: the view is immutable; any number of threads may read it.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace zorvel::platform {

class MappedFile {
 public:
  // Maps the file at path; an empty file maps to an empty view.
  static Result<MappedFile> Open(const std::string& path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view Text() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zorvel::platform
