// An observer of the library file system that records every event as a line of text:
// "removed <id> <path>[ folder]", "added <id>[ rename]", "metadata <id>", "begin", "end".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "library/filesystemobserver.h"

namespace kestrix::test {

class TRecordingObserver final : public TFileSystemObserver {
public:
  void OnFileRemoved(int32_t fileId, const TString& fullPath, bool isFolder) override {
    events.push_back("removed " + std::to_string(fileId) + " " + fullPath.ToUtf8StdString() +
                     (isFolder ? " folder" : ""));
  }
  void OnFileAdded(int32_t fileId, bool isRename) override {
    events.push_back("added " + std::to_string(fileId) + (isRename ? " rename" : ""));
  }
  void OnMetadataChanged(int32_t fileId, const TMetadataReadResult&) override {
    events.push_back("metadata " + std::to_string(fileId));
  }
  void OnBeginUpdate() override { events.emplace_back("begin"); }
  void OnEndUpdate() override { events.emplace_back("end"); }

  // The events so far; the record starts empty again.
  std::vector<std::string> Take() { return std::exchange(events, {}); }

  std::vector<std::string> events;
};

} // namespace kestrix::test
