// The real daemon against the fake event bus (run inside this process):
// registration, the topics it answers and refuses, publications on start
// and stop, and a bus that hangs, goes away or floods.
#ifdef ZORVEL_HAS_EVENTBUS

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/daemon_fixture.h"
#include "e2e/gateway_client.h"
#include "embedding/embed.pb.h"
#include "fixtures/fake_eventbus.h"
#include "index/builder.pb.h"
#include "index/retriever.pb.h"
#include "mcp/server.pb.h"
#include "support/port_child.h"

namespace zorvel::testing {
namespace {

using namespace std::chrono_literals;
namespace topics = ::nimbrel::eventbus::topics::v1;
namespace fs = std::filesystem;
using Script = FakeEventBus::Script;
using SteadyClock = std::chrono::steady_clock;

// Runs a real daemon against a fake bus and checks both ends: the registrations, replies and
// publications the bus sees, and what the daemon prints, logs and answers to commands. The bus
// starts first, because its address goes into the daemon's settings. Scripts on the fake bus
// decide whether a publication is answered, refused or held until released. Publications and
// subscriptions are counted cumulatively, so tests wait for a total or note a count before the
// next step. Some tests share a bus and daemon through a fixture, while others build their own to
// cover a separate bus process or a failed connection.
const std::vector<std::string> kTopics = {
    "mcp.server.create_server", "mcp.server.get_server",     "mcp.server.list_servers",
    "mcp.server.update_server", "mcp.server.delete_server",  "mcp.server.start_server",
    "mcp.server.stop_server",   "mcp.server.restart_server", "mcp.server.get_server_status",
    "mcp.server.list_tools",    "mcp.server.call_tool",      "mcp.server.batch_start",
    "mcp.server.batch_stop",    "mcp.server.server_event",   "mcp.server.search_tools",
    "mcp.server.index_tools",
};
constexpr char kBuild[] = "index.builder.index_build";
constexpr char kEmbed[] = "embedding.embed.embedding";
constexpr char kRetrieve[] = "index.retriever.retrieve";

// The extra text lands directly after addr, so its lines need an indent of two spaces to stay in
// the eventbus section, and a newline at the end of each.
std::string busSettings(const std::string& addr, const std::string& extra = "") {
  return DaemonFixture::Settings() + "eventbus:\n  enabled: true\n  addr: \"" + addr + "\"\n" +
         extra;
}

// The default arguments ask for two additional tools, which later show up as tool0 and tool1
// beside built-in ones such as echo. That is why tests expect more than 2 documents for this
// server.
base::Json servers(const std::vector<std::string>& test_server_args = {"--tools", "2"}) {
  base::Json j = base::Json::object();
  j["a"] = DaemonFixture::TestServer(test_server_args);
  return j;
}

// Cuts off the 8 characters of "Threads:" and lets stoi skip the blanks before the number. The
// result is -1 if the process is gone or the line is not found.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The direct children of a process, over all its threads.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  // The kernel lists children under the thread that created them, so reading the main thread alone
  // could miss some. With the error code passed in, a directory that cannot be opened gives an
  // empty range instead of an exception.
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(t.path() / "children");
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

class EventBusE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.WithoutLeakCheck();
    ASSERT_TRUE(bus_.Start());
  }

  // Writes both files before starting, so scripts that must apply from the daemon's first contact
  // with the bus have to be set before this call.
  bool start(const base::Json& defs = servers(), const std::string& extra = "") {
    d_.WriteSettings(busSettings(bus_.Addr(), extra));
    d_.WriteServers(defs);
    return d_.Start();
  }
  // The daemon can report its start before the bus has taken its registrations, as the hung bus
  // test shows. Tests that send events therefore wait here first.
  bool subscribed() { return bus_.WaitAllSubscribed(kTopics, 30s); }

  // Sends one event and waits for its reply.
  busv1::SubscriberReply ask(const std::string& topic, std::optional<std::string> payload) {
    // Replies are looked up by id, so a fresh id for each event keeps an earlier reply from being
    // taken for this one.
    const std::string id = "e2e-" + std::to_string(++next_);
    EXPECT_TRUE(bus_.Send(topic, id, std::move(payload))) << topic;
    // A missing reply is recorded without stopping the test, because gtest's fatal checks only
    // work in functions returning void. The caller then gets an empty message.
    auto r = bus_.WaitReply(id, 20s);
    EXPECT_TRUE(r) << "no reply on " << topic;
    return r ? *r : busv1::SubscriberReply{};
  }

  // Decodes the index build at position i, counting from 0 in the order the bus received them. If
  // there are too few, the test fails but goes on with an empty message, so the vector is not read
  // past its end.
  topics::IndexBuildInput build(size_t i) {
    auto p = bus_.Published(kBuild);
    topics::IndexBuildInput in;
    EXPECT_GT(p.size(), i);
    if (p.size() > i) {
      EXPECT_TRUE(in.ParseFromString(p[i].inputs().at("result")));
    }
    return in;
  }

  // Declared before the daemon and so destroyed after it: the bus object outlives the daemon
  // fixture that talks to it.
  FakeEventBus bus_;
  DaemonFixture d_;
  int next_ = 0;
};

