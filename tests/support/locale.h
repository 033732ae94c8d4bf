// The process locale for one test: `DecimalCommaLocale` switches every category to de_DE.UTF-8,
// whose numbers use a decimal comma, and puts the previous locale back when it goes. Tests use it
// to show that numbers are written and read in the C locale whatever the user's locale is.
//
//   const DecimalCommaLocale locale;
//   ASSERT_TRUE(locale.Active()) << "de_DE.UTF-8 is missing: run scripts/setup";
//
// The locale belongs to the whole process: one scope at a time, on the test's own thread.
#pragma once

#include <string>

namespace kestrix::test {

class DecimalCommaLocale {
public:
  DecimalCommaLocale();
  ~DecimalCommaLocale();
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  // True when the machine has the locale (scripts/setup makes it) and it is in force.
  bool Active() const { return mActive; }

private:
  std::string mSaved;
  bool mActive = false;
};

} // namespace kestrix::test
