/*
 * The desktop's side of files: file and folder choosers on
 * GtkFileChooserNative (the desktop portal's dialog where there is one,
 * GTK's own elsewhere), the paths of a dropped URI list and the user's
 * documents folder. See ui_engine.h.
 */
#include <gtk/gtk.h>

#include <memory>

#include "ui_engine.h"
#include "ui_engine_internal.h"

namespace ui {
namespace {

struct GFreeDeleter {
  void operator()(void *p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeDeleter>;

/* A chooser on its way: owns the dialog until its answer. */
struct Pending {
  GtkFileChooserNative *dialog = nullptr;
  Window::FileChooser::Mode mode;
  std::string defaultExtension;
  std::function<void(std::vector<std::string>)> done;
  std::shared_ptr<Window> window;  // keeps the handle until the answer
};

/* `path` with ".ext" added when its name has no extension of its own. */
std::string WithExtension(const std::string &path, const std::string &ext) {
  if (ext.empty()) return path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1)) return path;
  return path + (ext[0] == '.' ? "" : ".") + ext;
}

void OnResponse(GtkNativeDialog *, gint response, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending *>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT && p->window->IsOpen()) {
    GSList *files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(p->dialog));
    for (GSList *f = files; f != nullptr; f = f->next) {
      std::string path = static_cast<char *>(f->data);
      if (p->mode == Window::FileChooser::Mode::Save) path = WithExtension(path, p->defaultExtension);
      paths.push_back(std::move(path));
    }
    g_slist_free_full(files, g_free);
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(p->dialog));
  g_object_unref(p->dialog);
  if (p->done) p->done(std::move(paths));
}

}  // namespace

void Window::ChooseFiles(const FileChooser &chooser, std::function<void(std::vector<std::string> paths)> done) {
  GtkWindow *parent = ToplevelOf(*this);
  if (parent == nullptr) {
    if (done) done({});
    return;
  }
  using Mode = FileChooser::Mode;
  const GtkFileChooserAction action = chooser.mode == Mode::Save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : chooser.mode == Mode::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative *dialog = gtk_file_chooser_native_new(chooser.title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser *fc = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(fc, TRUE);
  if (!chooser.folder.empty()) gtk_file_chooser_set_current_folder(fc, chooser.folder.c_str());
  if (chooser.mode == Mode::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!chooser.name.empty()) gtk_file_chooser_set_current_name(fc, chooser.name.c_str());
  }
  if (chooser.mode == Mode::Open) gtk_file_chooser_set_select_multiple(fc, chooser.multiple);
  if (chooser.mode != Mode::Folder) {
    for (const auto &[name, patterns] : chooser.filters) {
      GtkFileFilter *filter = gtk_file_filter_new();  // floating: the chooser takes it
      gtk_file_filter_set_name(filter, name.c_str());
      size_t start = 0;
      while (start <= patterns.size()) {
        size_t end = patterns.find(';', start);
        if (end == std::string::npos) end = patterns.size();
        std::string pattern = patterns.substr(start, end - start);
        if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
        start = end + 1;
      }
      gtk_file_chooser_add_filter(fc, filter);
    }
  }
  auto *pending = new Pending{dialog, chooser.mode, chooser.defaultExtension, std::move(done), shared_from_this()};
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::vector<std::string> FilePathsOfUriList(const std::string &uriList) {
  std::vector<std::string> paths;
  // g_uri_list_extract_uris stops at a NUL; a list holding one is no list.
  if (uriList.find('\0') != std::string::npos) return paths;
  gchar **uris = g_uri_list_extract_uris(uriList.c_str());
  for (gchar **u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar *host = nullptr;
    GChars path(g_filename_from_uri(*u, &host, nullptr));  // null for every other scheme
    GChars owned(host);
    if (!path || !g_path_is_absolute(path.get())) continue;
    if (host != nullptr && g_strcmp0(host, "localhost") != 0 && g_strcmp0(host, g_get_host_name()) != 0) continue;
    // A page's strings are UTF-8: a name that is not could not come back.
    if (!g_utf8_validate(path.get(), -1, nullptr)) continue;
    paths.emplace_back(path.get());
  }
  g_strfreev(uris);
  return paths;
}

std::string DocumentsFolder() {
  const char *documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  return documents != nullptr ? documents : g_get_home_dir();
}

}  // namespace ui
