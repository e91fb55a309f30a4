/*
 * Starts the desktop program: it builds the compiled-in application context on a dedicated thread,
 * installs logging, wires a command dispatcher over shared managed states into the shell
 * configuration, and runs the shell's event loop. The shell calls back into this code: on_ready
 * creates the application handle and runs the setup step, commands and plugin calls go to the
 * dispatcher, and a second launch is handed over or only raises the main window. After the loop
 * returns, teardown runs in a fixed order: managed states, the HTTP engine, the global runtime,
 * then the shell itself.
 */
#include "app/start.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/deep_link.hpp"
#include "context/paths.hpp"
#include "app/plugins.hpp"
#include "context/settings.hpp"
#include "app/setup.hpp"
#include "commands/external/external.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/desktop_entry.hpp"
#include "platform/text/utf8.hpp"
#include "sync/with_synced_doc.hpp"

namespace korvelan::app {

namespace {

// Log target for the messages written during start-up.
constexpr const char* kTarget = "korvelan_lib";
// Stack size in bytes for the context-building thread: 8 * 1024 * 1024 = 8 MiB.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Prints the message on its own line to stderr and flushes it so nothing is lost when exit(1) ends
// the process.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

// Built from the compiled-in settings on each call; start_application later overrides app_id,
// single_instance and start_url and adds the callbacks.
shell::ShellConfig shell_config() {
  shell::ShellConfig c;
  c.app_id = std::string(context::settings::kIdentifier);
  c.window_title = std::string(context::settings::kWindowTitle);
  c.window_width = context::settings::kWindowWidth;
  c.window_height = context::settings::kWindowHeight;
  c.asset_scheme = std::string(context::settings::kAssetScheme);
  c.asset_host = std::string(context::settings::kAssetHost);
  // The origins the page may connect to: the production server, beacon and web app URLs.
  c.connect_origins = {std::string(context::settings::kServerUrlProd), std::string(context::settings::kBeaconUrlProd),
                       std::string(context::settings::kWebAppUrlProd)};
  c.access = plugin_access_list();
  c.link_scheme = std::string(context::settings::kLinkScheme);
  c.app_name = std::string(context::settings::kDisplayName);
  c.version = std::string(context::settings::kVersion);
  c.app_data_dir = context::app_data_dir();
  c.app_log_dir = context::app_log_dir();
  c.user_data_dir = context::user_data_dir();
  // The start page lies under the origin that the asset scheme and host define, so the UI loads
  // from the embedded assets.
  c.start_url = c.origin() + "/index.html";
  return c;
}

shell::DesktopEntry desktop_entry() {
  shell::DesktopEntry e;
  e.id = std::string(context::settings::kIdentifier);
  e.name = std::string(context::settings::kDisplayName);
  e.comment = "API client";
  e.scheme = std::string(context::settings::kLinkScheme);
  e.wm_class = std::string(context::settings::kProductName);
  e.user_data_dir = context::user_data_dir();
  return e;
}

// Every field is a copy of a compiled-in setting, plus the number of embedded assets.
Result<AppContext> build_app_context() {
  AppContext ctx;
  ctx.product_name = std::string(context::settings::kDisplayName);
  ctx.version = std::string(context::settings::kVersion);
  ctx.identifier = std::string(context::settings::kIdentifier);
  // shell_config() is called only for its start_url, so the context and the shell agree on the
  // page.
  ctx.start_url = shell_config().start_url;
  shell::AssetSource assets;
  ctx.asset_count = assets.entries().size();
  if (!assets.find("/index.html")) return fail("the embedded UI has no /index.html");
  ctx.plugin_settings = {
      {"deep-link", {{"desktop", {{"schemes", {std::string(context::settings::kLinkScheme)}}}}}},
      // The updater checks this endpoint and installs only what the build's key signed.
      {"updater", {{"endpoints", {std::string(context::settings::kUpdateSiteUrl) + std::string(context::settings::kUpdaterEndpointPath)}},
                   {"pubkey", std::string(context::settings::kUpdaterPubkey)}}},
  };
  return ctx;
}

// job lives on the caller's stack; the new thread writes its result into job.out, and the join
// below orders that write before the read at the end.
Result<AppContext> build_on_context_thread(const std::function<Result<AppContext>()>& fn) {
  struct Job {
    const std::function<Result<AppContext>()>* fn;
    std::optional<Result<AppContext>> out;
  } job{&fn, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->out = (*j->fn)();
        return nullptr;
      },
      &job);
  // The attribute object may be destroyed once pthread_create has returned; the running thread
  // keeps its stack size.
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_setname_np(thread, "gen-app-context");
  if (const int jr = pthread_join(thread, nullptr); jr != 0) {
    return fail(fmt::format("failed to join the context thread: {}", std::strerror(jr)));
  }
  // Reached only after a successful join, once the thread has stored its result.
  return std::move(*job.out);
}

// Any value that is valid UTF-8, an empty one included, turns single instance off; an unset
// variable or invalid bytes leave it on.
bool single_instance_disabled() {
  const char* v = std::getenv("KORVELAN_DISABLE_SINGLE_INSTANCE");
  return v != nullptr && text::is_valid_utf8(v);
}

int start_application(int argc, char** argv, const StartOptions& options) {
  shell::set_local_ui_environment();

  const bool single_instance = !single_instance_disabled();
  if (!single_instance) {
    // Held until the facility is installed below.
    log::warn(kTarget, "KORVELAN_DISABLE_SINGLE_INSTANCE set — single-instance plugin skipped (dev only)");
  }

  // The context: built on its own thread with an 8 MiB stack.
  std::optional<AppContext> context;
  {
    // Records the build's own error so it can be told apart from a failure to create or join the
    // thread.
    std::optional<std::string> context_error;
    auto built = build_on_context_thread([&]() -> Result<AppContext> {
      auto c = build_app_context();
      if (!c) context_error = c.error();
      return c;
    });
    // A build error exits with status 101 and the context message; a thread failure goes through
    // fatal with status 1.
    if (!built) {
      if (context_error) {
        std::fprintf(stderr, "creating the generated application context failed: %s\n", context_error->c_str());
        std::exit(101);
      }
      fatal(built.error());
    }
    context = std::move(*built);
  }

  // Logging, as the log plugin installs it while the application is built.
  log::Config log_config;
  // A log file that cannot be installed is reported on stderr, and start-up goes on.
  log_config.file = context::app_log_file();
  if (auto installed = log::install(log_config); !installed) {
    std::fprintf(stderr, "log file: %s\n", installed.error().c_str());
  }

  auto states = std::make_shared<dispatch::ManagedStates>();
  dispatch::Options dispatch_options;
  // Dispatched commands run as tasks on the global runtime, not on the shell's thread.
  dispatch_options.spawn = [](std::function<void()> task) { runtime::global().spawn(std::move(task)); };
  std::shared_ptr<dispatch::Dispatcher> dispatcher = make_dispatcher(states, std::move(dispatch_options));
  register_plugin_commands(*dispatcher);

  // Empty until on_ready runs; the callbacks below capture it by reference, which holds because
  // the shell runs and is destroyed inside this function.
  std::shared_ptr<dispatch::AppHandle> app_handle;

  shell::ShellConfig config = shell_config();
  config.app_id = context->identifier;
  config.single_instance = single_instance;
  // A non-empty StartOptions::start_url wins; otherwise the context's page is used.
  config.start_url = options.start_url.empty() ? context->start_url : options.start_url;
  config.commands = [dispatcher, &app_handle](const std::string& cmd, const std::string& args_json,
                                              shell::Reply reply) {
    // Replies go back through reply.send; a command arriving before on_ready gets the still-empty
    // handle.
    dispatcher->submit_json(cmd, args_json, reply.send, {app_handle, ""});
  };
  config.plugins = plugin_handler(dispatcher, [&app_handle] { return app_handle; });
  // The handle is created before setup_app so it already exists for the setup step and later
  // commands; a failed setup returns the fatal message as this callback's error.
  config.on_ready = [states, &app_handle, &options](shell::Shell& shell) -> Result<void> {
    app_handle = std::make_shared<ShellAppHandle>(shell);
    auto r = setup_app(*states);
    if (!r) return fail(setup_failure_message(r.error()));
    // Code without the application state (the sync events) broadcasts through this handle.
    sync::set_sync_app_handle(app_handle);
    // A failed desktop-entry registration only logs a warning, and the program keeps running.
    if (auto reg = shell::register_desktop_entry(desktop_entry()); !reg) {
      log::warn(kTarget, "deep-link registration failed: {}", reg.error());
    }
    if (options.on_started) options.on_started(shell);
    return {};
  };
  // A second launch before on_ready has made the handle only raises the main window; afterwards
  // its arguments and working directory go to handle_second_instance along with raise.
  config.on_second_instance = [&app_handle](shell::Shell& shell, std::vector<std::string> args, std::string cwd) {
    auto raise = [&shell] { shell.bring_to_front("main"); };
    if (!app_handle) {
      raise();
      return;
    }
    handle_second_instance(*app_handle, args, cwd, raise);
  };
  // plugin:opener|open_url follows the same rule as open_external_url (http, https, mailto).
  config.open_url = [opener = services::desktop_opener()](const std::string& url) -> Result<void> {
    return commands::external::open_external_url(*opener, url);
  };

  // Tasks see their stop token stopped once the event loop ends.
  config.on_shutdown = [dispatcher] { dispatcher->request_stop(); };

  auto shell = std::make_unique<shell::Shell>(std::move(config));
  // Runs the event loop on this thread until it ends; on_shutdown has already asked the
  // dispatcher's tasks to stop by then.
  const int status = shell->run(argc, argv);
  // Closes the registered WebSocket connections while the runtime still runs, as shutdown_app
  // requires.
  shutdown_app(*states);
  // Tasks still running may emit through the shell: finish them before it goes away.
  // Transfers end first (as cancelled), so no task waits on the network during the join.
  http::shutdown_engine();
  runtime::shutdown_global();
  // The shell is destroyed only after the runtime has shut down, so no task is left to emit
  // through it.
  shell.reset();
  return status;
}

}  // namespace korvelan::app
