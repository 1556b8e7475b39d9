/*
 * Runs HandleEvent against fakes and checks the replies, then checks the helpers for outgoing
 * values, correlation numbers and log text on their own. The fixture wires a HandlerEnv to an
 * in-memory server table and to two callbacks that record their arguments and return what the test
 * preset, so neither bus nor daemon is needed. A test sets the table, hits_ or outcome_, sends an
 * event through handle, and reads the reply directly or with output. rec_ shows what would have
 * gone to the bus.
 */
#include "daemon/eventbus/module/handlers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "daemon/eventbus/module/publish.h"
#include "mcp/server.pb.h"

namespace zorvel::eventbus {
namespace {

namespace topics = ::nimbrel::eventbus::topics::v1;

// The daemon's side as plain records.
class TableHost : public Host {
 public:
  void Log(std::string_view) override {}
  std::vector<ServerInfo> ListServers() override { return servers; }
  std::optional<ServerInfo> GetServer(const std::string& name) override {
    for (const auto& s : servers) {
      if (s.name == name) return s;
    }
    return std::nullopt;
  }
  std::vector<ServerInfo> servers;
};

// What the handlers passed to the retrieve and publish callbacks. The optionals stay empty when
// the matching call was not made or, for the options, when they were null; calls counts both kinds
// together.
struct Recorded {
  std::string index, query, server;
  std::optional<RetrieveOptions> retrieve_opts;
  std::vector<ToolInfo> tools;
  std::optional<IndexAction> action;
  std::optional<EmbeddingOptions> embedding;
  int calls = 0;
};

class HandlerTest : public ::testing::Test {
 protected:
  // The callbacks capture this and read hits_ and outcome_ when called, so a test can change them
  // between events.
  HandlerTest() {
    env_.host = &host_;
    env_.subscriber_id = "zorvel-manager";
    env_.retrieve = [this](Deadline, const std::string& index, const std::string& query,
                           const RetrieveOptions* o, std::vector<RetrieveHit>* hits) {
      ++rec_.calls;
      rec_.index = index;
      rec_.query = query;
      if (o) rec_.retrieve_opts = *o;
      *hits = hits_;
      return outcome_;
    };
    env_.publish = [this](Deadline, const std::string& index, const std::vector<ToolInfo>& tools,
                          const std::string& server, IndexAction a, const EmbeddingOptions* o) {
      ++rec_.calls;
      rec_.index = index;
      rec_.tools = tools;
      rec_.server = server;
      rec_.action = a;
      if (o) rec_.embedding = *o;
      return outcome_;
    };
  }

  // Sends one event the way the bus would: the payload goes under the input "result", and nullopt
  // leaves that input out altogether, which takes the decoder's absent-input path.
  v1::SubscriberReply handle(const std::string& topic, std::optional<std::string> payload) {
    v1::EventEnvelope ev;
    ev.set_topic(topic);
    ev.set_correlation_id("c-1");
    if (payload) (*ev.mutable_inputs())["result"] = *payload;
    return HandleEvent(ev, env_, Clock::now() + std::chrono::seconds(30));
  }
  // Checks that the reply succeeded and decodes its output as M. EXPECT is used because ASSERT
  // does not compile in a function that returns a value; after a failed decoding check the message
  // is still returned.
  template <typename M>
  M output(const v1::SubscriberReply& r) {
    M m;
    EXPECT_EQ(r.health(), v1::SubscriberReply::HEALTHY) << r.error_message();
    EXPECT_TRUE(m.ParseFromString(r.outputs().at("result")));
    return m;
  }

