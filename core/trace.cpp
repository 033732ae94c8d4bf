// Trace output. One never-destroyed state object holds the explicit trace file, the option's
// trace file and the indentation depth, so trace lines can be written up to process exit (static
// destructors included). Every write happens under the state's lock.
#include "core/trace.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <mutex>
#include <optional>
#include <string>

#include "core/string.h"
#include "platform/clocale.h"
#include "platform/env.h"
#include "platform/openfile.h"

namespace kestrix {
namespace {

// Size of the formatting buffer, terminator included: formatted text keeps 1999 bytes.
constexpr size_t KFormatBufferSize = 2000;
// Size of the stdio buffer of a trace file (full buffering, flushed after each line).
constexpr size_t KTraceFileBufferSize = 256;
// Indentation steps written before the rest is shown as "...".
constexpr int32_t KMaxIndentSteps = 20;

struct TTraceState {
  std::mutex lock;
  std::FILE* explicitFile = nullptr;
  std::FILE* optionFile = nullptr;
  bool optionFileTried = false;
  std::atomic<int32_t> depth{0};
  std::once_flag nameOnce;
  std::string traceLogName;
};

TTraceState& State() {
  static TTraceState* const state = new TTraceState;
  return *state;
}

constinit std::atomic<TTraceLogNameSource> gNameSource{nullptr};

// The trace-log name from its source, read once. Computed outside the state's lock: the option
// registry has a lock of its own.
const std::string& TraceLogName() {
  TTraceState& state = State();
  std::call_once(state.nameOnce, [&state] {
    const TTraceLogNameSource source = gNameSource.load();
    state.traceLogName = source != nullptr ? source() : std::string();
  });
  return state.traceLogName;
}

// Opens a trace file: a leading '+' is skipped and appends; otherwise `append` decides.
std::FILE* OpenTraceFileAt(const char* path, bool append) {
  if (!path)
    return nullptr;
  if (*path == '+') {
    ++path;
    append = true;
  }
  std::FILE* file = platform::OpenPrivateStream(path, append);
  if (file)
    std::setvbuf(file, nullptr, _IOFBF, KTraceFileBufferSize);
  return file;
}

// The option's trace file, opened on the first call after the options were read (state locked).
std::FILE* OptionFile(TTraceState& state, const std::string* name) {
  if (state.optionFileTried || !name)
    return state.optionFile;
  state.optionFileTried = true;
  if (name->empty())
    return nullptr;
  state.optionFile = OpenTraceFileAt(name->c_str(), false);
  if (state.optionFile) {
    std::fputs("\n### Debugging started ###\n\n", state.optionFile);
    std::fflush(state.optionFile);
  }
  return state.optionFile;
}

// Read once, on the first line written: the environment is not read under the lock for every line.
bool DebuggerOutputGoesToStderr() {
  static const bool toStderr = [] {
    const std::optional<std::string> target =
        platform::GetSecureEnvironment("KESTRIX_DEBUG_OUTPUT");
    return target && *target == "stderr";
  }();
  return toStderr;
}

// Writes the text to the current trace file, else as debugger output (state locked).
void WriteLocked(TTraceState& state, const std::string* name, const char* text, bool flush) {
  std::FILE* file = state.explicitFile ? state.explicitFile : OptionFile(state, name);
  if (!file) {
    if (!DebuggerOutputGoesToStderr())
      return;
    file = stderr;
  }
  std::fputs(text, file);
  if (flush)
    std::fflush(file);
}

// Writes the text whole.
void Write(const char* text, bool flush) {
  // The option's file is looked for only once the options exist; until then output goes to the
  // explicit file or the debugger output and the option's file is tried again later.
  const std::string* name = gNameSource.load() != nullptr ? &TraceLogName() : nullptr;
  TTraceState& state = State();
  const std::lock_guard<std::mutex> guard(state.lock);
  WriteLocked(state, name, text, flush);
}

std::string Indentation(int32_t depth) {
  if (depth <= 0)
    return {};
  std::string indent(static_cast<size_t>(std::min(depth, KMaxIndentSteps)) * 2, ' ');
  if (depth > KMaxIndentSteps)
    indent += "...";
  return indent;
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
void CutUtf8(std::string& text, size_t limit) {
  if (text.size() <= limit)
    return;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  text.resize(end);
}

std::string FormatCut(const char* format, va_list args) {
  std::string text = platform::FormatInCLocaleV(format, args);
  CutUtf8(text, KFormatBufferSize - 1);
  return text;
}

const char* OrEmpty(const char* text) {
  return text ? text : "";
}

} // namespace

void DebugOutput(const char* prefix, const char* text) {
  const std::string line = std::string(OrEmpty(prefix)) + ": " + Indentation(State().depth.load()) +
                           OrEmpty(text) + "\n";
  Write(line.c_str(), true);
}

void DebugOutput(const char* prefix, const TString& text) {
  DebugOutput(prefix, text.ToUtf8StdString().c_str());
}

void DebugOutputLine(const char* text) {
  Write((std::string(OrEmpty(text)) + "\n").c_str(), true);
}

void DebugOutputLine(const TString& text) {
  std::string line = text.ToUtf8StdString();
  CutUtf8(line, KFormatBufferSize - 1);
  DebugOutputLine(line.c_str());
}

void DebugOutputf(const char* prefix, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatCut(format, args);
  va_end(args);
  DebugOutput(prefix, text.c_str());
}

void DebugOutputFormatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatCut(format, args);
  va_end(args);
  Write(text.c_str(), true);
}

void DebugOutputFormattedLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatCut(format, args) + "\n";
  va_end(args);
  Write(text.c_str(), true);
}

void DebugOutputText(const char* text, bool flush) {
  Write(OrEmpty(text), flush);
}

void DebugOutputEnter(const char* prefix) {
  DebugOutput(prefix, "{");
  State().depth.fetch_add(1);
}

void DebugOutputLeave(const char* prefix) {
  State().depth.fetch_sub(1);
  DebugOutput(prefix, "}");
}

int32_t GetDebugOutputDepth() {
  return State().depth.load();
}

void WriteDebuggerOutput(const char* text) {
  Write(OrEmpty(text), true);
}

bool OpenTraceFile(const char* path, bool truncate) {
  TTraceState& state = State();
  const std::lock_guard<std::mutex> guard(state.lock);
  if (state.explicitFile)
    std::fclose(state.explicitFile);
  state.explicitFile = OpenTraceFileAt(path, !truncate);
  return state.explicitFile != nullptr;
}

void CloseTraceFile() {
  TTraceState& state = State();
  const std::lock_guard<std::mutex> guard(state.lock);
  if (state.explicitFile)
    std::fclose(state.explicitFile);
  state.explicitFile = nullptr;
}

std::FILE* OpenTraceStream(const char* path, bool append) {
  return OpenTraceFileAt(path, append);
}

void SetTraceLogNameSource(TTraceLogNameSource source) {
  gNameSource.store(source);
}

void InitTraceLogName() {
  TraceLogName();
}

namespace {

std::atomic<bool> gTraceOn{false};

} // namespace

void SetTraceOn(bool on) {
  gTraceOn.store(on);
}

bool IsTraceOn() {
  return gTraceOn.load();
}

} // namespace kestrix
