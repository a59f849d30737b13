// Start-up of the application: logging, the opener and dialog facilities, the command bridge,
// the configuration (built on its own thread with an 8 MiB stack), then the GTK loop. When the
// loop is ready the window is created and the set-up step opens the metadata store; the page's
// calls are handled by the same loop, so none is dispatched before set-up has returned.
// SIGTERM, SIGINT and SIGHUP end the loop as closing the window does; either way the store is
// written whole before the process ends.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/log.h"
#include "platform/app_wiring.h"
#include "platform/command_bridge.h"
#include "platform/window/app_window.h"
#include "platform/window/gtk_facilities.h"

namespace qp = quorvane::platform;

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

struct ConfigJob {
  std::optional<qp::AppConfig> config;
};

void* build_config_thread(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    job->config = qp::build_app_config();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 e.what());
    std::fflush(stderr);
    std::_Exit(101);
  } catch (...) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

// Built on a thread of its own with an 8 MiB stack and joined.
qp::AppConfig build_config() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) != 0 ||
      pthread_create(&thread, &attr, build_config_thread, &job) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  if (pthread_join(thread, nullptr) != 0 || !job.config)
    fatal("the generated application context was not created");
  return std::move(*job.config);
}

struct App {
  qp::AppConfig config;
  qp::GtkFacilities facilities;
  qp::ChosenSavePaths save_paths;
  qp::CommandBridge bridge{facilities, save_paths};
  std::unique_ptr<qp::AppWindow> window;
  std::optional<qp::AppWiring> wiring;
};

gboolean on_stop_signal(gpointer gtk_app) {
  g_application_quit(G_APPLICATION(gtk_app));
  return G_SOURCE_CONTINUE;
}

void on_activate(GtkApplication* gtk_app, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (app->window) return gtk_window_present(app->window->window());
  app->window = std::make_unique<qp::AppWindow>(gtk_app, app->config, app->bridge);
  app->facilities.set_parent(app->window->window());

  // The set-up step: blocks the loop until the store is open.
  auto dir = qp::resolve_app_data_dir(app->config.identifier);
  if (!dir) fatal(dir.error());
  auto wiring = qp::wire_application(*dir, qp::SecretBackend::System, app->save_paths,
                                     quorvane::json::AnswerBuffer::Kind::Shared);
  if (!wiring) fatal(wiring.error());
  app->wiring = std::move(*wiring);
  app->bridge.set_dispatcher(app->wiring->dispatcher.get());
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::log::init_logging();
  auto app = std::make_unique<App>();
  app->config = build_config();

  GtkApplication* gtk_app =
      gtk_application_new(app->config.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  if (!gtk_app) fatal("error while running the application: could not create the GTK application");
  g_signal_connect(gtk_app, "activate", G_CALLBACK(on_activate), app.get());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_stop_signal, gtk_app);
  int status = g_application_run(G_APPLICATION(gtk_app), argc > 0 ? 1 : 0, argv);
  app->window.reset();
  g_object_unref(gtk_app);
  if (auto& wiring = app->wiring) qp::close_store(*wiring);
  // Open connections and running tasks end with the process.
  std::_Exit(status);
}
