/*
 * Implements the program updater: a version check against a templated endpoint, a capped download
 * that reports progress, minisign verification off the HTTP thread, and atomic replacement of the
 * program file. State moves from check to download to install through fields guarded by one mutex.
 * check stores a newer offer; download claims the downloading flag, fetches the offer's url and
 * stores the verified bytes; install writes those bytes over the program file and clears both.
 * Downloading without an offer, a second concurrent download, and installing before a verified
 * download each fail with a message. program_updater builds one process-wide instance on first
 * use, from an earlier configure_program_updater call or else from compiled-in settings.
 */
#include "commands/updater/updater.hpp"

#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "commands/updater/answer.hpp"
#include "context/settings.hpp"
#include "dispatch/app_handle.hpp"
#include "platform/base/replace_file.hpp"
#include "platform/crypto/minisign.hpp"
#include "platform/http/reply_text.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/base64.hpp"

namespace korvelan::commands::updater {

namespace {

constexpr std::string_view kUpdaterTarget = "korvelan_lib::commands::updater";
// Caps the check answer at 1 MiB; the download cap comes from the configuration.
constexpr std::size_t kMaxManifestBytes = 1024u * 1024;
// Progress is reported about every this many bytes, not for every chunk.
constexpr std::size_t kProgressStep = 64u * 1024;
// The check has one total timeout. The download uses kChunkTimeout both for the head and between
// chunks, with no overall limit.
constexpr std::chrono::seconds kCheckTimeout{60};
constexpr std::chrono::seconds kChunkTimeout{60};

// Once parsed, core holds exactly three numbers. pre holds the dot-separated pre-release
// identifiers as views into the string given to parse_semver, so a Semver must not outlive that
// string.
struct Semver {
  std::vector<std::uint64_t> core;  // major, minor, patch
  std::vector<std::string_view> pre;
};

// Accepts "0" and plain digits only. "07" (leading zero), "7a" (trailing text), "" and values
// beyond uint64 all give none.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept, and there is always at least one. For example "1..2" gives {"1","","2"}
// and "" gives {""}.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Example: "v1.2.3-rc.1+b7" loses "v" and "+b7", giving pre {"rc","1"} and core {1,2,3}. Only the
// first dash splits, so "1.0.0-a-b" has the single identifier "a-b". "1.2" (two parts) and
// "1.2.3-" (empty identifier) give none.
std::optional<Semver> parse_semver(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  v = v.substr(0, v.find('+'));  // build metadata does not order
  Semver out;
  const std::size_t dash = v.find('-');
  if (dash != std::string_view::npos) {
    out.pre = split(v.substr(dash + 1), '.');
    for (auto id : out.pre)
      if (id.empty()) return std::nullopt;
    v = v.substr(0, dash);
  }
  auto parts = split(v, '.');
  if (parts.size() != 3) return std::nullopt;
  for (auto p : parts) {
    auto n = number(p);
    if (!n) return std::nullopt;
    out.core.push_back(*n);
  }
  return out;
}

// Examples: "2" vs "10" is -1 by number, "2" vs "alpha" is -1, and "beta" vs "alpha" is 1 by
// bytes. "01" fails number(), so it compares as text.
int compare_ids(std::string_view a, std::string_view b) {
  auto na = number(a), nb = number(b);
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na) return -1;  // numeric identifiers order before alphanumeric ones
  if (nb) return 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The search resumes after the inserted value, so a value containing the key is not replaced
// again; every other occurrence is replaced.
std::string fill(std::string text, std::string_view key, std::string_view value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// Unlike the update check's helper, this does not test is_object; check verifies that before
// calling it.
std::string member(const nlohmann::ordered_json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// The file this process runs from: the AppImage when it runs as one, else its executable.
std::filesystem::path running_program() {
  // APPIMAGE is used only when absolute. The fallback is the /proc/self/exe link, and an empty
  // path on failure makes install refuse.
  if (const char* image = std::getenv("APPIMAGE"); image && std::filesystem::path(image).is_absolute()) return image;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

// A null app gives a Progress that drops every event.
Progress emitter(std::shared_ptr<dispatch::AppHandle> app) {
  return [app = std::move(app)](const nlohmann::ordered_json& payload) {
    if (app) app->emit(kProgressEvent, payload);
  };
}

// Collects the download, reports its progress and hands the whole body over at the end.
class Download final : public http::ResponseHandler {
 public:
  using Done = std::function<void(Result<std::string>)>;
  Download(std::string url, std::size_t cap, Progress progress, Done done)
      : url_(std::move(url)), cap_(cap), progress_(std::move(progress)), done_(std::move(done)) {}

  void on_head(const http::Head& head) override {
    status_ = head.status;
    length_ = head.exact_length;
    // For a non-2xx head no Started event is sent, and on_data refuses the body.
    if (!ok()) return;
    nlohmann::ordered_json started;
    started["event"] = "Started";
    started["contentLength"] = length_ ? nlohmann::ordered_json(*length_) : nlohmann::ordered_json(nullptr);
    progress_(started);
  }
  bool on_data(std::string_view chunk) override {
    if (!ok()) return false;
    if (bytes_.size() + chunk.size() > cap_) {
      too_large_ = true;
      return false;
    }
    bytes_.append(chunk);
    unreported_ += chunk.size();
    // Example: with 16 KiB chunks, a Progress event goes out every fourth chunk; any remainder is
    // reported in on_complete.
    if (unreported_ >= kProgressStep) report();
    return true;
  }
  void on_complete(std::expected<void, http::Error> r) override {
    // The final partial report comes before the outcome and only for a 2xx status.
    if (unreported_ > 0 && ok()) report();
    // The callback is moved out, so the handler no longer holds it once it runs.
    auto done = std::move(done_);
    if (status_ == 0) return done(fail(send_error_text(url_, r)));
    if (!ok()) return done(fail(fmt::format("update download failed: HTTP {}", http::status_text(status_))));
    if (too_large_) return done(fail(fmt::format("update download failed: larger than {} bytes", cap_)));
    if (!r) return done(fail(fmt::format("update download failed: {}", r.error().message)));
    // This catches a short body when the transport reports success. For example, a length of 1000
    // with 900 bytes received gives "received 900 of 1000 bytes".
    if (length_ && *length_ != bytes_.size())
      return done(fail(fmt::format("update download failed: received {} of {} bytes", bytes_.size(), *length_)));
    done(std::move(bytes_));
  }

 private:
  // Unlike the check, 204 counts as ok here, giving an empty body that then meets the length and
  // signature checks.
  bool ok() const { return status_ >= 200 && status_ <= 299; }
  void report() {
    nlohmann::ordered_json p;
    p["event"] = "Progress";
    p["chunkLength"] = unreported_;
    p["downloaded"] = bytes_.size();
    progress_(p);
    unreported_ = 0;
  }

  std::string url_;
  std::size_t cap_;
  Progress progress_;
  Done done_;
  std::uint16_t status_ = 0;
  std::optional<std::uint64_t> length_;
  std::string bytes_;
  std::size_t unreported_ = 0;
  bool too_large_ = false;
};

}  // namespace

// Examples: "1.2.3" vs "1.2.3-rc.1" gives 1, because the release orders after its pre-release.
// "1.0.0-alpha" vs "1.0.0-alpha.1" gives -1, because the shorter list wins when shared identifiers
// match. "1.0.0+a" vs "1.0.0+b" gives 0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_semver(a), vb = parse_semver(b);
  if (!va || !vb) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  }
  // A pre-release orders before its release.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    if (int c = compare_ids(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  return va->pre.size() == vb->pre.size() ? 0 : (va->pre.size() < vb->pre.size() ? -1 : 1);
}

nlohmann::ordered_json to_json(const UpdateOffer& offer) {
  nlohmann::ordered_json j;
  j["version"] = offer.version;
  j["currentVersion"] = offer.current_version;
  j["notes"] = offer.notes;
  j["date"] = offer.date;
  return j;
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

std::string Updater::endpoint_url() const {
  // The three placeholders are filled in turn, each everywhere it occurs.
  std::string url = fill(config_.endpoint, "{{target}}", "linux");
  url = fill(std::move(url), "{{arch}}", "x86_64");
  return fill(std::move(url), "{{current_version}}", config_.current_version);
}

// The client is created lazily under the mutex and then shared. A failed creation is not stored,
// so the next call tries again.
Result<std::shared_ptr<http::Client>> Updater::client() {
  std::lock_guard lock(mutex_);
  if (!client_) {
    auto c = http::Client::create({});
    TRY(c);
    client_ = std::move(*c);
  }
  return client_;
}

// An offer is stored only when it is newer and names both url and signature. A "none" or an error
// leaves any earlier stored offer in place.
void Updater::check(std::function<void(Result<std::optional<UpdateOffer>>)> done) {
  auto c = client();
  if (!c) return done(fail(c.error()));
  const std::string url = endpoint_url();
  auto want_body = [](std::uint16_t s) { return s >= 200 && s <= 299 && s != 204; };
  auto finish = [this, url, done = std::move(done)](Answer& a, std::expected<void, http::Error> r) {
    if (a.status == 0) return done(fail(send_error_text(url, r)));
    if (a.status == 204) return done(std::optional<UpdateOffer>());
    if (a.status < 200 || a.status > 299)
      return done(fail(fmt::format("update check failed: HTTP {}", http::status_text(a.status))));
    // An oversized answer and a transport failure share one message.
    if (a.too_large || !r) return done(fail("update check failed: the answer could not be read"));
    auto parsed = json::parse(a.body);
    if (!parsed || !parsed->is_object())
      return done(fail("update check failed: the answer is not a JSON object"));
    UpdateOffer offer{member(*parsed, "version"), config_.current_version, member(*parsed, "notes"),
                      member(*parsed, "pub_date"), member(*parsed, "url"), member(*parsed, "signature")};
    // An unparsable version on either side, including the running one, is an error naming the
    // offered version.
    auto order = compare_versions(offer.version, config_.current_version);
    if (!order) return done(fail(fmt::format("update check failed: invalid version \"{}\"", offer.version)));
    // An equal or older version is no update.
    if (*order <= 0) return done(std::optional<UpdateOffer>());
    if (offer.url.empty() || offer.signature.empty())
      return done(fail("update check failed: the answer has no \"url\" or no \"signature\""));
    log::info(kUpdaterTarget, "[updater] version {} is offered (running {})", offer.version, offer.current_version);
    {
      std::lock_guard lock(mutex_);
      // A copy is kept for download; a later newer check replaces it.
      offer_ = offer;
    }
    done(std::optional<UpdateOffer>(std::move(offer)));
  };
  http::Request req;
  req.url = url;
  req.headers.emplace_back("Accept", "application/json");
  req.total_timeout = kCheckTimeout;
  (*c)->send(std::move(req), std::make_shared<Answer>(kMaxManifestBytes, want_body, std::move(finish)));
}

// pubkey and signature are base64 of the minisign files, and both are decoded here on every call.
// Each failure returns its own message.
Result<void> Updater::verify(const std::string& bytes, const std::string& signature) const {
  if (config_.pubkey.empty()) return fail("this build has no update signing key");
  auto key_file = text::base64_decode(config_.pubkey);
  if (!key_file) return fail("the build's update signing key is not valid base64");
  auto key = crypto::parse_minisign_public_key(*key_file);
  TRY(key);
  auto sig_file = text::base64_decode(signature);
  if (!sig_file) return fail("invalid signature: not base64");
  auto checked = crypto::verify_minisign(*key, *sig_file, bytes);
  TRY(checked);
  return {};
}

void Updater::download(Progress progress, std::function<void(Result<void>)> done) {
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(mutex_);
    // The check and the claim share one lock, so two downloads cannot both start. The flag is set
    // only when there is an offer, so the no-offer failure leaves it clear.
    if (downloading_) return done(fail("an update download is already running"));
    offer = offer_;
    if (offer) downloading_ = true;
  }
  if (!offer) return done(fail("no update is offered: check for one first"));
  // Every path after the claim ends through here, so the flag is cleared before done runs.
  auto end = [this, done](Result<void> r) {
    {
      std::lock_guard lock(mutex_);
      downloading_ = false;
    }
    done(std::move(r));
  };
  // With no key the download is refused before any network request.
  if (config_.pubkey.empty()) return end(fail("update refused: this build has no update signing key"));
  auto c = client();
  if (!c) return end(fail(c.error()));

  // The offer is copied, so a check that replaces offer_ meanwhile does not change which signature
  // is checked.
  auto received = [this, offer = *offer, progress, end](Result<std::string> bytes) mutable {
    if (!bytes) return end(fail(bytes.error()));
    // Checking the signature reads the whole file: off the HTTP engine's thread.
    runtime::global().spawn_blocking([this, offer = std::move(offer), bytes = std::move(*bytes), progress, end]() mutable {
      // A refused download leaves any earlier verified bytes in place.
      if (auto ok = verify(bytes, offer.signature); !ok) {
        log::warn(kUpdaterTarget, "[updater] version {} refused: {}", offer.version, ok.error());
        return end(fail("update refused: " + ok.error()));
      }
      {
        std::lock_guard lock(mutex_);
        // verified_version_ is used only for the install log line.
        verified_ = std::move(bytes);
        verified_version_ = offer.version;
      }
      nlohmann::ordered_json finished;
      finished["event"] = "Finished";
      // Finished follows every Progress event and comes only after verification succeeds.
      progress(finished);
      end({});
    });
  };
  http::Request req;
  req.url = offer->url;
  req.chunk_timeout = kChunkTimeout;
  req.head_timeout = kChunkTimeout;
  (*c)->send(std::move(req), std::make_shared<Download>(offer->url, config_.max_bytes, progress, std::move(received)));
}

// The mutex is held for the whole file replacement. On failure verified_ and offer_ are kept, so
// install can be retried; success clears both.
Result<void> Updater::install() {
  std::lock_guard lock(mutex_);
  if (!verified_) return fail("no verified update to install: download it first");
  if (config_.program.empty()) return fail("cannot install the update: the program file is unknown");
  if (auto placed = replace_file_atomically(config_.program, *verified_); !placed)
    return fail("cannot install the update: " + placed.error());
  log::info(kUpdaterTarget, "[updater] version {} installed into {}", verified_version_, config_.program.string());
  verified_.reset();
  offer_.reset();
  return {};
}

void Updater::download_and_install(Progress progress, std::function<void(Result<void>)> done) {
  // install writes the file, so it runs on the blocking pool rather than the thread that finished
  // the download.
  download(std::move(progress), [this, done](Result<void> r) {
    if (!r) return done(std::move(r));
    runtime::global().spawn_blocking([this, done] { done(install()); });
  });
}

namespace {

// Guards the two globals below, which record the configuration and whether the updater was built.
std::mutex program_updater_mutex;
std::optional<UpdaterConfig> program_updater_config;  // set before the first use, else none
bool program_updater_made = false;

// program_updater_made is set before returning, so configure_program_updater fails from then on. A
// stored configuration is moved out.
UpdaterConfig first_program_updater_config() {
  std::lock_guard lock(program_updater_mutex);
  program_updater_made = true;
  if (program_updater_config) return std::move(*program_updater_config);
  return UpdaterConfig{fmt::format("{}{}", context::settings::kUpdateSiteUrl, context::settings::kUpdaterEndpointPath),
                       std::string(context::settings::kUpdaterPubkey), std::string(context::settings::kVersion),
                       running_program(), context::settings::kUpdateMaxBytes};
}

}  // namespace

Updater& program_updater() {
  // A function-local static, built once on the first call; C++ makes its initialisation
  // thread-safe.
  static Updater updater(first_program_updater_config());
  return updater;
}

// Returns false once the updater exists; a second call before that overwrites the first
// configuration.
bool configure_program_updater(UpdaterConfig config) {
  std::lock_guard lock(program_updater_mutex);
  if (program_updater_made) return false;
  program_updater_config = std::move(config);
  return true;
}

void updater_check(dispatch::Reply<Result<std::optional<UpdateOffer>>> done) {
  // This and the wrappers below adapt dispatcher Replies to the updater's plain callbacks by
  // copying them into lambdas.
  program_updater().check([done](Result<std::optional<UpdateOffer>> r) { done(std::move(r)); });
}

void updater_download(std::shared_ptr<dispatch::AppHandle> app, dispatch::Reply<Result<void>> done) {
  // The progress events go to app through emitter; a null app sends none.
  program_updater().download(emitter(std::move(app)), [done](Result<void> r) { done(std::move(r)); });
}

Result<void> updater_install() { return program_updater().install(); }

void updater_download_and_install(std::shared_ptr<dispatch::AppHandle> app, dispatch::Reply<Result<void>> done) {
  program_updater().download_and_install(emitter(std::move(app)), [done](Result<void> r) { done(std::move(r)); });
}

}  // namespace korvelan::commands::updater
