// Publishing and retrieval over the wire, against the fake bus.
#include "daemon/eventbus/module/publish.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "fixtures/fake_eventbus.h"

namespace zorvel::eventbus {
namespace {

using testing::FakeEventBus;
using testing::MuteListener;
using Script = FakeEventBus::Script;

// Runs a Publisher over a real BusConnection to a fake bus. Tests script the reply for a topic,
// call pub_, then check what the bus received and what was logged. The framework builds a new
// fixture for each test, so the log starts empty.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Start());
    const Outcome o = BusConnection::Open(bus_.Addr(), std::chrono::seconds(10), &conn_);
    ASSERT_TRUE(o.ok) << o.error;
    // The lambda holds a bare pointer to the connection, so conn_ must not be reset while pub_ is
    // in use.
    pub_ = std::make_unique<Publisher>(
        [c = conn_.get()](const v1::EventEnvelope& ev, Clock::time_point d,
                          v1::SubscriberReply* r) { return c->PublishAndWait(ev, d, r); },
        [this](std::string_view l) {
          std::lock_guard lock(mu_);
          log_.emplace_back(l);
        });
  }
  // Matches whole lines exactly, so any change to the wording of a log message brings the count to
  // zero.
  int logged(const std::string& line) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(log_.begin(), log_.end(), line));
  }
  static std::string embedding(std::vector<float> v) {
    topics::EmbeddingOutput out;
    out.add_embeddings()->mutable_values()->Add(v.begin(), v.end());
    return out.SerializeAsString();
  }
  // Returns the newest build, so a test that publishes in a loop sees its latest request. With
  // nothing published it records a failure and returns an empty message, as back() on an empty
  // list is undefined.
  topics::IndexBuildInput lastBuild() {
    auto p = bus_.Published("index.builder.index_build");
    topics::IndexBuildInput in;
    EXPECT_FALSE(p.empty());
    if (!p.empty()) {
      EXPECT_TRUE(in.ParseFromString(p.back().inputs().at("result")));
    }
    return in;
  }

  // Members are destroyed in reverse order, so pub_ goes before the connection its lambda points
  // to, and the connection before the bus.
  FakeEventBus bus_;
  std::unique_ptr<BusConnection> conn_;
  std::unique_ptr<Publisher> pub_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

const std::vector<ToolInfo> kTools = {{"read", "Reads a file"}, {"write", "Writes a file"}};

// Without embedding options a build must make no embedding call and send neither vectors nor
// config. A delete must still carry both documents.
TEST_F(PublishTest, UpsertAndDeleteEnvelopes) {
  ASSERT_TRUE(pub_->PublishIndexBuild(std::nullopt, "mcp_tools", kTools, "fs", IndexAction::kUpsert,
                                      nullptr)
                  .ok);
  ASSERT_TRUE(pub_->PublishIndexBuild(std::nullopt, "mcp_tools", kTools, "fs", IndexAction::kDelete,
                                      nullptr)
                  .ok);
  const auto p = bus_.Published("index.builder.index_build");
  ASSERT_EQ(p.size(), 2u);
  for (const auto& ev : p) {
    EXPECT_EQ(ev.topic(), "index.builder.index_build");
    // With position 0, rfind can match only at the start, so this is a prefix test; the number
    // after it differs per call.
    EXPECT_EQ(ev.correlation_id().rfind("zorvel-fs-", 0), 0u) << ev.correlation_id();
    EXPECT_EQ(ev.source_service(), "zorvel");
    EXPECT_EQ(ev.trace_id(), "");
    EXPECT_EQ(ev.deadline_timestamp(), 0);
    EXPECT_EQ(ev.priority(), 0);
    EXPECT_TRUE(ev.metadata().empty());
    EXPECT_EQ(ev.inputs().size(), 1u);
  }
  // Both builds share the server name, so only the counter keeps their ids apart.
  EXPECT_NE(p[0].correlation_id(), p[1].correlation_id());
  topics::IndexBuildInput up, del;
  ASSERT_TRUE(up.ParseFromString(p[0].inputs().at("result")));
  ASSERT_TRUE(del.ParseFromString(p[1].inputs().at("result")));
  EXPECT_EQ(up.index_name(), "mcp_tools");
  EXPECT_EQ(up.action(), topics::INDEX_BUILD_ACTION_UPSERT);
  EXPECT_EQ(del.action(), topics::INDEX_BUILD_ACTION_DELETE);
  ASSERT_EQ(up.documents_size(), 2);
  EXPECT_EQ(up.documents(1).document_id(), "fs_write");
  EXPECT_EQ(up.documents(1).content(), "write Writes a file");
  EXPECT_TRUE(up.documents(1).vectors().empty());
  EXPECT_TRUE(up.config().empty());
  EXPECT_EQ(del.documents_size(), 2);
  EXPECT_TRUE(bus_.Published("embedding.embed.embedding").empty());
  EXPECT_EQ(logged("Published 2 tools to index mcp_tools for server fs"), 2);
}

