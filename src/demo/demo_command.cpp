#include "demo/demo_command.h"

#include <memory>
#include <stop_token>
#include <string>

#include "common/browser.h"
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

}  // namespace

void run_demo_command(const DemoCommand& command, std::ostream& out) {
  Demo demo(command.data);
  run_demo(demo, command, out);
}

void run_demo(Demo& demo, const DemoCommand& command, std::ostream& out) {
  ClosesDemo closes(demo);
  StopOnInterrupt stop;
  const Json report = demo.run(stop.token());
  out << write_json(report, JsonForm::indented) << '\n' << std::flush;
  if (command.dashboard) serve_dashboard(demo, command, out, stop.token());
}

void serve_dashboard(const Demo& demo, const DemoCommand& command, std::ostream& out,
                     std::stop_token stop) {
  std::unique_ptr<HttpServer> server = serve(demo, command.port);
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port());
  out << "Dashboard: " << url << '\n' << std::flush;
  if (command.open) open_in_browser(url);
  {
    // Runs at once when the stop came first, so serving never starts after it.
    std::stop_callback stops_serving(stop, [&server] { server->stop(); });
    server->serve();
  }
  server->close();
}

}  // namespace zelvo
