// Usage reports: one-line events (a set was loaded, the process ran out of memory, a database was
// found corrupt) appended to a per-process log in the usage-reports folder. A writer that finds
// no folder or cannot take the log's lock is inert.
//
//   InstallUsageReportWriter(new AIpWriterProps(common, system, process));
//   WriteUsageReportLine(u"browser_refresh_start");   // only while usage reports are enabled
//
// Thread-safety: none; the slots, the switch and every writer are used by one thread at a time.
// The byte lock is the only protection between processes. The default writer slot lasts until
// the static destructors run. The log's form: services/design.md.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>

#include "core/json.h"
#include "core/ptr.h"
#include "core/string.h"
#include "environment/bundle.h"
#include "environment/directory.h"
#include "environment/file.h"

namespace kestrix {

// The writer interface and its line output.
class AIpWriterBase : public TForgetable {
public:
  AIpWriterBase() = default;
  AIpWriterBase(const AIpWriterBase&) = delete;
  AIpWriterBase& operator=(const AIpWriterBase&) = delete;

  // Writes "<UTC time in whole seconds>=<event text>" as one line; nothing without a device.
  virtual void Write(const TString& eventText);
  // The log file, or an empty descriptor without a device.
  TFileDesc GetLogFile();
  // Closes the device and drops it: the writer becomes inert.
  void Close();

protected:
  // Appends the line's UTF-8 bytes and the device's line end at the end, then flushes; a
  // `TException` is dropped (the line is lost, later lines are still tried) and a file is cut back
  // to where the line began, so that no part of it runs into the next line.
  void WriteLine(const TString& line);

  TPtr<AStreamDevice> mDevice;
};

// What a writer is made from: the common, system and process records.
class AIpWriterProps : public TForgetable {
public:
  class ACommonProps : public TForgetable {
  public:
    ACommonProps(const TBundle& folder, const boost::posix_time::ptime& time,
                 const TString& version, const TString& installTimeVersion,
                 const TString& installVariant, const TString& installMedium,
                 const TString& commitId, const TString& anonymousId, const TString& language);

    // The special-directory entry of the logs' folder (usually 'rpus').
    TBundle folder;
    boost::posix_time::ptime time;
    TString version;
    TString installTimeVersion;
    TString installVariant;
    TString installMedium;
    TString commitId;
    TString anonymousId;
    TString language;
  };

  class ASystemProps : public TForgetable {
  public:
    ASystemProps(uint64_t physicalRam, uint64_t addressSpace, const TString& processorName,
                 int32_t processorCores, int32_t sse2, const TString& graphicsDeviceName);

    uint64_t physicalRam;
    uint64_t addressSpace;
    TString processorName;
    int32_t processorCores;
    // True when its low byte is not 0.
    int32_t sse2;
    TString graphicsDeviceName;
  };

  class AProcessProps : public TForgetable {
  public:
    AProcessProps(int32_t processId, int32_t wordSize, int32_t rewireSlaved);

    int32_t processId;
    int32_t wordSize;
    // True when its low byte is not 0.
    int32_t rewireSlaved;
  };

  AIpWriterProps(ACommonProps* common, ASystemProps* system, AProcessProps* process)
      : common(common), system(system), process(process) {}

  TPtr<ACommonProps> common;
  TPtr<ASystemProps> system;
  TPtr<AProcessProps> process;
};

// The file writer: the log of one process, guarded by its lock file.
class AIpWriter : public AIpWriterBase {
public:
  // Holds the lock file of one log.
  class TLocker : public TForgetable {
  public:
    // Opens (or creates) the lock file; a failure leaves the locker without a device.
    explicit TLocker(const TFileDesc& lockFile);
    // Releases the lock and deletes the lock file when it was held; else only closes it.
    ~TLocker() override;

    // Tries the byte lock again; false without a device.
    bool Lock();
    // Gives the byte lock back.
    void ReleaseLock();
    bool IsLocked() const { return mLocked; }
    bool HasDevice() const { return static_cast<bool>(mDevice); }

  private:
    TPtr<AFile> mDevice;
    bool mLocked = false;
  };

  // Opens the log and writes its header when the folder exists and the lock is taken; otherwise
  // the writer is inert. Null props make an inert writer.
  explicit AIpWriter(const AIpWriterProps* props);
  ~AIpWriter() override;

private:
  void WriteHeader(const AIpWriterProps& props);

  TPtr<TLocker> mLocker;
};

// The log name for a start time and a process id: "20160930T142501_4711.log".
TString MakeUsageReportLogName(const boost::posix_time::ptime& time, int32_t processId);

// True when the option "_EnableUsageReports" is present (whatever its value), else the switch.
bool AreUsageReportsEnabled();
void SetUsageReportsEnabled(bool enabled);
// The primary writer when set, else the default writer (null when neither).
AIpWriterBase* GetUsageReportWriter();
// Stores the writer without counting it (the caller keeps it alive; null clears the slot).
void SetPrimaryUsageReportWriter(AIpWriterBase* writer);
// Counts the new writer, then releases the old one.
void SetDefaultUsageReportWriter(AIpWriterBase* writer);
// A new writer made from the props.
TPtr<AIpWriterBase> CreateUsageReportWriter(const AIpWriterProps* props);
// Makes a new writer from the props the default writer.
void InstallUsageReportWriter(const AIpWriterProps* props);

// Hands the event text to the current writer while usage reports are enabled.
void WriteUsageReportLine(const TString& eventText);
// Builds "<name> <compact JSON of the object>" and writes it as WriteUsageReportLine does.
void WriteUsageReportEvent(const TString& name, const NJson::TObject& object);
void WriteUsageReportEvent(const char* name, const NJson::TObject& object);

// The current writer's log file (empty without a writer) and its name up to the first ".".
TFileDesc GetUsageReportLogFile();
TString GetUsageReportLogBaseName();

// Whether the text is a valid event text: a lower-case name of letters, digits, '_' and '-',
// optionally one blank and a JSON object.
bool IsValidUsageReportEvent(const TString& eventText);
// The installation's anonymous id, made on first use and kept in the registry under
// "Software\Kestrix", value "anonymous_id" (a failing write is not reported).
TString GetAnonymousId();
// The anonymous id made from a UUID text: the MD5 of its UTF-8 bytes as 32 lower-case hex digits.
TString MakeAnonymousId(const TString& uuidText);

} // namespace kestrix