TEST_F(PublishTest, VectorsKeyedByTheEmbedderWhileTheConfigSaysDefault) {
  bus_.SetScript("embedding.embed.embedding",
                 Script::Reply(v1::SubscriberReply::HEALTHY, "", embedding({0.5f, -1, 2})));
  const EmbeddingOptions opts{true, "e5"};
  ASSERT_TRUE(
      pub_->PublishIndexBuild(std::nullopt, "idx", kTools, "fs", IndexAction::kUpsert, &opts).ok);
  const auto emb = bus_.Published("embedding.embed.embedding");
  ASSERT_EQ(emb.size(), 2u) << "one embedding per tool";
  topics::EmbeddingInput ein;
  ASSERT_TRUE(ein.ParseFromString(emb[0].inputs().at("result")));
  ASSERT_EQ(ein.texts_size(), 1);
  // The embedded text is the document's content: name, a space, then description.
  EXPECT_EQ(ein.texts(0), "read Reads a file");
  EXPECT_EQ(emb[0].correlation_id().rfind("zorvel-embed-", 0), 0u);
  const auto in = lastBuild();
  ASSERT_EQ(in.documents_size(), 2);
  ASSERT_EQ(in.documents(0).vectors().size(), 1u);
  const auto& v = in.documents(0).vectors().at("e5").values();
  // These values are exact in binary, so plain equality is sound, and it checks their order as
  // well.
  EXPECT_EQ(std::vector<float>(v.begin(), v.end()), (std::vector<float>{0.5f, -1, 2}));
  EXPECT_EQ(in.config().at("vector_field"), "default");
  EXPECT_EQ(in.config().at("embedder"), "default");
  EXPECT_EQ(in.config().size(), 2u);
  EXPECT_EQ(logged("Successfully generated embedding for tool fs.read (dim=3)"), 1);
  EXPECT_EQ(logged("Published 2 tools to index idx for server fs with vectors"), 1);
}

