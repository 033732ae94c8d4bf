// The schema check at start-up, its rewriter and the interactions it reports through.
#include "documents/schemacheck.h"

#include "core/error.h"
#include "core/errorcommon.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/options.h"
#include "documents/translator.h"
#include "environment/file.h"
#include "environment/filetype.h"

namespace kestrix {

namespace {

// ASchema::SResources spells the same folder name on its own, so a change here has to be made
// there too, or the rewriter would write where SLoad does not look.
constexpr char KSchemaFolderName[] = "Schema";
constexpr char KChangedText[] = "Current schema has changed";
constexpr char KCorruptText[] = "Current schema corrupt";
constexpr char KNotFoundText[] = "Current schema not found";
// The message-box kind of a question with the answers yes (0) and no.
constexpr int32_t KQuestionBox = 3;

[[noreturn]] void LogAndTerminate(const char* message) {
  ALogBase& log = ALogBase::SCurrentLog();
  TLogBase::LogF(log, "Schema", "Schema error: %s", message);
  // The log is flushed first, since the process ends on the next line and the message could be
  // lost with it.
  log.Flush();
  TerminateWithFailure();
}

// The interaction of the check at start-up: batch and packing mode only log.
TInterfaceRef<ASchema::IRewriterUserInteraction> StartUpInteraction() {
  if (TOptionRegistry::SGetOption("BatchMode") ||
      TOptionRegistry::SGetOption("_PackingToolCreatePack")) {
    return new ASchema::TRewriterUserInteraction_LogAndAbort;
  }
  return new ASchema::TRewriterUserInteraction_AbortWithFatalError;
}

} // namespace

// --- Interactions -----------------------------------------------------------------------------

void ASchema::TRewriterUserInteraction_AbortWithFatalError::SchemaChanged() {
  FatalError(TString(KChangedText));
}

void ASchema::TRewriterUserInteraction_AbortWithFatalError::SchemaCorrupt(const TString&) {
  FatalError(TString(KCorruptText));
}

void ASchema::TRewriterUserInteraction_AbortWithFatalError::SchemaNotFound(const TString&) {
  FatalError(TString(KNotFoundText));
}

void ASchema::TRewriterUserInteraction_LogAndAbort::SchemaChanged() {
  LogAndTerminate(KChangedText);
}

void ASchema::TRewriterUserInteraction_LogAndAbort::SchemaCorrupt(const TString&) {
  LogAndTerminate(KCorruptText);
}

void ASchema::TRewriterUserInteraction_LogAndAbort::SchemaNotFound(const TString&) {
  LogAndTerminate(KNotFoundText);
}

void ASchema::TRewriterUserInteraction_AskUser::SchemaChanged() {
  const TLocalizedText text("Current schema has changed. Consider whether you need a document "
                            "translator!\n\nOverwrite current schema? (Click ``No'' to exit.)");
  // Zero is yes: the method returns and Run overwrites the file. Any other answer ends the process
  // with the stored file untouched.
  if (ShowMessageBox(KQuestionBox, text, 0) != 0) {
    TerminateWithFailure();
  }
}

void ASchema::TRewriterUserInteraction_AskUser::SchemaCorrupt(const TString& name) {
  static_cast<void>(ShowMessageBox(
      0,
      TLocalizedText(TString("Current Schema (") + name +
                     ") is corrupt! This is a serious error and needs to be fixed. "),
      0));
  TerminateWithFailure();
}

void ASchema::TRewriterUserInteraction_AskUser::SchemaNotFound(const TString& name) {
  // The answer is dropped because there is no choice to make: the method returns and Run writes
  // the missing file.
  static_cast<void>(ShowMessageBox(
      0,
      TLocalizedText(TString("No schema for current version.\n\nI'll write one now (") + name +
                     "); don't forget to add it to git and commit it."),
      0));
}

// --- The rewriter -----------------------------------------------------------------------------

ASchema::TRewriter::TRewriter(ASchema& schema, const TString& versionName,
                              const TInterfaceRef<IRewriterUserInteraction>& interaction)
    : mSchema(schema), mVersionName(versionName), mInteraction(interaction) {}

void ASchema::TRewriter::WriteSchema(const TFileDesc& file) {
  mSchema.WriteFile(file);
}

TDirectory ASchema::TRewriter::GetSchemaFolder() {
  TDirectory folder = TDirectory::GetResourcesDirectory();
  folder.DescendCreating(TString(KSchemaFolderName));
  return folder;
}

// Sorts the outcomes of SLoad: an exception counts as unreadable, a null as missing, and a schema
// that was read is compared model by model. The counts play no part, so Run can call this before
// it has set them.
int32_t ASchema::TRewriter::SCompare(const TString& versionName, const ASchema& schema) {
  TPtr<ASchema> stored;
  try {
    stored = SLoad(versionName);
  } catch (const TException&) {
    return KStoredUnreadable;
  }
  if (!stored) {
    return KStoredMissing;
  }
  return *stored == schema ? KStoredEqual : KStoredDiffers;
}

int32_t ASchema::TRewriter::SStoredChangeCount(const TString& versionName) {
  // Reads the file a second time and, unlike SCompare, lets an exception through; Run calls it
  // only after SCompare has read the same file or found none.
  const TPtr<ASchema> stored = SLoad(versionName);
  return stored ? stored->GetChangeCount() : 0;
}

void ASchema::TRewriter::Run(int32_t translatorCount) {
  const int32_t found = SCompare(mVersionName, mSchema);
  if (found == KStoredUnreadable) {
    // If the interaction returns, the run still ends here, before the counts are touched or the
    // damaged file is replaced.
    mInteraction->SchemaCorrupt(mVersionName);
    return;
  }
  // Both counts are set before the equal case returns, since documents written later carry them
  // even when no file has to be rewritten.
  mSchema.SetTranslatorCount(translatorCount);
  mSchema.SetChangeCount(SStoredChangeCount(mVersionName));
  if (found == KStoredEqual) {
    return;
  }
  if (found == KStoredMissing) {
    mInteraction->SchemaNotFound(mVersionName);
  } else {
    mInteraction->SchemaChanged();
    // Counts on from the stored value set above: a file with change count 2 whose classes now
    // differ is rewritten with 3. A missing file keeps 0, as a first file is not a change.
    mSchema.SetChangeCount(mSchema.GetChangeCount() + 1);
  }
  // Reached only when the interaction has returned. For the version name 1.4_12 the file is
  // 1.4_12.txt, the name SLoad asks for.
  WriteSchema(TFileDesc(GetSchemaFolder(), mVersionName + ".txt"));
}

// --- The check --------------------------------------------------------------------------------

void ASchema::SCheckSchemaFiles(const TDirectory& folder, IRewriterUserInteraction& interaction) {
  TBaseTypeList<TAttrFileDesc> files;
  TDirectory::ListEntries(folder, files, KTextFileTypes, 0, true, false, false,
                          SAcceptAllEntries());
  for (const TBaseTypeListNode<TAttrFileDesc>* node : files) {
    const TAttrFileDesc& entry = node->Value();
    // The try sits inside the loop so that a bad file is reported under its own name and, if the
    // interaction returns, the remaining files are still read.
    try {
      TPtr<AFile> file(AFile::SCreate());
      file->SetFileDesc(entry);
      file->SetFileType(KTextFileType);
      file->Open(AStreamDevice::KRead);
      // Only whether the file parses matters here. The schema is dropped and does not enter the
      // map of SFind.
      static_cast<void>(SReadFile(file.Get()));
      file->Close();
    } catch (const TException&) {
      interaction.SchemaCorrupt(entry.GetName());
    }
  }
}

void ASchema::SCheckAtStart() {
  ASchema* const schema = SCurrent();
  if (schema == nullptr) {
    // The classes were never initialised: there is no schema of this build to check.
    return;
  }
  const TInterfaceRef<IRewriterUserInteraction> interaction = StartUpInteraction();
  TDirectory resources = TDirectory::GetResourcesDirectory();
  const TString folderName(KSchemaFolderName);
  if (resources.IsValid() && resources.EntryExists(folderName)) {
    SCheckSchemaFiles(resources.Descend(folderName), *interaction.Get());
  }
  // SCurrentVersionName takes its suffix from the same SGetTranslatorCount, so the count in the
  // file agrees with the number in its name.
  TRewriter(*schema, SCurrentVersionName(), interaction).Run(SGetTranslatorCount());
}

} // namespace kestrix
