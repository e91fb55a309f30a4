// One transfer's hops: the checks of a request, the easy handle of a hop, the response head as it
// arrives, redirects, the error of a failed hop and the transfer's deadlines.
#include <fmt/format.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <cstring>

#include "platform/http/engine.hpp"
#include "platform/text/ascii.hpp"
#include "platform/url/url.hpp"

namespace korvelan::http {

namespace {

using text::ascii_iequal;

// HTTP token characters: digits, letters and the listed symbols. The c != 0 test is needed because
// strchr also finds the string's terminating NUL, so without it a NUL byte would pass as a token
// character.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Compares names case-insensitively and stops at the first match; an empty list gives false.
bool has_header(const Pairs& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return ascii_iequal(h.first, name); });
}

// Strips leading spaces and tabs, and at the end also CR and LF, so a raw header remainder such as
// " text/html\r\n" becomes "text/html".
std::string trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return std::string(v);
}

// libcurl writes the request head into a buffer of at most 1 MiB and fails with "Out of memory"
// past it. Our own check comes first, with room left for the request line's method and version
// and the headers libcurl adds itself.
constexpr std::size_t kMaxRequestHead = (1u << 20) - 4096;

// Appends to a header list in constant time: curl_slist_append walks the whole list from the node
// it is given, so it is handed the last node, not the first. False when memory ran out.
bool append_line(curl_slist*& head, curl_slist*& tail, const char* line) {
  curl_slist* added = curl_slist_append(tail, line);
  if (!added) return false;
  // On the first append the new node is both ends. After that, curl_slist_append returns the list
  // it was given, so the new node is tail->next.
  if (!head) head = tail = added;
  else tail = tail->next;
  return true;
}

// Scheme, host and the port from port_or_default, with 0 when there is none. URLs that differ only
// in path or query give the same text, and the redirect code compares these texts to decide
// whether two URLs share an origin.
std::string origin_of(const url::Url& u) {
  const auto port = u.port_or_default();
  return fmt::format("{}://{}:{}", u.scheme(), u.host_text(), port ? *port : 0);
}

}  // namespace

// Gives every value of the named header in received order, matched case-insensitively, and an
// empty vector when the header is absent. The views point into `headers`, so they stay valid only
// while those strings are unchanged.
std::vector<std::string_view> Head::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers)
    if (ascii_iequal(n, name)) out.emplace_back(v);
  return out;
}

// Fails on an empty method or at the first non-token byte: "GET" passes, while "GE T" fails at the
// space.
std::optional<std::string> method_problem(std::string_view method) {
  if (method.empty()) return std::string("empty method");
  for (unsigned char c : method)
    if (!is_tchar(c)) return std::string("invalid character in method");
  return std::nullopt;
}

// A name must be all token characters. A value may hold any byte but CR, LF and NUL, each of which
// would end the header line.
std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
  if (name.empty()) return std::string("empty header name");
  for (unsigned char c : name)
    if (!is_tchar(c)) return fmt::format("invalid header name \"{}\"", std::string(name));
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == 0) return fmt::format("invalid header value for \"{}\"", std::string(name));
  return std::nullopt;
}