TEST_F(EventBusE2ETest, RegistersSixteenTopicsInOrderOnlyOnceListening) {
  ASSERT_TRUE(start()) << d_.Stderr();
  ASSERT_TRUE(subscribed()) << d_.Stderr();
  EXPECT_NE(d_.Stdout().find("Connected to EventBus at " + bus_.Addr() + "\n"), std::string::npos)
      << d_.Stdout();
  const auto regs = bus_.RegisterRequests();
  ASSERT_EQ(regs.size(), 16u);
  // Compared by position, so a changed order fails just as a missing topic does.
  for (size_t i = 0; i < regs.size(); ++i) {
    EXPECT_EQ(regs[i].topic(), kTopics[i]);
    EXPECT_EQ(regs[i].subscriber_id(), "zorvel-manager");
    EXPECT_EQ(
        std::vector<std::string>(regs[i].capabilities().begin(), regs[i].capabilities().end()),
        std::vector<std::string>{"mcp-lifecycle"});
    EXPECT_EQ(regs[i].max_concurrency(), 0);
    EXPECT_EQ(regs[i].expected_latency_ms(), 0);
  }
  EXPECT_TRUE(
      d_.WaitForLog("[EventBus] registered subscriber zorvel-manager on topic "
                    "mcp.server.index_tools"));

  // A second daemon of the same user cannot take the endpoint: it never
  // registers.
  const auto second = d_.RunOnce({"daemon", "run"}, "second", 30s);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1) << d_.Output("second");
  // Read after the second run has exited. The total is still 16, and each topic below still has
  // the one subscription of the first daemon.
  EXPECT_EQ(bus_.RegisterRequests().size(), 16u);
  for (const auto& t : kTopics) EXPECT_EQ(bus_.Subscriptions(t), 1) << t;
}

TEST_F(EventBusE2ETest, ServersAnswerFromTheTable) {
  ASSERT_TRUE(start()) << d_.Stderr();
  ASSERT_TRUE(subscribed());
  auto list = [&](bool include_stopped) {
    topics::ListServersInput in;
    in.set_include_stopped(include_stopped);
    const auto r = ask("mcp.server.list_servers", in.SerializeAsString());
    topics::ListServersOutput out;
    EXPECT_EQ(r.health(), busv1::SubscriberReply::HEALTHY) << r.error_message();
    EXPECT_TRUE(out.ParseFromString(r.outputs().at("result")));
    return out;
  };
  // Server a is in the definitions file already, yet the total is 0 even with stopped servers
  // included: a definition alone puts no entry in this list.
  EXPECT_EQ(list(true).total_count(), 0) << "nothing started yet";

  d_.MustCall("up", R"({"servers":["a"]})");
  ASSERT_TRUE(bus_.WaitPublished(kBuild, 1));
  // The count comes from the published upsert, so the check further down ties the listed tool
  // count to what the index was given.
  const int tools = build(0).documents_size();
  ASSERT_GT(tools, 2);
  const auto out = list(false);
  ASSERT_EQ(out.total_count(), 1);
  EXPECT_EQ(out.servers(0).name(), "a");
  EXPECT_EQ(out.servers(0).type(), topics::SERVER_TYPE_STDIO);
  EXPECT_EQ(out.servers(0).state(), topics::SERVER_STATE_RUNNING);
  EXPECT_EQ(out.servers(0).tool_count(), tools);

  topics::GetServerInput get;
  get.set_name("a");
  auto r = ask("mcp.server.get_server", get.SerializeAsString());
  topics::GetServerOutput g;
  ASSERT_TRUE(g.ParseFromString(r.outputs().at("result")));
  EXPECT_EQ(g.status().state(), topics::SERVER_STATE_RUNNING);
  get.set_name("nope");
  // An unknown name still gets a reply, with the failure in its error fields, so the sender is not
  // left waiting.
  r = ask("mcp.server.get_server", get.SerializeAsString());
  EXPECT_EQ(r.error_message(), "server \"nope\" not found");
  EXPECT_EQ(r.error_code(), "INTERNAL");
  EXPECT_GE(r.latency_ms(), 0);
}

