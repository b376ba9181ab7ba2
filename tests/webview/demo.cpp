// Opens the main window with the real page and a few stand-in commands, to
// look at the page by hand: webview_demo [seconds-until-exit].
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/context/generated_context.hpp"
#include "webview/app.hpp"
#include "webview/plugins.hpp"

using namespace tavrin;
using namespace tavrin::webview;

int main(int argc, char** argv) {
  auto table = read_asset_blob(tavrin_front_end_assets());
  if (!table) {
    std::fprintf(stderr, "front end: %s\n", table.error().chain_text().c_str());
    return 1;
  }
  int seconds = argc > 1 ? std::atoi(argv[1]) : 0;
  // The timer's thread, joined after the loop; a window closed by hand
  // ends its wait.
  struct ExitTimer {
    std::mutex mutex;
    std::condition_variable loop_ended;
    bool ended = false;
    std::thread thread;
  } timer;
  Builder builder;
  builder.plugin(opener_plugin()).plugin(clipboard_plugin()).plugin(dialog_plugin());
  builder.plugin(notification_plugin()).plugin(process_plugin());
  builder.invoke_handler([](InvokeCall& call) {
    if (call.command == "ws_connection_status") {
      call.responder.resolve("connected");
    } else if (call.command == "get_restart_status") {
      call.responder.resolve(json::Value::object({{"required", true},
                                                  {"daemon_version", "0.7.2"},
                                                  {"desktop_version", "0.7.3"},
                                                  {"reason", "demo"}}));
    } else if (call.command == "echo") {
      call.responder.resolve(call.args);
    } else {
      return false;
    }
    return true;
  });
  builder.setup([seconds, &timer](App& app) -> Result<void> {
    (void)app.emit("daemon:ws_state", "connected");
    if (seconds > 0) {
      timer.thread = std::thread([app, seconds, &timer] {
        {
          std::unique_lock lock(timer.mutex);
          if (timer.loop_ended.wait_for(lock, std::chrono::seconds(seconds),
                                        [&] { return timer.ended; }))
            return;
        }
        const char* shot = std::getenv("WEBVIEW_DEMO_SNAPSHOT");
        if (!shot) return app.exit(0);
        // Saves what the web view shows, then quits.
        (void)app.window("main")->with_webview([app, path = std::string(shot)](void* view) {
          struct Job {
            App app;
            std::string path;
          };
          webkit_web_view_get_snapshot(
              WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
              nullptr,
              [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* job = static_cast<Job*>(data);
                cairo_surface_t* surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                if (surface) {
                  cairo_surface_write_to_png(surface, job->path.c_str());
                  cairo_surface_destroy(surface);
                }
                job->app.exit(0);
                delete job;
              },
              new Job{app, path});
        });
      });
    }
    return {};
  });
  auto app = builder.build(app::build_generated_context(*table), argc, argv);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().chain_text().c_str());
    return 1;
  }
  const int code = run(*app);
  {
    std::lock_guard lock(timer.mutex);
    timer.ended = true;
  }
  timer.loop_ended.notify_all();
  if (timer.thread.joinable()) timer.thread.join();
  return code;
}
