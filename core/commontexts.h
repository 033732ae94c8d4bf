// Localized text records shared by many components, and the records of the core's own messages
// that belong to other groups.
//
// Each is a static `TLocalizedText` (core/localizedtext.h) registered at start-up; the language
// files give the texts of those with an empty default.
//
//   AError::SShowMessage(ACommonTexts::sControlCancel.GetText(), ...);
//   TException::SThrow(ALogTexts::sErrorUnknownOption, optionName);
//
// Lifetime: static objects of core/commontexts.cpp, alive until the process ends.
// Thread-safety: as for every record: read freely, SetText only while nobody reads.
#pragma once

#include "core/localizedtext.h"

namespace kestrix {

// Texts shared by many components (group "ACommonTexts").
struct ACommonTexts {
  static TLocalizedText sControlAll;
  static TLocalizedText sControlBrowse;
  static TLocalizedText sControlCancel;
  static TLocalizedText sControlClose;
  static TLocalizedText sControlDelete;
  static TLocalizedText sControlDontSave;
  static TLocalizedText sControlFades;
  static TLocalizedText sControlLearnMore;
  static TLocalizedText sControlLoad;
  static TLocalizedText sControlNo;
  static TLocalizedText sControlNone;
  static TLocalizedText sControlOff;
  static TLocalizedText sControlOk;
  static TLocalizedText sControlOn;
  static TLocalizedText sControlOne;
  static TLocalizedText sControlOpen;
  static TLocalizedText sControlSave;
  static TLocalizedText sControlShowPrefs;
  static TLocalizedText sControlYes;
  static TLocalizedText sErrorCantCreateDirectoryExistingFile;
  static TLocalizedText sErrorCantCreateDirectoryWithErrCode;
  static TLocalizedText sErrorTAEDescErrorCode;
  static TLocalizedText sErrorTAEDescErrorMsg;
  static TLocalizedText sMenuRevealInFinder;
  static TLocalizedText sMenuShowInBrowser;
  static TLocalizedText sMenuShowInExplorer;
  static TLocalizedText sMenuUnfreeze;
  static TLocalizedText sOsWebScopeName;
};

// The messages about the options file (group "ALog"); "$1" is the option's name.
struct ALogTexts {
  static TLocalizedText sErrorDuplicateOption;
  static TLocalizedText sErrorUnknownOption;
};

// The texts of group "AError", which core/error.h names as AError's: the message of an exception
// whose text could not be built (core/exception.h) and the disk-full message.
struct AErrorTexts {
  static TLocalizedText sErrorNotEnoughMemory;
  static TLocalizedText sErrorNotEnoughDiskSpace;
};

// The syntax error of class identifiers, used by the documents subsystem (group "TClassId").
struct TClassIdTexts {
  static TLocalizedText sErrorSyntax;
};

} // namespace kestrix
