/*
 * Loads the event bus module at run time and wraps its Client, so the daemon reaches the bus
 * through a single entry function found with dlsym. Connect resolves the path, loads, creates and
 * connects in that order, and a failure at any step becomes an error result. The other methods
 * forward to the module and turn its Outcome into the daemon's own result types.
 */
#include "daemon/eventbus_client.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace zorvel::eventbus {

std::string ModulePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return kModuleFile;
  std::string exe(buf, static_cast<size_t>(n));
  // "/opt/z/daemon" gives "/opt/z/" plus the module name. Without a slash, npos + 1 wraps to 0 and
  // the module name stands alone.
  return exe.substr(0, exe.rfind('/') + 1) + kModuleFile;
}

Result<std::shared_ptr<EventBusClient>> EventBusClient::Connect(Host& host, const std::string& addr,
                                                                std::chrono::milliseconds bound,
                                                                const std::string& module_path) {
  const std::string path = module_path.empty() ? ModulePath() : module_path;
  // Never closed: gRPC keeps threads and exit handlers of its own.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(Error(dlerror()));
  auto create = reinterpret_cast<CreateFn>(dlsym(handle, kEntrySymbol));
  if (!create) return Fail(Error(dlerror()));
  Client* c = create(kModuleAbi, &host);
  if (!c) return Failf("{}: the module does not match this daemon", path);
  // From here the wrapper owns c, so a failed connect below closes and deletes it through the
  // destructor.
  std::shared_ptr<EventBusClient> client(new EventBusClient(c));
  const Outcome o = c->Connect(addr, bound);
  if (!o.ok) return Fail(Error(o.error));
  return client;
}

EventBusClient::~EventBusClient() {
  // Close may already have been called, so the module's Close has to accept a second call.
  client_->Close();
  delete client_;
}

void EventBusClient::StartSubscriber(const std::string& subscriber_id) {
  client_->StartSubscriber(subscriber_id);
}

Status EventBusClient::PublishIndexBuild(Deadline deadline, const std::string& index_name,
                                         const std::vector<ToolInfo>& tools,
                                         const std::string& server_name, IndexAction action,
                                         const EmbeddingOptions* opts) {
  const Outcome o =
      client_->PublishIndexBuild(deadline, index_name, tools, server_name, action, opts);
  if (!o.ok) return Fail(Error(o.error));
  return {};
}

Result<std::vector<RetrieveHit>> EventBusClient::RetrieveTools(Deadline deadline,
                                                               const std::string& index_name,
                                                               const std::string& query,
                                                               const RetrieveOptions* opts) {
  std::vector<RetrieveHit> hits;
  const Outcome o = client_->RetrieveTools(deadline, index_name, query, opts, &hits);
  if (!o.ok) return Fail(Error(o.error));
  return hits;
}

void EventBusClient::Abort() { client_->Abort(); }

void EventBusClient::Close() { client_->Close(); }

}  // namespace zorvel::eventbus
