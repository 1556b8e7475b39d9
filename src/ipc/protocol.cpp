/*
 * Turns request and response records into compact JSON text and parsed JSON back into records. The
 * encoders append members in a fixed order and splice in params and result unchanged, so those
 * must already hold valid JSON. The decoders look members up by name, ignore unknown ones and stop
 * at the first of the wrong kind.
 */
#include "ipc/protocol.h"

namespace zorvel::ipc {
namespace {

// Names a value's kind for error texts; the three number representations share one name, and null
// falls under "value".
const char* kindName(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::array:
      return "array";
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::boolean:
      return "bool";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float:
      return "number";
    case base::Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// A text member: absent or null leave out untouched.
Status readText(const base::Json& obj, const char* key, const char* record, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Failf("cannot decode {} into the {} field {}", kindName(*it), record, key);
  }
  *out = it->get<std::string>();
  return {};
}

// Writes the comma first, so the object must already have a member. raw_value goes in as it is,
// neither quoted nor checked.
void appendMember(std::string* out, std::string_view key, std::string_view raw_value) {
  out->push_back(',');
  base::AppendJSONString(out, key);
  out->push_back(':');
  out->append(raw_value);
}

Result<RPCError> decodeError(const base::Json& v) {
  if (!v.is_object()) return Failf("cannot decode {} into the error record", kindName(v));
  RPCError e;
  if (auto it = v.find("code"); it != v.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      e.code = it->get<int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      e.code = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      // Shows the value rather than its kind, because a number can be refused too: for 1.5,
      // "number" would not explain the failure.
      return Failf("cannot decode {} into the error field code", base::CompactJSON(*it));
    }
  }
  ZV_TRY(readText(v, "message", "error", &e.message));
  if (auto it = v.find("data"); it != v.end() && !it->is_null()) e.data = *it;
  return e;
}

}  // namespace

// Built on the first call and shared from then on; C++ makes that initialisation safe across
// threads.
const RPCError& ErrMethodNotFound() {
  static const RPCError kErr{kCodeMethodNotFound, "Method not found", std::nullopt};
  return kErr;
}

std::string EncodeRequest(const Request& req) {
  std::string out = "{\"jsonrpc\":";
  base::AppendJSONString(&out, req.jsonrpc);
  out += ",\"method\":";
  base::AppendJSONString(&out, req.method);
  if (req.params) appendMember(&out, "params", *req.params);
  // The id is written even when the request has none, and then reads null.
  appendMember(&out, "id", base::CompactJSON(req.id));
  out.push_back('}');
  return out;
}

std::string EncodeResponse(const Response& resp) {
  std::string out = "{\"jsonrpc\":";
  base::AppendJSONString(&out, resp.jsonrpc);
  // Result and error are each written when set; choosing between them is up to the caller.
  if (resp.result) appendMember(&out, "result", *resp.result);
  if (resp.error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(resp.error->code);
    out += ",\"message\":";
    base::AppendJSONString(&out, resp.error->message);
    if (resp.error->data) appendMember(&out, "data", base::CompactJSON(*resp.error->data));
    out.push_back('}');
  }
  appendMember(&out, "id", base::CompactJSON(resp.id));
  out.push_back('}');
  return out;
}

Result<Request> DecodeRequest(const base::Json& msg) {
  Request req;
  if (msg.is_null()) return req;
  if (!msg.is_object()) return Failf("cannot decode {} into a request", kindName(msg));
  ZV_TRY(readText(msg, "jsonrpc", "request", &req.jsonrpc));
  ZV_TRY(readText(msg, "method", "request", &req.method));
  // The text is produced anew from the parsed value, so its spacing may differ from what was
  // received.
  if (auto it = msg.find("params"); it != msg.end()) req.params = base::CompactJSON(*it);
  if (auto it = msg.find("id"); it != msg.end()) req.id = *it;
  return req;
}

Result<Response> DecodeResponse(const base::Json& msg) {
  Response resp;
  // A new Response starts with "2.0", and readText leaves its target alone when the key is absent.
  // Without the clear, a reply lacking "jsonrpc" would seem to have carried it.
  resp.jsonrpc.clear();
  if (msg.is_null()) return resp;
  if (!msg.is_object()) return Failf("cannot decode {} into a response", kindName(msg));
  ZV_TRY(readText(msg, "jsonrpc", "response", &resp.jsonrpc));
  if (auto it = msg.find("result"); it != msg.end()) resp.result = base::CompactJSON(*it);
  if (auto it = msg.find("error"); it != msg.end() && !it->is_null()) {
    // A malformed error record fails the whole decode, so the caller gets no partly filled
    // response.
    ZV_ASSIGN_OR_RETURN(resp.error, decodeError(*it));
  }
  if (auto it = msg.find("id"); it != msg.end()) resp.id = *it;
  return resp;
}

}  // namespace zorvel::ipc
