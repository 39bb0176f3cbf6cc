// The probe in memory: the whole search (both passes, every detector, the header reads) over
// the lean in-memory file service, so a slower test or a costlier read shows here as
// nanoseconds per probe, free of system-call noise.
//
// One benchmark per sample file (each format under its usual name, and the unknown ones), and
// unknown data of a few shapes, named so that the extension pass asks nothing, or asks the rows
// that read past the header.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"
#include "formatprobe.h"
#include "memory_file_service.h"

namespace {

struct Case {
  std::string name;
  std::string path;
  fixtures::Bytes bytes;
};

fixtures::Bytes Noise(std::size_t size) {
  fixtures::Bytes b(size);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (unsigned char& byte : b) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<unsigned char>(state);
  }
  b[0] = 0xC3;  // no row accepts this first byte
  b[1] = 0x9A;
  b[4] = 0x2D;
  if (b.size() > 129) b[128] = 0;  // nor a byte-order mark behind a MacBinary header
  return b;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (fixtures::Sample& sample : fixtures::Samples()) {
    const std::string label = sample.format.empty() ? "unknown" : sample.format;
    cases.push_back(
        {label + "/" + sample.fileName, "bench/" + sample.fileName, std::move(sample.bytes)});
  }
  const fixtures::Bytes text =
      fixtures::Text("frame list for the final render, take two\nscene 12 camera a light rig b\n");
  cases.push_back({"unknown/text.txt", "bench/text.txt", text});
  cases.push_back({"unknown/noise-1KiB.bin", "bench/noise.bin", Noise(1024)});
  cases.push_back({"unknown/noise-1MiB.bin", "bench/noise.bin", Noise(1 << 20)});
  cases.push_back({"unknown/noise-1MiB-named.omf", "bench/noise.omf", Noise(1 << 20)});
  cases.push_back({"unknown/noise-1MiB-named.pict", "bench/noise.pict", Noise(1 << 20)});
  return cases;
}

void Probe(benchmark::State& state, const Case* probe) {
  memory::Serve(probe->bytes.data(), probe->bytes.size());
  char format[FORMATPROBE_FORMAT_BUFFER_SIZE];
  char message[FORMATPROBE_MESSAGE_BUFFER_SIZE];
  bool named = false;
  for (auto _ : state) {
    named = VORN_L_UniversalLoader(probe->path.c_str(), format, message);
    benchmark::DoNotOptimize(named);
    benchmark::ClobberMemory();
  }
  state.SetLabel(named ? std::string(format, std::string(format).size() - 1) : "unknown");
  memory::Serve(nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Case> cases = Cases();
  for (const Case& probe : cases) {
    benchmark::RegisterBenchmark(("Probe/" + probe.name).c_str(), Probe, &probe);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
