/*
 * Hosts the program's web UI in a GTK window that holds a WebKit view. Bundled assets are served
 * through a custom URI scheme. Page calls arrive through a script message handler and go either to
 * the plugin dispatcher or to the program's own commands. Events go back to the page by evaluating
 * script in it. Shell::run creates the GtkApplication, and its first activate builds the web
 * context, registers the scheme and creates the main window; later activations and second
 * instances only raise that window. Replies and events may start on any thread, and run_on_main
 * posts their WebKit work to the GLib main loop.
 */
#include "platform/shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/access.hpp"
#include "platform/shell/assets.hpp"

namespace korvelan::shell {

namespace {
constexpr const char* kTarget = "korvelan_lib";
// The signal detail "script-message-with-reply-received::korvelan" in create_main_window repeats
// this name literally, so the two must change together.
constexpr const char* kHandlerName = "korvelan";

// Serialises the text as a JSON string literal, quoted and escaped, so it can sit inside a reply
// envelope or a generated script.
std::string json_string(std::string_view text) {
  return json::dump(nlohmann::ordered_json(std::string(text)));
}
}  // namespace

// The text reaches the page as the "error" member of a failure envelope built in make_reply.
void Reply::error_text(std::string_view text) const { send(false, json_string(text)); }

// The callable is moved to the heap because the idle source outlives this call. The source runs
// once (G_SOURCE_REMOVE), and its destroy notify frees the callable even if the source never runs.
void run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// self lets the scheme handler, which receives only the Impl, reach the config. ready makes the
// setup in activate happen once.
struct Shell::Impl {
  Shell* self = nullptr;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  // The transparent comparator lets window() look labels up by string_view without building a
  // std::string.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  bool ready = false;
  AssetSource assets;
  // Injected at document start into the top frame of every page the main view loads.
  std::string bridge_script{generated::kBridgeScript};
};

namespace {

// One pending answer to the page; the WebKit objects are only touched on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Set by the first send, whether it succeeds or not. The destructor reads it to decide whether
  // the page still needs an answer.
  std::atomic<bool> sent{false};
  // Runs when the last copy of the Reply is dropped. If nothing was sent, the page gets an error
  // so its call does not wait forever. The fields are copied out first because this object is gone
  // by the time the posted lambda runs.
  ~PendingReply() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    const bool answered = sent.load();
    run_on_main([r, c, answered] {
      if (!answered) webkit_script_message_reply_return_error_message(r, "the command ended without a reply");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

// The references taken here keep the WebKit reply and context alive after the signal handler
// returns; PendingReply releases them. The returned closure builds the envelope as text: ok with
// "42" gives {"ok":true,"value":42}, and an empty json gives {"ok":false,"error":null} on failure.
// The page receives the envelope as a JS string.
Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  auto pending = std::make_shared<PendingReply>();
  pending->reply = reply;
  pending->context = context;
  return Reply{[pending](bool ok, std::string json) {
    // exchange makes the first send win even when two threads answer at once; any later send is
    // ignored.
    if (pending->sent.exchange(true)) return;
    std::string envelope = ok ? "{\"ok\":true,\"value\":" + (json.empty() ? std::string("null") : json) + "}"
                              : "{\"ok\":false,\"error\":" + (json.empty() ? std::string("null") : json) + "}";
    // Capturing pending keeps the reply and context referenced until the main thread has delivered
    // the value.
    run_on_main([pending, envelope = std::move(envelope)] {
      JSCValue* v = jsc_value_new_string(pending->context, envelope.c_str());
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    });
  }};
}

// ok becomes true only when obj is an object and the property holds a string. A missing property,
// a number, or a non-object obj gives an empty result with ok false.
std::string property_string(JSCValue* obj, const char* name, bool& ok) {
  ok = false;
  if (!jsc_value_is_object(obj)) return {};
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
    ok = true;
  }
  if (v) g_object_unref(v);
  return out;
}

// Holds a label rather than a Window pointer, so each message looks the window up again and a
// destroyed window shows up as null instead of a dangling pointer.
struct MessageTarget {
  Shell* shell;
  std::string label;
};

// The Reply is made before any check, so every path answers the page. Returning TRUE tells WebKit
// the reply will be given, possibly later and from another thread.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  Reply r = make_reply(reply, jsc_value_get_context(value));
  Window* w = target->shell->window(target->label);
  bool ok_cmd = false, ok_args = false;
  const std::string cmd = property_string(value, "cmd", ok_cmd);
  const std::string args = property_string(value, "args", ok_args);
  if (!w) {
    r.error_text("the calling window is gone");
  } else if (!ok_cmd || !ok_args) {
    r.error_text("malformed bridge message: expected {cmd, args} as texts");
  } else {
    target->shell->handle_call(*w, cmd, args, r);
  }
  return TRUE;
}

// Parses the URI leniently (encoded, non-DNS host). Assets are served only for the configured
// asset_host. An unparsable URI keeps path "/" and fails as "unknown host"; every failure finishes
// the request as G_IO_ERROR_NOT_FOUND with the message.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr);
  std::string path = "/";
  bool our_host = false;
  if (parsed) {
    path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "/";
    our_host = g_strcmp0(g_uri_get_host(parsed), impl->self->config().asset_host.c_str()) == 0;
    g_uri_unref(parsed);
  }
  Result<AssetResponse> r = our_host ? serve(impl->assets, path) : fail(std::string("unknown host"));
  if (!r) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", r.error().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The body is moved to the heap and owned by the GBytes, whose free function deletes it once the
  // stream and bytes are released.
  auto* body = new std::string(std::move(r->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, r->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r->mime.c_str());
  // The Content-Security-Policy header is added only when the asset source gave one.
  if (!r->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", r->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A remote command line comes from a second launch forwarded to this primary instance; with
// G_APPLICATION_NON_UNIQUE none arrive. Without an on_second_instance hook, the main window is
// raised. The 0 returned is the exit status given to the invoking process.
int on_command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (g_application_command_line_get_is_remote(cmdline)) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    if (shell->config().on_second_instance) {
      shell->config().on_second_instance(*shell, std::move(args), cwd ? cwd : "");
    } else {
      shell->bring_to_front("main");
    }
    return 0;
  }
  g_application_activate(app);
  return 0;
}

}  // namespace

