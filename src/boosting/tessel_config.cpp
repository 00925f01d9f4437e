/*
 * Expands the settings rows into one constant array, which config_settings hands out whole and
 * canonical_choice searches by name. The array is static, so the returned pointer is never the
 * caller's to free.
 */
#include "boosting/tessel_config.hpp"

#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace tessel {

namespace {

template <typename T>
constexpr const char* python_type() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, int32_t>) return "int";
  if constexpr (std::is_same_v<T, double>) return "float";
  if constexpr (std::is_same_v<T, std::string>) return "str";
}

#define TESSEL_SETTING_INFO(type, name, default_value, valid, position, doc) \
  SettingInfo{#name, python_type<type>(), valid, position, doc},
const SettingInfo kSettings[] = {TESSEL_CONFIG_SETTINGS(TESSEL_SETTING_INFO)};
#undef TESSEL_SETTING_INFO

}  // namespace

const SettingInfo* config_settings(int& count) {
  count = static_cast<int>(sizeof(kSettings) / sizeof(kSettings[0]));
  return kSettings;
}

std::string canonical_choice(const char* name, const std::string& value) {
  for (const SettingInfo& s : kSettings) {
    if (std::strcmp(s.name, name) != 0 || s.range.names == nullptr) continue;
    // Throws on an unknown value, so the "" of canonical_name never reaches the caller.
    check_setting(name, s.range, value);
    return canonical_name(s.range, value);
  }
  // Reached for a misspelt or non-text setting name, a caller's mistake rather than a bad value.
  throw std::logic_error(std::string("no text setting named ") + name);
}

}  // namespace tessel
