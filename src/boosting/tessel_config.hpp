// Settings of the boosting engine. A plain value record: every estimator copies
// it at construction, so later edits of the caller's record never reach a model.
// The members, their defaults and their valid ranges are the rows of
// config_settings.hpp.
#pragma once

#include <cstdint>
#include <string>

#include "boosting/config_settings.hpp"

namespace tessel {

struct TesselConfig {
#define TESSEL_CONFIG_MEMBER(type, name, default_value, valid, position, doc) \
  type name = default_value;
  TESSEL_CONFIG_SETTINGS(TESSEL_CONFIG_MEMBER)
#undef TESSEL_CONFIG_MEMBER
};

// One row of the settings table as data, for code that walks every setting.
struct SettingInfo {
  const char* name;
  const char* type;  // "int", "float", "bool" or "str", as Python names them
  SettingRange range;
  int position;  // place among the binding's properties
  const char* doc;
};

// The rows of config_settings.hpp in declaration order.
const SettingInfo* config_settings(int& count);

// The canonical name that `value` of the text setting `name` stands for (an alias
// reads as its canonical name); throws std::invalid_argument naming the setting
// when the value is not one of its names.
std::string canonical_choice(const char* name, const std::string& value);

}  // namespace tessel