TEST_F(EventBusE2ETest, NothingFromTheBusCreatesStartsOrWritesAnything) {
  ASSERT_TRUE(start()) << d_.Stderr();
  ASSERT_TRUE(subscribed());
  // Kept for comparison after all the events, to show that neither create, update nor delete
  // touched the definitions.
  const std::string defs_before = ReadFile(d_.WorkDir() + "/mcpserver.json");
  // The command in the create event would make this file, so its presence would betray that the
  // command had run.
  const std::string marker = d_.WorkDir() + "/marker";

  topics::CreateServerInput create;
  auto* cfg = create.mutable_config();
  cfg->set_name("evil");
  cfg->set_type(topics::SERVER_TYPE_STDIO);
  cfg->mutable_stdio()->set_command("/bin/sh");
  cfg->mutable_stdio()->add_args("-c");
  cfg->mutable_stdio()->add_args("touch " + marker);
  topics::StartServerInput start_in;
  start_in.set_name("evil");
  topics::StartServerInput start_a;
  start_a.set_name("a");
  topics::StopServerInput stop_in;
  stop_in.set_name("a");
  topics::DeleteServerInput del;
  del.set_name("a");
  // Starting is tried both for a name that is not defined and for a, which is. Even a server the
  // daemon knows must not be started from the bus.
  const std::pair<std::string, std::string> events[] = {
      {"mcp.server.create_server", create.SerializeAsString()},
      {"mcp.server.start_server", start_in.SerializeAsString()},
      {"mcp.server.start_server", start_a.SerializeAsString()},
      {"mcp.server.stop_server", stop_in.SerializeAsString()},
      {"mcp.server.delete_server", del.SerializeAsString()},
      {"mcp.server.restart_server", ""},
      {"mcp.server.update_server", ""},
      {"mcp.server.batch_start", ""},
  };
  for (const auto& [topic, payload] : events) {
    SCOPED_TRACE(topic);
    const auto r = ask(topic, payload);
    EXPECT_EQ(r.health(), busv1::SubscriberReply::UNHEALTHY);
    EXPECT_EQ(r.error_code(), "INTERNAL");
    // The reply names the refused topic, which shows that the event reached its handler and was
    // turned down there, not lost.
    EXPECT_EQ(r.error_message(), "not implemented: " + topic);
    EXPECT_TRUE(r.outputs().empty());
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(ReadFile(d_.WorkDir() + "/mcpserver.json"), defs_before);
  // No test step has brought a server up, so the daemon should have no child process at all.
  EXPECT_TRUE(childrenOf(d_.Pid()).empty());
  EXPECT_EQ(d_.StateOf("a"), "stopped") << "a start from the bus started nothing";
}

TEST_F(EventBusE2ETest, PublishesOnUpAndDown) {
  // A vector of two values, which the vectors case looks for again as values_size() == 2 in each
  // document.
  topics::EmbeddingOutput vec;
  auto* values = vec.add_embeddings()->mutable_values();
  values->Add(0.25f);
  values->Add(0.5f);
  // Without a script for embedding or build, the fake bus keeps its default answer. The index and
  // vectors fields say what the published build should carry, which differs from the settings when
  // the embedder fails.
  struct Case {
    const char* name;
    std::string settings;
    std::optional<Script> embedding;
    std::optional<Script> build;
    std::string index;
    bool vectors;
    std::string warning;  // expected on standard output, "" for none
  } cases[] = {
      {"no vectors", "", std::nullopt, std::nullopt, "mcp_tools", false, ""},
      {"vectors", "  index_name: tools_idx\n  enable_vector: true\n  embedder: e5\n",
       Script::Reply(busv1::SubscriberReply::HEALTHY, "", vec.SerializeAsString()), std::nullopt,
       "tools_idx", true, ""},
      {"unhealthy embedder", "  enable_vector: true\n",
       Script::Reply(busv1::SubscriberReply::UNHEALTHY, "no model", std::nullopt), std::nullopt,
       "mcp_tools", false, ""},
      {"unhealthy builder", "", std::nullopt,
       Script::Reply(busv1::SubscriberReply::OVERLOADED, "queue full", std::nullopt), "mcp_tools",
       false,
       "Warning: failed to publish tools to EventBus for server a: index builder unhealthy: "
       "queue full\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bus and daemon for each case, so publication counts start from zero and one case's
    // script cannot affect the next.
    FakeEventBus bus;
    ASSERT_TRUE(bus.Start());
    if (c.embedding) bus.SetScript(kEmbed, *c.embedding);
    if (c.build) bus.SetScript(kBuild, *c.build);
    DaemonFixture d;
    d.WithoutLeakCheck();
    d.WriteSettings(busSettings(bus.Addr(), c.settings));
    d.WriteServers(servers());
    ASSERT_TRUE(d.Start()) << d.Stderr();

    d.MustCall("up", R"({"servers":["a"]})");
    // Waiting here before the down fixes the order: the first envelope is the upsert and the
    // second the delete.
    ASSERT_TRUE(bus.WaitPublished(kBuild, 1));
    d.MustCall("down", R"({"servers":["a"]})");
    ASSERT_TRUE(bus.WaitPublished(kBuild, 2));
    const auto envs = bus.Published(kBuild);
    ASSERT_EQ(envs.size(), 2u);
    topics::IndexBuildInput up, down;
    ASSERT_TRUE(up.ParseFromString(envs[0].inputs().at("result")));
    ASSERT_TRUE(down.ParseFromString(envs[1].inputs().at("result")));
    for (const auto& e : envs) {
      // rfind with position 0 only matches at the start, so this is a prefix test: the id begins
      // with the server's name.
      EXPECT_EQ(e.correlation_id().rfind("zorvel-a-", 0), 0u) << e.correlation_id();
      EXPECT_EQ(e.source_service(), "zorvel");
      EXPECT_EQ(e.inputs().size(), 1u);
    }
    EXPECT_EQ(up.index_name(), c.index);
    EXPECT_EQ(down.index_name(), c.index);
    EXPECT_EQ(up.action(), topics::INDEX_BUILD_ACTION_UPSERT);
    EXPECT_EQ(down.action(), topics::INDEX_BUILD_ACTION_DELETE);
    ASSERT_GT(up.documents_size(), 2);
    ASSERT_EQ(down.documents_size(), up.documents_size());
    std::set<std::string> ids;
    for (int i = 0; i < up.documents_size(); ++i) {
      const auto& doc = up.documents(i);
      ids.insert(doc.document_id());
      EXPECT_EQ(doc.document_id(), "a_" + doc.fields().at("name"));
      EXPECT_EQ(doc.fields().at("full_name"), "a." + doc.fields().at("name"));
      // The delete names the same documents in the same order as the upsert, but carries no
      // vectors, since ids are enough to remove them.
      EXPECT_EQ(down.documents(i).document_id(), doc.document_id());
      EXPECT_TRUE(down.documents(i).vectors().empty());
      if (c.vectors) {
        ASSERT_EQ(doc.vectors().size(), 1u);
        EXPECT_EQ(doc.vectors().at("e5").values_size(), 2);
      } else {
        EXPECT_TRUE(doc.vectors().empty());
      }
    }
    EXPECT_TRUE(ids.count("a_echo") && ids.count("a_tool0") && ids.count("a_tool1"));
    // Follows the settings, not the outcome: with vectors enabled there are two config entries
    // even if the embedder failed and no document got a vector. The four cases give 0, 2, 2 and 0.
    EXPECT_EQ(up.config().size(), c.vectors || c.embedding ? 2u : 0u);
    EXPECT_TRUE(down.config().empty());
    const size_t embeddings = bus.Published(kEmbed).size();
    // One embedding request is made per document of the upsert. The count is taken after the down,
    // so it also shows that the delete asked for none.
    EXPECT_EQ(embeddings, c.embedding ? static_cast<size_t>(up.documents_size()) : 0u);
    if (c.embedding && !c.vectors) {
      // A failed embedding costs only that tool's vector: each gets its own warning in the log,
      // while the upsert still goes out with all documents.
      EXPECT_EQ(d.CountInLog("Warning: failed to generate embedding for tool a."),
                up.documents_size());
    }
    if (!c.warning.empty()) {
      // The up itself succeeded above although the builder refused, so a failed publication is
      // reported as a warning and not as an error of the command.
      EXPECT_NE(d.Stdout().find(c.warning), std::string::npos) << d.Stdout();
    } else {
      EXPECT_EQ(d.Stdout().find("Warning"), std::string::npos) << d.Stdout();
    }
  }
}

TEST_F(EventBusE2ETest, AHungBusDelaysNothingButThePublication) {
  // Both scripts are in place before the start, so the daemon meets a hanging bus from its first
  // registration on.
  bus_.HangRegistrations(true);
  bus_.SetScript(kBuild, Script{Script::kBlock});
  auto t0 = SteadyClock::now();
  ASSERT_TRUE(start()) << d_.Stderr();
  EXPECT_LT(SteadyClock::now() - t0, 20s);

  std::optional<int> up_status;
  // Runs on its own thread so that the test can issue another command while the publication is
  // held by the bus.
  std::thread up([&] { up_status = d_.RunOnce({"up", "a"}, "up", 90s); });
  ASSERT_TRUE(bus_.WaitPublished(kBuild, 1, 30s));
  // The start's publication waits on the bus in the background; status
  // lookups do not wait for it, nor does the start.
  EXPECT_EQ(d_.RunOnce({"ps"}, "ps", 20s), 0) << d_.ErrorOutput("ps");
  up.join();
  ASSERT_TRUE(up_status);
  EXPECT_EQ(*up_status, 0) << d_.ErrorOutput("up") << d_.Output("up");
  // The publication ends at its own bound.
  EXPECT_TRUE(WaitFor(
      [&] {
        return d_.Stdout().find(
                   "Warning: failed to publish tools to EventBus for server a: "
                   "publish index build: DEADLINE_EXCEEDED") != std::string::npos;
      },
      30s))
      << d_.Stdout();

  // Shutdown while a start's publication waits on the bus: the publication
  // is cancelled, the start has answered, and nothing is left running.
  bus_.SetScript(kBuild, Script{});
  d_.MustCall("down", R"({"servers":["a"]})");
  ASSERT_TRUE(bus_.WaitPublished(kBuild, 2, 30s)) << "the delete, answered before the next block";
  // Set only after the delete has arrived; any earlier and the block would hold the delete instead
  // of the next upsert.
  bus_.SetScript(kBuild, Script{Script::kBlock});
  up_status.reset();
  std::thread up2([&] { up_status = d_.RunOnce({"up", "a"}, "up2", 90s); });
  ASSERT_TRUE(bus_.WaitPublished(kBuild, 3, 30s)) << "the delete of down, then the upsert";
  // The clock starts once the upsert is known to be held, so the time measured is that of a
  // shutdown with a publication in flight.
  t0 = SteadyClock::now();
  EXPECT_EQ(d_.Stop(), 0);
  EXPECT_LT(SteadyClock::now() - t0, 20s);
  up2.join();
  ASSERT_TRUE(up_status);
  EXPECT_EQ(*up_status, 0) << d_.ErrorOutput("up2");
  EXPECT_EQ(d_.CountInLog("exiting without waiting"), 0) << d_.Stderr();
  EXPECT_NE(d_.Stdout().find("publish index build: CANCELLED: event bus client closed"),
            std::string::npos)
      << d_.Stdout();

  // An auto-started daemon answers its first command though the bus hangs.
  ASSERT_EQ(d_.RunOnce({"ps"}, "auto", 30s), 0) << d_.ErrorOutput("auto");
  // This daemon was started by the ps command, after the fixture's own had ended, so it is ended
  // by a command too.
  EXPECT_EQ(d_.RunOnce({"daemon", "stop"}, "stop", 30s), 0) << d_.ErrorOutput("stop");
  // The fake bus runs inside this process, so its held handlers are let go before the fixture is
  // destroyed.
  bus_.ReleaseBlocked();
}

TEST_F(EventBusE2ETest, EveryTopicComesBackAfterAnOutage) {
  ASSERT_TRUE(start()) << d_.Stderr();
  ASSERT_TRUE(subscribed());
  // The restarted bus must use the same port, because the running daemon knows only the address
  // from its settings.
  const int port = bus_.Port();
  bus_.Stop();
  // Keeps the bus away for a while, so the daemon has to recover by itself from a real gap.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(bus_.Start(port));
  const auto back = SteadyClock::now();
  ASSERT_TRUE(subscribed()) << d_.Stderr();
  // Sent without any payload, which this topic accepts as a request with default values.
  const auto r = ask("mcp.server.list_servers", std::nullopt);
  EXPECT_EQ(r.health(), busv1::SubscriberReply::HEALTHY);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - back);
  std::cout << "answered " << took.count() << " ms after the bus came back\n";
  EXPECT_LT(took, 30s);
  // The count carries on over the bus restart: one subscription before the outage and one after. A
  // third would mean that a topic had subscribed twice on the way back.
  for (const auto& t : kTopics) EXPECT_EQ(bus_.Subscriptions(t), 2) << t;
  EXPECT_EQ(d_.CountInLog("[EventBus] stream mcp.server.call_tool closed: "), 1) << d_.Stderr();
  EXPECT_EQ(d_.CountInLog("[EventBus] subscribed to mcp.server.call_tool"), 2);
}

TEST_F(EventBusE2ETest, AFloodStaysBoundedAndEveryEventIsAnswered) {
  bus_.SetScript(kRetrieve, Script{Script::kBlock});
  ASSERT_TRUE(start()) << d_.Stderr();
  ASSERT_TRUE(subscribed());
  // Taken once all topics are subscribed, so threads needed for the subscriptions are already in
  // the baseline.
  const int idle_threads = threadsOf(d_.Pid());
  topics::SearchToolsInput in;
  in.set_query("read");
  constexpr int kEvents = 500;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(
        bus_.Send("mcp.server.search_tools", "flood-" + std::to_string(i), in.SerializeAsString()));
  }
  // Each search event makes the daemon query the retriever, which is blocked, so four publications
  // mean four handlers are stuck at once.
  ASSERT_TRUE(bus_.WaitPublished(kRetrieve, 4, 20s));
  const int busy_threads = threadsOf(d_.Pid());
  std::cout << "daemon threads: " << idle_threads << " idle, " << busy_threads
            << " with 4 handlers blocked and " << kEvents << " events sent\n";
  // Leaves room for a few extra threads but not for one per event: 500 waiting events may add at
  // most 8.
  EXPECT_LE(busy_threads, idle_threads + 8);
  EXPECT_EQ(bus_.Published(kRetrieve).size(), 4u) << "more handlers than slots";

  // The new script has to be in place before the release, or the events still queued would run
  // into the block again.
  bus_.SetScript(kRetrieve, Script::Reply(busv1::SubscriberReply::HEALTHY, "", std::nullopt));
  bus_.ReleaseBlocked();
  // Each of the 500 ids must get its reply, although only four handlers ran while the bus was
  // blocked: waiting events are queued, not dropped.
  for (int i = 0; i < kEvents; ++i) {
    const auto r = bus_.WaitReply("flood-" + std::to_string(i), 60s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->health(), busv1::SubscriberReply::HEALTHY) << r->error_message();
  }

  // A second flood, then shutdown: it ends within a few seconds.
  bus_.SetScript(kRetrieve, Script{Script::kBlock});
  // The first flood's publications are still counted, so the wait below is relative: from 500, for
  // example, it waits for 504.
  const size_t before = bus_.Published(kRetrieve).size();
  for (int i = 0; i < 100; ++i) {
    bus_.Send("mcp.server.search_tools", "again-" + std::to_string(i), in.SerializeAsString());
  }
  ASSERT_TRUE(bus_.WaitPublished(kRetrieve, before + 4, 20s));
  const auto t0 = SteadyClock::now();
  EXPECT_EQ(d_.RunOnce({"daemon", "stop"}, "stop", 30s), 0) << d_.ErrorOutput("stop");
  // Tells first whether the process ended at all, and only then is its status read.
  ASSERT_TRUE(d_.WaitExit(20s));
  EXPECT_EQ(*d_.WaitExit(1s), 0);
  EXPECT_LT(SteadyClock::now() - t0, 20s);
  bus_.ReleaseBlocked();
}

