// Runs the test MCP server in HTTP mode as a child process for one test:
// started on a free loopback port, killed and reaped when the object ends.
#pragma once

#include <string>
#include <vector>

#include "support/port_child.h"
#include "support/test_support.h"

namespace zorvel::testing {

class FixtureHTTPServer {
 public:
  // extra: flags of mcp_test_server beyond --http and --port-file.
  explicit FixtureHTTPServer(std::vector<std::string> extra = {})
      : child_(args(extra), dir_.Join("port")) {}

  bool Ready() const { return child_.Port() > 0; }
  int Port() const { return child_.Port(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  std::string URL() const { return Base() + "/mcp"; }
  // Every JSON-RPC message the server received, one JSON text a line.
  std::string RecordPath() const { return dir_.Join("messages.jsonl"); }
  // Every HTTP request's method, path and headers (as [name, value] pairs).
  std::string HTTPRecordPath() const { return dir_.Join("http.jsonl"); }

 private:
  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a = {TestServerBinary(), "--http",          "0",
                                  "--port-file",      dir_.Join("port"), "--record",
                                  RecordPath(),       "--record-http",   HTTPRecordPath()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  TempDir dir_;  // before child_: it holds the port file
  PortChild child_;
};

}  // namespace zorvel::testing
