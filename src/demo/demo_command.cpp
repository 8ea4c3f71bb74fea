#include "demo/demo_command.h"

#include <memory>
#include <stop_token>
#include <string>

#include "common/browser.h"
#include "common/errors.h"
#include "common/http_server.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "demo/dashboard.h"
#include "demo/demo.h"

namespace zelvo {

namespace {

// Closes the demonstration however the command ends, an interrupt included.
class ClosesDemo {
 public:
  explicit ClosesDemo(Demo& demo) : demo_(demo) {}
  ~ClosesDemo() {
    try {
      demo_.close();
    } catch (...) {
      // Already unwinding or finishing; the servers go with the demonstration object.
    }
  }
  ClosesDemo(const ClosesDemo&) = delete;
  ClosesDemo& operator=(const ClosesDemo&) = delete;

 private:
  Demo& demo_;
};

// The dashboard's port, held by a listener that never serves from before the demonstration
// is made until the dashboard binds it: a port that another program holds fails the command
// (PortInUse) before any work, and none can take it during the run. The dashboard binds it
// the moment it is let go. Port 0 needs no holding: any free port does.
class DashboardPortHold {
 public:
  explicit DashboardPortHold(std::uint16_t port) {
    if (port == 0) return;
    HttpServerOptions options;
    options.port = port;
    listener_ = std::make_unique<HttpServer>(options, [](HttpRequest&) { return HttpResponse{503, {}, {}}; });
  }
  void release() { listener_.reset(); }

 private:
  std::unique_ptr<HttpServer> listener_;
};

void run_steps(Demo& demo, const DemoCommand& command, std::ostream& out, DashboardPortHold& hold) {
  ClosesDemo closes(demo);
  StopOnInterrupt stop;
  const Json report = demo.run(stop.token());
  out << write_json(report, JsonForm::indented) << '\n' << std::flush;
  if (!command.dashboard) return;
  hold.release();
  serve_dashboard(demo, command, out, stop.token());
}

}  // namespace

void run_demo_command(const DemoCommand& command, std::ostream& out) {
  DashboardPortHold hold(command.dashboard ? command.port : 0);
  Demo demo(command.data);
  run_steps(demo, command, out, hold);
}

void run_demo(Demo& demo, const DemoCommand& command, std::ostream& out) {
  DashboardPortHold nothing_held(0);
  run_steps(demo, command, out, nothing_held);
}

namespace {

// Without a desktop, or when no browser starts, the user is told where to go instead of being
// shown an opener's errors.
void offer_in_browser(const std::string& url, std::ostream& out) {
  if (has_desktop_session()) {
    try {
      open_in_browser(url);
      return;
    } catch (const IoError&) {
    }
  }
  out << "Open this address in your browser: " << url << '\n' << std::flush;
}

}  // namespace

void serve_dashboard(const Demo& demo, const DemoCommand& command, std::ostream& out,
                     std::stop_token stop) {
  std::unique_ptr<HttpServer> server = serve(demo, command.port);
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port());
  out << "Dashboard: " << url << '\n' << std::flush;
  if (command.open) offer_in_browser(url, out);
  {
    // Runs at once when the stop came first, so serving never starts after it.
    std::stop_callback stops_serving(stop, [&server] { server->stop(); });
    server->serve();
  }
  server->close();
}

}  // namespace zelvo