// setenv overwrites any existing value. Only web processes started after this call inherit it.
void set_local_ui_environment() {
  // The web process draws into shared memory, not DMA-BUF buffers: a local page needs no GPU path.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
}

// The window shows one local page: what a browser keeps for many pages of the web (a memory
// cache sized for browsing, the back/forward page cache, media, WebGL, GPU compositing) only costs
// memory and start time here.
WebKitWebContext* local_ui_context() {
  // The context takes the settings as a construction property, so they can be freed right after.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  // The web process drops its caches once it holds more than this (MB).
  webkit_memory_pressure_settings_set_memory_limit(pressure, 96);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // The smallest cache model, suited to showing one local document.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

// The caller owns the returned settings; create_main_window drops its reference once the view
// holds them.
WebKitSettings* local_ui_settings() {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_enable_page_cache(s, FALSE);
  webkit_settings_set_enable_media(s, FALSE);
  webkit_settings_set_enable_media_stream(s, FALSE);
  webkit_settings_set_enable_mediasource(s, FALSE);
  webkit_settings_set_enable_encrypted_media(s, FALSE);
  webkit_settings_set_enable_webaudio(s, FALSE);
  webkit_settings_set_enable_webgl(s, FALSE);
  webkit_settings_set_enable_webrtc(s, FALSE);
  webkit_settings_set_enable_2d_canvas_acceleration(s, FALSE);
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return s;
}

Shell::Shell(ShellConfig config) : config_(std::move(config)), origin_(config_.origin()), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->assets.set_connect_origins(config_.connect_origins);
  if (config_.start_url.empty()) config_.start_url = origin_ + "/index.html";
}

// The main window's destroy handler has already released its content manager and erased its entry,
// so only windows still listed are released here.
Shell::~Shell() {
  for (auto& [label, w] : impl_->windows) {
    (void)label;
    if (w->content) g_object_unref(w->content);
  }
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->app) g_object_unref(impl_->app);
}

bool Shell::is_local_content(std::string_view uri, std::string_view origin) {
  if (origin.empty()) return false;
  const std::string prefix = std::string(origin) + "/";
  return uri == origin || uri.substr(0, prefix.size()) == prefix;
}

