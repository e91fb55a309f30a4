/*
 * Implements the shell's plugin commands on GTK, GDK and WebKitGTK: window actions and queries,
 * monitor and cursor geometry, base directories and lexical path operations, native dialogs,
 * webview logging, deep links, image resources and webview queries. Window functions go through
 * gtk_window_of, which fails once the window pointer is cleared, and sizes and positions are
 * multiplied by the GDK scale factor. Dialogs are built on the main thread through run_on_main and
 * answer through a callback when the user responds. Images live in a process-wide map keyed by
 * resource id and guarded by one mutex.
 */
#include "platform/shell/plugins.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace korvelan::shell::plugins {

namespace {

namespace fs = std::filesystem;

// ---- image resources
struct Image {
  // Pixels are packed RGBA, four bytes each, row after row with no padding, so rgba holds width *
  // height * 4 bytes.
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
// The map and the id counter are shared by every image function and touched only under this mutex.
// Ids count up from 1.
std::mutex g_images_mutex;
std::unordered_map<std::uint32_t, Image> g_images;
std::uint32_t g_next_rid = 1;

std::uint32_t add_image(Image img) {
  std::lock_guard lock(g_images_mutex);
  const std::uint32_t rid = g_next_rid++;
  g_images[rid] = std::move(img);
  return rid;
}

Result<Image> image_from_pixbuf(GdkPixbuf* pb) {
  if (!pb) return fail("image could not be decoded");
  // A pixbuf without alpha gets an opaque alpha channel added so that each pixel is four bytes.
  // Either way `rgba` holds its own reference, released at the end, and the caller keeps ownership
  // of pb.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  Image img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* px = gdk_pixbuf_read_pixels(rgba);
  img.rgba.reserve(static_cast<std::size_t>(img.width) * img.height * 4);
  // Rows are copied one at a time because the rowstride may exceed width * 4; only the first width
  // * 4 bytes of each row are taken.
  for (int y = 0; y < img.height; ++y) {
    img.rgba.insert(img.rgba.end(), px + static_cast<std::ptrdiff_t>(y) * stride,
                    px + static_cast<std::ptrdiff_t>(y) * stride + img.width * 4);
  }
  g_object_unref(rgba);
  return img;
}

Result<Image> decode_image(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  // A failing write skips the close. Either failure frees the loader and reports the GError
  // message or a generic one.
  if (!gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err) || !gdk_pixbuf_loader_close(loader, &err)) {
    std::string msg = err ? err->message : "image could not be decoded";
    if (err) g_error_free(err);
    g_object_unref(loader);
    return fail(msg);
  }
  // The pixels are copied out before the loader, which owns this pixbuf, is released.
  auto img = image_from_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader));
  g_object_unref(loader);
  return img;
}

Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  // Geometry is in logical units, and multiplying by the scale factor gives physical pixels: a
  // 1920 x 1080 monitor at scale 2 reports 3840 x 2160. A missing model becomes JSON null.
  const int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", {{"width", r.width * scale}, {"height", r.height * scale}}},
              {"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
              {"scaleFactor", scale}};
}

Result<GtkWindow*> gtk_window_of(Window& w) {
  if (!w.window) return fail("the window is gone");
  return w.window;
}

GdkDisplay* display_of(GtkWindow* win) { return gtk_widget_get_display(GTK_WIDGET(win)); }

struct DialogCall {
  std::function<void(Json)> done;
  bool multiple = false;
};

}  // namespace

// ---- window
Result<void> window_act(Window& w, WindowAction action) {
  auto win = gtk_window_of(w);
  TRY(win);
  switch (action) {
    case WindowAction::close:
      // The window carries kCloseConfirmedKey before gtk_window_close runs, so code handling the
      // resulting close request can read that it came from this action.
      g_object_set_data(G_OBJECT(*win), kCloseConfirmedKey, GINT_TO_POINTER(1));
      gtk_window_close(*win);
      break;
    case WindowAction::minimize: gtk_window_iconify(*win); break;
    case WindowAction::toggle_maximize:
      if (gtk_window_is_maximized(*win)) gtk_window_unmaximize(*win);
      else gtk_window_maximize(*win);
      break;
    case WindowAction::start_dragging: {
      GdkSeat* seat = gdk_display_get_default_seat(display_of(*win));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      // Dragging needs the default seat's pointer and a realized GDK window; the drag starts with
      // button 1 at the pointer's current screen position.
      if (!pointer || !gtk_widget_get_window(GTK_WIDGET(*win))) return fail("no pointer to drag with");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(*win, 1, x, y, GDK_CURRENT_TIME);
      break;
    }
  }
  return {};
}

