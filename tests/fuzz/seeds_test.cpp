// Replays the kept seeds of every libFuzzer target once, in every build: an input that once
// crashed a target, or reached a new edge, keeps being run. A target's check that fails aborts,
// which ends this target's test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#define FUZZ_TARGET(name) extern "C" int FuzzEntry_##name(const uint8_t* data, size_t size);
#include "fuzz_targets.inc"
#undef FUZZ_TARGET

namespace {

struct Target {
  const char* name;
  int (*entry)(const uint8_t* data, size_t size);
};

const Target kTargets[] = {
#define FUZZ_TARGET(name) {#name, FuzzEntry_##name},
#include "fuzz_targets.inc"
#undef FUZZ_TARGET
};

// The longest input the fuzzers are run with (-max_len): a longer seed is cut there, as then.
constexpr size_t kMaxLen = 8192;

void PrintTo(const Target& t, std::ostream* out) { *out << t.name; }

class FuzzSeeds : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzSeeds, EveryKeptSeedRunsClean) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TARVEX_SEEDS_DIR) / GetParam().name;
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no kept seeds in " << dir;
  std::vector<fs::path> seeds;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) seeds.push_back(e.path());
  std::sort(seeds.begin(), seeds.end());  // the same order every run
  ASSERT_FALSE(seeds.empty()) << dir << " holds no seed";
  for (const fs::path& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    std::ifstream in(seed, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(in.good() || in.eof()) << "cannot read " << seed;
    bytes.resize(std::min(bytes.size(), kMaxLen));
    EXPECT_EQ(GetParam().entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzSeeds, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
