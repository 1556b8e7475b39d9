// Helpers shared by the benchmarks that time requests from many clients.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace zorvel::bench {

struct Figures {
  double per_second = 0;
  double median_us = 0;
};

// Runs `clients` threads, each making `calls` requests through its own
// caller (made by make_caller on its thread), and times every request.
Figures measure(int clients, int calls, const std::function<std::function<bool()>()>& make_caller) {
  std::vector<std::vector<double>> per_thread(clients);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto call = make_caller();
      per_thread[c].reserve(calls);
      for (int i = 0; i < calls; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!call()) {
          std::fprintf(stderr, "request failed\n");
          return;
        }
        per_thread[c].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) return {};
  std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
  return {static_cast<double>(all.size()) / seconds, all[all.size() / 2]};
}

}  // namespace zorvel::bench
