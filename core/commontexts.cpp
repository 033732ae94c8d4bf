// The shared text records and the core's messages of other groups.
//
// Start-up of this file, after the counted steps of its headers: the records in the order of
// their definitions below.
#include "core/commontexts.h"

namespace kestrix {

// Each definition passes the record's group, its name and its default text. Group and name are
// plain strings that the compiler does not compare with the struct and the member, so renaming a
// member means changing its string too. The records are built in this order, but C++ sets no order
// between source files: the start-up code of another file's static objects cannot count on them
// being ready.
TLocalizedText ACommonTexts::sControlAll("ACommonTexts", "sControlAll", "");
TLocalizedText ACommonTexts::sControlBrowse("ACommonTexts", "sControlBrowse", "");
// This record has its wording in the code, as do sControlNo, sControlOk and sControlYes further
// down.
TLocalizedText ACommonTexts::sControlCancel("ACommonTexts", "sControlCancel", "Cancel");
TLocalizedText ACommonTexts::sControlClose("ACommonTexts", "sControlClose", "");
TLocalizedText ACommonTexts::sControlDelete("ACommonTexts", "sControlDelete", "");
TLocalizedText ACommonTexts::sControlDontSave("ACommonTexts", "sControlDontSave", "");
TLocalizedText ACommonTexts::sControlFades("ACommonTexts", "sControlFades", "");
TLocalizedText ACommonTexts::sControlLearnMore("ACommonTexts", "sControlLearnMore", "");
TLocalizedText ACommonTexts::sControlLoad("ACommonTexts", "sControlLoad", "");
TLocalizedText ACommonTexts::sControlNo("ACommonTexts", "sControlNo", "No");
TLocalizedText ACommonTexts::sControlNone("ACommonTexts", "sControlNone", "");
TLocalizedText ACommonTexts::sControlOff("ACommonTexts", "sControlOff", "");
TLocalizedText ACommonTexts::sControlOk("ACommonTexts", "sControlOk", "OK");
TLocalizedText ACommonTexts::sControlOn("ACommonTexts", "sControlOn", "");
TLocalizedText ACommonTexts::sControlOne("ACommonTexts", "sControlOne", "");
TLocalizedText ACommonTexts::sControlOpen("ACommonTexts", "sControlOpen", "");
TLocalizedText ACommonTexts::sControlSave("ACommonTexts", "sControlSave", "");
TLocalizedText ACommonTexts::sControlShowPrefs("ACommonTexts", "sControlShowPrefs", "");
TLocalizedText ACommonTexts::sControlYes("ACommonTexts", "sControlYes", "Yes");
TLocalizedText ACommonTexts::sErrorCantCreateDirectoryExistingFile(
    "ACommonTexts", "sErrorCantCreateDirectoryExistingFile", "");
TLocalizedText
    ACommonTexts::sErrorCantCreateDirectoryWithErrCode("ACommonTexts",
                                                       "sErrorCantCreateDirectoryWithErrCode", "");
TLocalizedText ACommonTexts::sErrorTAEDescErrorCode("ACommonTexts", "sErrorTAEDescErrorCode", "");
TLocalizedText ACommonTexts::sErrorTAEDescErrorMsg("ACommonTexts", "sErrorTAEDescErrorMsg", "");
// The three variants are separate records and nothing here picks between them; the choice is left
// to the code that shows the text.
TLocalizedText ACommonTexts::sMenuRevealInFinder("ACommonTexts", "sMenuRevealInFinder", "");
TLocalizedText ACommonTexts::sMenuShowInBrowser("ACommonTexts", "sMenuShowInBrowser", "");
TLocalizedText ACommonTexts::sMenuShowInExplorer("ACommonTexts", "sMenuShowInExplorer", "");
TLocalizedText ACommonTexts::sMenuUnfreeze("ACommonTexts", "sMenuUnfreeze", "");
TLocalizedText ACommonTexts::sOsWebScopeName("ACommonTexts", "sOsWebScopeName", "");

// The group string is "ALog", without the ending of the struct's name, so the two must not be
// assumed to match. The neighbouring literals join into one message, and the space at the end of
// the first keeps "last" and "instance" apart.
TLocalizedText ALogTexts::sErrorDuplicateOption(
    "ALog", "sErrorDuplicateOption",
    "The options file [Options.txt] contains an option `-$1' more than once. Only the last "
    "instance will have any effect.");
// The dash and the quotes belong to the message, so the option's name is passed without them:
// "foo" shows as `-foo'.
TLocalizedText ALogTexts::sErrorUnknownOption(
    "ALog", "sErrorUnknownOption",
    "The options file [Options.txt] contains an unknown option `-$1' which will be ignored.");

// The group here is "AError" and below it "TClassId"; both again differ from the struct that holds
// the records.
TLocalizedText AErrorTexts::sErrorNotEnoughMemory("AError", "sErrorNotEnoughMemory", "");
TLocalizedText AErrorTexts::sErrorNotEnoughDiskSpace("AError", "sErrorNotEnoughDiskSpace", "");

TLocalizedText TClassIdTexts::sErrorSyntax("TClassId", "sErrorSyntax", "");

} // namespace kestrix
