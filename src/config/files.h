// File-system helpers of the configuration loaders: the home directory,
// path joining with the usual tidying, directory creation with fixed
// permission bits, and whole-file reads and writes. Thread-safe: no shared
// state (the home directory is read from the environment on each call).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.h"

namespace zorvel::config {

// $HOME, or the password database entry of the current user.
Result<std::string> UserHomeDir();

// Lexical clean-up: repeated separators, "." and ".." resolved, no trailing
// separator; "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty parts with "/" and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
// Everything before the last separator ("." when there is none).
std::string DirName(std::string_view path);

// Creates path and its missing parents with the given permission bits.
// The error text is the system's, naming the path that failed.
Status MakeDirs(const std::string& path, mode_t mode);

// The text of errno for an operation on a path: "stat x: No such file...".
Error SystemError(std::string_view op, std::string_view path, int err);

Result<std::string> ReadWholeFile(const std::string& path);

// Writes text to path (created or truncated, then given exactly mode) and
// fsyncs it, so that the rename that usually follows never exposes a
// half-written file after a crash. Errors name the operation and the path.
Status WriteSyncedFile(const std::string& path, const std::string& text, mode_t mode);

// Removes a save's temporary file on every way out of the save that did not
// rename it into place. Such a copy is never read back, and the settings
// file's copy holds the API key and the gateway token.
class TmpFileRemover {
 public:
  explicit TmpFileRemover(std::string path) : path_(std::move(path)) {}
  ~TmpFileRemover();
  TmpFileRemover(const TmpFileRemover&) = delete;
  TmpFileRemover& operator=(const TmpFileRemover&) = delete;

  // The file was renamed into place: nothing is left to remove.
  void Renamed() { path_.clear(); }

 private:
  std::string path_;
};

// The file a path finally names, following symbolic links one by one (a
// link's target may not exist yet: the write creates it). Renaming over a
// link would replace it with a plain file and leave its target, a dotfiles
// setup's real file, unchanged.
Result<std::string> ResolveLinks(std::string path);

}  // namespace zorvel::config
