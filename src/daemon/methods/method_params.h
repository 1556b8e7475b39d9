// Decoding of a method's raw "params" text into a parameter record: keys
// match exactly or, failing that, without regard to ASCII case; unknown keys
// are ignored; null leaves a field at its zero value. The error texts are
// what follows "invalid params: " in a method's failure.
// Thread-safety: a ParamsObject is a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::daemon {

class ParamsObject {
 public:
  // Empty text fails with "unexpected end of JSON input"; JSON null gives an
  // object without keys; any non-object fails. record names the record in
  // error texts ("UpParams").
  static Result<ParamsObject> Parse(std::string_view raw, std::string_view record);
  // The same over a value already parsed.
  static Result<ParamsObject> FromJson(base::Json value, std::string_view record);

  // Each leaves *out unchanged when the key is absent or null.
  Status Get(std::string_view key, std::string* out) const;
  Status Get(std::string_view key, bool* out) const;
  Status Get(std::string_view key, int64_t* out) const;
  Status Get(std::string_view key, double* out) const;
  // A 32-bit field: a number outside its range is an error, as for a
  // record field of that width.
  Status GetInt32(std::string_view key, int* out) const;
  Status GetFloat32(std::string_view key, float* out) const;
  Status Get(std::string_view key, std::vector<std::string>* out) const;
  // Any JSON value, kept whole (absent or null: nullopt).
  Status Get(std::string_view key, std::optional<base::Json>* out) const;

 private:
  ParamsObject(base::Json object, std::string record)
      : object_(std::move(object)), record_(std::move(record)) {}
  const base::Json* find(std::string_view key) const;
  Error typeError(std::string_view key, const base::Json& value, std::string_view want) const;

  base::Json object_;
  std::string record_;
};

// "invalid params: <cause>", the failure every method gives for params
// that do not decode.
Error InvalidParams(const Error& cause);

// A handler's value in the shape the IPC server's method table takes.
inline Result<std::optional<base::Json>> ToHandlerResult(Result<base::Json> r) {
  if (!r) return Fail(std::move(r.error()));
  return std::optional<base::Json>(std::move(*r));
}

}  // namespace zorvel::daemon
