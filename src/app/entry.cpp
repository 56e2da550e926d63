/*
 * Runs the program's command line: parses the flags, prints the version or usage when asked, and
 * otherwise sets up crash reporting, hosts the actions feature under a subprocess runtime and maps
 * the runtime's outcome to an exit code. HostActionsFeature pairs the feature with a callback that
 * hands it the runtime, and Main calls that callback before Run.
 */
#include "app/entry.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <optional>
#include <string_view>

#include "app/actions_feature.h"
#include "app/build_info.h"
#include "base/text.h"
#include "telemetry/sentry.h"

namespace vostrel::app {
namespace {

enum class Parsed { kRun, kVersion, kExit0, kExit2 };

void printErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Accepts exactly these spellings; anything else, such as "yes" or "TRUE " with a trailing space,
// gives none.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

Parsed parseCommandLine(const std::vector<std::string>& args) {
  const std::string usage =
      fmt::format("Usage of {}:\n  -version\n    \tShow version information\n",
                  args.empty() ? std::string(kFeatureName) : args[0]);
  auto reject = [&](const std::string& message) {
    printErr(message + "\n" + usage);
    return Parsed::kExit2;
  };
  bool version = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view s = args[i];
    // Parsing stops at the first argument that is not a flag, including a lone "-", and the
    // arguments after it are not read.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t hyphens = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the options
      hyphens = 2;
    }
    std::string_view name = s.substr(hyphens);
    // Three hyphens, as in "---version", or a name starting with "=", as in "-=1", are bad syntax
    // and give exit code 2.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return reject(fmt::format("bad flag syntax: {}", s));
    }
    std::optional<std::string_view> value;
    // A value follows the first "=": "-version=false" turns the flag off, while a bare "-version"
    // means true.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "version") {
      auto b = value ? parseBool(*value) : std::optional<bool>(true);
      if (!b) {
        return reject(
            fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
      }
      version = *b;
    } else if (name == "h" || name == "help") {
      printErr(usage);
      return Parsed::kExit0;
    } else {
      return reject(fmt::format("flag provided but not defined: -{}", name));
    }
  }
  // The last -version seen wins, so "-version -version=false" runs normally.
  return version ? Parsed::kVersion : Parsed::kRun;
}

std::string hostName() {
  // The buffer is zero-filled and one byte longer than the size passed, so the name stays
  // terminated even when cut short; a failure gives an empty name.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

Hosting HostActionsFeature() {
  auto feature = NewActionsFeature(DefaultActionsConfig());
  return Hosting{.feature = feature,
                 .attach = [feature](const std::shared_ptr<supervisor::SubprocessRuntime>& rt) {
                   feature->SetRuntime(rt);
                 }};
}

int Main(const std::vector<std::string>& args, const EntryOptions& options) {
  switch (parseCommandLine(args)) {
    case Parsed::kExit0:
      return 0;
    case Parsed::kExit2:
      return 2;
    case Parsed::kVersion:
      std::fputs(fmt::format("Vostrel Actions {} (build: {})\n", kVersion, kBuildID).c_str(),
                 stdout);
      std::fflush(stdout);
      return 0;
    case Parsed::kRun:
      break;
  }

  namespace sentry = telemetry::sentry;
  const std::string host = hostName();
  // A reporting set-up that fails leaves reporting off; the program runs on.
  (void)sentry::Init({.DSN = sentry::ConfiguredDSN(),
                      .Environment = "",
                      .Release = std::string(kFeatureVersion),
                      .ServerName = host,
                      .Component = "actions",
                      .TracesSampleRate = 0,
                      .Debug = false});
  sentry::StartSubprocessTransaction("actions.init").Finish();

  // The hosting comes from the options' callback, and its attach step runs before Run.
  Hosting hosting = options.host();
  auto runtime =
      std::make_shared<supervisor::SubprocessRuntime>(hosting.feature, options.stopTimeout);
  if (hosting.attach) hosting.attach(runtime);
  // A failed run is reported, flushed for up to two seconds and printed to stderr, giving exit
  // code 1; a successful run also flushes before returning 0.
  if (auto st = runtime->Run(); !st) {
    sentry::CaptureError(st.error(), {{"component", "actions"},
                                      {"operation", "subprocess_exit"},
                                      {"version", std::string(kVersion)},
                                      {"build_id", std::string(kBuildID)},
                                      {"hostname", host}});
    sentry::Flush(std::chrono::seconds(2));
    printErr(fmt::format("Error: {}\n", st.error()));
    return 1;
  }
  sentry::Flush(std::chrono::seconds(2));
  return 0;
}

}  // namespace vostrel::app
