// Feeds arbitrary bytes to what a run makes of a module's standard output: cut into lines as the
// pipe's reads bring them (two reads, split where the first byte says), each line parsed as a run
// parses it, made a log line, kept as a module's log keeps it, and a "finished" line made the module's
// result. Whatever a line is, this ends in log lines and results or in nothing, never a crash, a hang
// or memory out of proportion to the line; a kept line's stored form is one line of JSON that reads
// back as the same type and text (a line without text as "<No Log>").
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/QVJsonValues.h"
#include "engine/QVModuleLogLine.h"
#include "engine/QVModuleResult.h"
#include "engine/QVNodeOperation.h"
#include "engine/QVOutputLineBuffer.h"

namespace {

void handleLine(std::string_view line) {
  auto value = QVNodeOperation::parseOutputLine(line);
  if (!value) return;
  auto logLine = QVModuleLogLine::lineWithDictionary(*value);
  if (!logLine) return;
  if (logLine->type() == QVModuleLogLineType::finishedSuccess ||
      logLine->type() == QVModuleLogLineType::finishedFailure) {
    (void)QVModuleResult::resultWithDictionary(logLine->jsonDict());
  }
  auto kept = QVModuleLogLine::keptLine(logLine);
  if (!kept || kept->logString().value_or("").size() > QVModuleLogLine::kMaximumKeptLineBytes) std::abort();
  const std::string stored = kept->jsonString();
  if (stored.find('\n') != std::string::npos) std::abort();
  auto storedValue = QVParseJSON(stored);
  if (!storedValue) std::abort();
  auto reread = QVModuleLogLine::lineWithLogDict(*storedValue);
  // A line without text is stored as "<No Log>", as the log format has it.
  if (!reread || reread->type() != kept->type() ||
      reread->logString() != kept->logString().value_or("<No Log>"))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = size ? data[0] % (size + 1) : 0;
  QVOutputLineBuffer buffer;
  auto overlong = [] {};
  buffer.append(input.substr(0, split), handleLine, overlong);
  buffer.append(input.substr(split), handleLine, overlong);
  buffer.finish(handleLine, overlong);
  return 0;
}
