/*
 * Talks to the freedesktop Secret Service over D-Bus with libdbus. Each public operation opens its
 * own private session-bus connection through Bus, makes blocking calls bounded by call_timeout,
 * and closes the connection when Bus goes out of scope. Items are matched by two attributes,
 * service and username. set writes into the default collection, while get and delete search all
 * collections and act only on unlocked items. Nothing here unlocks a collection or runs a prompt:
 * a locked collection or a returned prompt becomes the locked error.
 */
#include "auth/secret_service.hpp"

#include <dbus/dbus.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/base/result.hpp"

namespace korvelan::auth {

namespace {

constexpr const char* kSecretsBus = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kSessionCollection = "/org/freedesktop/secrets/collection/session";

using Fail = std::unexpected<SecretServiceError>;
Fail ss_fail(std::string text) { return Fail(SecretServiceError{false, std::move(text)}); }
// The first member is no_entry. keyring.cpp turns only a true no_entry into an empty load or a
// successful delete.
Fail ss_missing() { return Fail(SecretServiceError{true, "No matching entry found in secure storage"}); }

struct MessageDeleter {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageDeleter>;

// One private connection to the session bus for the duration of one operation.
class Bus {
 public:
  static SecretResult<Bus> connect(std::chrono::milliseconds timeout) {
    static std::once_flag threads;
    // libdbus thread support is set up once per process, before the first connection is made.
    std::call_once(threads, [] { dbus_threads_init_default(); });
    // The address is read at every call (libdbus would keep the first one for the process).
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An unset or empty address fails before any connection attempt.
    if (!address || !*address) return ss_fail("Platform secure storage failure: no session bus address");
    DBusError err;
    dbus_error_init(&err);
    // A private connection belongs to this Bus alone, so it must be closed before its last unref.
    // dbus_bus_register then sends the Hello that makes it a bus client.
    DBusConnection* c = dbus_connection_open_private(address, &err);
    if (c && !dbus_bus_register(c, &err)) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
      c = nullptr;
    }
    if (!c) {
      std::string why = dbus_error_is_set(&err) ? err.message : "no session bus";
      dbus_error_free(&err);
      return ss_fail("Platform secure storage failure: " + why);
    }
    // A dropped bus then ends only the current call, never the process.
    dbus_connection_set_exit_on_disconnect(c, false);
    return Bus(c, timeout);
  }
  // The moved-from Bus is left with a null connection, so only one destructor closes it.
  Bus(Bus&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), timeout_(o.timeout_) {}
  Bus(const Bus&) = delete;
  ~Bus() {
    if (conn_) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
    }
  }

  // Sends the call and waits for its reply within the bound.
  SecretResult<Message> call(Message m) {
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(conn_, m.get(), static_cast<int>(timeout_.count()), &err);
    if (!reply) {
      std::string why = dbus_error_is_set(&err) ? fmt::format("{}: {}", err.name, err.message) : "no reply";
      dbus_error_free(&err);
      return ss_fail("Platform secure storage failure: " + why);
    }
    return Message(reply);
  }

 private:
  Bus(DBusConnection* c, std::chrono::milliseconds t) : conn_(c), timeout_(t) {}
  DBusConnection* conn_;
  std::chrono::milliseconds timeout_;
};

Message method(const char* path, const char* iface, const char* name) {
  return Message(dbus_message_new_method_call(kSecretsBus, path, iface, name));
}

void append_attributes(DBusMessageIter* it, const KeychainEntry& e) {
  DBusMessageIter dict;
  // Builds the a{ss} dictionary {service: e.service, username: e.account}. CreateItem and
  // SearchItems both use it, so a stored item is found again by the same pair, for example service
  // korvelan with the user uuid as username.
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{ss}", &dict);
  auto pair = [&](const char* k, const std::string& v) {
    DBusMessageIter entry;
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* vk = k;
    const char* vv = v.c_str();
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &vk);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &vv);
    dbus_message_iter_close_container(&dict, &entry);
  };
  pair("service", e.service);
  pair("username", e.account);
  dbus_message_iter_close_container(it, &dict);
}

std::vector<std::string> read_paths(DBusMessageIter* it) {
  std::vector<std::string> out;
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
  DBusMessageIter arr;
  dbus_message_iter_recurse(it, &arr);
  // Collects object paths up to the first element of another type; a missing array gives an empty
  // list.
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_OBJECT_PATH) {
    const char* p = nullptr;
    dbus_message_iter_get_basic(&arr, &p);
    out.emplace_back(p);
    dbus_message_iter_next(&arr);
  }
  return out;
}