TEST_F(EventBusE2ETest, SearchFallsBackToTheRetriever) {
  topics::RetrieveOutput hits;
  auto* h = hits.add_results();
  h->set_document_id("a_echo");
  // 0.75 and the 0.5 threshold below are exact in binary, so the score can be compared as JSON
  // text without rounding digits.
  h->set_score(0.75f);
  h->set_content("echo Echoes");
  (*h->mutable_fields())["server"] = "a";
  bus_.SetScript(kRetrieve,
                 Script::Reply(busv1::SubscriberReply::HEALTHY, "", hits.SerializeAsString()));
  // No server is brought up in this test, so the hit for a_echo can only come from the scripted
  // retriever.
  ASSERT_TRUE(start(servers(), "  index_name: tools_idx\n  semantic_ratio: 0.4\n")) << d_.Stderr();

  const auto r = d_.MustCall("search", R"({"query":"echo","top_k":3})");
  EXPECT_EQ(base::CompactJSON(r),
            R"([{"document_id":"a_echo","score":0.75,"content":"echo Echoes",)"
            R"("fields":{"server":"a"}}])");
  topics::RetrieveInput in;
  ASSERT_TRUE(in.ParseFromString(bus_.Published(kRetrieve).back().inputs().at("result")));
  EXPECT_EQ(in.index_name(), "tools_idx");
  EXPECT_EQ(in.query(), "echo");
  EXPECT_EQ(in.top_k(), 3);
  EXPECT_FLOAT_EQ(in.semantic_ratio(), 0.4f) << "the settings' ratio when the call gives none";
  // Neither the call nor the eventbus lines above name a threshold, yet the request is expected to
  // carry 0.5.
  EXPECT_FLOAT_EQ(in.score_threshold(), 0.5f);

  // The same search through the command line, which must show the hit to the user as well.
  ASSERT_EQ(d_.RunOnce({"search", "echo"}, "search"), 0) << d_.ErrorOutput("search");
  EXPECT_NE(d_.Output("search").find("a_echo"), std::string::npos) << d_.Output("search");

  // A reply marked DEGRADED is treated as a failure too, not just UNHEALTHY, and its message
  // becomes part of the error.
  bus_.SetScript(kRetrieve, Script::Reply(busv1::SubscriberReply::DEGRADED, "stale", std::nullopt));
  EXPECT_EQ(d_.CallError("search", R"({"query":"echo"})"),
            "search failed: retriever unhealthy: stale");
}

