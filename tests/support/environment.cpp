/*
 * Sets environment variables while logging each previous value, and undoes the log from its end,
 * so that a variable set twice gets its first value back.
 */
#include "tests/support/environment.h"

#include <cstdlib>
#include <ctime>

namespace kestrix::test {

EnvironmentScope::EnvironmentScope(
    std::initializer_list<std::pair<const char*, const char*>> values) {
  for (const auto& [name, value] : values)
    Set(name, value);
}

void EnvironmentScope::Set(const char* name, const char* value) {
  const char* old = std::getenv(name);
  mSaved.push_back({name, old ? old : "", old != nullptr});
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

void EnvironmentScope::Restore() {
  for (auto saved = mSaved.rbegin(); saved != mSaved.rend(); ++saved) {
    if (saved->wasSet)
      setenv(saved->name.c_str(), saved->value.c_str(), 1);
    else
      unsetenv(saved->name.c_str());
  }
  mSaved.clear();
}

TimeZoneTest::~TimeZoneTest() {
  // Restored here because `mZone`'s own destructor runs only after this body, too late for
  // tzset().
  mZone.Restore();
  tzset();
}

} // namespace kestrix::test
