// The file actions against the standard tools on the same data, in one run:
// disk_usage_path against `du -sb` over a tree of 100,000 entries, and read of
// a 10 MiB file (JSON encoding included) against `cat` to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "actions/file_inspect.h"
#include "tools/devstack/worker.h"

namespace vostrel::actions {
namespace {

namespace fs = std::filesystem;

// A drives root of its own, removed at exit.
struct TempDrives {
  TempDrives() {
    std::string tmpl = (fs::temp_directory_path() / "vostrel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
    ::setenv("VOSTREL_DRIVES_ROOT", tmpl.c_str(), 1);
  }
  ~TempDrives() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// One sandbox for the whole run: C:\Tree holds 100 directories of 999 files
// (100,000 entries below the root), C:\Big.txt 10 MiB in 2,560 lines, so that
// the whole content is returned and encoded.
struct Sandbox {
  Sandbox() {
    const fs::path tree = dir.path / "C" / "Tree";
    for (int d = 0; d < 100; ++d) {
      const fs::path sub = tree / fmt::format("d{:02}", d);
      fs::create_directories(sub);
      for (int f = 0; f < 999; ++f) {
        const std::string name = (sub / fmt::format("f{:04}.dat", f)).string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
          (void)::write(fd, "0123456789", static_cast<std::size_t>(f % 10));
          ::close(fd);
        }
      }
    }
    std::ofstream big(dir.path / "C" / "Big.txt", std::ios::binary);
    const std::string line(4095, 'x');
    for (std::int64_t n = 0; n < kMaxReadBytes / 4096; ++n)
      big << line << '\n';
  }
  TempDrives dir;
};

Sandbox& sandbox() {
  static Sandbox s;
  return s;
}

// Runs a program with its output sent to /dev/null and waits for it.
void runQuiet(benchmark::State& state, const std::string& program,
              const std::vector<std::string>& args) {
  auto run = devstack::WorkerProcess::Spawn(program, {}, "/dev/null", args);
  if (!run || run->Wait(std::chrono::minutes(1)) != 0) state.SkipWithError("baseline tool failed");
}

void BM_DiskUsagePath(benchmark::State& state) {
  const Json input{{"path", R"(C:\Tree)"}};
  sandbox();
  for (auto _ : state) {
    auto result = executeFileDiskUsage(input);
    if (!result.Success) state.SkipWithError("disk_usage_path failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_DiskUsagePath)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DuBaseline(benchmark::State& state) {
  const std::string tree = (sandbox().dir.path / "C" / "Tree").string();
  for (auto _ : state)
    runQuiet(state, "/usr/bin/du", {"-sb", tree});
}
BENCHMARK(BM_DuBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadTenMiB(benchmark::State& state) {
  const Json input{{"path", R"(C:\Big.txt)"}, {"max_lines", 5000}};
  sandbox();
  for (auto _ : state) {
    auto result = executeFileRead(input);
    if (!result.Success) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ReadTenMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatBaseline(benchmark::State& state) {
  const std::string big = (sandbox().dir.path / "C" / "Big.txt").string();
  for (auto _ : state)
    runQuiet(state, "/usr/bin/cat", {big});
}
BENCHMARK(BM_CatBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vostrel::actions

BENCHMARK_MAIN();
