#include "demo/demo_command.h"

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/json.h"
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
  if (command.dashboard) throw StateError("The demo dashboard is not available in this build");
}

}  // namespace zelvo
