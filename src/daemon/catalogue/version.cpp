#include "daemon/catalogue/version.h"

namespace zorvel::catalogue {

uint64_t CatalogueVersion::Get() const {
  std::lock_guard lock(mu_);
  return version_;
}

void CatalogueVersion::Bump() {
  {
    std::lock_guard lock(mu_);
    ++version_;
  }
  cv_.notify_all();
}

uint64_t CatalogueVersion::WaitPast(uint64_t after, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || version_ > after; });
  return version_;
}

void CatalogueVersion::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace zorvel::catalogue