  TableHost host_;
  HandlerEnv env_;
  Recorded rec_;
  std::vector<RetrieveHit> hits_;
  Outcome outcome_ = Outcome::Ok();
};

// Pins the fields that replies share. list_tools stands for success, as it needs neither input nor
// setup; the table covers topics with no handler, input that does not decode and a lookup that
// finds nothing.
TEST_F(HandlerTest, ReplyShapes) {
  // Success: the output under "result" and the fixed fields.
  const auto ok = handle("mcp.server.list_tools", std::nullopt);
  EXPECT_EQ(ok.correlation_id(), "c-1");
  EXPECT_EQ(ok.subscriber_id(), "zorvel-manager");
  EXPECT_EQ(ok.strategy(), v1::SubscriberReply::REPLACE);
  EXPECT_EQ(ok.weight(), 10);
  EXPECT_EQ(ok.health(), v1::SubscriberReply::HEALTHY);
  ASSERT_EQ(ok.outputs().size(), 1u);
  EXPECT_EQ(ok.outputs().at("result"), "") << "an all-default output is zero bytes";
  EXPECT_TRUE(ok.error_code().empty());

  // A payload of nullopt means no input at all. The malformed payloads are built with an explicit
  // length, so each string holds exactly those bytes.
  struct Case {
    const char* topic;
    std::optional<std::string> payload;
    const char* message;
  } failures[] = {
      {"mcp.server.restart_server", std::nullopt, "not implemented: mcp.server.restart_server"},
      {"mcp.server.update_server", "\x0a\x01x", "not implemented: mcp.server.update_server"},
      {"mcp.server.create_server", std::nullopt, "not implemented: mcp.server.create_server"},
      {"mcp.server.delete_server", std::nullopt, "not implemented: mcp.server.delete_server"},
      {"mcp.server.start_server", std::nullopt, "not implemented: mcp.server.start_server"},
      {"mcp.server.stop_server", std::nullopt, "not implemented: mcp.server.stop_server"},
      {"some.other.topic", std::nullopt, "not implemented: some.other.topic"},
      {"mcp.server.get_server", std::string("\xff\xff\xff", 3),
       "decode nimbrel.eventbus.topics.v1.GetServerInput: invalid wire-format data"},
      {"mcp.server.list_servers", std::string("\x0a", 1),
       "decode nimbrel.eventbus.topics.v1.ListServersInput: invalid wire-format data"},
      // No "result" reads as an empty input: the empty name.
      {"mcp.server.get_server", std::nullopt, "server \"\" not found"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.topic);
    const auto r = handle(c.topic, c.payload);
    EXPECT_EQ(r.correlation_id(), "c-1");
    EXPECT_EQ(r.subscriber_id(), "zorvel-manager");
    EXPECT_EQ(r.strategy(), v1::SubscriberReply::REPLACE);
    EXPECT_EQ(r.health(), v1::SubscriberReply::UNHEALTHY);
    EXPECT_EQ(r.error_code(), "INTERNAL");
    EXPECT_EQ(r.error_message(), c.message);
    EXPECT_TRUE(r.outputs().empty());
    // The weight of 10 belongs to successes; a failed reply leaves it unset, which reads as 0.
    EXPECT_EQ(r.weight(), 0);
  }
  EXPECT_EQ(rec_.calls, 0) << "no failure reached the bus";
}

TEST_F(HandlerTest, ServersFromTheTableWithTheirStateAndType) {
  // One server for each of the five texts BusState names, plus "available", "stopped" and
  // "unhealthy", which fall to its default.
  host_.servers = {{"fs", false, "running", 3},  {"web", true, "available", 2},
                   {"old", false, "stopped", 0}, {"bad", true, "unhealthy", 0},
                   {"nap", false, "idle", 1},    {"up", false, "starting", 0},
                   {"dn", false, "stopping", 0}, {"err", false, "error", 0}};
  struct Want {
    topics::ServerType type;
    topics::ServerState state;
    int tools;
  };
  // Keyed by name, so the check does not depend on the order of the reply, and at() throws on a
  // name not expected.
  const std::map<std::string, Want> want = {
      {"fs", {topics::SERVER_TYPE_STDIO, topics::SERVER_STATE_RUNNING, 3}},
      {"web", {topics::SERVER_TYPE_HTTP, topics::SERVER_STATE_STOPPED, 2}},
      {"old", {topics::SERVER_TYPE_STDIO, topics::SERVER_STATE_STOPPED, 0}},
      {"bad", {topics::SERVER_TYPE_HTTP, topics::SERVER_STATE_STOPPED, 0}},
      {"nap", {topics::SERVER_TYPE_STDIO, topics::SERVER_STATE_IDLE, 1}},
      {"up", {topics::SERVER_TYPE_STDIO, topics::SERVER_STATE_STARTING, 0}},
      {"dn", {topics::SERVER_TYPE_STDIO, topics::SERVER_STATE_STOPPING, 0}},
      {"err", {topics::SERVER_TYPE_STDIO, topics::SERVER_STATE_ERROR, 0}},
  };
  topics::ListServersInput all;
  all.set_include_stopped(true);
  auto out =
      output<topics::ListServersOutput>(handle("mcp.server.list_servers", all.SerializeAsString()));
  ASSERT_EQ(out.total_count(), 8);
  for (const auto& s : out.servers()) {
    SCOPED_TRACE(s.name());
    const Want& w = want.at(s.name());
    EXPECT_EQ(s.type(), w.type);
    EXPECT_EQ(s.state(), w.state);
    EXPECT_EQ(s.tool_count(), w.tools);
  }
  // Without include_stopped: stopped, available and unhealthy are left out.
  out = output<topics::ListServersOutput>(handle("mcp.server.list_servers", std::nullopt));
  std::set<std::string> names;
  for (const auto& s : out.servers()) names.insert(s.name());
  // Eight servers less web, old and bad leaves five; total_count follows the filtered list.
  EXPECT_EQ(names, (std::set<std::string>{"fs", "nap", "up", "dn", "err"}));
  EXPECT_EQ(out.total_count(), 5);

  topics::GetServerInput get;
  // A lookup by name is not filtered, so "web" is found though its state maps to STOPPED.
  get.set_name("web");
  const auto g =
      output<topics::GetServerOutput>(handle("mcp.server.get_server", get.SerializeAsString()));
  EXPECT_EQ(g.status().name(), "web");
  EXPECT_EQ(g.status().type(), topics::SERVER_TYPE_HTTP);
  EXPECT_EQ(g.status().tool_count(), 2);
}

TEST_F(HandlerTest, CallToolKeepsItsErrorResult) {
  // The junk payload shows that call_tool answers without decoding its input; output also checks
  // that the reply is HEALTHY although the tool result is an error.
  const auto out = output<topics::CallToolOutput>(handle("mcp.server.call_tool", "junk"));
  EXPECT_TRUE(out.response().is_error());
  ASSERT_EQ(out.response().content_size(), 1);
  EXPECT_EQ(out.response().content(0).type(), "text");
  EXPECT_EQ(out.response().content(0).data(), "not implemented");
}

TEST_F(HandlerTest, SearchToolsPassesTheRequestAndCopiesTheHits) {
  hits_ = {{"fs_read", 0.9f, "read a file", {{"server", "fs"}}}, {"fs_write", 0.4f, "write", {}}};
  topics::SearchToolsInput in;
  in.set_query("read");
  in.set_top_k(3);
  in.set_semantic_ratio(0.25f);
  in.set_score_threshold(0.1f);
  // RetrieveOptions has no embedder, so this value goes no further than the handler.
  in.set_embedder("ignored");
  const auto out =
      output<topics::SearchToolsOutput>(handle("mcp.server.search_tools", in.SerializeAsString()));
  EXPECT_EQ(rec_.index, "") << "an empty index name is sent empty";
  EXPECT_EQ(rec_.query, "read");
  ASSERT_TRUE(rec_.retrieve_opts);
  EXPECT_EQ(rec_.retrieve_opts->top_k, 3);
  EXPECT_FLOAT_EQ(rec_.retrieve_opts->semantic_ratio, 0.25f);
  EXPECT_FLOAT_EQ(rec_.retrieve_opts->score_threshold, 0.1f);
  ASSERT_EQ(out.results_size(), 2);
  EXPECT_EQ(out.results(0).document_id(), "fs_read");
  EXPECT_EQ(out.results(0).content(), "read a file");
  EXPECT_FLOAT_EQ(out.results(0).score(), 0.9f);
  EXPECT_EQ(out.results(0).fields().at("server"), "fs");
  EXPECT_EQ(out.total_hits(), 2);

  // The fake still fills the hits when it fails, so this also shows that the outcome decides the
  // reply and the hits are dropped.
  outcome_ = Outcome::Fail("retriever unhealthy: index gone");
  const auto r = handle("mcp.server.search_tools", in.SerializeAsString());
  EXPECT_EQ(r.health(), v1::SubscriberReply::UNHEALTHY);
  EXPECT_EQ(r.error_message(), "retriever unhealthy: index gone");
}

TEST_F(HandlerTest, IndexToolsBuildsToolsAndMapsTheAction) {
  // The action is compared exactly and in lower case; other texts, an empty one included, mean
  // upsert.
  struct Case {
    const char* action;
    IndexAction want;
  } cases[] = {{"delete", IndexAction::kDelete},
               {"Delete", IndexAction::kUpsert},
               {"", IndexAction::kUpsert},
               {"upsert", IndexAction::kUpsert}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    topics::IndexToolsInput in;
    in.set_index_name("idx");
    in.set_action(c.action);
    in.set_enable_vector(true);
    in.set_embedder("e5");
    auto* d = in.add_documents();
    d->set_document_id("given-1");
    d->set_content("reads files");
    (*d->mutable_fields())["name"] = "read";
    // d is reused for a second document, this one without a "name" field: it must still be
    // published, with an empty name, and not dropped.
    d = in.add_documents();
    d->set_document_id("given-2");
    d->set_content("no name field");
    const auto out =
        output<topics::IndexToolsOutput>(handle("mcp.server.index_tools", in.SerializeAsString()));
    EXPECT_EQ(rec_.action, c.want);
    EXPECT_EQ(rec_.server, "eventbus");
    EXPECT_EQ(rec_.index, "idx");
    ASSERT_EQ(rec_.tools.size(), 2u);
    EXPECT_EQ(rec_.tools[0].name, "read");
    EXPECT_EQ(rec_.tools[0].description, "reads files");
    EXPECT_EQ(rec_.tools[1].name, "");
    ASSERT_TRUE(rec_.embedding);
    EXPECT_TRUE(rec_.embedding->enable_vector);
    EXPECT_EQ(rec_.embedding->embedder, "e5");
    EXPECT_EQ(out.indexed_count(), 2);
    // The ids reported are the sender's, in the order sent.
    EXPECT_EQ(std::vector<std::string>(out.indexed().begin(), out.indexed().end()),
              (std::vector<std::string>{"given-1", "given-2"}));
    EXPECT_EQ(out.failed_size(), 0);
  }
}

TEST_F(HandlerTest, IndexToolsRefusesMoreThanAThousandDocuments) {
  // Tests both sides of the limit: 1000 documents are passed on, 1001 are refused.
  for (int n : {kMaxIndexDocuments, kMaxIndexDocuments + 1}) {
    topics::IndexToolsInput in;
    for (int i = 0; i < n; ++i) in.add_documents()->set_content("x");
    // Cleared so that the zero call count below is about the refused event and not the accepted
    // one before it.
    rec_ = {};
    const auto r = handle("mcp.server.index_tools", in.SerializeAsString());
    if (n <= kMaxIndexDocuments) {
      EXPECT_EQ(r.health(), v1::SubscriberReply::HEALTHY);
      EXPECT_EQ(rec_.tools.size(), static_cast<size_t>(n));
    } else {
      EXPECT_EQ(r.error_message(), "too many documents: 1001 (at most 1000)");
      EXPECT_EQ(rec_.calls, 0);
    }
  }
}

// The two structs order their members differently: options are ratio, top_k, threshold and the
// results top_k, ratio, threshold, so {0.3, 7, 0.9} must come out as {7, 0.3, 0.9}. A ratio of 0
// counts as given and stays 0, while a zero top_k becomes 10 and a zero threshold 0.5. Negative
// values and a NaN ratio take the defaults, as do null options.
TEST(PublishValuesTest, RetrievalDefaults) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<RetrieveOptions> opts;
    RetrieveValues want;
  } cases[] = {
      {"no options", std::nullopt, {10, 0.7f, 0.5f}},
      {"all zero", RetrieveOptions{0, 0, 0}, {10, 0.0f, 0.5f}},
      {"negatives", RetrieveOptions{-0.5f, -3, -1}, {10, 0.7f, 0.5f}},
      {"not a number", RetrieveOptions{nan, 5, 0.2f}, {5, 0.7f, 0.2f}},
      {"given", RetrieveOptions{0.3f, 7, 0.9f}, {7, 0.3f, 0.9f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RetrieveValues v = RetrieveRequestValues(c.opts ? &*c.opts : nullptr);
    EXPECT_EQ(v.top_k, c.want.top_k);
    EXPECT_FLOAT_EQ(v.semantic_ratio, c.want.semantic_ratio);
    EXPECT_FLOAT_EQ(v.score_threshold, c.want.score_threshold);
  }
}

TEST(PublishValuesTest, ToolDocumentJoinsIdWithUnderscoreAndFullNameWithDot) {
  const auto d = ToolDocument("fs", {"read_file", "Reads a file"});
  EXPECT_EQ(d.document_id(), "fs_read_file");
  EXPECT_EQ(d.content(), "read_file Reads a file");
  EXPECT_EQ(d.fields().size(), 4u);
  EXPECT_EQ(d.fields().at("name"), "read_file");
  EXPECT_EQ(d.fields().at("description"), "Reads a file");
  EXPECT_EQ(d.fields().at("server"), "fs");
  EXPECT_EQ(d.fields().at("full_name"), "fs.read_file");
  EXPECT_TRUE(d.vectors().empty());
  // With empty texts the separators remain: "s" and "_" give the id "s_", and the content is the
  // single space between name and description.
  const auto empty = ToolDocument("s", {"", ""});
  EXPECT_EQ(empty.document_id(), "s_");
  EXPECT_EQ(empty.content(), " ");
}

TEST(PublishValuesTest, CorrelationNumbersNeverRepeat) {
  int64_t last = NextCorrelationNumber();
  for (int i = 0; i < 10000; ++i) {
    const int64_t n = NextCorrelationNumber();
    // Stricter than being distinct: each number must exceed the one before. The loop is tight, so
    // a bare clock reading with coarse ticks would be likely to repeat and fail here.
    ASSERT_GT(n, last);
    last = n;
  }
}

TEST(PublishValuesTest, EscapeControlKeepsBusTextOnOneLine) {
  // Newline, carriage return and tab get their short escapes, other control bytes such as 0x01 and
  // 0x7f become a hex escape of two digits, and é passes unchanged, so text outside ASCII stays
  // readable.
  EXPECT_EQ(EscapeControl("a\nb\r\tc\x01\x7f ok é"), "a\\nb\\r\\tc\\x01\\x7f ok é");
}

}  // namespace
}  // namespace zorvel::eventbus
