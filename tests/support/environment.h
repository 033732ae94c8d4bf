// Environment variables for one test: `EnvironmentScope` sets or removes variables and puts the
// previous values back when it goes; `TimeZoneTest` is a fixture for tests that select time zones
// through TZ.
//
//   const EnvironmentScope scope{{"TMPDIR", "/var/tmp/mine"}, {"XDG_CACHE_HOME", nullptr}};
//
// The environment belongs to the whole process: a scope is for a test's own thread while no other
// thread reads the variables it changes.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kestrix::test {

class EnvironmentScope {
public:
  EnvironmentScope() = default;
  // Sets each variable to its value; a null value removes the variable.
  EnvironmentScope(std::initializer_list<std::pair<const char*, const char*>> values);
  ~EnvironmentScope() { Restore(); }
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

  // Sets the variable to the value (null removes it); the scope puts back what it was before.
  void Set(const char* name, const char* value);
  // Puts every variable back as it was before the scope changed it, latest change first.
  void Restore();

private:
  struct Saved {
    std::string name;
    std::string value;
    bool wasSet;
  };
  std::vector<Saved> mSaved;
};

// Rules of two zones that have daylight saving time, written as TZ values so that the tests need
// no tz database files.
inline constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr const char* kEasternAustralia = "AEST-10AEDT,M10.1.0,M4.1.0/3";

// A test whose local time follows the zones it selects; afterwards TZ is as it was and the C
// library has read it again.
class TimeZoneTest : public testing::Test {
protected:
  ~TimeZoneTest() override;
  // Selects the zone, a TZ value, for the rest of the test.
  void Use(const char* zone) { mZone.Set("TZ", zone); }

private:
  EnvironmentScope mZone;
};

} // namespace kestrix::test