// Checks a request before its first hop and fills the Xfer's working state. std::nullopt means go
// ahead, and a value is the failure to report. The deadlines are measured from this call.
std::optional<std::expected<void, Error>> Engine::begin(Xfer* x) {
  if (x->cancelled->load()) return failure(ErrorKind::cancelled, "request cancelled");
  if (auto p = method_problem(x->req.method)) return failure(ErrorKind::invalid_request, *p);
  // libcurl reads the URL up to a NUL: the request would go to what stands before it.
  if (x->req.url.find('\0') != std::string::npos)
    return failure(ErrorKind::invalid_request, "Invalid URL: it contains a NUL character");
  std::size_t head_bytes = x->req.url.size();
  for (const auto& [n, v] : x->req.headers) {
    if (auto p = header_problem(n, v)) return failure(ErrorKind::invalid_request, *p);
    head_bytes += n.size() + v.size() + 4;
  }
  if (head_bytes > kMaxRequestHead)
    return failure(ErrorKind::invalid_request,
                   fmt::format("request headers too large: {} bytes with the URL, the limit is {} bytes", head_bytes,
                               kMaxRequestHead));
  const auto now = Clock::now();
  // A zero or negative timeout sets no deadline.
  if (x->req.head_timeout.count() > 0) x->head_deadline = now + x->req.head_timeout;
  if (x->req.total_timeout.count() > 0) x->total_deadline = now + x->req.total_timeout;
  // url, method, the send flags and headers are per-hop copies that next_hop may rewrite, so req
  // stays as the caller gave it.
  x->url = x->req.url;
  x->method = x->req.method;
  x->send_form = x->req.form.has_value();
  // When both a form and a body are set, the form wins.
  x->send_body = !x->send_form && x->req.body.has_value();
  x->headers = x->req.headers;
  return std::nullopt;
}

std::size_t Engine::on_header(char* buf, std::size_t size, std::size_t n, void* userp) {
  auto* x = static_cast<Xfer*>(userp);
  const std::size_t len = size * n;
  std::string_view line(buf, len);
  // Once the final head is complete, any further header lines are trailers and are dropped.
  // Returning len tells libcurl the whole line was taken.
  if (x->head_done) return len;  // trailers
  // Every response starts with a status line, so fields of an earlier interim or redirect response
  // are cleared. "HTTP/1.1 204 No Content" gives version "1.1" and status 204, and "HTTP/2 200"
  // gives "2" and 200. At most three digits are read, and a line without a space leaves the
  // version empty and the status 0.
  if (line.starts_with("HTTP/")) {
    x->head_fields.clear();
    x->status = 0;
    const auto sp = line.find(' ');
    x->version = std::string(line.substr(5, sp == std::string_view::npos ? 0 : sp - 5));
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      x->status = code;
    }
    return len;
  }
  // A blank line ends a head.
  if (line == "\r\n" || line == "\n") {
    end_of_head(x);
    return len;
  }
  // A folded continuation line joins the previous field with one space. One that arrives before
  // any field is treated as an ordinary line below.
  if ((line.front() == ' ' || line.front() == '\t') && !x->head_fields.empty()) {
    auto& v = x->head_fields.back().second;
    v += ' ';
    v += trim_blanks(line);
    return len;
  }
  // Lines without a colon are ignored. Names are lowercased so that later lookups can compare them
  // with lowercase literals such as "location".
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  x->head_fields.emplace_back(std::move(name), trim_blanks(line.substr(colon + 1)));
  return len;
}

// Returning 0 instead of len makes libcurl abort the hop with CURLE_WRITE_ERROR.
std::size_t Engine::on_write(char* buf, std::size_t size, std::size_t n, void* userp) {
  auto* x = static_cast<Xfer*>(userp);
  const std::size_t len = size * n;
  // While a redirect is pending, the body is counted and dropped. Once it exceeds kMaxRedirectBody
  // the hop is aborted, and wants_redirect still treats that abort as the redirect.
  if (x->redirect_pending) {
    x->discarded += len;
    return x->discarded > kMaxRedirectBody ? 0 : len;
  }
  // Each chunk moves the chunk deadline forward, so the deadline bounds the gap between chunks
  // rather than the time of the whole body.
  if (x->req.chunk_timeout.count() > 0) x->chunk_deadline = Clock::now() + x->req.chunk_timeout;
  // A handler that refuses data stops the transfer. `stopped` lets outcome() report the resulting
  // write error as success.
  if (!x->handler->on_data(std::string_view(buf, len))) {
    x->stopped = true;
    return 0;
  }
  return len;
}