TEST_F(EventBusE2ETest, IndexPublishesChosenServersAndRecordsFailures) {
  base::Json defs = servers();
  defs["b"] = DaemonFixture::TestServer();
  ASSERT_TRUE(start(defs)) << d_.Stderr();
  d_.MustCall("up", R"({"servers":["a"]})");
  ASSERT_TRUE(bus_.WaitPublished(kBuild, 1));

  // An unknown name lands in errors with a suggestion and does not stop the run: a is still
  // indexed and the status stays ok.
  auto r = d_.MustCall("index", R"({"servers":["a","nope"]})");
  EXPECT_EQ(r["status"], "ok");
  EXPECT_EQ(r["indexed"], base::Json::array({"a"}));
  ASSERT_TRUE(r["errors"].contains("nope")) << r.dump();
  EXPECT_NE(r["errors"]["nope"].get<std::string>().find("Suggestion: "), std::string::npos);
  // One build from the up and one from this index call; the unknown name caused no publication.
  EXPECT_EQ(bus_.Published(kBuild).size(), 2u);
  EXPECT_EQ(build(1).action(), topics::INDEX_BUILD_ACTION_UPSERT);

  // "all" wins over the names; b has no tools to publish (never started).
  r = d_.MustCall("index", R"({"servers":["x"],"all":true,"rebuild":true,"enable_vector":true})");
  EXPECT_EQ(r["indexed"], base::Json::array({"a"}));
  EXPECT_TRUE(r["errors"].contains("b"));
  EXPECT_FALSE(r["errors"].contains("x"));
  // A rebuild sends a delete and then an upsert for a, taking the total from 2 to 4. Server b adds
  // nothing, as it has no tools to send.
  ASSERT_EQ(bus_.Published(kBuild).size(), 4u);
  EXPECT_EQ(build(2).action(), topics::INDEX_BUILD_ACTION_DELETE);
  // The delete has no config even though the call asks for vectors.
  EXPECT_TRUE(build(2).config().empty());
  EXPECT_EQ(build(3).action(), topics::INDEX_BUILD_ACTION_UPSERT);
  // The call turns vectors on for this run although the settings lines do not, and with no
  // embedder named there the field is called "default".
  EXPECT_EQ(build(3).config().at("vector_field"), "default");

  // A failed delete skips the upsert of that server.
  bus_.SetScript(kBuild, Script{Script::kError, {}, {grpc::StatusCode::INTERNAL, "disk full"}});
  r = d_.MustCall("index", R"({"servers":["a"],"rebuild":true})");
  EXPECT_EQ(r["errors"]["a"], "delete failed: publish index build: INTERNAL: disk full");
  // When nothing was indexed the key is left out here, whereas the gateway answers with an empty
  // array.
  EXPECT_FALSE(r.contains("indexed"));
  // Only the failed delete was added to the earlier four, so no upsert followed it.
  EXPECT_EQ(bus_.Published(kBuild).size(), 5u);
}

