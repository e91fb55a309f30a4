#pragma once
// The records of the collection file tree (a folder's "_folder.yaml", one file per request, one
// per environment), their YAML writers and readers. Pure text in, record out and the reverse: the
// commands do the file-system work.
//
// Reader errors read "{path}: {message} at line {L} column {C}", the path (headers[0].value)
// only below the top of the document and the position only past the start of the text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/request_auth/auth_config.hpp"
#include "platform/base/result.hpp"

namespace korvelan::services::collection_files {

// The value exporters write in place of a secret variable's value.
inline constexpr std::string_view kRedacted = "REDACTED";

struct FolderVarFile {
  std::string key;
  std::string value;
  bool secret = false;
  bool operator==(const FolderVarFile&) const = default;
};

struct FolderFile {
  std::optional<std::string> slug;
  std::string name;
  std::int64_t position = 0;
  std::string doc;
  std::string pre_script;
  std::string post_script;
  std::vector<FolderVarFile> vars;
  bool operator==(const FolderFile&) const = default;
};

struct KvPair {
  std::string key;
  std::string value;
  bool enabled = true;
  bool operator==(const KvPair&) const = default;
};

struct RequestFile {
  std::optional<std::string> slug;
  std::string name;
  std::string method;
  std::string url;
  std::vector<KvPair> headers;
  std::vector<KvPair> params;
  std::optional<std::string> body;
  std::optional<std::string> pre_script;
  std::optional<std::string> post_script;
  std::optional<request_auth::AuthConfig> auth;
  bool auth_has_secrets = false;
  std::optional<std::string> body_type;
  std::optional<bool> ssl_verify;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> protocol;
  std::vector<std::string> subprotocols;
  std::int64_t position = 0;
  bool operator==(const RequestFile&) const = default;
};

struct EnvVarFile {
  std::string key;
  std::string value;
  bool secret = false;
  bool operator==(const EnvVarFile&) const = default;
};

struct EnvironmentFile {
  std::string name;
  std::optional<std::string> color;
  std::vector<EnvVarFile> vars;
  bool operator==(const EnvironmentFile&) const = default;
};

Result<std::string> write_folder_file(const FolderFile& folder);
Result<std::string> write_request_file(const RequestFile& request);
Result<std::string> write_environment_file(const EnvironmentFile& env);

Result<FolderFile> parse_folder_file(std::string_view text);
Result<RequestFile> parse_request_file(std::string_view text);
Result<EnvironmentFile> parse_environment_file(std::string_view text);

}  // namespace korvelan::services::collection_files
