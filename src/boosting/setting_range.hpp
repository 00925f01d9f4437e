// The valid values of one engine setting: a numeric interval, or a list of
// accepted names with their aliases. Ranges are constexpr so that the settings
// table can state them beside each field; the checks and the messages built
// from them live in setting_range.cpp.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tessel {

struct SettingRange {
  static constexpr double kNone = std::numeric_limits<double>::infinity();

  // Bounds of a number; ±kNone leaves that side open-ended.
  double low = -kNone;
  double high = kNone;
  bool low_open = false;
  bool high_open = false;
  // NaN is refused unless it carries a meaning of its own (such as "automatic").
  bool nan_allowed = false;
  // Text settings: groups separated by '|', each the canonical name followed by
  // its aliases separated by spaces. Null for numbers and flags.
  const char* names = nullptr;
};

namespace range {

constexpr SettingRange any() { return {}; }
constexpr SettingRange any_or_nan() {
  return {-SettingRange::kNone, SettingRange::kNone, false, false, true, nullptr};
}
constexpr SettingRange at_least(double low) {
  return {low, SettingRange::kNone, false, false, false, nullptr};
}
constexpr SettingRange between(double low, double high) {
  return {low, high, false, false, false, nullptr};
}
constexpr SettingRange between_or_nan(double low, double high) {
  return {low, high, false, false, true, nullptr};
}
constexpr SettingRange above_up_to(double low, double high) {
  return {low, high, true, false, false, nullptr};
}
constexpr SettingRange strictly_between(double low, double high) {
  return {low, high, true, true, false, nullptr};
}
constexpr SettingRange names(const char* groups) {
  return {-SettingRange::kNone, SettingRange::kNone, false, false, false, groups};
}

}  // namespace range

// Accepted names of a text range, grouped: the canonical name first, then its aliases.
std::vector<std::vector<std::string>> name_groups(const SettingRange& r);

// The canonical name `value` stands for, or "" when the range does not accept it.
std::string canonical_name(const SettingRange& r, const std::string& value);

// Each throws std::invalid_argument naming the setting, the value and the range
// unless the value lies within it.
void check_setting(const char* name, const SettingRange& r, double value);
void check_setting(const char* name, const SettingRange& r, int32_t value);
void check_setting(const char* name, const SettingRange& r, bool value);
void check_setting(const char* name, const SettingRange& r, const std::string& value);

// Shortest text that reads back as v, so messages show a value as it was set.
std::string number_text(double v);

}  // namespace tessel