Result<bool> window_flag(Window& w, WindowFlag flag) {
  auto win = gtk_window_of(w);
  TRY(win);
  GtkWidget* widget = GTK_WIDGET(*win);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // Without a GDK window the state is empty, so minimized, fullscreen and always-on-top all report
  // false.
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  switch (flag) {
    case WindowFlag::maximized: return gtk_window_is_maximized(*win) != FALSE;
    case WindowFlag::minimized: return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    case WindowFlag::fullscreen: return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    case WindowFlag::focused: return gtk_window_is_active(*win) != FALSE;
    case WindowFlag::decorated: return gtk_window_get_decorated(*win) != FALSE;
    case WindowFlag::resizable:
    // Maximizable shares the resizable answer, and minimizable is always true; neither is read
    // from GTK.
    case WindowFlag::maximizable: return gtk_window_get_resizable(*win) != FALSE;
    case WindowFlag::visible: return gtk_widget_get_visible(widget) != FALSE;
    case WindowFlag::enabled: return gtk_widget_get_sensitive(widget) != FALSE;
    case WindowFlag::minimizable: return true;
    case WindowFlag::closable: return gtk_window_get_deletable(*win) != FALSE;
    case WindowFlag::always_on_top: return (state & GDK_WINDOW_STATE_ABOVE) != 0;
  }
  return false;
}

Result<std::string> window_title(Window& w) {
  auto win = gtk_window_of(w);
  TRY(win);
  const char* title = gtk_window_get_title(*win);
  return std::string(title ? title : "");
}

Result<int> window_scale_factor(Window& w) {
  auto win = gtk_window_of(w);
  TRY(win);
  return gtk_widget_get_scale_factor(GTK_WIDGET(*win));
}

Result<Json> window_size(Window& w, bool inner) {
  auto win = gtk_window_of(w);
  TRY(win);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(*win));
  int width = 0, height = 0;
  // The inner size is the webview's allocation, falling back to the window size when there is no
  // webview. For example, 800 x 600 at scale 2 gives 1600 x 1200.
  if (inner && w.view) {
    width = gtk_widget_get_allocated_width(GTK_WIDGET(w.view));
    height = gtk_widget_get_allocated_height(GTK_WIDGET(w.view));
  } else {
    gtk_window_get_size(*win, &width, &height);
  }
  return Json{{"width", width * scale}, {"height", height * scale}};
}

Result<Json> window_position(Window& w) {
  auto win = gtk_window_of(w);
  TRY(win);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(*win));
  int x = 0, y = 0;
  gtk_window_get_position(*win, &x, &y);
  return Json{{"x", x * scale}, {"y", y * scale}};
}

std::string window_theme() {
  gboolean dark = FALSE;
  // Reports the prefer-dark-theme setting of the default GTK settings, not the colours of the
  // theme in use.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark ? "dark" : "light";
}

Result<Json> current_monitor(Window& w) {
  auto win = gtk_window_of(w);
  TRY(win);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(*win));
  return gdk ? monitor_json(gdk_display_get_monitor_at_window(display_of(*win), gdk)) : Json(nullptr);
}

Result<Json> primary_monitor(Window& w) {
  auto win = gtk_window_of(w);
  TRY(win);
  return monitor_json(gdk_display_get_primary_monitor(display_of(*win)));
}

Result<Json> available_monitors(Window& w) {
  auto win = gtk_window_of(w);
  TRY(win);
  GdkDisplay* display = display_of(*win);
  Json list = Json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  return list;
}

Result<Json> monitor_from_point(Window& w, double x, double y) {
  auto win = gtk_window_of(w);
  TRY(win);
  GdkDisplay* display = display_of(*win);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    const int s = gdk_monitor_get_scale_factor(m);
    // The point is in physical pixels and is tested against each monitor's rectangle scaled the
    // same way, with the right and bottom edges excluded. A 1920-wide monitor at x 1920, scale 1,
    // holds x 1920 but not x 3840. The first match wins; no match gives null.
    if (x >= r.x * s && x < (r.x + r.width) * s && y >= r.y * s && y < (r.y + r.height) * s) return monitor_json(m);
  }
  return Json(nullptr);
}

Result<Json> cursor_position(Window& w) {
  auto win = gtk_window_of(w);
  TRY(win);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(*win));
  GdkSeat* seat = gdk_display_get_default_seat(display_of(*win));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  // The position is taken on the pointer's screen and scaled by this window's factor; with no
  // pointer the answer is 0, 0.
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  return Json{{"x", x * scale}, {"y", y * scale}};
}

