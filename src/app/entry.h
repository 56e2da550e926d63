// The process entry: the command line, the hosted feature and the runtime,
// and the exit code.
//
// Command line: options are written with one or two hyphens and end at the
// first argument that is not an option (or at "--"); arguments that are not
// options are ignored. "-version" prints the version line and exits 0;
// "-h"/"-help" prints the usage to standard error and exits 0; any other
// option prints an error and the usage to standard error and exits 2.
// Otherwise the feature runs: exit 0 after a normal shutdown, 1 (after
// "Error: <text>" on standard error) when it fails to start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/supervisor.h"

namespace vostrel::app {

// The feature the process hosts.
struct Hosting {
  std::shared_ptr<supervisor::Feature> feature;
  // Gives the feature its reference to the runtime, before Run; may be empty.
  std::function<void(const std::shared_ptr<supervisor::SubprocessRuntime>&)> attach;
};

// The actions feature over DefaultActionsConfig().
Hosting HostActionsFeature();

struct EntryOptions {
  std::function<Hosting()> host = HostActionsFeature;
  Duration stopTimeout = supervisor::kDefaultStopTimeout;
};

// `args` is the whole argument vector, program name first. Returns the exit
// code.
int Main(const std::vector<std::string>& args, const EntryOptions& options = {});

}  // namespace vostrel::app