void Engine::end_of_head(Xfer* x) {
  // Interim 1xx heads are dropped and head_done stays false, so the next status line starts the
  // real head.
  if (x->status >= 100 && x->status < 200) {
    x->head_fields.clear();
    return;
  }
  const int s = x->status;
  const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
  // A redirect is taken only when there is a Location, it resolves against the current URL, and it
  // is either same-origin or allowed by the follow policy. In every other case the 3xx response is
  // handed to the handler as the final head.
  if (redirect && x->req.redirects != RedirectPolicy::none) {
    std::optional<std::string> loc;
    for (const auto& [n, v] : x->head_fields)
      if (n == "location") {
        loc = v;
        break;
      }
    if (loc) {
      auto base = url::Url::parse(x->url);
      std::optional<url::Url> target;
      if (base)
        if (auto t = url::Url::parse(*loc, *base)) target = std::move(*t);
      if (target) {
        const bool same = origin_of(*base) == origin_of(*target);
        if (same || x->req.redirects == RedirectPolicy::follow) {
          x->redirect_pending = true;
          x->location = target->href();
          // `discarded` restarts at zero for this response's body, which on_write counts.
          x->discarded = 0;
          return;
        }
      }
    }
  }
  x->head_done = true;
  // Dropping the head deadline makes expiry and next_deadline switch to the chunk deadline. That
  // deadline starts now, before any body arrives.
  x->head_deadline.reset();
  if (x->req.chunk_timeout.count() > 0) x->chunk_deadline = Clock::now() + x->req.chunk_timeout;
  Head head;
  head.status = static_cast<std::uint16_t>(s);
  head.version = x->version;
  head.headers = std::move(x->head_fields);
  head.url = x->url;
  head.redirects = x->hops;
  // exact_length is set only when a body is expected and is not content-coded. libcurl decodes
  // gzip, deflate and br itself, so the size delivered then differs from Content-Length.
  const bool bodiless = x->method == "HEAD" || s == 204 || s == 304;
  bool coded = false;
  std::optional<std::uint64_t> length;
  for (const auto& [n, v] : head.headers) {
    if (n == "content-encoding" && !v.empty() && !ascii_iequal(v, "identity")) coded = true;
    // At most 19 digits always fits in a uint64, so stoull neither overflows nor throws. Malformed
    // values are ignored, and a later valid Content-Length replaces an earlier one.
    if (n == "content-length" && !v.empty() && v.size() <= 19 &&
        std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      length = std::stoull(v);
  }
  if (!bodiless && !coded) head.exact_length = length;
  x->handler->on_head(head);
}

// Sets up the reused easy handle for the current hop and runs again for every hop. It returns
// false when the handle or the header list cannot be made.
bool Engine::configure(Xfer* x) {
  ClientCore& c = *x->core;
  if (!x->easy) x->easy = curl_easy_init();
  if (!x->easy) return false;
  // The reset clears the earlier hop's options. That hop's header list and mime are freed only
  // here, because libcurl used them until the hop ended.
  curl_easy_reset(x->easy);
  CURL* e = x->easy;
  if (x->header_list) curl_slist_free_all(std::exchange(x->header_list, nullptr));
  if (x->mime) curl_mime_free(std::exchange(x->mime, nullptr));
  // Emptying errbuf lets classify tell whether libcurl wrote a message during this hop.
  x->errbuf[0] = 0;

  curl_easy_setopt(e, CURLOPT_PRIVATE, x);
  curl_easy_setopt(e, CURLOPT_URL, x->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl never follows redirects here; end_of_head and next_hop handle them.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Stops libcurl from using signals, as is needed when libcurl runs in threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x->errbuf);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip,deflate,br");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Keeps a proxy tunnel's CONNECT response away from on_header, whose blank line would otherwise
  // end the head early.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, x);
  // A request without a connect limit gets kNoConnectLimitMs.
  const long connect_ms = x->req.connect_timeout.count() > 0 ? static_cast<long>(x->req.connect_timeout.count())
                                                              : kNoConnectLimitMs;
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);

  // TLS.
  const long verify = c.options.verify ? 1L : 0L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  // The value 2 makes libcurl check the host name against the certificate. Both checks are off
  // when verify is off.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, c.options.verify ? 2L : 0L);
  // With CURL_BLOB_NOCOPY, libcurl reads the ClientCore buffers in place, so they must outlive the
  // handle's use of them. A CA blob takes precedence over the system CA file, and the CA path
  // applies in either case.
  if (!c.ca_blob.empty()) {
    curl_blob blob{c.ca_blob.data(), c.ca_blob.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!c.options.system_ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, c.options.system_ca_file.c_str());
  }
  if (!c.options.system_ca_path.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, c.options.system_ca_path.c_str());
  // A PEM identity is preferred over a PKCS#12 archive.
  if (c.options.pem_identity) {
    auto& id = *c.options.pem_identity;
    curl_blob cert{id.cert_chain.data(), id.cert_chain.size(), CURL_BLOB_NOCOPY};
    curl_blob key{id.key.data(), id.key.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
  } else if (c.options.pkcs12_identity) {
    auto& id = *c.options.pkcs12_identity;
    curl_blob cert{id.archive.data(), id.archive.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "P12");
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_KEYPASSWD, id.passphrase.c_str());
  }

  // Proxy: our own choice; the empty texts keep libcurl from reading the environment itself.
  const auto proxy = proxy_for_url(c.proxy_env, x->url);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");

  // The resolve list is built once per Xfer and kept across hops; curl_easy_reset does not free
  // it.
  if (!c.options.resolve.empty() && !x->resolve_list) {
    for (const auto& r : c.options.resolve) x->resolve_list = curl_slist_append(x->resolve_list, r.c_str());
  }
  if (x->resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, x->resolve_list);

  // Method and body.
  const bool head = x->method == "HEAD";
  // HEAD is sent through NOBODY, so no body is sent or read.
  if (head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Each form field becomes one multipart part. libcurl sets the multipart Content-Type itself,
    // which is why only send_body gets the Content-Type removal below.
    if (x->send_form) {
      x->mime = curl_mime_init(e);
      for (const auto& [name, value] : *x->req.form) {
        curl_mimepart* part = curl_mime_addpart(x->mime);
        curl_mime_name(part, name.c_str());
        curl_mime_data(part, value.data(), value.size());
      }
      curl_easy_setopt(e, CURLOPT_MIMEPOST, x->mime);
    } else if (x->send_body) {
      const auto& body = *x->req.body;
      // Giving the size means libcurl does not measure the body with strlen, so the body may
      // contain NUL bytes. POSTFIELDS does not copy the data, so req.body must stay alive for the
      // whole hop.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }
    // POSTFIELDS and MIMEPOST make libcurl send POST, so the method is set explicitly for
    // everything except a GET without a body. A PUT with a body goes out as PUT, and a GET with a
    // body stays GET.
    if (x->method != "GET" || x->send_body || x->send_form)
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, x->method.c_str());
  }

  // Headers, in order; an empty value goes as "Name;" (a bare "Name:" would delete the header).
  curl_slist* tail = nullptr;
  // `listed` turns false at the first failed append, and the && then skips all later appends.
  bool listed = true;
  std::string line;
  for (const auto& [n, v] : x->headers) {
    line.assign(n);
    if (v.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += v;
    }
    listed = listed && append_line(x->header_list, tail, line.c_str());
  }
  // When the caller gave no Content-Type, "Content-Type:" removes the form-urlencoded type that
  // libcurl adds for POSTFIELDS.
  if (x->send_body && !has_header(x->headers, "content-type"))
    listed = listed && append_line(x->header_list, tail, "Content-Type:");
  // "Expect:" removes libcurl's "Expect: 100-continue", so the body is sent without waiting for an
  // interim reply.
  if ((x->send_body || x->send_form) && !has_header(x->headers, "expect"))
    listed = listed && append_line(x->header_list, tail, "Expect:");
  if (!listed) return false;
  if (x->header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, x->header_list);
  return true;
}