// The cases stop CallEmbedding at different checks, yet the build must succeed each time and send
// both documents, with the cause in a warning.
TEST_F(PublishTest, AnEmbeddingFailureLeavesTheDocumentWithoutVectors) {
  struct Case {
    const char* name;
    Script script;
    std::string warning;  // the cause after "...for tool fs.read: "
  } cases[] = {
      {"unhealthy", Script::Reply(v1::SubscriberReply::UNHEALTHY, "model down", std::nullopt),
       "embedding service unhealthy: model down"},
      {"no outputs", Script::Reply(v1::SubscriberReply::HEALTHY, "", std::nullopt),
       "no outputs in embedding reply"},
      {"no embeddings", Script::Reply(v1::SubscriberReply::HEALTHY, "", ""),
       "no embeddings returned"},
      {"undecodable", Script::Reply(v1::SubscriberReply::HEALTHY, "", "\xff\xff"),
       "unmarshal embedding output: decode nimbrel.eventbus.topics.v1.EmbeddingOutput: invalid "
       "wire-format data"},
      {"bus error", Script{Script::kError, {}, {grpc::StatusCode::UNAVAILABLE, "no embedder"}},
       "publish embedding: UNAVAILABLE: no embedder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_.SetScript("embedding.embed.embedding", c.script);
    const EmbeddingOptions opts{true, ""};
    ASSERT_TRUE(
        pub_->PublishIndexBuild(std::nullopt, "idx", kTools, "fs", IndexAction::kUpsert, &opts).ok);
    // The bus keeps the builds of earlier cases, so the last one is the one to look at.
    const auto in = lastBuild();
    ASSERT_EQ(in.documents_size(), 2);
    EXPECT_TRUE(in.documents(0).vectors().empty());
    EXPECT_TRUE(in.documents(1).vectors().empty());
    // Enabling vectors is what sets the config, not obtaining any.
    EXPECT_EQ(in.config().at("vector_field"), "default");
    // The second tool is still tried after the first one has failed.
    EXPECT_EQ(logged("Generating embedding for tool fs.write (embedder=default)"), 1);
    EXPECT_EQ(logged("Warning: failed to generate embedding for tool fs.read: " + c.warning), 1);
    // Clearing the log keeps the expected counts at 1 per case. The lock is taken only now because
    // logged() locks the same non-recursive mutex.
    std::lock_guard lock(mu_);
    log_.clear();
  }
}

// Covers two build failures, then a table of retrieval outcomes, then a retrieval with null
// options whose request is checked field by field.
TEST_F(PublishTest, FailuresOfTheBuildAndTheRetrieval) {
  bus_.SetScript("index.builder.index_build",
                 Script::Reply(v1::SubscriberReply::OVERLOADED, "queue\nfull", std::nullopt));
  Outcome o = pub_->PublishIndexBuild(std::nullopt, "idx", {}, "fs", IndexAction::kUpsert, nullptr);
  EXPECT_EQ(o.error, "index builder unhealthy: queue\\nfull") << "bus text stays on one line";
  bus_.SetScript("index.builder.index_build",
                 Script{Script::kError, {}, {grpc::StatusCode::INTERNAL, "boom\r\x1b[2J"}});
  // A status message takes another route, through StatusText, and must be escaped as well: byte
  // 0x1b turns into the four characters \x1b, while the printable "[2J" stays.
  o = pub_->PublishIndexBuild(std::nullopt, "idx", {}, "fs", IndexAction::kUpsert, nullptr);
  EXPECT_EQ(o.error, "publish index build: INTERNAL: boom\\r\\x1b[2J");

  topics::RetrieveOutput hits;
  auto* r = hits.add_results();
  r->set_document_id("fs_read");
  r->set_score(0.8f);
  r->set_content("read Reads");
  (*r->mutable_fields())["server"] = "fs";
  // A degraded reply fails although it carries a valid hit, while a healthy reply without a result
  // succeeds with none.
  struct Case {
    const char* name;
    Script script;
    std::string error;  // empty: success
    // Compared only on success, since a failed call does not touch the vector.
    size_t hits;
  } cases[] = {
      {"healthy", Script::Reply(v1::SubscriberReply::HEALTHY, "", hits.SerializeAsString()), "", 1},
      {"no result", Script::Reply(v1::SubscriberReply::HEALTHY, "", std::nullopt), "", 0},
      {"degraded with results",
       Script::Reply(v1::SubscriberReply::DEGRADED, "stale index", hits.SerializeAsString()),
       "retriever unhealthy: stale index", 0},
      {"undecodable", Script::Reply(v1::SubscriberReply::HEALTHY, "", "\x0a\xff"),
       "unmarshal retrieve output: decode nimbrel.eventbus.topics.v1.RetrieveOutput: invalid "
       "wire-format data",
       0},
      {"bus error", Script{Script::kError, {}, {grpc::StatusCode::NOT_FOUND, "no retriever"}},
       "publish retrieve: NOT_FOUND: no retriever", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_.SetScript("index.retriever.retrieve", c.script);
    std::vector<RetrieveHit> got;
    const RetrieveOptions opts{0, 0, 0};
    o = pub_->RetrieveTools(std::nullopt, "", "read", &opts, &got);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.ok, c.error.empty());
    if (o.ok) {
      ASSERT_EQ(got.size(), c.hits);
    }
  }
  std::vector<RetrieveHit> got;
  bus_.SetScript("index.retriever.retrieve",
                 Script::Reply(v1::SubscriberReply::HEALTHY, "", hits.SerializeAsString()));
  // Null options must put 10, 0.7 and 0.5 into the request itself, as the checks on the sent
  // message below show.
  ASSERT_TRUE(pub_->RetrieveTools(std::nullopt, "", "read", nullptr, &got).ok);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].document_id, "fs_read");
  EXPECT_FLOAT_EQ(got[0].score, 0.8f);
  EXPECT_EQ(got[0].fields.at("server"), "fs");
  const auto sent = bus_.Published("index.retriever.retrieve").back();
  EXPECT_EQ(sent.correlation_id().rfind("zorvel-query-", 0), 0u);
  topics::RetrieveInput in;
  ASSERT_TRUE(in.ParseFromString(sent.inputs().at("result")));
  EXPECT_EQ(in.index_name(), "");
  EXPECT_EQ(in.query(), "read");
  EXPECT_EQ(in.top_k(), 10);
  EXPECT_FLOAT_EQ(in.semantic_ratio(), 0.7f);
  EXPECT_FLOAT_EQ(in.score_threshold(), 0.5f);
}

