/*
 * Decodes JSON parameters field by field, with errors that name the record, the field and the
 * expected type. Parse or FromJson first makes sure the value is an object; the typed getters then
 * look a key up through find and check its JSON type before converting. Numbers are range-checked
 * ahead of each narrowing cast, since an out-of-range conversion would wrap or be undefined.
 * Unknown keys go unnoticed because nothing walks the object looking for them.
 */
#include "daemon/methods/method_params.h"

#include <cmath>
#include <limits>

#include "base/text.h"

namespace zorvel::daemon {
namespace {

// The number test covers integers and floats alike, so 1 and 1.5 are both called "number" in error
// texts.
std::string kindOf(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

Result<ParamsObject> ParamsObject::Parse(std::string_view raw, std::string_view record) {
  std::string_view trimmed = raw;
  // The trimmed view serves just to detect blank input, which gets its own error text; the parser
  // below receives raw whole.
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\n' ||
                              trimmed.front() == '\t' || trimmed.front() == '\r')) {
    trimmed.remove_prefix(1);
  }
  if (trimmed.empty()) return Fail(Error("unexpected end of JSON input"));
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return ParamsObject(base::Json::object(), std::string(record));
  if (!parsed->is_object()) {
    return Failf("cannot unmarshal {} into value of type {}", kindOf(*parsed), record);
  }
  return ParamsObject(std::move(*parsed), std::string(record));
}

// With both "SERVER" and "server" present, asking for "server" gives the exact one whatever their
// order. Without an exact match, the first key equal but for case is taken. The pointer refers
// into object_ and is valid no longer than this object.
const base::Json* ParamsObject::find(std::string_view key) const {
  auto exact = object_.find(std::string(key));
  if (exact != object_.end()) return &*exact;
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (base::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

Error ParamsObject::typeError(std::string_view key, const base::Json& value,
                              std::string_view want) const {
  return Error(fmt::format("cannot unmarshal {} into field {}.{} of type {}", kindOf(value),
                           record_, key, want));
}

Status ParamsObject::Get(std::string_view key, std::string* out) const {
  const base::Json* v = find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(typeError(key, *v, "string"));
  *out = v->get<std::string>();
  return {};
}

Status ParamsObject::Get(std::string_view key, bool* out) const {
  const base::Json* v = find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return Fail(typeError(key, *v, "bool"));
  *out = v->get<bool>();
  return {};
}

Status ParamsObject::Get(std::string_view key, int64_t* out) const {
  const base::Json* v = find(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) {
    // Integers above the int64 maximum are held as unsigned. Without this check
    // 9223372036854775808 would come out negative.
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(typeError(key, *v, "int"));
    }
    *out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    // A whole number written with an exponent (1e2) still fits an integer.
    const double d = v->get<double>();
    // trunc refuses fractions such as 1.5. The bound lies just below 2^63, about 9.22e18, so the
    // cast stays defined; 1e19 is whole but is refused here.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      *out = static_cast<int64_t>(d);
      return {};
    }
  }
  return Fail(typeError(key, *v, "int"));
}

Status ParamsObject::Get(std::string_view key, double* out) const {
  const base::Json* v = find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return Fail(typeError(key, *v, "float"));
  *out = v->get<double>();
  return {};
}

Status ParamsObject::GetInt32(std::string_view key, int* out) const {
  int64_t v = 0;
  // Fractions, non-numbers and values beyond 64 bits already fail here, with "int" as the type
  // named. 3000000000 passes and is caught by the 32-bit check below, whose text gives the number.
  ZV_TRY(Get(key, &v));
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return Failf("cannot unmarshal number {} into field {}.{} of type int32", v, record_, key);
  }
  *out = static_cast<int>(v);
  return {};
}

Status ParamsObject::GetFloat32(std::string_view key, float* out) const {
  const base::Json* v = find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) {
    return Failf("cannot unmarshal {} into field {}.{} of type float32", kindOf(*v), record_, key);
  }
  // Converting a double outside float's range is undefined, not infinity.
  const double d = v->get<double>();
  // The largest float is about 3.4028e38, so 3.4e38 passes and -3.5e38 is refused.
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return Failf("cannot unmarshal number {} into field {}.{} of type float32",
                 base::CompactJSON(*v), record_, key);
  }
  *out = static_cast<float>(d);
  return {};
}

Result<ParamsObject> ParamsObject::FromJson(base::Json value, std::string_view record) {
  if (value.is_null()) return ParamsObject(base::Json::object(), std::string(record));
  if (!value.is_object()) {
    return Failf("cannot unmarshal {} into value of type {}", kindOf(value), record);
  }
  return ParamsObject(std::move(value), std::string(record));
}

Status ParamsObject::Get(std::string_view key, std::vector<std::string>* out) const {
  const base::Json* v = find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Fail(typeError(key, *v, "[]string"));
  // Collected aside, so a bad element halfway leaves the caller's list as it was.
  std::vector<std::string> items;
  for (const auto& item : *v) {
    // A null element becomes an empty string and keeps its place: ["a",null] gives "a" and "".
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    // The error names "string", the element's type, where a value that is no array gets
    // "[]string".
    if (!item.is_string()) return Fail(typeError(key, item, "string"));
    items.push_back(item.get<std::string>());
  }
  *out = std::move(items);
  return {};
}

Status ParamsObject::Get(std::string_view key, std::optional<base::Json>* out) const {
  const base::Json* v = find(key);
  if (v == nullptr || v->is_null()) return {};
  *out = *v;
  return {};
}

Error InvalidParams(const Error& cause) { return cause.Wrap("invalid params"); }

}  // namespace zorvel::daemon
