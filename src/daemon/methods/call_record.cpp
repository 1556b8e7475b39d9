#include "daemon/methods/call_record.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "platform/file_identity.h"

namespace zorvel::daemon {
namespace {

const char kHex[] = "0123456789abcdef";

void appendEscape(std::string* out, unsigned unit) {
  *out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(unit >> shift) & 0xF]);
}

const char* outcomeText(CallRecord::OutcomeKind k) {
  switch (k) {
    case CallRecord::kOk:
      return "ok";
    case CallRecord::kIsError:
      return "isError";
    case CallRecord::kError:
      break;
  }
  return "error";
}

// ,"key":<value>, or ,"key_omitted_bytes":N when value is too long.
void appendPayload(std::string* line, std::string_view key, const base::Json& value) {
  const std::string text = base::CompactJSON(value);
  if (text.size() > kCallPayloadBytes) {
    *line += fmt::format(R"(,"{}_omitted_bytes":{})", key, text.size());
    return;
  }
  *line += fmt::format(R"(,"{}":)", key);
  *line += text;
}

std::string cut(const std::string& s, std::size_t bytes) {
  return s.substr(0, base::Utf8PrefixLen(s, bytes));
}

Error sysError(const char* what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

}  // namespace

std::string AsciiJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = c == 0x7F ? 1 : base::DecodeUtf8(json, i, &cp);
    if (c == 0x7F) cp = 0x7F;
    if (cp > 0xFFFF) {
      const char32_t v = cp - 0x10000;
      appendEscape(&out, 0xD800 + static_cast<unsigned>(v >> 10));
      appendEscape(&out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      appendEscape(&out, static_cast<unsigned>(cp));
    }
    i += n;
  }
  return out;
}

std::string CallRecordLine(const CallRecord& r, bool with_payload) {
  base::Json head = base::Json::object();
  head["time"] = base::FormatRFC3339Nano(r.At);
  head["caller"] = r.Caller.Kind;
  if (r.Caller.Kind == "mcp") {
    head["profile"] = cut(r.Caller.Profile, kCallNameBytes);
    // Enough to tell sessions apart, too little to take one over: the id
    // of a session over HTTP is all a client shows to use it.
    head["session"] = cut(r.Caller.Session, kCallSessionChars);
  }
  head["tool"] = r.Tool;
  // Milliseconds to the microsecond.
  head["duration_ms"] = std::round(static_cast<double>(r.Took.count()) / 1e3) / 1e3;
  head["outcome"] = outcomeText(r.Outcome);
  if (r.Outcome == CallRecord::kError) {
    head["error"] = cut(r.ErrorText, kCallErrorBytes);
  }
  std::string line = base::CompactJSON(head);
  if (with_payload && (r.Arguments || r.Result)) {
    line.pop_back();  // the closing brace, put back after the payload
    if (r.Arguments) appendPayload(&line, "arguments", *r.Arguments);
    if (r.Result) appendPayload(&line, "result", *r.Result);
    line.push_back('}');
  }
  std::string out = AsciiJSON(line);
  out.push_back('\n');
  return out;
}

CallLog::~CallLog() {
  if (fd_ >= 0) ::close(fd_);
}

Status CallLog::openLocked(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The record may hold arguments and results: its owner's alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(sysError("open", path, errno));
  fd_ = fd;
  path_ = path;
  return {};
}

Status CallLog::rotateLocked(const std::string& path) {
  ::close(fd_);
  fd_ = -1;
  auto numbered = [&](int i) { return fmt::format("{}.{}", path, i); };
  if (limits_.Keep <= 0) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Fail(sysError("remove", path, errno));
    return openLocked(path);
  }
  // The oldest is replaced by the rename over it.
  for (int i = limits_.Keep - 1; i >= 1; --i) {
    if (::rename(numbered(i).c_str(), numbered(i + 1).c_str()) != 0 && errno != ENOENT) {
      return Fail(sysError("rename", numbered(i), errno));
    }
  }
  if (::rename(path.c_str(), numbered(1).c_str()) != 0 && errno != ENOENT) {
    return Fail(sysError("rename", path, errno));
  }
  return openLocked(path);
}

Status CallLog::Append(const std::string& dir, std::string_view line) {
  const std::string path = (std::filesystem::path(dir) / kCallLogName).string();
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  bool reopen = fd_ < 0 || path != path_;
  const bool recheck = reopen || now - checked_ >= limits_.Recheck;
  if (!reopen && recheck) {
    // Moved or removed under us (another daemon rotated it, or the user
    // cleared the directory): follow the path.
    auto at_path = platform::IdentityOfPath(path);
    auto held = platform::IdentityOfFd(fd_);
    reopen = !at_path || !held || *at_path != *held;
  }
  if (reopen) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(Error(fmt::format("mkdir {}: {}", dir, ec.message())));
    ZV_TRY(openLocked(path));
  }
  if (recheck) {
    // Another daemon may append to the same file: its size is taken from
    // the file at each look, and counted here in between.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Fail(sysError("stat", path, errno));
    size_ = static_cast<uint64_t>(st.st_size);
    checked_ = now;
  }
  if (size_ > 0 && size_ + line.size() > limits_.MaxBytes) {
    ZV_TRY(rotateLocked(path));
    size_ = 0;
    checked_ = now;
  }
  // One write, so lines from two writers never interleave.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += line.size();
  return {};
}

}  // namespace zorvel::daemon