// The gateway runs the same index run; a server without tools is not
// published there, and both parts of the answer are always present.
TEST_F(EventBusE2ETest, GatewayIndexRunsTheSameIndexRun) {
  base::Json defs = servers();
  defs["b"] = DaemonFixture::TestServer();
  // Without the built-in tools and with no additional ones asked for, this server runs but lists
  // nothing.
  defs["empty"] = DaemonFixture::TestServer({"--no-builtins"});
  ASSERT_TRUE(start(defs, GatewaySection())) << d_.Stderr();
  // The port is not fixed by the test; it is read from what the daemon printed, and must be above
  // 0 before a client is made.
  const int port = GatewayPort(d_.Stdout());
  ASSERT_GT(port, 0) << d_.Stdout();
  d_.MustCall("up", R"({"servers":["a"]})");
  ASSERT_TRUE(bus_.WaitPublished(kBuild, 1));
  auto client = GatewayClient(port);

  auto res = client->Post("/api/v1/index", R"({"servers":["a"]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Compared as exact text: the empty errors object is present, the keys are in alphabetical order
  // and a newline ends the body.
  EXPECT_EQ(res->body, "{\"errors\":{},\"indexed\":[\"a\"],\"status\":\"ok\"}\n");
  EXPECT_EQ(bus_.Published(kBuild).size(), 2u);

  // b is defined but was never started, and "empty" lists no tools:
  // nothing to publish for either.
  d_.MustCall("up", R"({"servers":["empty"]})");
  ASSERT_TRUE(bus_.WaitPublished(kBuild, 3))
      << "the start's own publication, sent in the background";
  // Noted only after the background publication has arrived; otherwise that one could come in
  // later and be mistaken for a result of the index request.
  const size_t published = bus_.Published(kBuild).size();
  res = client->Post("/api/v1/index", R"({"servers":["b","empty"]})", "application/json");
  ASSERT_TRUE(res);
  auto body = base::ParseJSON(res->body);
  ASSERT_TRUE(body) << res->body;
  EXPECT_EQ((*body)["indexed"], base::Json::array());
  EXPECT_TRUE((*body)["errors"].contains("b")) << res->body;
  EXPECT_EQ((*body)["errors"]["empty"], "no tools found") << res->body;
  EXPECT_EQ(bus_.Published(kBuild).size(), published);

  res = client->Post("/api/v1/index", R"({"servers":"a"})", "application/json");
  ASSERT_TRUE(res);
  // The servers field must be an array: a plain string is refused as a bad request, not read as a
  // list of one.
  EXPECT_EQ(res->status, 400) << res->body;
}

TEST(EventBusProcessE2ETest, TheFakeBusAsAProcessOfItsOwn) {
  DaemonFixture d;
  d.WithoutLeakCheck();
  const std::string port_file = d.WorkDir() + "/bus.port";
  // The port is not known beforehand: the child writes it to port_file, and it is read from there
  // before the settings are written.
  PortChild bus({ZORVEL_FAKE_EVENTBUS, "--port-file", port_file, "--unhealthy", kBuild}, port_file);
  ASSERT_GT(bus.Port(), 0);
  d.WriteSettings(busSettings("127.0.0.1:" + std::to_string(bus.Port())));
  d.WriteServers(servers());
  ASSERT_TRUE(d.Start()) << d.Stderr();
  // A bus in another process cannot be asked for its subscriptions from here, so the daemon's log
  // is used. This topic is the last in the registration order.
  EXPECT_TRUE(d.WaitForLog("[EventBus] subscribed to mcp.server.index_tools", 30s)) << d.Stderr();
  d.MustCall("up", R"({"servers":["a"]})");
  // Polled, because the publication runs in the background and its warning may appear after the up
  // has answered.
  EXPECT_TRUE(WaitFor([&] {
    return d.Stdout().find(
               "Warning: failed to publish tools to EventBus for server a: index "
               "builder unhealthy: unhealthy on request\n") != std::string::npos;
  })) << d.Stdout();
}

// The publications the fake bus process printed: (server, action) of each
// index build, in the order the bus received them.
std::vector<std::pair<std::string, std::string>> builds(const std::string& bus_out) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(ReadFile(bus_out));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string verb, topic, id, action;
    words >> verb >> topic >> id >> action;
    // Skips output about other topics and builds whose id does not start with the daemon's prefix.
    // Words missing from a short line stay empty and fail these tests as well.
    if (verb != "publish" || topic != kBuild || id.rfind("zorvel-", 0) != 0) continue;
    // Takes the server's name from between the 7 characters of "zorvel-" and the last dash. For
    // "zorvel-a-12" the last dash is at 8, so substr(7, 1) gives "a"; a name with dashes of its
    // own stays whole.
    out.emplace_back(id.substr(7, id.rfind('-') - 7), action);
  }
  return out;
}