// CancelAll must end a call that is waiting for its reply and also refuse calls made later, with
// the same error text for both.
TEST_F(PublishTest, ConcurrencyCancelAllEndsABlockedCallAndEveryLaterOne) {
  bus_.SetScript("index.retriever.retrieve", Script{Script::kBlock});
  auto call = std::async(std::launch::async, [&] {
    std::vector<RetrieveHit> got;
    return pub_->RetrieveTools(std::nullopt, "idx", "q", nullptr, &got);
  });
  // Cancelling before the request has reached the bus could exercise just the refusal in Track;
  // this wait makes sure the call is in flight.
  ASSERT_TRUE(bus_.WaitPublished("index.retriever.retrieve", 1));
  conn_->CancelAll();
  // A bounded wait turns a missed cancel into a test failure. The error text then shows that
  // CancelAll, not the deadline, ended the call.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call.get().error, "publish retrieve: CANCELLED: event bus client closed");
  std::vector<RetrieveHit> got;
  // Track refuses this one before an RPC starts, so the blocking script plays no part.
  EXPECT_EQ(pub_->RetrieveTools(std::nullopt, "idx", "q", nullptr, &got).error,
            "publish retrieve: CANCELLED: event bus client closed");
  bus_.ReleaseBlocked();
}

// Malformed addresses are turned down before a channel is created; the mute listener's well-formed
// address has to use up the 500 ms bound.
TEST(ConnectTest, BadAddressesFailAtOnceAndAMuteBusWithinTheBound) {
  MuteListener mute;
  ASSERT_GT(mute.Port(), 0);
  // The bad rows include a missing colon, port or host, a letter in the port and a space in the
  // host. 99999 has five digits and passes the length check, so it is the range check that rejects
  // it.
  struct Case {
    std::string addr;
    std::string error;
  } cases[] = {
      {"", "address must be host:port"},
      {"localhost", "address must be host:port"},
      {"127.0.0.1:", "address must be host:port"},
      {":50051", "address must be host:port"},
      {"127.0.0.1:99999", "address must be host:port"},
      {"127.0.0.1:5x", "address must be host:port"},
      {"bad host:1", "address must be host:port"},
      {mute.Addr(), "not ready within 500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    std::unique_ptr<BusConnection> conn;
    const auto t0 = Clock::now();
    const Outcome o = BusConnection::Open(c.addr, std::chrono::milliseconds(500), &conn);
    EXPECT_EQ(o.error, c.error);
    EXPECT_FALSE(conn);
    // Far above the 500 ms bound, so a slow machine does not fail the test but an open that
    // ignores its bound does.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace zorvel::eventbus
