// The real daemon against requests it must refuse: malformed bytes and JSON
// nested deeper than it accepts. Each ends its own connection at once and
// the daemon keeps serving everyone else.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>

#include "e2e/daemon_fixture.h"
#include "ipc/endpoint.h"
#include "platform/local_socket.h"

namespace zorvel::testing {
namespace {

// A raw connection to the daemon: bytes in, what came back until the
// daemon ended the connection.
class Wire {
 public:
  Wire() {
    auto c = platform::DialLocal(ipc::SocketPath(), ipc::kDialBusyLimit);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return;
    conn_ = std::move(*c);
    timeval tv{};
    tv.tv_sec = 10;  // a daemon that waited for more bytes would hit this
    ::setsockopt(conn_->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The daemon may hang up before it has read everything; that is fine.
  void Send(const std::string& bytes) {
    if (conn_) (void)conn_->Write(bytes);
  }
  // "ended" once the daemon closed its side (a reset counts: it closed with
  // our bytes unread), after any bytes it sent before.
  std::string UntilEnd() {
    if (!conn_) return "<no connection>";
    std::string got;
    for (int guard = 0; guard < 1000; ++guard) {
      char buf[4096];
      auto n = conn_->Read(buf, sizeof buf);
      if (!n) {
        const std::string why = n.error().Text();
        return got + (why.find("reset") != std::string::npos ? "ended" : "<" + why + ">");
      }
      if (*n == 0) return got + "ended";
      got.append(buf, *n);
    }
    return got + "<endless>";
  }

 private:
  std::unique_ptr<platform::LocalConnection> conn_;
};

std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(MalformedRequestTest, RefusedRequestsEndOnlyTheirConnection) {
  DaemonFixture d;
  base::Json servers = base::Json::object();
  servers["t"] = DaemonFixture::TestServer();
  ASSERT_TRUE(d.StartWith(servers)) << d.Stderr();
  d.UseEnv();

  // The request object, "params" and "args" are three levels; the rest is
  // the nesting inside "args".
  const auto exec = [](const std::string& args) {
    return R"({"jsonrpc":"2.0","method":"exec","params":{"tool":"t.echo","args":)" + args +
           R"(},"id":1})";
  };
  const int room = base::kMaxJSONDepth - 3;
  struct Case {
    std::string name;
    std::string bytes;  // sent with the connection left open
  };
  const std::vector<Case> cases = {
      {"exec nesting 100000 arrays", exec(nestedArrays(100000))},
      {"exec one level too deep", exec(R"({"a":)" + nestedArrays(room + 1) + "}")},
      {"unbalanced garbage", "{oops\n"},
      {"stray closing brace", "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire bad;
    bad.Send(c.bytes);
    EXPECT_EQ(bad.UntilEnd(), "ended");
    ASSERT_TRUE(d.Running());
    auto ps = d.Call("ps", base::Json::object());
    EXPECT_TRUE(ps) << ps.error().Text();
  }

  // As deep as allowed: the call goes through to the server and back.
  d.MustCall("up", R"({"servers":["t"]})");
  base::Json args = base::Json::object();
  auto parsed = base::ParseJSON(nestedArrays(room));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  args["a"] = std::move(*parsed);
  auto ok = d.Call("exec", base::Json{{"tool", "t.echo"}, {"args", std::move(args)}});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_NE(base::CompactJSON(*ok).find("[[[["), std::string::npos) << base::CompactJSON(*ok);
}

}  // namespace
}  // namespace zorvel::testing
