// How well and how fast the keyword index finds tools.
//
// Quality: the public tool catalogue in bench/data/livemcpbench (70
// servers, 527 tools) is indexed the way "graph.build" fills the index
// (Content = name, space, description; no tags or domain), each of the 47
// task questions is searched, and recall@5/@10/@20 is printed: the share
// of the tools a person chose for the tasks (matched by bare tool name)
// found among the first k results. Also the wall time per query.
//
// Speed: a synthetic catalogue of 10,000 tools; the time of one IndexTools
// call (and of re-indexing all of them), Search median and p99 over 1,000
// queries, and the resident memory the filled index adds.
//
// Usage: search_quality_bench [DATA_DIR] (default: the source tree's
// bench/data/livemcpbench).
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/search/find_index.h"
#include "daemon/search/llm_client.h"
#include "daemon/search/local_index.h"
#include "fixtures/fake_llm.h"
#include "support/test_support.h"

namespace {

using namespace zorvel;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

bool readJSON(const std::string& path, base::Json* out) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = base::ParseJSON(ss.str());
  if (!j) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), j.error().Text().c_str());
    return false;
  }
  *out = std::move(*j);
  return true;
}

std::string textOf(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Calls fn(server key, tool object) for every tool of the catalogue.
void forEachTool(const base::Json& catalogue,
                 const std::function<void(const std::string&, const base::Json&)>& fn) {
  for (const auto& entry : catalogue) {
    auto servers = entry.find("tools");
    if (servers == entry.end() || !servers->is_object()) continue;
    for (const auto& [server, listing] : servers->items()) {
      auto tools = listing.find("tools");
      if (tools == listing.end() || !tools->is_array()) continue;
      for (const auto& t : *tools) fn(server, t);
    }
  }
}

// Every tool of the catalogue, named by its server key as a daemon would.
std::vector<search::IndexTool> catalogueTools(const base::Json& catalogue) {
  std::vector<search::IndexTool> out;
  forEachTool(catalogue, [&](const std::string& server, const base::Json& t) {
    search::IndexTool it;
    it.Server = server;
    it.Name = textOf(t, "name");
    it.FullName = server + "." + it.Name;
    it.Description = textOf(t, "description");
    it.Content = it.Name + " " + it.Description;
    out.push_back(std::move(it));
  });
  return out;
}

// The same catalogue as the tool finder indexes it: schema property names
// and descriptions included.
std::vector<search::FindDoc> findDocs(const base::Json& catalogue) {
  std::vector<search::FindDoc> out;
  forEachTool(catalogue, [&](const std::string& server, const base::Json& t) {
    search::FindDoc d{server, textOf(t, "name"), textOf(t, "description"), ""};
    auto schema = t.find("inputSchema");
    if (schema != t.end() && schema->is_object() && schema->contains("properties") &&
        (*schema)["properties"].is_object()) {
      for (const auto& [prop, def] : (*schema)["properties"].items()) {
        d.SchemaText += prop + " " + (def.is_object() ? textOf(def, "description") : "") + " ";
      }
    }
    out.push_back(std::move(d));
  });
  return out;
}

using SearchFn = std::function<std::vector<search::SearchResult>(const std::string&)>;

// Recall@5/@10/@20 of one way of searching over the tasks, and its time
// per query (the median of runs per query).
void recallOf(const char* label, const base::Json& tasks, int runs_per_query,
              const SearchFn& searchFn) {
  const int ks[] = {5, 10, 20};
  int found[3] = {0, 0, 0};
  int labelled = 0;
  std::vector<double> times;
  for (const auto& task : tasks) {
    const std::string query = textOf(task, "query");
    std::vector<double> runs;
    std::vector<search::SearchResult> results;
    for (int r = 0; r < runs_per_query; ++r) {
      const auto t0 = Clock::now();
      results = searchFn(query);
      runs.push_back(since(t0));
    }
    times.push_back(percentile(runs, 0.5));
    for (const auto& label : task.value("tools", base::Json::array())) {
      if (!label.is_string()) continue;
      ++labelled;
      for (int i = 0; i < 3; ++i) {
        const auto end = results.begin() + std::min<std::ptrdiff_t>(
                                               ks[i], static_cast<std::ptrdiff_t>(results.size()));
        if (std::any_of(results.begin(), end, [&](const search::SearchResult& res) {
              return res.Fields.at("name") == label.get<std::string>();
            })) {
          ++found[i];
        }
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    std::printf("%s recall@%d: %.3f (%d of %d)\n", label, ks[i],
                labelled ? static_cast<double>(found[i]) / labelled : 0.0, found[i], labelled);
  }
  std::printf("%s per query: median %.1f us, max %.1f us\n", label, percentile(times, 0.5),
              percentile(times, 1.0));
}

// The finder's ranking of a query as search results, named by tool name.
std::vector<search::SearchResult> findResults(const search::FindIndex& finder,
                                              const std::vector<search::FindDoc>& docs,
                                              const std::string& q, std::size_t k) {
  std::vector<search::SearchResult> out;
  for (const auto& hit : finder.Search(q, k)) {
    search::SearchResult r;
    r.DocumentId = docs[hit.Doc].Server + "." + docs[hit.Doc].Name;
    r.Fields["name"] = docs[hit.Doc].Name;
    out.push_back(std::move(r));
  }
  return out;
}

// Found and labelled tools at k over the tasks whose position i satisfies in.
std::pair<int, int> foundAt(const search::FindIndex& finder,
                            const std::vector<search::FindDoc>& docs, const base::Json& tasks,
                            std::size_t k, const std::function<bool(std::size_t)>& in) {
  int found = 0, labelled = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!in(i)) continue;
    const auto results = findResults(finder, docs, textOf(tasks[i], "query"), k);
    for (const auto& label : tasks[i].value("tools", base::Json::array())) {
      if (!label.is_string()) continue;
      ++labelled;
      found += std::any_of(results.begin(), results.end(), [&](const search::SearchResult& r) {
        return r.Fields.at("name") == label.get<std::string>();
      });
    }
  }
  return {found, labelled};
}

void benchFinder(const std::vector<search::FindDoc>& docs, const base::Json& tasks,
                 const std::string& dir) {
  search::FindOptions before;
  before.Snowball = before.CjkBigrams = before.WordNet = before.SameServer = false;
  struct Row {
    const char* label;
    search::FindOptions options;
  };
  // Each aid: its label and its switch.
  const std::pair<const char*, bool search::FindOptions::*> aids[] = {
      {"Snowball stemmer", &search::FindOptions::Snowball},
      {"CJK character pairs", &search::FindOptions::CjkBigrams},
      {"WordNet widening", &search::FindOptions::WordNet},
      {"same-server share", &search::FindOptions::SameServer},
  };
  const auto with = [](search::FindOptions o, bool search::FindOptions::*aid, bool on) {
    o.*aid = on;
    return o;
  };
  std::vector<Row> rows;
  std::vector<std::string> labels;  // owns the rows' labels
  labels.reserve(2 * std::size(aids) + 2);
  rows.push_back({"as before: suffix rules, related table", before});
  for (const auto& [label, aid] : aids) {
    labels.push_back(std::string("  + ") + label);
    rows.push_back({labels.back().c_str(), with(before, aid, true)});
  }
  rows.push_back({"  - related table", with(before, &search::FindOptions::Related, false)});
  const search::FindOptions all;
  rows.push_back({"all aids (the default)", all});
  for (const auto& [label, aid] : aids) {
    labels.push_back(std::string("  - ") + label);
    rows.push_back({labels.back().c_str(), with(all, aid, false)});
  }
  rows.push_back({"  - related table", with(all, &search::FindOptions::Related, false)});
  // Five folds of the tasks (every fifth task), so a gain that one lucky
  // task makes shows as one fold's.
  constexpr std::size_t kFolds = 5;
  std::printf("\nfind (BM25F) on the development tasks: recall@5 @10 @20, recall@10 of each of %zu folds, median time per query\n", kFolds);
  for (const auto& row : rows) {
    const search::FindIndex finder(docs, row.options);
    std::printf("%-40s", row.label);
    for (std::size_t k : {5, 10, 20}) {
      const auto [found, labelled] = foundAt(finder, docs, tasks, k, [](std::size_t) { return true; });
      std::printf(" %.3f", labelled ? static_cast<double>(found) / labelled : 0.0);
    }
    std::printf("  |");
    for (std::size_t f = 0; f < kFolds; ++f) {
      const auto [found, labelled] =
          foundAt(finder, docs, tasks, 10, [&](std::size_t i) { return i % kFolds == f; });
      std::printf(" %.2f", labelled ? static_cast<double>(found) / labelled : 0.0);
    }
    // WordNet's words for the tasks' queries are kept by now (the recall
    // above read them): this is a query of familiar words.
    std::vector<double> times;
    for (int round = 0; round < 5; ++round) {
      for (const auto& task : tasks) {
        const auto t0 = Clock::now();
        (void)finder.Search(textOf(task, "query"), 10);
        times.push_back(since(t0));
      }
    }
    std::printf("  | %.0f us\n", percentile(times, 0.5));
  }

  // Each task's labelled tools missing from the default's top 10, with
  // their rank when within the first 100, for reading what still fails.
  const search::FindIndex finder(docs, all);
  const std::string missPath = dir == testing::SourceDir() + "/bench/data/livemcpbench"
                                   ? testing::SourceDir() + "/bench/find-misses.txt"
                                   : "find-misses.txt";
  std::ofstream misses(missPath);
  misses << "# Labelled tools the finder misses in its top 10, per development task\n"
            "# (rank within the first 100, or \"-\"), with the top 3 it gave instead.\n"
            "# Written by search_quality_bench.\n";
  for (const auto& task : tasks) {
    const std::string q = textOf(task, "query");
    const auto results = findResults(finder, docs, q, 100);
    std::string lines;
    for (const auto& label : task.value("tools", base::Json::array())) {
      if (!label.is_string()) continue;
      std::size_t rank = 0;
      for (std::size_t i = 0; i < results.size() && !rank; ++i) {
        if (results[i].Fields.at("name") == label.get<std::string>()) rank = i + 1;
      }
      if (rank >= 1 && rank <= 10) continue;
      lines += "  missed " + label.get<std::string>() + " at " +
               (rank ? std::to_string(rank) : std::string("-")) + "\n";
    }
    if (lines.empty()) continue;
    misses << "\n" << q << "\n" << lines << "  top 3:";
    for (std::size_t i = 0; i < results.size() && i < 3; ++i)
      misses << " " << results[i].DocumentId;
    misses << "\n";
  }
  std::printf("per-task misses written to %s\n", missPath.c_str());
}

int benchQuality(const std::string& dir) {
  base::Json catalogue, tasks;
  if (!readJSON(dir + "/tools.json", &catalogue) || !readJSON(dir + "/tasks-dev.json", &tasks)) {
    return 1;
  }
  const auto tools = catalogueTools(catalogue);
  int labelled = 0;
  for (const auto& task : tasks)
    labelled += static_cast<int>(task.value("tools", base::Json::array()).size());
  std::printf("catalogue: %zu tools, %zu tasks, %d labelled tools\n", tools.size(), tasks.size(),
              labelled);

  search::LocalIndex index(nullptr, nullptr);
  index.IndexTools(tools);
  recallOf("keyword Search", tasks, 5, [&](const std::string& q) { return index.Search(q, 20); });

  // The tool finder (BM25F over name, server, description and schema,
  // with its language aids), beside the keyword index above on the same
  // tasks: first each aid on its own over the finder as it was (a few
  // suffix rules and the table of related words), then each left out of
  // all of them.
  const auto docs = findDocs(catalogue);
  benchFinder(docs, tasks, dir);
  std::printf("\n");

  // The same through SmartSearch, with the fake model service's default
  // answers (its reading of a query suggests nothing and keeps the order):
  // what the model's round trips cost, and that they lose nothing.
  testing::FakeLLM fake;
  if (!fake.Ready()) {
    std::fprintf(stderr, "fake model service did not start\n");
    return 1;
  }
  config::LLMConfig cfg;
  cfg.Enabled = true;
  cfg.BaseURL = fake.BaseURL();
  cfg.Model = "fake";
  search::LocalIndex smart(nullptr, search::NewLLMClient(cfg));
  smart.IndexTools(tools);
  recallOf("SmartSearch (fake model)", tasks, 1, [&](const std::string& q) {
    return smart.SmartSearch(search::LLMContext::Background(), q, 20);
  });
  return 0;
}

// Resident memory after giving freed heap back to the system, so the
// figure is what is held, not the peak of a build's temporaries.
long residentKiB() {
  ::malloc_trim(0);
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * 4;  // 4 KiB pages
}

// Heap bytes in use (live allocations), the index's own share of memory
// whatever the allocator keeps around them.
long heapKiB() {
  const auto m = ::mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);  // small and mapped blocks
}

