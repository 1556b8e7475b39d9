#include "daemon/bootstrap.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/duration.h"
#include "base/log.h"
#include "config/settings.h"
#include "daemon/auth/oauth_manager.h"
#include "daemon/catalogue/pins.h"
#include "daemon/lifecycle/background_loader.h"
#include "daemon/methods/catalogue_methods.h"
#include "daemon/methods/config_methods.h"
#include "daemon/lifecycle/config_watcher.h"
#include "daemon/methods/find_methods.h"
#include "daemon/gateway/gateway.h"
#include "daemon/gateway/routing.h"
#include "daemon/methods/index_methods.h"
#include "daemon/ipc_server.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/methods/method_params.h"
#include "daemon/methods/offer_methods.h"
#include "daemon/methods/auth_methods.h"
#include "daemon/methods/pin_methods.h"
#include "daemon/methods/search_methods.h"
#include "daemon/methods/server_methods.h"
#include "daemon/settings_store.h"
#include "daemon/lifecycle/supervisor.h"
#include "daemon/methods/tool_methods.h"
#include "platform/signals.h"

namespace zorvel::daemon {

Status RunDaemon(const std::string& config_flag) {
  // Before any thread exists, so every thread inherits the mask and the
  // signals reach only the queues below. Stays in force during shutdown: a
  // second interrupt then changes nothing.
  ZV_TRY(platform::BlockSignals({SIGINT, SIGTERM, SIGHUP}));
  // A write to a pipe or socket whose reader is gone fails with EPIPE
  // instead of ending the daemon. Children start with every signal's
  // default action again.
  ::signal(SIGPIPE, SIG_IGN);

  auto cfg = config::LoadZorvelConfig(config_flag);
  if (!cfg) return Fail(cfg.error().Wrap("failed to load config"));
  base::PrintLine("Starting zorvel daemon...");
  base::PrintLine(fmt::format("Config: {}", config_flag));
  // The file actually read, which the flag (often empty) does not say.
  {
    std::error_code ec;
    const std::string active = config::activeConfigPath();
    const auto full = std::filesystem::absolute(active, ec).lexically_normal();
    base::PrintLine(fmt::format("Settings: {}", ec || active.empty() ? active : full.string()));
  }

  SettingsStore store(*cfg);
  auto lm = NewLifecycleManager([&store] { return store.Get(); });
  lm->SetPins(std::make_shared<catalogue::PinStore>(config::PinsFilePath(*cfg)));
  lm->SetAuth(std::make_shared<auth::OAuthManager>(
      std::make_shared<auth::TokenStore>(config::TokensFilePath())));

  ConfigWatcher watcher([&store] { return store.Get(); }, *lm);
  ZV_TRY(watcher.Start());
  lm->StartIdleChecker();
  auto supervisor = NewSupervisor(*lm, cfg->Daemon.Restart);
  supervisor->Start();

  ZV_ASSIGN_OR_RETURN(auto stop_signals, platform::SignalQueue::Subscribe({SIGINT, SIGTERM}));
  IPCServer ipc([q = stop_signals.get()] { q->Wake(); });
  RegisterServerMethods(ipc, *lm, &watcher);
  RegisterToolMethods(ipc, *lm);
  RegisterCatalogueMethods(ipc, *lm);
  RegisterOfferMethods(ipc, *lm);
  RegisterSearchMethods(ipc, *lm);
  ToolFinder finder(*lm);
  RegisterFindMethods(ipc, finder);
  RegisterIndexMethods(ipc, *lm);
  RegisterPinMethods(ipc, *lm);
  RegisterAuthMethods(ipc, *lm);
  ipc.RegisterMethod("config.show", [&store, &lm](std::string_view p) {
    return ToHandlerResult(handleConfigShow(store, p, lm->Auth().get()));
  });
  ipc.RegisterMethod("config.update", [&store, &lm](std::string_view p) {
    return ToHandlerResult(handleConfigUpdate(store, p, [&lm] { lm->ReinitializeLLM(); }));
  });
  if (auto st = ipc.Start(); !st) {
    supervisor->Stop();
    lm->StopIdleChecker();
    watcher.Stop();
    return Fail(st.error().Wrap("failed to start IPC server"));
  }
  // Only now: a daemon that could not take the endpoint never registers,
  // and a slow bus never delays the first answer.
  lm->StartEventBus();

  // The gateway is the daemon's network face; a gateway that cannot or
  // must not listen leaves the rest of the daemon running.
  std::unique_ptr<gateway::Gateway> gw;
  if (cfg->Gateway.Enabled) {
    const auto& g = cfg->Gateway;
    auto plan = gateway::PlanListen(g.Bind, !g.AuthToken.empty());
    if (!plan) {
      base::PrintLine(fmt::format("Warning: HTTP gateway not started: {}", plan.error().Text()));
    } else if (plan->NeedsToken) {
      base::PrintLine(fmt::format(
          "Warning: gateway not started: listening on {} requires gateway.auth_token", g.Bind));
    } else {
      gw = std::make_unique<gateway::Gateway>(*lm, store, &finder);
      auto served = gw->Start(*plan);
      if (!served) {
        gw.reset();
        base::PrintLine(
            fmt::format("Warning: HTTP gateway not started: {}", served.error().Text()));
      } else {
        const std::string port = served->substr(served->rfind(':') + 1);
        const std::string host =
            gateway::IsLoopbackHost(plan->Host) || plan->Host == "0.0.0.0" ? "localhost"
            : plan->Host.find(':') != std::string::npos                    ? "[" + plan->Host + "]"
                                                                           : plan->Host;
        base::PrintLine(fmt::format("HTTP gateway listening on {}", *served));
        base::PrintLine(fmt::format("Web UI: http://{}:{}/", host, port));
        if (g.AuthToken.empty()) {
          base::PrintLine(
              "Warning: gateway.auth_token is not set: every local user can use the API");
        }
      }
    }
  }
  base::PrintLine("Daemon started successfully");
  base::PrintLine(fmt::format("Idle checker running (interval: {}, timeout: {})",
                              base::FormatDuration(cfg->Daemon.IdleCheckInterval),
                              base::FormatDuration(cfg->Daemon.DefaultIdleTimeout)));

  stop_signals->Wait();

  base::PrintLine("\nShutting down daemon...");
  // First of all: no new work, and the endpoint free for the next daemon,
  // before the slow part of the teardown (the "shutdown" method has done
  // this already, before its answer).
  ipc.BeginStop();
  // Nor does it restart crashed servers any more (this only raises its stop
  // signal), nor load any in the background.
  supervisor->Stop();
  lm->Loader().Cancel();
  // A language-model call may wait a minute on a silent service; the
  // handlers waiting on one get an error now and answer.
  lm->AbortLLMCalls();
  // Long polls on the catalogue answer now rather than hold their
  // connections past the IPC server's grace.
  lm->Version().Close();
  lm->Notices().Updates().Close();
  // Likewise a start publishing to a bus that does not answer.
  lm->AbortEventBusCalls();
  // A request still running past the gateway's deadline holds the manager;
  // the process must then end without destroying it.
  bool gatewayStuck = false;
  if (gw) {
    if (auto st = gw->Stop(); !st) {
      base::Logf("Shutdown: gateway: {}", st.error().Text());
      gatewayStuck = true;
    }
  }
  if (auto st = ipc.Stop(); !st) {
    // A handler is stuck; waiting for it (or for the components it holds)
    // could take forever. The process ends now, its children with it.
    base::Logf("Shutdown: {}; exiting without waiting", st.error().Text());
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // No handler runs any more; the bus's calls, streams and handler threads
  // end here, before the objects they use.
  lm->CloseEventBus();
  lm->Loader().Stop();
  lm->StopIdleChecker();
  watcher.Stop();
  if (gatewayStuck) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return {};
}

}  // namespace zorvel::daemon
