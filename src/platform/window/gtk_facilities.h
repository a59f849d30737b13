#pragma once
// NativeFacilities on GTK: GtkFileChooserNative for open/save, a message dialog for the page's
// alert, the desktop's URI handler for the opener, and the window's confirmed close. Main
// thread only.

#include <gtk/gtk.h>

#include "platform/native_facilities.h"

namespace quorvane::platform {

class GtkFacilities final : public NativeFacilities {
 public:
  // The window the dialogs belong to; may be set once it exists.
  void set_parent(GtkWindow* parent) { parent_ = parent; }

  void open_dialog(const Json& options, Done done) override;
  void save_dialog(const Json& options, Done done) override;
  void message_dialog(const std::string& text, Done done) override;
  void open_url(const std::string& url, Done done) override;
  void close_window(Done done) override;

 private:
  void run_chooser(GtkFileChooserAction action, const Json& options, Done done);

  GtkWindow* parent_ = nullptr;
};

}  // namespace quorvane::platform