// Moves the Xfer to the pending redirect target and returns std::nullopt when another hop should
// run.
std::optional<std::expected<void, Error>> Engine::next_hop(Xfer* x) {
  // `hops` counts the redirects already followed. With max_redirects 3, three redirects are
  // followed and the fourth fails here.
  if (x->hops >= x->req.max_redirects)
    return failure(ErrorKind::redirect, fmt::format("Maximum ({}) redirects followed", x->req.max_redirects));
  auto target = url::Url::parse(x->location);
  auto base = url::Url::parse(x->url);
  if (!target || !base) return failure(ErrorKind::redirect, "invalid redirect location");
  // Only http and https are accepted, the same schemes configure allows.
  if (target->scheme() != "http" && target->scheme() != "https")
    return failure(ErrorKind::redirect,
                   fmt::format("Protocol \"{}\" not supported or disabled in libcurl", target->scheme()));
  const int s = x->status;
  // For 301, 302 and 303, any method but GET or HEAD becomes a GET without a body, and the headers
  // describing the old body are dropped. 307 and 308 keep the method and the body, so a POST
  // answered with 302 becomes a GET, while one answered with 307 stays a POST.
  if ((s == 301 || s == 302 || s == 303) && x->method != "GET" && x->method != "HEAD") {
    x->method = "GET";
    x->send_body = false;
    x->send_form = false;
    std::erase_if(x->headers, [](const auto& h) {
      return ascii_iequal(h.first, "content-type") || ascii_iequal(h.first, "content-length") || ascii_iequal(h.first, "content-encoding") ||
             ascii_iequal(h.first, "content-language") || ascii_iequal(h.first, "content-location") || ascii_iequal(h.first, "transfer-encoding");
    });
  }
  // On a cross-origin hop, credential headers are dropped so they reach only the origin they were
  // set for.
  if (origin_of(*base) != origin_of(*target)) {
    std::erase_if(x->headers, [](const auto& h) {
      return ascii_iequal(h.first, "authorization") || ascii_iequal(h.first, "cookie") || ascii_iequal(h.first, "proxy-authorization");
    });
  }
  x->url = target->href();
  ++x->hops;
  // Resets the per-hop state so that on_header and on_write start fresh on the new URL.
  x->status = 0;
  x->head_fields.clear();
  x->redirect_pending = false;
  x->location.clear();
  return std::nullopt;
}

