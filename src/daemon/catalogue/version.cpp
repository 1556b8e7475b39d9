/*
 * Keeps a counter under one mutex and lets callers block until it passes a number they have seen
 * or the object is closed.
 */
#include "daemon/catalogue/version.h"

#include <algorithm>

namespace zorvel::catalogue {

uint64_t CatalogueVersion::startVersion() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The floor of 1 keeps 0 free and stops a clock set before 1970 from wrapping, as -5 would, to a
  // huge unsigned value.
  return std::max<int64_t>(ms.count(), 1);
}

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
  // The predicate is tested before any sleep, so an earlier Bump or Close is not missed.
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

bool CatalogueVersion::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace zorvel::catalogue