// A "plain" session: the secret crosses the private session bus without transport encryption.
SecretResult<std::string> open_session(Bus& bus) {
  auto m = method(kSecretsPath, kServiceIface, "OpenSession");
  DBusMessageIter it, var;
  dbus_message_iter_init_append(m.get(), &it);
  // OpenSession takes the algorithm name and a variant input, which here is an empty string.
  const char* algo = "plain";
  const char* empty = "";
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &algo);
  dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "s", &var);
  dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &empty);
  dbus_message_iter_close_container(&it, &var);
  auto r = bus.call(std::move(m));
  TRY(r);
  DBusMessageIter rit;
  if (!dbus_message_iter_init(r->get(), &rit)) return ss_fail("Platform secure storage failure: bad OpenSession reply");
  // The reply is (output variant, session path); the first argument is skipped to reach the path.
  dbus_message_iter_next(&rit);
  if (dbus_message_iter_get_arg_type(&rit) != DBUS_TYPE_OBJECT_PATH)
    return ss_fail("Platform secure storage failure: bad OpenSession reply");
  const char* p = nullptr;
  dbus_message_iter_get_basic(&rit, &p);
  return std::string(p);
}

struct Found {
  std::vector<std::string> unlocked, locked;
};

SecretResult<Found> search(Bus& bus, const KeychainEntry& e) {
  auto m = method(kSecretsPath, kServiceIface, "SearchItems");
  DBusMessageIter it;
  dbus_message_iter_init_append(m.get(), &it);
  append_attributes(&it, e);
  auto r = bus.call(std::move(m));
  TRY(r);
  DBusMessageIter rit;
  Found f;
  // SearchItems answers (unlocked paths, locked paths). A reply with no arguments leaves both
  // lists empty.
  if (!dbus_message_iter_init(r->get(), &rit)) return f;
  f.unlocked = read_paths(&rit);
  dbus_message_iter_next(&rit);
  f.locked = read_paths(&rit);
  return f;
}

SecretResult<std::string> default_collection(Bus& bus) {
  auto m = method(kSecretsPath, kServiceIface, "ReadAlias");
  const char* alias = "default";
  dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &alias, DBUS_TYPE_INVALID);
  auto r = bus.call(std::move(m));
  TRY(r);
  DBusMessageIter rit;
  if (dbus_message_iter_init(r->get(), &rit) && dbus_message_iter_get_arg_type(&rit) == DBUS_TYPE_OBJECT_PATH) {
    const char* p = nullptr;
    dbus_message_iter_get_basic(&rit, &p);
    // ReadAlias answers "/" when no collection has the alias. That case, and a malformed reply,
    // fall back to the session collection.
    if (std::strcmp(p, "/") != 0) return std::string(p);
  }
  return std::string(kSessionCollection);
}

// The collection's Locked property.
SecretResult<bool> collection_locked(Bus& bus, const std::string& path) {
  auto m = Message(dbus_message_new_method_call(kSecretsBus, path.c_str(), "org.freedesktop.DBus.Properties", "Get"));
  const char* iface = kCollectionIface;
  const char* prop = "Locked";
  dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
  auto r = bus.call(std::move(m));
  TRY(r);
  DBusMessageIter rit, var;
  // A reply without a boolean inside a variant counts as unlocked.
  if (!dbus_message_iter_init(r->get(), &rit) || dbus_message_iter_get_arg_type(&rit) != DBUS_TYPE_VARIANT)
    return false;
  dbus_message_iter_recurse(&rit, &var);
  if (dbus_message_iter_get_arg_type(&var) != DBUS_TYPE_BOOLEAN) return false;
  dbus_bool_t b = false;
  dbus_message_iter_get_basic(&var, &b);
  return static_cast<bool>(b);
}

// path_arg is the index of the prompt path in the reply: 1 for CreateItem's (item, prompt), 0 for
// Delete's (prompt). Any path other than "/" means the service asks for a prompt.
bool needs_prompt(const Message& reply, int path_arg) {
  DBusMessageIter it;
  if (!dbus_message_iter_init(reply.get(), &it)) return false;
  for (int i = 0; i < path_arg; ++i) dbus_message_iter_next(&it);
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_OBJECT_PATH) return false;
  const char* p = nullptr;
  dbus_message_iter_get_basic(&it, &p);
  return std::strcmp(p, "/") != 0;
}

// One text for every locked case, so callers cannot tell a locked collection from a requested
// prompt.
const char* kLockedText = "Platform secure storage failure: the keychain is locked";

}  // namespace

SecretResult<KeychainEntry> open_keychain_entry(std::string service, std::string account) {
  // An empty service gives "Invalid service: empty" and an empty account gives "Invalid user:
  // empty", both with no_entry false.
  if (service.empty() || account.empty())
    return ss_fail(fmt::format("Invalid {}: empty", service.empty() ? "service" : "user"));
  return KeychainEntry{std::move(service), std::move(account)};
}

