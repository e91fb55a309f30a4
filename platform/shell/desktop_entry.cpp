/*
 * Registers the running program as the desktop's handler of a URL scheme. It builds an Exec line
 * with desktop-entry quoting and renders the entry text. It writes that text to <user data
 * dir>/applications/<id>.desktop only when it differs from the file there, then loads that file
 * back and sets it as the default for x-scheme-handler/<scheme>.
 */
#include "platform/shell/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>


namespace korvelan::shell {

namespace fs = std::filesystem;

Result<std::string> desktop_exec_line(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '\n' || c == '\r' || c == '\0') return fail("program path holds a line break");
    // Inside a quoted argument these take a backslash; the file format then doubles backslashes.
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    // A backslash ends up as four: quoting in the argument doubles it, and the file format doubles
    // both again. A '%' is doubled so it is not read as a field code, leaving %u as the only one.
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\" %u";
}

Result<std::string> desktop_entry_text(const DesktopEntry& entry, const std::string& program) {
  auto exec = desktop_exec_line(program);
  TRY(exec);
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "Categories=Development;\n"
      "MimeType=x-scheme-handler/{};\n"
      "StartupWMClass={}\n",
      entry.name, entry.comment, *exec, entry.scheme, entry.wm_class);
}

Result<void> register_desktop_entry(const DesktopEntry& entry) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("cannot find the program file: {}", ec.message()));
  if (!entry.user_data_dir) return fail("unknown path");
  const fs::path dir = *entry.user_data_dir / "applications";
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("{}: {}", dir.string(), ec.message()));
  const fs::path file = dir / (entry.id + ".desktop");
  auto text = desktop_entry_text(entry, exe.string());
  TRY(text);

  std::string current;
  if (std::ifstream in(file, std::ios::binary); in) {
    current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (current != *text) {
    const fs::path tmp = file.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << *text;
      out.close();
      if (!out) return fail(fmt::format("cannot write {}", tmp.string()));
    }
    fs::rename(tmp, file, ec);
    if (ec) return fail(fmt::format("{}: {}", file.string(), ec.message()));
  }

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (!info) return fail(fmt::format("the desktop entry {} is not valid", file.string()));
  GError* err = nullptr;
  // The app info is read back from the file just written, so registration follows the write. The
  // reference is dropped before the result is examined, and the GError is freed once its message
  // is copied.
  const gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), ("x-scheme-handler/" + entry.scheme).c_str(), &err);
  g_object_unref(info);
  if (!ok) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return fail(msg);
  }
  return {};
}

}  // namespace korvelan::shell
