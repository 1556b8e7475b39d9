// Pinned tool definitions: for each "server.tool" the definition the daemon
// first saw (name, title, description, input and output schema,
// annotations) and its SHA-256 over a canonical encoding, kept in one JSON
// file (~/.zorvel/pins.json, mode 0600). A tool seen for the first time is
// pinned silently; a later tool list that gives another definition makes
// the tool "changed" until the user trusts the new one. A server update
// (or a compromised package) thus cannot rewrite what a model was told a
// tool does without the user noticing.
//
// Thread-safety: every public method may be called from any thread. mu_
// guards the in-memory view and is held for lookups and for taking in the
// file when it changed on disk; writeMu_ serialises this process's writes
// and is taken before mu_, never under it. Several daemons may share the
// file: each write holds an flock on "<file>.lock" (waited for 2 s at
// most), reads the pins on disk, applies its change and renames a
// temporary file of its own over the file, so no daemon loses another's
// pins. Readers notice another daemon's write by the file's identity and
// time, checked on each lookup. No other lock is taken under either.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::catalogue {

// How a tool's current definition stands against its pin.
enum class PinState {
  kUnknown,  // no pin, or no current definition to compare
  kPinned,   // the current definition is the pinned one
  kChanged,  // the current definition differs from the pinned one
  kNew,      // known but not pinned yet, or pinned after its server's first
             // pins (a tool an update added) and not trusted since
};
// "", "pinned", "changed", "new".
std::string_view PinStateText(PinState s);

// The members of a Tool object a pin covers, as the server gave them:
// name, title, description, inputSchema, outputSchema, annotations (each
// only when present; a null inputSchema counts as absent).
base::Json PinnedDefinition(const base::Json& tool);
// The canonical encoding of a definition: compact JSON with the members of
// every object in ascending byte order, strings in UTF-8 as they are (bytes
// that are not UTF-8 replaced by U+FFFD).
std::string CanonicalDefinition(const base::Json& definition);
// Lower-case hex SHA-256 of a text.
std::string SHA256Hex(std::string_view text);

struct Pin {
  std::string Server;
  std::string Tool;           // the tool's name on its server
  base::Json Definition;      // PinnedDefinition of the pinned Tool
  std::string Canonical;      // its canonical encoding (not stored)
  std::string SHA256;         // of Canonical
  std::string PinnedAt;       // RFC 3339
  bool Added = false;         // pinned after the server's first pins, not trusted since
};

// One definition to accept: a tool's current Tool object.
struct TrustItem {
  std::string Server;
  std::string Tool;
  base::Json Definition;  // the Tool object (PinnedDefinition is taken of it)
};

class PinStore {
 public:
  explicit PinStore(std::string path);
  PinStore(const PinStore&) = delete;
  PinStore& operator=(const PinStore&) = delete;

  const std::string& Path() const { return path_; }

  // A server's tool list as just listed: remembers each tool's current
  // definition (for CallState), pins every tool that has no pin yet, and
  // gives the full names whose definition differs from their pin and was
  // not reported by an earlier Observe (so each change is told once).
  // A failed write is an error; the current definitions are still kept.
  Result<std::vector<std::string>> Observe(const std::string& server,
                                           const std::vector<base::Json>& tools);
  // The state of a tool's definition as given (from a table entry or the
  // cache) against its pin.
  PinState StateOf(const std::string& server, const base::Json& tool);
  // StateOf for each tool of one server's list, with one look at the file.
  std::vector<PinState> StatesOf(const std::string& server, const std::vector<base::Json>& tools);
  // The state of the definition last observed for server.tool, for the
  // call path; kUnknown when none was observed or it has no pin.
  PinState CallState(const std::string& server, const std::string& tool);
  // Every pin, by full name, as on disk now.
  std::map<std::string, Pin> Pins();
  std::optional<Pin> Get(const std::string& server, const std::string& tool);
  // Pins each item's current definition (clearing the "added" mark).
  // Gives the full names whose pin moved or was new.
  Result<std::vector<std::string>> Trust(const std::vector<TrustItem>& items);

 private:
  using PinMap = std::map<std::string, Pin>;
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtimeNs = -1;
    off_t size = -1;
    bool operator==(const FileStamp&) const = default;
  };

  // Takes in the file when it is not what was last read. REQUIRES: mu_.
  void refreshLocked();
  // Under the file lock: reads the pins on disk, lets change edit them and,
  // when it reports a change, writes them back; installs what is on disk.
  // REQUIRES: neither mu_ nor writeMu_ held.
  Status update(const std::function<bool(PinMap&)>& change);

  const std::string path_;
  std::mutex writeMu_;  // serialises update(); taken before mu_
  std::mutex mu_;
  // Guarded by mu_.
  PinMap pins_;
  FileStamp stamp_;
  std::map<std::string, std::string> observed_;  // full name -> canonical definition
  std::set<std::pair<std::string, std::string>> told_;  // (full name, SHA-256) reported changed
};

}  // namespace zorvel::catalogue
