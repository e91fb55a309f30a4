// Client: a connection pool of its own on the engine, and the calls that start its transfers.
#include <fstream>
#include <sstream>

#include "platform/http/engine.hpp"

namespace korvelan::http {

namespace {

// Reads the file as raw bytes. No error is reported, so a file that cannot be opened or read gives
// whatever was read, possibly an empty string.
std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Client::Client(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

// The core is copied into the posted task so it outlives this Client until the engine thread marks
// it closed. The engine then keeps it until its running transfers end. If the engine has stopped,
// the task is dropped and the core goes with its last reference.
Client::~Client() {
  auto core = core_;
  Engine::get().post([core]() mutable { Engine::get().close_core(core); });
}

const ClientOptions& Client::options() const { return core_->options; }

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  Engine& engine = Engine::get();
  auto core = std::make_shared<ClientCore>();
  // A proxy environment given in the options wins; otherwise it is read from the process
  // environment when the client is created.
  core->proxy_env = options.proxy_env ? *options.proxy_env : ProxyEnv::from_environment();
  // Extra roots mean a CA blob, which replaces the CA file. So the system bundle is read (the
  // configured file, else libcurl's built-in CAINFO path) and the extra PEM is appended after it.
  if (!options.extra_ca_pem.empty()) {
    std::string system_file = options.system_ca_file;
    if (system_file.empty()) {
      CURL* probe = curl_easy_init();
      char* path = nullptr;
      if (probe && curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) system_file = path;
      if (probe) curl_easy_cleanup(probe);
    }
    if (!system_file.empty()) core->ca_blob = read_whole_file(system_file);
    // Makes the extra PEM start on its own line. Without it, a system file ending in "-----END
    // CERTIFICATE-----" with no newline would run straight into the next "-----BEGIN".
    if (!core->ca_blob.empty() && core->ca_blob.back() != '\n') core->ca_blob += '\n';
    core->ca_blob += options.extra_ca_pem;
  }
  core->options = std::move(options);
  // Created on the calling thread; its socket and timer callbacks are only set on the engine
  // thread by add_core.
  core->multi = curl_multi_init();
  if (!core->multi) return fail("Failed to initialize HTTP client: curl_multi_init failed");
  core->id = engine.next_core_id();
  auto client = std::make_shared<Client>(core);
  // The engine registers the core later, on its own thread. If the engine has stopped, the error
  // is returned and the new Client is dropped.
  if (!engine.post([core]() mutable { Engine::get().add_core(std::move(core)); }))
    return fail("Failed to initialize HTTP client: the HTTP engine has stopped");
  return client;
}

void Client::send(Request request, std::shared_ptr<ResponseHandler> handler, std::stop_token stop) {
  Engine& engine = Engine::get();
  auto x = std::make_unique<Xfer>();
  x->id = engine.next_xfer_id();
  x->core = core_;
  x->req = std::move(request);
  x->handler = handler;
  // The id is taken now so the stop callback can name the transfer before the engine has
  // registered it. If the posted cancel arrives before start, or after finish, cancel finds
  // nothing and returns; the atomic flag is the record that stays.
  if (stop.stop_possible()) {
    const std::uint64_t id = x->id;
    auto flag = x->cancelled;
    x->stop_cb.emplace(stop, std::function<void()>([id, flag] {
                         flag->store(true);
                         Engine::get().post([id] { Engine::get().cancel(id); });
                       }));
  }
  // When the engine has stopped, the handler hears cancelled at once, on the caller's thread. The
  // Xfer, stop callback included, is destroyed with the refused task.
  if (!engine.post([x = std::move(x)]() mutable { Engine::get().start(std::move(x)); }))
    handler->on_complete(failure(ErrorKind::cancelled, "HTTP engine shut down"));
}

void Client::perform(Request request, ResponseHandler& handler, std::stop_token stop) {
  Engine::get().perform(core_, std::move(request), handler, std::move(stop));
}

void Client::perform_or_hand_off(Request request, std::shared_ptr<ResponseHandler> handler, std::stop_token stop,
                                 std::chrono::milliseconds inline_for) {
  Engine::get().perform_or_hand_off(core_, std::move(request), std::move(handler), std::move(stop), inline_for);
}

// Counts transfers started with send on every client, from start until finish.
std::size_t active_transfers() { return Engine::get().active(); }

void shutdown_engine() {
  // Checks created() first so that calling this when no client was ever made does not construct
  // the engine and start its thread.
  if (Engine::created()) Engine::get().shutdown();
}

}  // namespace korvelan::http