// Builds the Error of a failed hop from the curl code, the hop's error buffer and the OS errno.
Error Engine::classify(Xfer* x, CURLcode rc) {
  Error e;
  e.curl_code = rc;
  // The error buffer is preferred because it holds this hop's specific detail; the generic text
  // for the code is the fallback.
  e.message = x->errbuf[0] ? std::string(x->errbuf) : std::string(curl_easy_strerror(rc));
  e.after_head = x->head_done;
  long os_errno = 0;
  curl_easy_getinfo(x->easy, CURLINFO_OS_ERRNO, &os_errno);
  switch (rc) {
    // configure gives libcurl only a connect timeout, and expiry checks the other deadlines, so a
    // libcurl timeout is reported as the connect phase.
    case CURLE_OPERATION_TIMEDOUT:
      e.kind = ErrorKind::timeout;
      e.timeout = TimeoutPhase::connect;
      e.causes.push_back("operation timed out");
      return e;
    case CURLE_COULDNT_CONNECT:
      // An OS-level ETIMEDOUT while connecting is reported as a connect timeout instead of a
      // connect failure.
      if (os_errno == ETIMEDOUT) {
        e.kind = ErrorKind::timeout;
        e.timeout = TimeoutPhase::connect;
        e.causes.push_back(std::strerror(ETIMEDOUT));
        return e;
      }
      e.kind = ErrorKind::connect;
      return e;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      e.kind = ErrorKind::connect;
      return e;
    case CURLE_PEER_FAILED_VERIFICATION: {
      e.kind = ErrorKind::tls;
      long verify = X509_V_OK;
      // The cause names the certificate verify result when libcurl kept one, and otherwise repeats
      // the message.
      curl_easy_getinfo(x->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (verify != X509_V_OK)
        e.causes.push_back(fmt::format("certificate verify failed ({})", X509_verify_cert_error_string(verify)));
      else
        e.causes.push_back(e.message);
      return e;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT: {
      e.kind = ErrorKind::tls;
      e.causes.push_back(e.message);
      const std::string& m = e.message;
      // A peer closing during the handshake shows up in these message texts, and the extra cause
      // marks that case.
      if (m.find("SSL_ERROR_SYSCALL") != std::string::npos || m.find("unexpected eof") != std::string::npos)
        e.causes.push_back("TLS handshake eof");
      return e;
    }
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      // Before the head, these codes come from the request's URL; after it, they count as body
      // failures.
      e.kind = x->head_done ? ErrorKind::body : ErrorKind::invalid_request;
      return e;
    case CURLE_OUT_OF_MEMORY: {
      // Once the request is out and before the head is complete, this is libcurl refusing a
      // response header line longer than its fixed bound.
      long sent = 0;
      curl_easy_getinfo(x->easy, CURLINFO_REQUEST_SIZE, &sent);
      // The empty-errbuf test keeps libcurl's own message whenever it wrote one.
      if (!x->head_done && sent > 0 && !x->errbuf[0])
        e.message = fmt::format("Response header too large: a header line is longer than {} KiB",
                                CURL_MAX_HTTP_HEADER / 1024);
      e.kind = x->head_done ? ErrorKind::body : ErrorKind::other;
      return e;
    }
    default:
      // A failure after the head counts as a body failure, and one before it as other.
      e.kind = x->head_done ? ErrorKind::body : ErrorKind::other;
      return e;
  }
}

// True when the hop ended because of a pending redirect: either it completed, or on_write's
// discard cap aborted it. Any other error is reported even while a redirect is pending.
bool Engine::wants_redirect(const Xfer* x, CURLcode rc) {
  return x->redirect_pending && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x->discarded > kMaxRedirectBody));
}

