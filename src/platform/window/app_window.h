#pragma once
// The one window "main": a GTK window holding the web view that shows the embedded front end
// from the app://localhost origin, with the command bridge as the script message handler
// "quorvane". Main thread only.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/assets/asset_catalog.h"
#include "platform/command_bridge.h"

namespace quorvane::platform {

// What start-up hands to the window; built once on the configuration thread.
struct AppConfig {
  std::string identifier = "dev.quorvane.app";
  std::string title = "Quorvane";
  std::string description = "Quorvane \u2014 a lightweight, fast, cross-platform database client";
  int width = 1360, height = 860;
  int min_width = 980, min_height = 620;
  std::string start_url = "app://localhost/index.html";
  // Debug builds only: the front end's dev server instead of the embedded assets.
  std::string dev_server_origin;
  std::shared_ptr<const AssetCatalog> assets;
};

// Builds the configuration; throws only on an internal fault (start-up reports it).
AppConfig build_app_config();

// Closes `window` without asking its page first; for a close the user has already confirmed.
void close_confirmed(GtkWindow* window);

// The window manager's close asks the page first: `quorvaneCloseRequested()` answers "close"
// (nothing would be lost) or "ask" (it shows its question and, if the user agrees, calls the
// bridge's "window_close"). A page that has not answered within 10 s (busy or hung) never has its
// question skipped: the window then asks the user itself whether to close anyway or wait, and the
// page's answer, when it comes, still ends that question. A page without such a function, or
// whose process has ended, closes at once. When the page's web process ends (a crash, the system
// ending it), the window stays, says so and offers to reload the page.
class AppWindow {
 public:
  // Creates the window and its web view and starts loading the page. `bridge` must outlive the
  // window; calls reach it only from the app origin's main document.
  AppWindow(GtkApplication* app, const AppConfig& config, CommandBridge& bridge);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  GtkWindow* window() const { return window_; }

  struct State;

 private:
  GtkWindow* window_ = nullptr;
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::platform