int benchSpeed() {
  // A vocabulary with a few very common words and a long tail, like tool
  // descriptions; fixed seed, so every run indexes the same catalogue.
  std::mt19937 rng(42);
  std::vector<std::string> vocab;
  for (int i = 0; i < 5000; ++i) vocab.push_back(fmt::format("w{}", i));
  std::vector<double> weights;
  for (int i = 0; i < 5000; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> descLen(8, 40), tagCount(3, 6), domain(0, 49);
  std::vector<search::IndexTool> tools;
  for (int i = 0; i < 10000; ++i) {
    search::IndexTool t;
    t.Server = fmt::format("server{}", i % 200);
    t.Name = fmt::format("tool_{}_{}", vocab[static_cast<std::size_t>(word(rng))], i);
    t.FullName = t.Server + "." + t.Name;
    const int n = descLen(rng);
    for (int k = 0; k < n; ++k) {
      if (k > 0) t.Description += ' ';
      t.Description += vocab[static_cast<std::size_t>(word(rng))];
    }
    for (int k = tagCount(rng); k > 0; --k)
      t.Tags.push_back(vocab[static_cast<std::size_t>(word(rng))]);
    t.Domain = fmt::format("domain{}", domain(rng));
    t.Content = t.Name + " " + t.Description;
    tools.push_back(std::move(t));
  }
  std::vector<std::string> queries;
  std::uniform_int_distribution<int> queryLen(1, 6);
  for (int q = 0; q < 1000; ++q) {
    std::string s;
    for (int k = queryLen(rng); k > 0; --k) s += vocab[static_cast<std::size_t>(word(rng))] + " ";
    queries.push_back(s);
  }

  const long before = residentKiB();
  const long heapBefore = heapKiB();
  search::LocalIndex index(nullptr, nullptr);
  auto t0 = Clock::now();
  index.IndexTools(tools);
  const double indexMs = since(t0) / 1000;
  const long after = residentKiB();
  const long heapAfter = heapKiB();
  t0 = Clock::now();
  index.IndexTools(tools);
  const double reindexMs = since(t0) / 1000;

  std::vector<double> times;
  std::size_t hits = 0;
  for (const auto& q : queries) {
    t0 = Clock::now();
    hits += index.Search(q, 10).size();
    times.push_back(since(t0));
  }
  std::printf(
      "synthetic: 10000 tools; IndexTools %.1f ms, re-indexing all %.1f ms, index adds %ld KiB "
      "resident (%ld KiB of heap in use)\n",
      indexMs, reindexMs, after - before, heapAfter - heapBefore);
  std::printf("synthetic Search top 10 over %zu queries (%zu hits): median %.1f us, p99 %.1f us\n",
              queries.size(), hits, percentile(times, 0.5), percentile(times, 0.99));

  // The tool finder's index over the same tools.
  std::vector<search::FindDoc> docs;
  for (const auto& t : tools) docs.push_back({t.Server, t.Name, t.Description, ""});
  const long beforeFind = residentKiB();
  const long heapBeforeFind = heapKiB();
  const search::FindIndex finder(docs);
  const long afterFind = residentKiB();
  const long heapAfterFind = heapKiB();
  // Timed on a second build: the memory readings gave the heap back to the
  // system, and the first build paid for taking it again.
  t0 = Clock::now();
  { const search::FindIndex again(docs); }
  const double findMs = since(t0) / 1000;
  times.clear();
  hits = 0;
  for (const auto& q : queries) {
    t0 = Clock::now();
    hits += finder.Search(q, 10).size();
    times.push_back(since(t0));
  }
  std::printf(
      "synthetic find index: built in %.1f ms, adds %ld KiB resident (%ld KiB of heap in use); "
      "top 10 over %zu queries (%zu hits): median %.1f us, p99 %.1f us\n",
      findMs, afterFind - beforeFind, heapAfterFind - heapBeforeFind, queries.size(), hits, percentile(times, 0.5),
      percentile(times, 0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : testing::SourceDir() + "/bench/data/livemcpbench";
  std::ifstream loadavg("/proc/loadavg");
  std::string l1, l5, l15;
  loadavg >> l1 >> l5 >> l15;
  std::printf("load average: %s %s %s\n", l1.c_str(), l5.c_str(), l15.c_str());
  if (int rc = benchQuality(dir); rc != 0) return rc;
  return benchSpeed();
}
