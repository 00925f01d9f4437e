/*
 * Tests a setting's value against its SettingRange and, on refusal, throws a message built from
 * that same range, so the rule and its wording cannot drift apart. Numbers go through within and
 * text through canonical_name, which re-parses the names on every call, so no state is kept
 * between checks.
 */
#include "boosting/setting_range.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace tessel {

namespace {

bool bounded(double bound) { return std::isfinite(bound); }

// "between 0 and 29", "at least 1", "greater than 0 and at most 1000", ...
std::string interval_text(const SettingRange& r) {
  const std::string low = (r.low_open ? "greater than " : "at least ") + number_text(r.low);
  const std::string high = (r.high_open ? "less than " : "at most ") + number_text(r.high);
  if (bounded(r.low) && bounded(r.high)) {
    // "Between" reads as including both ends, so it is kept for closed intervals.
    if (!r.low_open && !r.high_open) {
      return "between " + number_text(r.low) + " and " + number_text(r.high);
    }
    return low + " and " + high;
  }
  if (bounded(r.low)) return low;
  if (bounded(r.high)) return high;
  return "a number";
}

std::string names_text(const SettingRange& r) {
  std::string text = "one of ";
  bool first_group = true;
  // The names "a b c|d" read as: one of "a" (or "b", "c"), "d".
  for (const std::vector<std::string>& group : name_groups(r)) {
    if (!first_group) text += ", ";
    first_group = false;
    text += "\"" + group[0] + "\"";
    for (std::size_t i = 1; i < group.size(); ++i) {
      text += (i == 1 ? " (or \"" : ", \"") + group[i] + "\"";
    }
    if (group.size() > 1) text += ")";
  }
  return text;
}

[[noreturn]] void refuse(const char* name, const std::string& accepted, const std::string& got) {
  throw std::invalid_argument(std::string(name) + " must be " + accepted + "; got " + got);
}

bool within(const SettingRange& r, double v) {
  // NaN fails every comparison below, so it must be decided first. Infinity passes a closed side
  // left at kNone.
  if (std::isnan(v)) return r.nan_allowed;
  if (r.low_open ? !(v > r.low) : !(v >= r.low)) return false;
  return r.high_open ? v < r.high : v <= r.high;
}

}  // namespace

std::string number_text(double v) {
  char text[64];
  if (std::abs(v) < 1e16 && v == std::trunc(v)) {
    std::snprintf(text, sizeof(text), "%.0f", v);
    return text;
  }
  // Tries ever more digits until the text parses back to v: 0.25 fails as 0.2 and stops at two
  // digits. Seventeen digits identify any double, and NaN or infinity stops at the first pass.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof(text), "%.*g", digits, v);
    if (!std::isfinite(v) || std::strtod(text, nullptr) == v) break;
  }
  return text;
}

std::vector<std::vector<std::string>> name_groups(const SettingRange& r) {
  std::vector<std::vector<std::string>> groups;
  if (r.names == nullptr) return groups;
  std::istringstream all(r.names);
  std::string group_text;
  while (std::getline(all, group_text, '|')) {
    std::istringstream words(group_text);
    std::vector<std::string> group;
    for (std::string word; words >> word;) group.push_back(word);
    if (!group.empty()) groups.push_back(std::move(group));
  }
  return groups;
}

std::string canonical_name(const SettingRange& r, const std::string& value) {
  for (const std::vector<std::string>& group : name_groups(r)) {
    for (const std::string& name : group) {
      if (name == value) return group[0];
    }
  }
  // Parsed names are never empty, so "" can only mean refusal.
  return "";
}

void check_setting(const char* name, const SettingRange& r, double value) {
  if (!within(r, value)) {
    const std::string accepted = interval_text(r);
    refuse(name, r.nan_allowed ? accepted + " or NaN" : accepted, number_text(value));
  }
}

// Every int32_t is exact as a double, so the bounds compare without rounding.
void check_setting(const char* name, const SettingRange& r, int32_t value) {
  if (!within(r, static_cast<double>(value))) refuse(name, interval_text(r), std::to_string(value));
}

// Both flag values are valid; without this overload a bool would be promoted to the int32_t check.
void check_setting(const char*, const SettingRange&, bool) {}

void check_setting(const char* name, const SettingRange& r, const std::string& value) {
  if (canonical_name(r, value).empty()) refuse(name, names_text(r), "\"" + value + "\"");
}

}  // namespace tessel
