/*
 * Switches the whole process locale, keeping the old name as a copy because later setlocale()
 * calls may overwrite the returned text.
 */
#include "tests/support/locale.h"

#include <clocale>

namespace kestrix::test {

DecimalCommaLocale::DecimalCommaLocale() : mSaved(std::setlocale(LC_ALL, nullptr)) {
  mActive = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

DecimalCommaLocale::~DecimalCommaLocale() {
  std::setlocale(LC_ALL, mSaved.c_str());
}

} // namespace kestrix::test
