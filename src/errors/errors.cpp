/*
 * Builds error texts and answers questions about an error by walking from the outermost context
 * down its chain of causes.
 */
#include "errors/errors.h"

#include "base/text.h"

namespace zorvel {

std::string ZORVELError::Text() const {
  if (Suggest.empty()) return Message;
  return fmt::format("{}\n\nSuggestion: {}", Message, Suggest);
}

// Members are set in declaration order, so text_, kind_ and cause_ read z before zorvel_ moves it
// away.
Error::Error(ZORVELError z)
    : text_(z.Text()),
      kind_(z.Code == kCodeServerNotFound ? ErrorKind::kNotFound : ErrorKind::kGeneric),
      cause_(z.Cause),
      zorvel_(std::make_shared<const ZORVELError>(std::move(z))) {}

ErrorKind Error::Kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ != ErrorKind::kGeneric) return e->kind_;
  }
  return ErrorKind::kGeneric;
}

Error Error::Wrap(std::string_view context) const {
  Error out(fmt::format("{}: {}", context, text_));
  // The new outer error stays kGeneric itself; Kind and AsZORVEL find the original's answer
  // through this shared copy.
  out.cause_ = std::make_shared<const Error>(*this);
  return out;
}

const ZORVELError* Error::AsZORVEL() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->zorvel_) return e->zorvel_.get();
  }
  return nullptr;
}

Error ServerNotFound(std::string_view name) {
  ZORVELError z;
  z.Code = std::string(kCodeServerNotFound);
  z.Message = fmt::format("server {} not found in config", base::Quote(name));
  z.Suggest = "Check available servers with: zorvel ps";
  return Error(std::move(z));
}

}  // namespace zorvel
