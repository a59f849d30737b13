/*
 * Serves the page's requests for native desktop actions on GTK: open and save file choosers built
 * from the page's JSON options, an information message, opening an address with the desktop's
 * handler, and closing the window. Each request answers through its `Done` callback. The choosers
 * answer later, from their "response" signal, using a heap `ChooserCall` that carries the
 * callback. The other requests answer before they return.
 */
#include "platform/window/gtk_facilities.h"

#include "core/log.h"
#include "platform/window/app_window.h"

namespace quorvane::platform {

namespace {

// Gives an empty string both when the key is missing and when its value is not a string, so
// callers handle the two cases the same way.
std::string text_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Each object in "filters" becomes one named filter. An extension "csv" becomes the pattern
// "*.csv". Entries that are not objects, and extensions that are not strings, are skipped.
void add_filters(GtkFileChooser* chooser, const Json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_option(f, "name").c_str());
    auto exts = f.find("extensions");
    if (exts != f.end() && exts->is_array())
      for (const auto& e : *exts)
        if (e.is_string())
          gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Carries the callback to the response handler, which takes ownership of this object and deletes
// it.
struct ChooserCall {
  NativeFacilities::Done done;
  bool multiple = false;
};

// The result is null on cancel or when no file was chosen. It is an array of paths when `multiple`
// is set, and otherwise one path string.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserCall> call(static_cast<ChooserCall*>(data));
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (call->multiple) {
      result = Json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* l = files; l; l = l->next) {
        result.push_back(static_cast<const char*>(l->data));
        // Each filename is a copy owned by the list, so it is freed once copied into the JSON.
        g_free(l->data);
      }
      g_slist_free(files);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      result = name;
      g_free(name);
    }
  }
  // Drops the reference from `gtk_file_chooser_native_new` before answering, so the dialog goes
  // however `done` behaves.
  g_object_unref(dialog);
  call->done(std::move(result));
}

}  // namespace

void GtkFacilities::run_chooser(GtkFileChooserAction action, const Json& options, Done done) {
  std::string title = text_option(options, "title");
  bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.empty() ? (save ? "Save" : "Open") : title.c_str(), parent_,
                                  action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  auto multiple_it = options.find("multiple");
  // Multiple selection applies only to opening; a save chooser always gives at most one path.
  bool multiple = !save && multiple_it != options.end() && multiple_it->is_boolean() &&
                  multiple_it->get<bool>();
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string default_path = text_option(options, "defaultPath");
  if (!default_path.empty()) {
    // A bare name such as "export.csv" only fills in the name field. Anything containing a slash
    // is taken as a path to preselect.
    if (save && default_path.find('/') == std::string::npos)
      gtk_file_chooser_set_current_name(chooser, default_path.c_str());
    else
      gtk_file_chooser_set_filename(chooser, default_path.c_str());
  }
  add_filters(chooser, options);
  // Ownership passes to `on_chooser_response`, which frees it when the response arrives.
  auto* call = new ChooserCall{std::move(done), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkFacilities::open_dialog(const Json& options, Done done) {
  run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, options, std::move(done));
}

void GtkFacilities::save_dialog(const Json& options, Done done) {
  run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, options, std::move(done));
}

void GtkFacilities::message_dialog(const std::string& text, Done done) {
  GtkWidget* dialog = gtk_message_dialog_new(parent_, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quorvane");
  // The dialog destroys itself when the user answers. `done` has already been called and does not
  // wait for that.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
  done(nullptr);  // the page's alert returns at once
}

void GtkFacilities::open_url(const std::string& url, Done done) {
  // An address rejected by `is_openable_url` is answered false and never reaches the desktop.
  if (!is_openable_url(url)) return done(false);
  GError* error = nullptr;
  gboolean ok = gtk_show_uri_on_window(parent_, url.c_str(), GDK_CURRENT_TIME, &error);
  if (!ok) {
    log::get("platform.opener")->warn("could not open an address: {}", error ? error->message : "");
    g_clear_error(&error);
  }
  done(ok == TRUE);
}

void GtkFacilities::close_window(Done done) {
  done(true);
  // After the answer is on its way: the window and its web view go with the close.
  if (parent_)
    g_idle_add(
        +[](gpointer window) {
          // Runs once on a later main-loop iteration; `G_SOURCE_REMOVE` keeps it from repeating.
          close_confirmed(GTK_WINDOW(window));
          return G_SOURCE_REMOVE;
        },
        parent_);
}

}  // namespace quorvane::platform
