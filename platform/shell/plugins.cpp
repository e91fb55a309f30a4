#include "platform/shell/plugins.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"

namespace korvelan::shell {

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

void answer(const Reply& reply, Result<json> r) {
  if (r) reply.ok(dump(*r));
  else reply.error_text(r.error());
}

Result<std::string> str_arg(const json& args, const char* key, bool required = true) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    if (required) return fail(fmt::format("missing required key {}", key));
    return std::string();
  }
  if (!it->is_string()) return fail(fmt::format("invalid type for {}: expected a string", key));
  return it->get<std::string>();
}

// ---- image resources (plugin:image and plugin:resources)
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
std::mutex g_images_mutex;
std::unordered_map<std::uint32_t, Image> g_images;
std::uint32_t g_next_rid = 1;

json add_image(Image img) {
  std::lock_guard lock(g_images_mutex);
  const std::uint32_t rid = g_next_rid++;
  g_images[rid] = std::move(img);
  return rid;
}

Result<Image> image_from_pixbuf(GdkPixbuf* pb) {
  if (!pb) return fail("image could not be decoded");
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  Image img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* px = gdk_pixbuf_read_pixels(rgba);
  img.rgba.reserve(static_cast<std::size_t>(img.width) * img.height * 4);
  for (int y = 0; y < img.height; ++y) {
    img.rgba.insert(img.rgba.end(), px + static_cast<std::ptrdiff_t>(y) * stride,
                    px + static_cast<std::ptrdiff_t>(y) * stride + img.width * 4);
  }
  g_object_unref(rgba);
  return img;
}

Result<Image> image_from_bytes(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  if (!gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err) || !gdk_pixbuf_loader_close(loader, &err)) {
    std::string msg = err ? err->message : "image could not be decoded";
    if (err) g_error_free(err);
    g_object_unref(loader);
    return fail(msg);
  }
  auto img = image_from_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader));
  g_object_unref(loader);
  return img;
}

Result<std::vector<std::uint8_t>> byte_array(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return fail(fmt::format("missing required key {}", key));
  std::vector<std::uint8_t> out;
  out.reserve(it->size());
  for (const auto& b : *it) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return fail(fmt::format("invalid byte in {}", key));
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return out;
}

Result<json> image_command(std::string_view cmd, const json& args) {
  if (cmd == "new") {
    auto rgba = byte_array(args, "rgba");
    TRY(rgba);
    const auto w = args.value("width", std::uint64_t{0}), h = args.value("height", std::uint64_t{0});
    if (w == 0 || h == 0 || w > 65536 || h > 65536 || rgba->size() != w * h * 4) {
      return fail("image size does not match its RGBA bytes");
    }
    return add_image(Image{static_cast<int>(w), static_cast<int>(h), std::move(*rgba)});
  }
  if (cmd == "from_bytes") {
    auto bytes = byte_array(args, "bytes");
    TRY(bytes);
    auto img = image_from_bytes(*bytes);
    TRY(img);
    return add_image(std::move(*img));
  }
  if (cmd == "from_path") {
    auto path = str_arg(args, "path");
    TRY(path);
    GError* err = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(path->c_str(), &err);
    if (!pb) {
      std::string msg = err ? err->message : "image could not be read";
      if (err) g_error_free(err);
      return fail(msg);
    }
    auto img = image_from_pixbuf(pb);
    g_object_unref(pb);
    TRY(img);
    return add_image(std::move(*img));
  }
  const std::uint32_t rid = args.value("rid", std::uint32_t{0});
  std::lock_guard lock(g_images_mutex);
  auto it = g_images.find(rid);
  if (it == g_images.end()) return fail(fmt::format("no image with resource id {}", rid));
  if (cmd == "rgba") return json(it->second.rgba);
  return json{{"width", it->second.width}, {"height", it->second.height}};  // size
}

// ---- window
json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return json{{"name", model ? json(model) : json(nullptr)},
              {"size", {{"width", r.width * scale}, {"height", r.height * scale}}},
              {"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
              {"scaleFactor", scale}};
}