// The bus as a process of its own, stopped (SIGSTOP) once the daemon has
// subscribed: starts and stops of servers go on at their usual pace; once
// the bus runs again it gets each server's publications in the order they
// happened; a shutdown with publications stuck behind it ends promptly.
TEST(EventBusProcessE2ETest, AStalledBusHoldsUpNoStartOrStop) {
  DaemonFixture d;
  d.WithoutLeakCheck();
  const std::string port_file = d.WorkDir() + "/bus.port";
  const std::string bus_out = d.WorkDir() + "/bus.out";
  PortChild bus({ZORVEL_FAKE_EVENTBUS, "--port-file", port_file}, port_file, bus_out);
  ASSERT_GT(bus.Port(), 0);
  // Runs before the bus is killed and the daemon stopped, whatever happens.
  struct Resume {
    pid_t pid;
    // Declared after the daemon and the bus, so it is destroyed before both, even when an
    // assertion leaves the test early. Continuing a process that already runs does no harm.
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{bus.Pid()};
  base::Json defs = servers();
  defs["b"] = DaemonFixture::TestServer();
  defs["c"] = DaemonFixture::TestServer();
  d.WriteSettings(busSettings("127.0.0.1:" + std::to_string(bus.Port())));
  d.WriteServers(defs);
  ASSERT_TRUE(d.Start()) << d.Stderr();
  // One log line per topic. The bus may be stopped only after all 16 are there, or the daemon
  // would still be registering.
  ASSERT_TRUE(WaitFor([&] { return d.CountInLog("[EventBus] subscribed to ") == 16; }, 30s))
      << d.Stderr();
  d.MustCall("up", R"({"servers":["a"]})");
  // The first upsert of a must have been received before the stall, as it heads the list expected
  // for a at the end.
  ASSERT_TRUE(WaitFor([&] { return builds(bus_out).size() == 1; })) << ReadFile(bus_out);

  struct Run {
    std::optional<int> status;
    std::chrono::milliseconds took{0};
  };
  // Measures the whole command, including the start of its process. The status stays empty if the
  // command has not finished within 20 s.
  auto run = [&](const std::vector<std::string>& args, const std::string& tag) {
    const auto t0 = SteadyClock::now();
    Run r;
    r.status = d.RunOnce(args, tag, 20s);
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0);
    return r;
  };
  // The lambda returns nothing, so a fatal check is allowed in it, but it leaves only the lambda
  // and the test goes on.
  auto expectQuick = [&](const Run& r, const std::string& tag) {
    ASSERT_TRUE(r.status) << tag << " still running after 20 s";
    EXPECT_EQ(*r.status, 0) << tag << ": " << d.ErrorOutput(tag);
    EXPECT_LT(r.took, 5s) << tag;
    std::cout << tag << " took " << r.took.count() << " ms with the bus stopped\n";
  };

  ASSERT_EQ(::kill(bus.Pid(), SIGSTOP), 0);
  Run down_a, up_b;
  // Stops one server while another starts, to show that neither waits for the other's publication.
  // Each thread writes its own Run, and both are read only after the join.
  std::thread t([&] { down_a = run({"down", "a"}, "down-a"); });
  up_b = run({"up", "b"}, "up-b");
  t.join();
  expectQuick(down_a, "down-a");
  expectQuick(up_b, "up-b");
  // Run one after another while earlier publications are still stuck. Taking b down and a up again
  // adds a second and a third entry for the same server, whose order is checked later.
  for (const auto& [args, tag] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{{{"up", "c"}, "up-c"},
                                                                     {{"down", "b"}, "down-b"},
                                                                     {{"up", "a"}, "up-a"},
                                                                     {{"ps"}, "ps"}}) {
    expectQuick(run(args, tag), tag);
  }
  EXPECT_EQ(d.StateOf("a"), "running");
  EXPECT_EQ(d.StateOf("b"), "stopped");

  ASSERT_EQ(::kill(bus.Pid(), SIGCONT), 0);
  // Six in all: three for a, counting the one from before the stall, two for b and one for c.
  ASSERT_TRUE(WaitFor([&] { return builds(bus_out).size() == 6; }, 30s)) << ReadFile(bus_out);
  // Grouped by server because order is promised only within a server; publications of different
  // servers may arrive interleaved.
  std::map<std::string, std::vector<std::string>> per_server;
  for (const auto& [server, action] : builds(bus_out)) per_server[server].push_back(action);
  EXPECT_EQ(per_server["a"], (std::vector<std::string>{"upsert", "delete", "upsert"}));
  EXPECT_EQ(per_server["b"], (std::vector<std::string>{"upsert", "delete"}));
  EXPECT_EQ(per_server["c"], (std::vector<std::string>{"upsert"}));

  // Stalled again with one publication in flight and one waiting: the
  // shutdown cancels the one and drops the other, each with its warning.
  ASSERT_EQ(::kill(bus.Pid(), SIGSTOP), 0);
  // Both commands must still answer quickly, although what they publish cannot get through and is
  // given up at the shutdown.
  expectQuick(run({"up", "b"}, "up-b2"), "up-b2");
  expectQuick(run({"down", "c"}, "down-c"), "down-c");
  const auto t0 = SteadyClock::now();
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_LT(SteadyClock::now() - t0, 20s);
  EXPECT_EQ(d.CountInLog("exiting without waiting"), 0) << d.Stderr();
  EXPECT_NE(d.Stdout().find("Warning: failed to publish tools to EventBus for server b: "),
            std::string::npos)
      << d.Stdout();
  // A lost delete has a warning of its own, worded differently from that of a lost upsert, so the
  // two can be told apart.
  EXPECT_NE(d.Stdout().find("Warning: failed to remove tools from EventBus for server c: "),
            std::string::npos)
      << d.Stdout();
}