// ---- path
Result<std::string> resolve_directory(const ShellConfig& config, const std::string& dir,
                                      const std::optional<std::string>& path) {
  std::optional<fs::path> base;
  auto xdg = [](GUserDirectory d) -> std::optional<fs::path> {
    const char* p = g_get_user_special_dir(d);
    if (!p) return std::nullopt;
    return fs::path(p);
  };
  // AppData and AppLocalData share one folder, as do Data and LocalData. AppConfig and AppCache
  // append the app id to the user's config or cache folder.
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
  // An XDG folder that is not set ends here.
  if (!base) return fail("unknown path");
  // Normalization is purely lexical and never reads the disk. AppConfig with "a/../b.json" gives
  // <config dir>/<app id>/b.json, and a missing or empty path gives the base itself.
  return (!path || path->empty() ? *base : (*base / *path)).lexically_normal().string();
}

Result<std::string> join_paths(const std::vector<std::string>& parts, bool from_working_directory) {
  // Parts are joined in order onto the working directory or onto nothing, then normalized; {"a",
  // "..", "b"} gives "b".
  fs::path out = from_working_directory ? fs::current_path() : fs::path();
  for (const auto& p : parts) out /= p;
  return out.lexically_normal().string();
}

std::string normalize_path(const std::string& path) { return fs::path(path).lexically_normal().string(); }

bool is_absolute_path(const std::string& path) { return fs::path(path).is_absolute(); }

std::string path_basename(const std::string& path, const std::optional<std::string>& ext) {
  const fs::path p(path);
  // A trailing separator leaves an empty filename, so "dir/sub/" gives "sub". The extension is cut
  // only from a longer name: "x.txt" with ".txt" gives "x", but ".txt" stays.
  std::string base = (p.filename().empty() ? p.parent_path().filename() : p.filename()).string();
  if (ext && !ext->empty() && base.size() > ext->size() && base.ends_with(*ext)) base.resize(base.size() - ext->size());
  return base;
}

std::string path_dirname(const std::string& path) { return fs::path(path).parent_path().string(); }

Result<std::string> path_extname(const std::string& path) {
  const std::string ext = fs::path(path).extension().string();
  if (ext.empty()) return fail("the path has no extension");
  // The std::filesystem extension keeps its dot, which is dropped here: "a.tar.gz" gives "gz". A
  // name like ".bashrc" has no extension and fails.
  return ext.substr(1);
}

// ---- dialog (answered when the user closes the dialog)
void message_dialog(Shell& shell, const std::string& window_label, MessageDialog d, std::function<void(bool)> done) {
  // The shell is captured by reference, so it must outlive the queued call. The window is looked
  // up again on the main thread, and if it is gone the dialog opens without a parent.
  run_on_main([&shell, window_label, d = std::move(d), done = std::move(done)]() mutable {
    Window* w = shell.window(window_label);
    const GtkMessageType type = d.kind == "error" ? GTK_MESSAGE_ERROR : d.kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(w ? w->window : nullptr, GTK_DIALOG_MODAL, type,
                                               d.buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                               : d.buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                                                       : GTK_BUTTONS_OK,
                                               "%s", d.message.c_str());
    if (!d.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    // The callback moves to the heap so it lives until the response signal. The handler calls it
    // once, with true only for OK or Yes (closing the dialog gives false), then frees it and
    // destroys the dialog.
    auto* call = new std::function<void(bool)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                       auto* c = static_cast<std::function<void(bool)>*>(data);
                       (*c)(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                       delete c;
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                     }),
                     call);
    gtk_widget_show(dialog);
  });
}