SecretResult<void> secret_service_set(const KeychainEntry& e, const std::string& password,
                                      std::chrono::milliseconds call_timeout) {
  auto bus = Bus::connect(call_timeout);
  TRY(bus);
  auto session = open_session(*bus);
  TRY(session);
  auto coll = default_collection(*bus);
  TRY(coll);
  auto locked = collection_locked(*bus, *coll);
  TRY(locked);
  // The lock is checked before the item is built, so a locked default collection fails without any
  // CreateItem call.
  if (*locked) return ss_fail(kLockedText);

  auto m = Message(dbus_message_new_method_call(kSecretsBus, coll->c_str(), kCollectionIface, "CreateItem"));
  DBusMessageIter it, props, entry, var, secret, bytes;
  dbus_message_iter_init_append(m.get(), &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &props);
  {
    dbus_message_iter_open_container(&props, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* key = "org.freedesktop.Secret.Item.Label";
    const std::string label_text = fmt::format("{} ({})", e.service, e.account);
    const char* label = label_text.c_str();
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &var);
    dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &label);
    dbus_message_iter_close_container(&entry, &var);
    dbus_message_iter_close_container(&props, &entry);
  }
  {
    dbus_message_iter_open_container(&props, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* key = "org.freedesktop.Secret.Item.Attributes";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a{ss}", &var);
    append_attributes(&var, e);
    dbus_message_iter_close_container(&entry, &var);
    dbus_message_iter_close_container(&props, &entry);
  }
  dbus_message_iter_close_container(&it, &props);
  // The secret: (session, parameters, value, content type).
  dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &secret);
  const char* sp = session->c_str();
  dbus_message_iter_append_basic(&secret, DBUS_TYPE_OBJECT_PATH, &sp);
  // The parameters array stays empty, because the plain algorithm takes none.
  dbus_message_iter_open_container(&secret, DBUS_TYPE_ARRAY, "y", &bytes);
  dbus_message_iter_close_container(&secret, &bytes);
  dbus_message_iter_open_container(&secret, DBUS_TYPE_ARRAY, "y", &bytes);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(password.data());
  // The password bytes are written unchanged; the session is plain, so the value sent is the
  // secret itself.
  dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, static_cast<int>(password.size()));
  dbus_message_iter_close_container(&secret, &bytes);
  const char* ct = "text/plain";
  dbus_message_iter_append_basic(&secret, DBUS_TYPE_STRING, &ct);
  dbus_message_iter_close_container(&it, &secret);
  // replace true makes the service overwrite an item with the same attributes instead of adding a
  // second one.
  dbus_bool_t replace = true;
  dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &replace);

  auto r = bus->call(std::move(m));
  TRY(r);
  // A prompt is not run; it is reported as the locked error.
  if (needs_prompt(*r, 1)) return ss_fail(kLockedText);
  return {};
}

SecretResult<std::string> secret_service_get(const KeychainEntry& e, std::chrono::milliseconds call_timeout) {
  auto bus = Bus::connect(call_timeout);
  TRY(bus);
  auto found = search(*bus, e);
  TRY(found);
  // An item found only among the locked ones gives the locked error; no item at all gives the
  // no_entry error.
  if (found->unlocked.empty()) {
    if (!found->locked.empty()) return ss_fail(kLockedText);
    return ss_missing();
  }
  auto session = open_session(*bus);
  TRY(session);
  // With several unlocked matches, only the first path is read.
  auto m = method(found->unlocked.front().c_str(), kItemIface, "GetSecret");
  const char* sp = session->c_str();
  dbus_message_append_args(m.get(), DBUS_TYPE_OBJECT_PATH, &sp, DBUS_TYPE_INVALID);
  auto r = bus->call(std::move(m));
  TRY(r);
  DBusMessageIter it, st, bytes;
  if (!dbus_message_iter_init(r->get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT)
    return ss_fail("Platform secure storage failure: bad GetSecret reply");
  dbus_message_iter_recurse(&it, &st);
  dbus_message_iter_next(&st);  // session
  dbus_message_iter_next(&st);  // parameters
  if (dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_ARRAY)
    return ss_fail("Platform secure storage failure: bad GetSecret reply");
  dbus_message_iter_recurse(&st, &bytes);
  const unsigned char* data = nullptr;
  int n = 0;
  // The secret struct is (session, parameters, value, content type). After the first two members
  // are skipped, the value bytes are copied into the returned string.
  dbus_message_iter_get_fixed_array(&bytes, &data, &n);
  std::string out(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  return out;
}

SecretResult<void> secret_service_delete(const KeychainEntry& e, std::chrono::milliseconds call_timeout) {
  auto bus = Bus::connect(call_timeout);
  TRY(bus);
  auto found = search(*bus, e);
  TRY(found);
  if (found->unlocked.empty()) {
    if (!found->locked.empty()) return ss_fail(kLockedText);
    return ss_missing();
  }
  // Every unlocked match is deleted and locked matches are left in place. A failure stops the
  // loop, and earlier deletions stay done.
  for (const auto& path : found->unlocked) {
    auto r = bus->call(method(path.c_str(), kItemIface, "Delete"));
    TRY(r);
    // Delete answers (prompt); a prompt stops the loop with the locked error.
    if (needs_prompt(*r, 0)) return ss_fail(kLockedText);
  }
  return {};
}

}  // namespace korvelan::auth