TEST(EventBusConnectE2ETest, IndexWithoutABusFails) {
  DaemonFixture d;
  d.WithoutLeakCheck();
  ASSERT_TRUE(d.StartWith(servers())) << d.Stderr();
  // The refusal is the error of the whole call, not an entry per server as when a single
  // publication fails.
  EXPECT_EQ(d.CallError("index", R"({"all":true})"), "EventBus not configured or not connected");
}

TEST(EventBusConnectE2ETest, ABusThatCannotBeReachedIsAWarning) {
  // Stands for a bus whose address can be dialled but which does not become ready, so the
  // connection attempt ends at its 500 ms limit.
  MuteListener mute;
  struct Case {
    std::string addr;
    std::string warning;
  } cases[] = {
      {mute.Addr(), "Warning: failed to connect to EventBus: connect to eventbus " + mute.Addr() +
                        ": not ready within 500 ms\n"},
      {"",
       "Warning: failed to connect to EventBus: connect to eventbus : address must be "
       "host:port\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    DaemonFixture d;
    d.WithoutLeakCheck();
    d.WriteSettings(busSettings(c.addr));
    d.WriteServers(servers());
    // The start must succeed in both cases: a failed connection is only printed, and the up below
    // shows that servers can still be run.
    ASSERT_TRUE(d.Start()) << d.Stderr();
    EXPECT_NE(d.Stdout().find(c.warning), std::string::npos) << d.Stdout();
    d.MustCall("up", R"({"servers":["a"]})");
    EXPECT_EQ(d.StateOf("a"), "running");
  }
}

TEST(EventBusConnectE2ETest, AMissingModuleIsAWarningAndTheDaemonRuns) {
  DaemonFixture d;
  d.WithoutLeakCheck();
  const std::string bin = d.WorkDir() + "/bin";
  fs::create_directories(bin);
  // Copies just the two programs into a directory of their own, so the event bus module is not
  // found beside them.
  fs::copy_file(ZorvelBinary(), bin + "/zorvel");
  fs::copy_file(DaemonBinary(), bin + "/zorvel-daemon");
  fs::permissions(bin + "/zorvel", fs::perms::owner_all);
  fs::permissions(bin + "/zorvel-daemon", fs::perms::owner_all);
  d.SetBinary(bin + "/zorvel");
  // The address plays no part in the result: loading the module fails first, and the warning names
  // the module's path, not the address.
  d.WriteSettings(busSettings("127.0.0.1:1"));
  d.WriteServers(servers());
  ASSERT_TRUE(d.Start()) << d.Stderr();
  EXPECT_NE(d.Stdout().find("Warning: failed to connect to EventBus: " + bin +
                            "/zorvel-eventbus.so: cannot open shared object file"),
            std::string::npos)
      << d.Stdout();
  d.MustCall("up", R"({"servers":["a"]})");
  EXPECT_EQ(d.StateOf("a"), "running");
}

}  // namespace
}  // namespace zorvel::testing

#endif  // ZORVEL_HAS_EVENTBUS