std::expected<void, Error> Engine::outcome(Xfer* x, CURLcode rc) {
  // A handler stop surfaces as a write error, but the stop was the caller's choice, so it counts
  // as success.
  if (x->stopped && rc == CURLE_WRITE_ERROR) return {};
  if (rc == CURLE_OK) {
    // A hop that completes without a final head, for example after only 1xx heads, is a failure.
    if (!x->head_done) return failure(ErrorKind::other, "the server sent no response head");
    return {};
  }
  return std::unexpected(classify(x, rc));
}

// Returns the timeout error of the first deadline passed at `now`. The total deadline is checked
// first, so it wins when several have passed. The head deadline applies only before the head, and
// the chunk deadline only after it.
std::optional<Error> Engine::expiry(const Xfer* x, Clock::time_point now) {
  auto timed_out = [&](TimeoutPhase phase, std::chrono::milliseconds limit, const char* what) {
    Error e = make_error(ErrorKind::timeout, fmt::format("timed out after {}ms {}", limit.count(), what));
    e.timeout = phase;
    e.after_head = x->head_done;
    e.causes.push_back("operation timed out");
    return e;
  };
  if (x->total_deadline && now >= *x->total_deadline)
    return timed_out(TimeoutPhase::total, x->req.total_timeout, "for the whole exchange");
  if (!x->head_done && x->head_deadline && now >= *x->head_deadline)
    return timed_out(TimeoutPhase::head, x->req.head_timeout, "waiting for the response head");
  if (x->head_done && x->chunk_deadline && now >= *x->chunk_deadline)
    return timed_out(TimeoutPhase::chunk, x->req.chunk_timeout, "waiting for a body chunk");
  return std::nullopt;
}

// Moves `next` to this transfer's earliest deadline that applies now. A value already in `next` is
// kept when it is earlier.
void Engine::next_deadline(const Xfer* x, std::optional<Clock::time_point>& next) {
  auto consider = [&](const std::optional<Clock::time_point>& t) {
    if (t && (!next || *t < *next)) next = t;
  };
  consider(x->total_deadline);
  if (!x->head_done) consider(x->head_deadline);
  else consider(x->chunk_deadline);
}

}  // namespace korvelan::http