Result<json> window_command(Shell& shell, Window& w, std::string_view cmd, const json& args) {
  GtkWindow* win = w.window;
  if (!win) return fail("the window is gone");
  GtkWidget* widget = GTK_WIDGET(win);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);

  if (cmd == "close") {
    gtk_window_close(win);
    return json(nullptr);
  }
  if (cmd == "minimize") {
    gtk_window_iconify(win);
    return json(nullptr);
  }
  if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
    else gtk_window_maximize(win);
    return json(nullptr);
  }
  if (cmd == "start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer || !gdk) return fail("no pointer to drag with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    return json(nullptr);
  }
  if (cmd == "is_maximized") return json(gtk_window_is_maximized(win) != FALSE);
  if (cmd == "is_minimized") return json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (cmd == "is_fullscreen") return json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (cmd == "is_focused") return json(gtk_window_is_active(win) != FALSE);
  if (cmd == "is_decorated") return json(gtk_window_get_decorated(win) != FALSE);
  if (cmd == "is_resizable") return json(gtk_window_get_resizable(win) != FALSE);
  if (cmd == "is_visible") return json(gtk_widget_get_visible(widget) != FALSE);
  if (cmd == "is_enabled") return json(gtk_widget_get_sensitive(widget) != FALSE);
  if (cmd == "is_maximizable" || cmd == "is_minimizable") return json(gtk_window_get_resizable(win) != FALSE || cmd == "is_minimizable");
  if (cmd == "is_closable") return json(gtk_window_get_deletable(win) != FALSE);
  if (cmd == "is_always_on_top") return json((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (cmd == "title") return json(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
  if (cmd == "scale_factor") return json(scale);
  if (cmd == "inner_size" || cmd == "outer_size") {
    int width = 0, height = 0;
    if (cmd == "inner_size" && w.view) {
      width = gtk_widget_get_allocated_width(GTK_WIDGET(w.view));
      height = gtk_widget_get_allocated_height(GTK_WIDGET(w.view));
    } else {
      gtk_window_get_size(win, &width, &height);
    }
    return json{{"width", width * scale}, {"height", height * scale}};
  }
  if (cmd == "inner_position" || cmd == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(win, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  if (cmd == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return json(dark ? "dark" : "light");
  }
  if (cmd == "get_all_windows") return json(shell.window_labels());
  if (cmd == "current_monitor") return gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : json(nullptr);
  if (cmd == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (cmd == "available_monitors") {
    json list = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
  }
  if (cmd == "monitor_from_point") {
    const double x = args.value("x", 0.0), y = args.value("y", 0.0);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      const int s = gdk_monitor_get_scale_factor(m);
      if (x >= r.x * s && x < (r.x + r.width) * s && y >= r.y * s && y < (r.y + r.height) * s) return monitor_json(m);
    }
    return json(nullptr);
  }
  if (cmd == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  return fail(fmt::format("unknown window command {}", cmd));
}

// ---- path
Result<json> path_command(const ShellConfig& config, std::string_view cmd, const json& args) {
  if (cmd == "resolve_directory") {
    const std::string dir = args.contains("directory") && args["directory"].is_string() ? args["directory"].get<std::string>() : "";
    std::optional<fs::path> base;
    auto xdg = [](GUserDirectory d) -> std::optional<fs::path> {
      const char* p = g_get_user_special_dir(d);
      if (!p) return std::nullopt;
      return fs::path(p);
    };
    if (dir == "AppData" || dir == "AppLocalData") base = config.app_data_dir;
    else if (dir == "AppLog") base = config.app_log_dir;
    else if (dir == "AppConfig") base = fs::path(g_get_user_config_dir()) / config.app_id;
    else if (dir == "AppCache") base = fs::path(g_get_user_cache_dir()) / config.app_id;
    else if (dir == "Data" || dir == "LocalData") base = config.user_data_dir;
    else if (dir == "Config") base = fs::path(g_get_user_config_dir());
    else if (dir == "Cache") base = fs::path(g_get_user_cache_dir());
    else if (dir == "Home") base = fs::path(g_get_home_dir());
    else if (dir == "Temp") base = fs::path(g_get_tmp_dir());
    else if (dir == "Desktop") base = xdg(G_USER_DIRECTORY_DESKTOP);
    else if (dir == "Document") base = xdg(G_USER_DIRECTORY_DOCUMENTS);
    else if (dir == "Download") base = xdg(G_USER_DIRECTORY_DOWNLOAD);
    else if (dir == "Picture") base = xdg(G_USER_DIRECTORY_PICTURES);
    else if (dir == "Audio") base = xdg(G_USER_DIRECTORY_MUSIC);
    else if (dir == "Video") base = xdg(G_USER_DIRECTORY_VIDEOS);
    else if (dir == "Public") base = xdg(G_USER_DIRECTORY_PUBLIC_SHARE);
    else if (dir == "Template") base = xdg(G_USER_DIRECTORY_TEMPLATES);
    else return fail(fmt::format("unknown base directory {}", dir));
    if (!base) return fail("unknown path");
    auto rel = str_arg(args, "path", false);
    TRY(rel);
    return json((rel->empty() ? *base : (*base / *rel)).lexically_normal().string());
  }
  if (cmd == "join" || cmd == "resolve") {
    auto it = args.find("paths");
    if (it == args.end() || !it->is_array()) return fail("missing required key paths");
    fs::path out = cmd == "resolve" ? fs::current_path() : fs::path();
    for (const auto& p : *it) {
      if (!p.is_string()) return fail("invalid type for paths: expected strings");
      out /= p.get<std::string>();
    }
    return json(out.lexically_normal().string());
  }
  auto p = str_arg(args, "path");
  TRY(p);
  const fs::path path(*p);
  if (cmd == "normalize") return json(path.lexically_normal().string());
  if (cmd == "is_absolute") return json(path.is_absolute());
  if (cmd == "basename") {
    fs::path name = path.filename().empty() ? path.parent_path().filename() : path.filename();
    auto ext = str_arg(args, "ext", false);
    std::string base = name.string();
    if (ext && !ext->empty() && base.size() > ext->size() && base.ends_with(*ext)) base.resize(base.size() - ext->size());
    return json(base);
  }
  if (cmd == "dirname") return json(path.parent_path().string());
  if (cmd == "extname") {
    const std::string ext = path.extension().string();
    if (ext.empty()) return fail("the path has no extension");
    return json(ext.substr(1));
  }
  return fail(fmt::format("unknown path command {}", cmd));
}

// ---- dialog (answered when the user closes the dialog)
void add_filters(GtkFileChooser* chooser, const json& args) {
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
    if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array()) {
      for (const auto& e : *ex) {
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

struct DialogCall {
  Reply reply;
  bool multiple = false;
};

void dialog_command(Window& w, std::string_view cmd, const json& args, Reply reply) {
  const std::string title = args.value("title", std::string());
  if (cmd == "message") {
    const std::string kind = args.value("kind", std::string("info"));
    const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    const std::string buttons = args.value("buttons", std::string("Ok"));
    GtkWidget* dialog = gtk_message_dialog_new(w.window, GTK_DIALOG_MODAL, type,
                                               buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                               : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                                                     : GTK_BUTTONS_OK,
                                               "%s", args.value("message", std::string()).c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* call = new DialogCall{std::move(reply)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* c = static_cast<DialogCall*>(data);
                       c->reply.ok(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ? "true" : "false");
                       delete c;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     call);
    gtk_widget_show(dialog);
    return;
  }
  const bool save = cmd == "save";
  const bool directory = !save && args.value("directory", false);
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title.empty() ? (save ? "Save" : "Open") : title.c_str(), w.window,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  auto* call = new DialogCall{std::move(reply), !save && args.value("multiple", false)};
  gtk_file_chooser_set_select_multiple(chooser, call->multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, args);
  if (auto dp = args.find("defaultPath"); dp != args.end() && dp->is_string()) {
    const fs::path p(dp->get<std::string>());
    if (save && !p.filename().empty() && !fs::is_directory(p)) {
      if (!p.parent_path().empty()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    }
  }
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* c = static_cast<DialogCall*>(data);
                     json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       json list = json::array();
                       for (GSList* f = files; f; f = f->next) {
                         list.push_back(static_cast<char*>(f->data));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       if (c->multiple) result = list;
                       else if (!list.empty()) result = list[0];
                     }
                     c->reply.ok(dump(result));
                     delete c;
                     g_object_unref(d);
                   }),
                   call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

Result<json> log_command(const json& args) {
  auto msg = str_arg(args, "message");
  TRY(msg);
  // Levels as the UI numbers them: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
  const int level = args.value("level", 3);
  const log::Level l = level >= 5 ? log::Level::Error : level == 4 ? log::Level::Warn : level == 3 ? log::Level::Info
                       : level == 2                    ? log::Level::Debug
                                                       : log::Level::Trace;
  std::string target = "webview";
  if (auto loc = args.find("location"); loc != args.end() && loc->is_string()) target += ":" + loc->get<std::string>();
  log::write(l, target, *msg);
  return json(nullptr);
}

}  // namespace

void run_plugin(Shell& shell, Window& from, const std::string& key, const std::string& args_json, Reply reply) {
  json args;
  try {
    args = json::parse(args_json);
  } catch (const std::exception& e) {
    reply.error_text(fmt::format("invalid arguments for {}: {}", key, e.what()));
    return;
  }
  if (!args.is_object()) args = json::object();
  const auto bar = key.find('|');
  const std::string plugin = key.substr(7, bar - 7);
  const std::string cmd = key.substr(bar + 1);

  try {
    if (plugin == "menu" || plugin == "tray") {
      reply.error_text(fmt::format("{}: not supported by this shell", key));
    } else if (plugin == "updater") {
      reply.error_text(fmt::format("{}: not supported by this shell (the updater is not built)", key));
    } else if (plugin == "window") {
      answer(reply, window_command(shell, from, cmd, args));
    } else if (plugin == "event") {
      if (cmd == "listen") {
        answer(reply, json(args.value("handler", std::uint64_t{0})));
      } else if (cmd == "unlisten") {
        answer(reply, json(nullptr));
      } else {
        auto event = str_arg(args, "event");
        if (!event) return answer(reply, fail(event.error()));
        const json payload = args.contains("payload") ? args["payload"] : json(nullptr);
        if (cmd == "emit") shell.emit(*event, dump(payload));
        else {
          auto target = str_arg(args, "target");
          if (!target) return answer(reply, fail(target.error()));
          shell.emit_to(*target, *event, dump(payload));
        }
        answer(reply, json(nullptr));
      }
    } else if (plugin == "dialog") {
      dialog_command(from, cmd, args, std::move(reply));
    } else if (plugin == "app") {
      if (cmd == "name") answer(reply, json(shell.config().app_name));
      else if (cmd == "version" || cmd == "shell_version") answer(reply, json(shell.config().version));
      else if (cmd == "identifier") answer(reply, json(shell.config().app_id));
      else if (cmd == "bundle_type") answer(reply, json(nullptr));
      else answer(reply, json(nullptr));  // register_listener, remove_listener: nothing to listen for here
    } else if (plugin == "path") {
      answer(reply, path_command(shell.config(), cmd, args));
    } else if (plugin == "log") {
      answer(reply, log_command(args));
    } else if (plugin == "opener") {
      auto url = str_arg(args, "url");
      if (!url) return answer(reply, fail(url.error()));
      if (!shell.config().open_url) return answer(reply, fail("no URL opener is available"));
      auto opened = shell.config().open_url(*url);
      answer(reply, opened ? Result<json>(json(nullptr)) : Result<json>(fail(opened.error())));
    } else if (plugin == "deep-link") {
      json links = json::array();
      const std::string prefix = shell.config().link_scheme + ":";
      for (const auto& a : shell.start_args()) {
        if (!shell.config().link_scheme.empty() && g_ascii_strncasecmp(a.c_str(), prefix.c_str(), prefix.size()) == 0)
          links.push_back(a);
      }
      answer(reply, links.empty() ? json(nullptr) : links);
    } else if (plugin == "image") {
      answer(reply, image_command(cmd, args));
    } else if (plugin == "resources") {
      const std::uint32_t rid = args.value("rid", std::uint32_t{0});
      std::lock_guard lock(g_images_mutex);
      g_images.erase(rid);
      answer(reply, json(nullptr));
    } else if (plugin == "webview") {
      if (cmd == "get_all_webviews") {
        json list = json::array();
        for (const auto& l : shell.window_labels()) list.push_back({{"label", l}, {"windowLabel", l}});
        answer(reply, list);
      } else if (!from.view) {
        answer(reply, fail("the webview is gone"));
      } else if (cmd == "webview_size") {
        const int s = gtk_widget_get_scale_factor(GTK_WIDGET(from.view));
        answer(reply, json{{"width", gtk_widget_get_allocated_width(GTK_WIDGET(from.view)) * s},
                           {"height", gtk_widget_get_allocated_height(GTK_WIDGET(from.view)) * s}});
      } else if (cmd == "webview_position") {
        answer(reply, json{{"x", 0}, {"y", 0}});
      } else {  // internal_toggle_devtools
        WebKitSettings* s = webkit_web_view_get_settings(from.view);
        webkit_settings_set_enable_developer_extras(s, TRUE);
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(from.view);
        if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector)) {
          webkit_web_inspector_close(inspector);
        } else {
          webkit_web_inspector_show(inspector);
        }
        answer(reply, json(nullptr));
      }
    } else {
      reply.error_text(fmt::format("{}: not supported by this shell", key));
    }
  } catch (const std::exception& e) {
    reply.error_text(fmt::format("{} failed: {}", key, e.what()));
  }
}

}  // namespace korvelan::shell
