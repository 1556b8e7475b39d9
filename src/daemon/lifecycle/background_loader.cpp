/*
 * Runs a small pool of threads over two kinds of work guarded by mu_: pending scans, and a queue
 * of server names that scans fill and workers drain through LoadAndIdle. Threads start on demand,
 * from Request or from a scan, then wait on cv_ until stopped_ is set. mu_ is released around each
 * scan and load, so Request and Cancel never wait for one.
 */
#include "daemon/lifecycle/background_loader.h"

#include <system_error>

#include "base/log.h"
#include "config/servers.h"
#include "daemon/lifecycle/lifecycle_manager.h"

namespace zorvel::daemon {

void BackgroundLoader::Request() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  ++scans_;
  // One worker scans; more are started as the queue grows.
  if (workers_.size() < kBackgroundLoadSlots && busy_ == workers_.size()) spawnLocked();
  cv_.notify_one();
}

bool BackgroundLoader::spawnLocked() {
  try {
    workers_.emplace_back([this] { work(); });
    return true;
  } catch (const std::system_error& e) {
    // The workers already running take the queue on.
    base::Logf("background load: no thread: {}", e.what());
    return false;
  }
}

void BackgroundLoader::Cancel() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cancelled_->store(true);
    queue_.clear();
  }
  cv_.notify_all();
}

void BackgroundLoader::Stop() {
  Cancel();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Joined outside mu_, since a worker needs the lock to see stopped_ and return. No thread is
    // added after Cancel, so the swap takes them all.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::size_t BackgroundLoader::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void BackgroundLoader::scan() {
  auto defs = config::LoadMcpServers(lm_.Settings());
  if (!defs) {
    base::Logf("background load: failed to load MCP server configs: {}", defs.error().Text());
    return;
  }
  std::vector<std::string> missing;
  for (const auto& [name, def] : defs->McpServers) {
    if (!lm_.ListTools(name, &*defs)) missing.push_back(name);
  }
  std::lock_guard lock(mu_);
  for (auto& name : missing) {
    if (tried_.insert(name).second) queue_.push_back(std::move(name));
  }
  // Workers for the rest of the queue, up to the slots.
  while (!stopped_ && workers_.size() < kBackgroundLoadSlots &&
         queue_.size() > workers_.size() - busy_) {
    // The scanning worker counts as busy. With it alone and 2 names queued, 2 > 0 and 2 > 1 start
    // two more, then 2 > 2 ends the loop.
    if (!spawnLocked()) break;
  }
  cv_.notify_all();
}

void BackgroundLoader::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopped_ || scans_ > 0 || !queue_.empty(); });
    if (stopped_) return;
    ++busy_;
    if (scans_ > 0) {
      --scans_;
      lock.unlock();
      scan();
      lock.lock();
      --busy_;
      continue;
    }
    const std::string name = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Context ctx = Context::WithTimeout(kStartTimeout);
    // Shares the flag Cancel sets, so a load already running can see it.
    ctx.cancelled = cancelled_;
    base::Logf("background load: loading server {}", name);
    if (auto st = lm_.LoadAndIdle(ctx, name); !st) {
      base::Logf("background load: server {}: {}", name, st.error().Text());
    }
    lock.lock();
    --busy_;
    ++finished_;
  }
}

}  // namespace zorvel::daemon