Window* Shell::window(std::string_view label) {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

std::vector<std::string> Shell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

// Showing, deiconifying and presenting covers a window that is hidden, minimised or behind others.
// Returns false for an unknown label.
bool Shell::bring_to_front(std::string_view label) {
  Window* w = window(label);
  if (!w) return false;
  gtk_widget_show(GTK_WIDGET(w->window));
  gtk_window_deiconify(w->window);
  gtk_window_present(w->window);
  return true;
}

// Does nothing before run has created the application.
void Shell::quit() {
  if (impl_->app) g_application_quit(G_APPLICATION(impl_->app));
}

// The label is a pattern passed to glob_match; emit uses "*". The script checks for the bridge
// first, so a page without it ignores the event. The map and the views are walked on the main
// thread, and the captured this requires the Shell to outlive the posted work.
void Shell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  if (!nlohmann::json::accept(payload_json)) {
    log::warn(kTarget, "event {} dropped: its payload is not JSON", event);
    return;
  }
  std::string script = fmt::format("window.__KORVELAN__ && window.__KORVELAN__._deliver({}, {});",
                                   json_string(event), payload_json);
  run_on_main([this, label = std::string(label), script = std::move(script)] {
    for (auto& [l, w] : impl_->windows) {
      if (!glob_match(label, l) || !w->view) continue;
      const char* uri = webkit_web_view_get_uri(w->view);
      // Events carry application data: only our own UI receives them.
      if (!is_local_content(uri ? uri : "")) continue;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void Shell::emit(std::string_view event, std::string payload_json) { emit_to("*", event, std::move(payload_json)); }

// Commands with the "plugin:" prefix are checked by admit_plugin_call, using the window label and
// whether it shows local content, and then go to config_.plugins. All other commands need the main
// window with local content. A handler that drops the Reply unsent still answers the page, through
// the PendingReply destructor.
void Shell::handle_call(Window& from, const std::string& cmd, const std::string& args_json, Reply reply) {
  const char* uri = from.view ? webkit_web_view_get_uri(from.view) : nullptr;
  const bool local = is_local_content(uri ? uri : "");
  const bool plugin = cmd.rfind("plugin:", 0) == 0;
  if (plugin) {
    if (auto admitted = admit_plugin_call(config_.access, cmd, from.label, local); !admitted) {
      reply.error_text(admitted.error());
      return;
    }
    if (!config_.plugins) {
      reply.error_text(fmt::format("{}: not supported by this shell", cmd));
      return;
    }
    config_.plugins(*this, from, cmd, args_json, std::move(reply));
    return;
  }
  // The program's own commands are served only to the embedded UI of the main window.
  if (from.label != "main" || !local) {
    reply.error_text(fmt::format("{} not allowed: commands are accepted only from the embedded UI", cmd));
    return;
  }
  if (!config_.commands) {
    reply.error_text(fmt::format("unknown command {}", cmd));
    return;
  }
  config_.commands(cmd, args_json, std::move(reply));
}
namespace {

// Stores the monotonic time of the latest request to the page.
constexpr char kCloseAskedAtKey[] = "korvelan-close-asked-at";
// 5 * 1,000,000 µs, that is 5 seconds.
constexpr gint64 kCloseGraceUs = 5 * G_USEC_PER_SEC;
// Evaluates to true only when the page defines the handler, which it calls in passing.
constexpr char kCloseRequestScript[] =
    "typeof window.__korvelanCloseRequested === 'function' ? (window.__korvelanCloseRequested(), true) : false";

// The mark lets the delete-event that gtk_window_close raises go through instead of asking the
// page again.
void close_confirmed(GtkWindow* win) {
  g_object_set_data(G_OBJECT(win), kCloseConfirmedKey, GINT_TO_POINTER(1));
  gtk_window_close(win);
}

// A failed evaluation counts as not handled. The window may have begun destruction while waiting,
// so it is closed only if it has not. The reference taken when the request was sent is released
// here.
void on_close_request_answered(GObject* view, GAsyncResult* result, gpointer data) {
  auto* win = static_cast<GtkWindow*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const bool handled = value && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  // The page takes the close over (it stores the edits, then closes); otherwise close now.
  if (!handled && !gtk_widget_in_destruction(GTK_WIDGET(win))) close_confirmed(win);
  g_object_unref(win);
}

// Returning FALSE lets GTK destroy the window; TRUE keeps it open. Trace: a close at 0 s stamps 0
// and asks the page. A close at 3 s is within 5 s, so it stamps 3 and asks again. A close at 9 s
// is 6 s after the last stamp, so it returns FALSE.
gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  if (g_object_get_data(G_OBJECT(widget), kCloseConfirmedKey)) return FALSE;
  const gint64 now = g_get_monotonic_time();
  auto* asked = static_cast<gint64*>(g_object_get_data(G_OBJECT(widget), kCloseAskedAtKey));
  if (asked && now - *asked > kCloseGraceUs) return FALSE;
  if (!asked) {
    asked = g_new(gint64, 1);
    g_object_set_data_full(G_OBJECT(widget), kCloseAskedAtKey, asked, g_free);
  }
  *asked = now;
  webkit_web_view_evaluate_javascript(view, kCloseRequestScript, -1, nullptr, nullptr, nullptr,
                                      on_close_request_answered, g_object_ref(widget));
  return TRUE;
}

}  // namespace


// The content manager gets the bridge script and message handler before the view is created,
// because the view takes the manager at construction. The icon is 32×32 RGBA with 8 bits per
// channel and 128-byte rows, so kWindowIcon must hold 4096 bytes. It has no free function, so its
// data must outlive the pixbuf.
void Shell::create_main_window() {
  auto w = std::make_unique<Window>();
  w->label = "main";
  GtkWidget* win = gtk_application_window_new(impl_->app);
  w->window = GTK_WINDOW(win);
  gtk_window_set_title(w->window, config_.window_title.c_str());
  gtk_window_set_default_size(w->window, config_.window_width, config_.window_height);
  gtk_window_set_decorated(w->window, FALSE);
  gtk_window_set_resizable(w->window, TRUE);
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(generated::kWindowIcon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                             32 * 4, nullptr, nullptr);
  gtk_window_set_icon(w->window, icon);
  g_object_unref(icon);

  w->content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(impl_->bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr);
  // Freed by the closure's destroy notify when the signal is disconnected.
  auto* target = new MessageTarget{this, w->label};
  g_signal_connect_data(w->content, "script-message-with-reply-received::korvelan", G_CALLBACK(on_script_message),
                        target, [](gpointer p, GClosure*) { delete static_cast<MessageTarget*>(p); },
                        static_cast<GConnectFlags>(0));

  WebKitSettings* settings = local_ui_settings();
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                         w->content, "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  // Once this runs, window("main") returns null, and later page calls get "the calling window is
  // gone".
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Shell::Impl*>(data);
                     auto it = impl->windows.find("main");
                     if (it != impl->windows.end()) {
                       if (it->second->content) g_object_unref(it->second->content);
                       impl->windows.erase(it);
                     }
                   }),
                   impl_.get());
  // A close from the window manager (a shortcut, the task bar) first lets the page store what is
  // being edited; the page then closes the window itself. A page without a handler, or one that
  // has not closed the window within a few seconds of the request, is not waited for again.
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), w->view);
  webkit_web_view_load_uri(w->view, config_.start_url.c_str());
  gtk_widget_show_all(win);
  gtk_window_present(w->window);
  // Moving the unique_ptr leaves the Window at its address, so the view pointer given to the
  // delete-event handler stays valid.
  impl_->windows["main"] = std::move(w);
}

