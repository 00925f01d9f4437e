// Replays the loader fuzzer's corpus (real saved models of every engine and
// format version, and every input that once found a fault) through the checks
// the fuzzer makes, so that `make test` and `make sanitize` keep them fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "saved_model_checks.hpp"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SavedModelCorpus, EveryInputIsRefusedOrLoadsIntoOneUsableModel) {
  const std::filesystem::path corpus = std::filesystem::path(TESSEL_FUZZ_CORPUS) / "saved_model";
  int files = 0;
  int loaded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string bytes = read_file(entry.path());
    const int engines = tessel::fuzz::load_as_every_engine(bytes);
    EXPECT_LE(engines, 1) << entry.path();
    // Seeds are named after what made them; the rest are inputs the fuzzer kept.
    if (entry.path().filename().string().rfind("seed_", 0) == 0) {
      EXPECT_EQ(engines, 1) << entry.path() << " is a saved model and must load";
    }
    loaded += engines;
    ++files;
  }
  EXPECT_GT(files, 0);
  EXPECT_GT(loaded, 0);
}

}  // namespace