void file_dialog(Shell& shell, const std::string& window_label, FileDialog d, std::function<void(Json)> done) {
  run_on_main([&shell, window_label, d = std::move(d), done = std::move(done)]() mutable {
    Window* w = shell.window(window_label);
    // Directory choice and multiple selection apply only to open dialogs; a save dialog picks one
    // file and asks before overwriting.
    const bool directory = !d.save && d.directory;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        d.title.empty() ? (d.save ? "Save" : "Open") : d.title.c_str(), w ? w->window : nullptr,
        d.save ? GTK_FILE_CHOOSER_ACTION_SAVE : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    auto* call = new DialogCall{std::move(done), !d.save && d.multiple};
    gtk_file_chooser_set_select_multiple(chooser, call->multiple);
    if (d.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (d.default_path) {
      const fs::path p(*d.default_path);
      // For a save whose path is not an existing directory, the folder is preset from the parent
      // and the name from the last part. Any other default path becomes the starting folder.
      if (d.save && !p.filename().empty() && !fs::is_directory(p)) {
        if (!p.parent_path().empty()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      } else {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      }
    }
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, gpointer data) {
                       auto* c = static_cast<DialogCall*>(data);
                       Json result = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
                         Json list = Json::array();
                         for (GSList* f = files; f; f = f->next) {
                           list.push_back(static_cast<char*>(f->data));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                         // An accepted dialog yields an array of paths when multiple selection is
                         // on, and otherwise the first path or null. A cancelled dialog yields
                         // null. Strings are copied into the JSON before g_free.
                         if (c->multiple) result = list;
                         else if (!list.empty()) result = list[0];
                       }
                       c->done(std::move(result));
                       delete c;
                       // The reference from gtk_file_chooser_native_new is dropped here, after the
                       // callback has run and its state is freed.
                       g_object_unref(dlg);
                     }),
                     call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
}

// ---- log
void webview_log(int level, const std::string& message, const std::optional<std::string>& location) {
  // Levels 5 and up are errors, 4 warnings, 3 info and 2 debug; anything else, including 1, 0 and
  // negatives, is trace.
  const log::Level l = level >= 5 ? log::Level::Error : level == 4 ? log::Level::Warn : level == 3 ? log::Level::Info
                       : level == 2                    ? log::Level::Debug
                                                       : log::Level::Trace;
  std::string target = "webview";
  if (location) target += ":" + *location;
  log::write(l, target, message);
}

// ---- deep-link
Json current_links(const Shell& shell) {
  Json links = Json::array();
  const std::string& scheme = shell.config().link_scheme;
  const std::string prefix = scheme + ":";
  for (const auto& a : shell.start_args()) {
    // A start argument counts as a link when it begins with "<scheme>:" in any ASCII case. An
    // empty scheme matches nothing, and finding no links gives null rather than an empty array.
    if (!scheme.empty() && g_ascii_strncasecmp(a.c_str(), prefix.c_str(), prefix.size()) == 0) links.push_back(a);
  }
  return links.empty() ? Json(nullptr) : links;
}

// ---- image resources
Result<std::uint32_t> image_new(std::vector<std::uint8_t> rgba, std::uint64_t w, std::uint64_t h) {
  // Each side must be 1 to 65536, which keeps w * h * 4 well inside 64 bits and the casts to int
  // exact. The byte count must then match, so 2 x 3 needs 24 bytes.
  if (w == 0 || h == 0 || w > 65536 || h > 65536 || rgba.size() != w * h * 4) {
    return fail("image size does not match its RGBA bytes");
  }
  return add_image(Image{static_cast<int>(w), static_cast<int>(h), std::move(rgba)});
}

Result<std::uint32_t> image_from_bytes(const std::vector<std::uint8_t>& bytes) {
  auto img = decode_image(bytes);
  TRY(img);
  return add_image(std::move(*img));
}

Result<std::uint32_t> image_from_path(const std::string& path) {
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &err);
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

Result<std::vector<std::uint8_t>> image_rgba(std::uint32_t rid) {
  std::lock_guard lock(g_images_mutex);
  auto it = g_images.find(rid);
  if (it == g_images.end()) return fail(fmt::format("no image with resource id {}", rid));
  // The bytes are copied while the lock is held, so a later close_resource does not affect the
  // result.
  return it->second.rgba;
}

Result<Json> image_size(std::uint32_t rid) {
  std::lock_guard lock(g_images_mutex);
  auto it = g_images.find(rid);
  if (it == g_images.end()) return fail(fmt::format("no image with resource id {}", rid));
  return Json{{"width", it->second.width}, {"height", it->second.height}};
}

void close_resource(std::uint32_t rid) {
  std::lock_guard lock(g_images_mutex);
  g_images.erase(rid);
}

// ---- webview
Json all_webviews(const Shell& shell) {
  Json list = Json::array();
  for (const auto& l : shell.window_labels()) list.push_back({{"label", l}, {"windowLabel", l}});
  return list;
}

Result<Json> webview_size(Window& w) {
  if (!w.view) return fail("the webview is gone");
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.view));
  return Json{{"width", gtk_widget_get_allocated_width(GTK_WIDGET(w.view)) * s},
              {"height", gtk_widget_get_allocated_height(GTK_WIDGET(w.view)) * s}};
}

Result<Json> webview_position(Window& w) {
  if (!w.view) return fail("the webview is gone");
  return Json{{"x", 0}, {"y", 0}};
}

Result<void> toggle_devtools(Window& w) {
  if (!w.view) return fail("the webview is gone");
  WebKitSettings* s = webkit_web_view_get_settings(w.view);
  // Developer extras are switched on before the inspector is used. An inspector that is attached
  // or has its own view is closed; otherwise it is shown.
  webkit_settings_set_enable_developer_extras(s, TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
  if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return {};
}

}  // namespace korvelan::shell::plugins
