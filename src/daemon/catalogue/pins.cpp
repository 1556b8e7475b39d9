/*
 * Keeps a file of tool definitions as first seen or last trusted and tells whether what a server
 * offers now still matches. Definitions are cut down to fixed members and compared as canonical
 * text. Lookups call refreshLocked, which rereads a file whose stamp changed; changes go through
 * update, which edits the file under a lock between processes. Observe records what a server
 * offers and pins unknown tools, and CallState answers from that record, so it knows only observed
 * tools. update takes writeMu_ and then mu_, so it must not be called with mu_ held.
 */
#include "daemon/catalogue/pins.h"

#include <malloc.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/timefmt.h"
#include "daemon/catalogue/file_ops.h"

namespace zorvel::catalogue {
namespace {

// Another daemon holds the lock only while it writes the file.
constexpr auto kLockWait = std::chrono::milliseconds(2000);
constexpr int kFileVersion = 1;
// A change in any other member of a tool leaves its state alone. Adding a name here makes pinned
// tools that carry the member show as changed, because their stored definitions lack it.
constexpr const char* kPinnedMembers[] = {"name",         "title",       "description",
                                          "inputSchema",  "outputSchema", "annotations"};

// Keeps temporary names apart within the process; the process id in the name does so between
// processes.
std::atomic<uint64_t> g_tmp_count{0};

// nlohmann::json keeps object members in a std::map: ascending byte order.
nlohmann::json sorted(const base::Json& v) {
  // Members are sorted at every level, so {"b":1,"a":2} and {"a":2,"b":1} end up as the same text.
  // Arrays keep their order, which has meaning in JSON, and numbers keep their kind, so 1 and 1.0
  // stay different.
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sorted(it.value());
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : v) out.push_back(sorted(item));
    return out;
  }
  switch (v.type()) {
    case base::Json::value_t::string:
      return v.get<std::string>();
    case base::Json::value_t::boolean:
      return v.get<bool>();
    case base::Json::value_t::number_integer:
      return v.get<int64_t>();
    case base::Json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case base::Json::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

// The key for pins_, observed_ and told_: server "fs" and tool "list" give "fs.list".
std::string fullName(const std::string& server, const std::string& tool) {
  return server + "." + tool;
}

std::string toolName(const base::Json& tool) {
  const auto it = tool.find("name");
  return tool.is_object() && it != tool.end() && it->is_string() ? it->get<std::string>() : "";
}

// The hash is taken over the canonical text, so the order in which a server sends its members does
// not affect it. added marks a tool that turned up on a server that already had pins.
Pin makePin(const std::string& server, const std::string& tool, const base::Json& toolObject,
            bool added) {
  Pin p;
  p.Server = server;
  p.Tool = tool;
  p.Definition = PinnedDefinition(toolObject);
  p.Canonical = CanonicalDefinition(p.Definition);
  p.SHA256 = SHA256Hex(p.Canonical);
  p.PinnedAt = base::FormatRFC3339Nano(std::chrono::system_clock::now());
  p.Added = added;
  return p;
}

// The pins of a file's text; a file that does not read is an error, so a
// damaged file is never silently replaced by an empty one.
Result<std::map<std::string, Pin>> decodeDocument(const std::string& text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Failf("not a JSON object");
  std::map<std::string, Pin> pins;
  const auto tools = doc->find("tools");
  // A document without "tools" holds no pins; it does not count as damaged.
  if (tools == doc->end()) return pins;
  if (!tools->is_object()) return Failf("\"tools\" is not an object");
  for (auto it = tools->begin(); it != tools->end(); ++it) {
    const base::Json& e = it.value();
    if (!e.is_object()) continue;
    Pin p;
    p.Server = e.value("server", "");
    p.Tool = e.value("tool", "");
    p.Definition = e.value("definition", base::Json::object());
    // Both values are worked out from the stored definition and the file's "sha256" is not read,
    // so the two cannot disagree with it.
    p.Canonical = CanonicalDefinition(p.Definition);
    p.SHA256 = SHA256Hex(p.Canonical);
    p.PinnedAt = e.value("pinned_at", "");
    p.Added = e.value("added", false);
    if (p.Server.empty() || p.Tool.empty()) continue;
    pins.emplace(it.key(), std::move(p));
  }
  return pins;
}

Result<std::map<std::string, Pin>> decode(const std::string& text) {
  // A number for "server", say, makes value() throw, and that fails the whole file instead of
  // dropping one pin.
  try {
    return decodeDocument(text);
  } catch (const std::exception& e) {  // a member of the wrong type
    return Failf("{}", e.what());
  }
}

std::string encode(const std::map<std::string, Pin>& pins) {
  base::Json tools = base::Json::object();
  for (const auto& [name, p] : pins) {
    base::Json e = base::Json::object();
    e["server"] = p.Server;
    e["tool"] = p.Tool;
    e["sha256"] = p.SHA256;
    e["pinned_at"] = p.PinnedAt;
    if (p.Added) e["added"] = true;
    e["definition"] = p.Definition;
    tools[name] = std::move(e);
  }
  base::Json doc = base::Json::object();
  doc["version"] = kFileVersion;
  doc["tools"] = std::move(tools);
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<struct stat> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(sysError("stat", path, errno));
  return st;
}

}  // namespace

std::string_view PinStateText(PinState s) {
  switch (s) {
    case PinState::kPinned:
      return "pinned";
    case PinState::kChanged:
      return "changed";
    case PinState::kNew:
      return "new";
    case PinState::kUnknown:
      break;
  }
  return "";
}

base::Json PinnedDefinition(const base::Json& tool) {
  base::Json def = base::Json::object();
  if (!tool.is_object()) return def;
  for (const char* key : kPinnedMembers) {
    const auto it = tool.find(key);
    // A null member counts as absent, so "title": null and no title at all give the same
    // definition.
    if (it == tool.end() || it->is_null()) continue;
    def[key] = *it;
  }
  return def;
}

std::string CanonicalDefinition(const base::Json& definition) {
  return sorted(definition).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each byte gives two digits, high half first, so 0x3a becomes "3a" and the 32 bytes of a SHA-256
// digest make 64 characters. An empty result means that the digest call failed.
std::string SHA256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (::EVP_Digest(text.data(), text.size(), digest, &n, ::EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

PinStore::PinStore(std::string path) : path_(std::move(path)) {}

void PinStore::refreshLocked() {
  // The stamp is taken before the file is read. If the file is replaced in between, newer pins are
  // kept under the old stamp and the next lookup reads again; the other order could pair a new
  // stamp with old pins and miss the change.
  FileStamp now;
  if (auto st = statFile(path_)) {
    now = {st->st_dev, st->st_ino,
           static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec,
           st->st_size};
  }
  if (now == stamp_) return;
  if (now.size < 0) {  // no file (any more): nothing is pinned
    pins_.clear();
    stamp_ = now;
    return;
  }
  auto text = readFile(path_);
  if (!text) return;  // try again at the next lookup
  auto pins = decode(*text);
  if (!pins) return;  // a damaged file keeps the view last read
  pins_ = std::move(*pins);
  stamp_ = now;
}

Status PinStore::update(const std::function<bool(PinMap&)>& change) {
  std::lock_guard w(writeMu_);
  const auto dir = std::filesystem::path(path_).parent_path();
  if (!dir.empty()) ZV_TRY(ensureDir(dir.string()));
  FileLock lock;
  ZV_TRY(lock.Acquire(path_ + ".lock", kLockWait));

  // Starts from the file and not from pins_, because another process may have written since the
  // last lookup. A missing file means no pins yet, while one that does not read ends the update
  // before anything is overwritten.
  PinMap pins;
  if (auto text = readFile(path_)) {
    auto decoded = decode(*text);
    if (!decoded) return Fail(decoded.error().Wrap(fmt::format("failed to read {}", path_)));
    pins = std::move(*decoded);
  } else if (text.error().Kind() != ErrorKind::kNotFound) {
    return Fail(text.error());
  }
  // change returns false when it altered nothing, and the file is then left as it is.
  if (change(pins)) {
    // The temporary file lies in the same directory, so the rename swaps it in as one step and a
    // reader finds either the old file or the complete new one.
    const std::string tmp = fmt::format("{}.tmp.{}.{}", path_, ::getpid(), ++g_tmp_count);
    if (auto st = writeFile(tmp, encode(pins), 0600); !st) {
      ::unlink(tmp.c_str());
      return st;
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return Fail(sysError("rename", tmp, err));
    }
  }
  {
    std::lock_guard g(mu_);
    // With the stamp reset, the file is read even if it looks unchanged, so pins_ is up to date
    // when update returns; Observe compares against it right afterwards.
    stamp_ = FileStamp{};  // what is on disk now is read at the next lookup
    refreshLocked();
  }
  // Reading, merging and writing the whole file leaves its temporaries in
  // the allocator of whichever thread started a server (megabytes, with
  // many tools): give them back.
  ::malloc_trim(0);
  return {};
}

// Works in three steps: record each definition and look for tools without a pin, pin those, then
// collect the tools that differ from their pin. mu_ is let go before the second step because
// update takes it itself.
Result<std::vector<std::string>> PinStore::Observe(const std::string& server,
                                                   const std::vector<base::Json>& tools) {
  std::map<std::string, std::pair<std::string, const base::Json*>> current;  // full -> (tool, object)
  bool missing = false;
  {
    std::lock_guard g(mu_);
    refreshLocked();
    for (const auto& t : tools) {
      const std::string name = toolName(t);
      if (name.empty()) continue;
      const std::string full = fullName(server, name);
      observed_[full] = CanonicalDefinition(PinnedDefinition(t));
      current.emplace(full, std::make_pair(name, &t));
      if (!pins_.contains(full)) missing = true;
    }
  }
  Status written;
  if (missing) {
    written = update([&](PinMap& pins) {
      bool serverKnown = false;
      // Settled before any pin is added here. The first tools of a server are pinned plainly,
      // while one that turns up later is marked as added, and StatesOf shows it as new until it is
      // trusted.
      for (const auto& [_, p] : pins) serverKnown = serverKnown || p.Server == server;
      bool changed = false;
      for (const auto& [full, t] : current) {
        // Looked up again because another process may have pinned the tool since missing was set.
        if (pins.contains(full)) continue;
        pins.emplace(full, makePin(server, t.first, *t.second, serverKnown));
        changed = true;
      }
      return changed;
    });
  }
  std::vector<std::string> changed;
  {
    std::lock_guard g(mu_);
    for (const auto& [full, t] : current) {
      const auto pin = pins_.find(full);
      const std::string& now = observed_[full];
      if (pin == pins_.end() || pin->second.Canonical == now) continue;
      // told_ holds pairs of name and hash, so the same change is returned once, while a further
      // change of that tool has another hash and is returned again.
      if (told_.emplace(full, SHA256Hex(now)).second) changed.push_back(full);
    }
  }
  if (!written) return Fail(written.error());
  return changed;
}

PinState PinStore::StateOf(const std::string& server, const base::Json& tool) {
  return StatesOf(server, {tool}).front();
}

std::vector<PinState> PinStore::StatesOf(const std::string& server,
                                         const std::vector<base::Json>& tools) {
  // The canonical texts are built before mu_ is taken, so long schemas do not hold up other
  // threads. The result has one state for each tool, in the same order.
  std::vector<std::string> canonical;
  canonical.reserve(tools.size());
  for (const auto& t : tools) canonical.push_back(CanonicalDefinition(PinnedDefinition(t)));
  std::vector<PinState> out;
  out.reserve(tools.size());
  std::lock_guard g(mu_);
  refreshLocked();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto pin = pins_.find(fullName(server, toolName(tools[i])));
    if (pin == pins_.end()) {
      out.push_back(PinState::kNew);
    } else if (pin->second.Canonical != canonical[i]) {
      out.push_back(PinState::kChanged);
    } else {
      // A matching definition still counts as new while its pin is marked as added.
      out.push_back(pin->second.Added ? PinState::kNew : PinState::kPinned);
    }
  }
  return out;
}

// Judges a call by name alone, using the definition last observed. A tool that was not observed or
// has no pin is unknown, and one marked as added counts as pinned here if it matches, unlike in
// StatesOf.
PinState PinStore::CallState(const std::string& server, const std::string& tool) {
  const std::string full = fullName(server, tool);
  std::lock_guard g(mu_);
  const auto seen = observed_.find(full);
  if (seen == observed_.end()) return PinState::kUnknown;
  refreshLocked();
  const auto pin = pins_.find(full);
  if (pin == pins_.end()) return PinState::kUnknown;
  return pin->second.Canonical == seen->second ? PinState::kPinned : PinState::kChanged;
}

std::map<std::string, Pin> PinStore::Pins() {
  std::lock_guard g(mu_);
  refreshLocked();
  return pins_;
}

std::optional<Pin> PinStore::Get(const std::string& server, const std::string& tool) {
  std::lock_guard g(mu_);
  refreshLocked();
  const auto pin = pins_.find(fullName(server, tool));
  if (pin == pins_.end()) return std::nullopt;
  return pin->second;
}

Result<std::vector<std::string>> PinStore::Trust(const std::vector<TrustItem>& items) {
  std::vector<std::string> moved;
  auto st = update([&](PinMap& pins) {
    for (const auto& item : items) {
      const std::string full = fullName(item.Server, item.Tool);
      Pin next = makePin(item.Server, item.Tool, item.Definition, false);
      const auto it = pins.find(full);
      // Skips a tool whose pin already holds this definition. One marked as added goes through
      // even then, as the new pin clears the mark.
      if (it != pins.end() && it->second.Canonical == next.Canonical && !it->second.Added) continue;
      pins[full] = std::move(next);
      moved.push_back(full);
    }
    return !moved.empty();
  });
  if (!st) return Fail(st.error());
  // A change trusted is a change to tell again should the definition move
  // once more to what it was.
  std::lock_guard g(mu_);
  for (const auto& full : moved) {
    // A name can have several hashes in told_, one for each change reported, so the whole set is
    // searched and all of them go.
    for (auto it = told_.begin(); it != told_.end();) {
      it = it->first == full ? told_.erase(it) : std::next(it);
    }
  }
  return moved;
}

}  // namespace zorvel::catalogue
