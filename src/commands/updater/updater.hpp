#pragma once
// The shell's updater: asks the update endpoint for a newer version, downloads it, checks its
// detached minisign signature against the public key of the build and only then replaces the
// program file (atomically, beside it and renamed over it).
//
// The endpoint answers 204 (nothing offered) or a JSON object {"version", "notes", "pub_date",
// "url", "signature"}: `url` is the new program file, `signature` the base64 of its minisign
// signature file. An offer counts only when its version is newer than the running one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/bind.hpp"
#include "platform/base/result.hpp"

namespace korvelan::dispatch {
class AppHandle;
}
namespace korvelan::http {
class Client;
}

namespace korvelan::commands::updater {

// The event the download reports its progress with: {"event": "Started", "contentLength": n or
// null}, then {"event": "Progress", "chunkLength": n, "downloaded": n} as bytes arrive, then
// {"event": "Finished"} once the download is verified.
inline constexpr std::string_view kProgressEvent = "updater:download-progress";

// Semantic versions (an optional leading "v"): negative, zero or positive as a is older than,
// equal to or newer than b; none when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct UpdaterConfig {
  // The endpoint with {{target}}, {{arch}} and {{current_version}} in it.
  std::string endpoint;
  // The base64 text of the minisign public-key file; "" refuses every install.
  std::string pubkey;
  std::string current_version;
  // The program file an install replaces.
  std::filesystem::path program;
  std::size_t max_bytes = 1024u * 1024 * 1024;
};

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
};
// {"version", "currentVersion", "notes", "date"}
nlohmann::ordered_json to_json(const UpdateOffer& offer);

using Progress = std::function<void(const nlohmann::ordered_json&)>;

// An updater must outlive the calls it runs (the program's own lives as long as the process).
class Updater {
 public:
  explicit Updater(UpdaterConfig config);

  // The endpoint URL with its placeholders filled in.
  std::string endpoint_url() const;

  // Asks the endpoint; the offer (kept for download) when it is newer, else none.
  void check(std::function<void(Result<std::optional<UpdateOffer>>)> done);
  // Downloads the offer of the last check and verifies it; only verified bytes are kept.
  void download(Progress progress, std::function<void(Result<void>)> done);
  // Replaces the program file with the verified download.
  Result<void> install();
  void download_and_install(Progress progress, std::function<void(Result<void>)> done);

 private:
  Result<std::shared_ptr<korvelan::http::Client>> client();
  Result<void> verify(const std::string& bytes, const std::string& signature) const;

  UpdaterConfig config_;
  std::mutex mutex_;
  std::shared_ptr<korvelan::http::Client> client_;
  std::optional<UpdateOffer> offer_;
  std::optional<std::string> verified_;  // the downloaded program file, signature checked
  std::string verified_version_;
  bool downloading_ = false;
};

// The updater of this program: the compiled-in endpoint and key, the running program's file.
Updater& program_updater();
// Gives the program's updater another configuration before its first use (false after it): for
// a test that runs the whole program in its own process with a loopback endpoint, a key pair of
// its own and a scratch program file. Nothing outside the process reaches it.
bool configure_program_updater(UpdaterConfig config);

// The plugin commands over program_updater().
void updater_check(dispatch::Reply<Result<std::optional<UpdateOffer>>> done);
void updater_download(std::shared_ptr<dispatch::AppHandle> app, dispatch::Reply<Result<void>> done);
Result<void> updater_install();
void updater_download_and_install(std::shared_ptr<dispatch::AppHandle> app, dispatch::Reply<Result<void>> done);

}  // namespace korvelan::commands::updater