// Stores the start arguments, then blocks in g_application_run until quit. The scheme is
// registered, and marked secure and CORS-enabled, before the main window loads its start URL. If
// on_ready fails, its message goes to stderr and the process exits with status 1.
int Shell::run(int argc, char** argv) {
  start_args_.assign(argv, argv + argc);
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!config_.single_instance) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  impl_->app = gtk_application_new(config_.app_id.c_str(), flags);
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(on_command_line), this);
  g_signal_connect(impl_->app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* self = static_cast<Shell*>(data);
                     if (self->config_.on_shutdown) self->config_.on_shutdown();
                   }),
                   this);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* self = static_cast<Shell*>(data);
                     auto* impl = self->impl_.get();
                     if (impl->ready) {
                       self->bring_to_front("main");
                       return;
                     }
                     impl->ready = true;
                     impl->context = local_ui_context();
                     webkit_web_context_register_uri_scheme(impl->context, self->config_.asset_scheme.c_str(),
                                                            on_scheme_request, impl, nullptr);
                     WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl->context);
                     webkit_security_manager_register_uri_scheme_as_secure(sm, self->config_.asset_scheme.c_str());
                     webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, self->config_.asset_scheme.c_str());
                     self->create_main_window();
                     if (self->config_.on_ready) {
                       if (auto r = self->config_.on_ready(*self); !r) {
                         std::fprintf(stderr, "%s\n", r.error().c_str());
                         std::fflush(stderr);
                         std::exit(1);
                       }
                     }
                   }),
                   this);
  return g_application_run(G_APPLICATION(impl_->app), argc, argv);
}

}  // namespace korvelan::shell
