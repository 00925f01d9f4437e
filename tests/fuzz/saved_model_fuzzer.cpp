// libFuzzer target over the saved-model loader of every engine (see
// saved_model_checks.hpp for what each input must lead to). `make fuzz-loader`
// builds it with clang under AddressSanitizer and UndefinedBehaviorSanitizer
// and runs it from the seed corpus in tests/fuzz/corpus/saved_model.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "saved_model_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessel::fuzz::load_as_every_engine(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
