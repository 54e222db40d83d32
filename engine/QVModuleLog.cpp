#include "engine/QVModuleLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/QVJsonValues.h"
#include "platform/BackgroundFileWriter.h"
#include "platform/DispatchQueue.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"

namespace fs = std::filesystem;

namespace {

// Values nested deeper than this are dropped while a stored line is parsed: a log line is flat, and
// deep nesting only costs stack further on.
constexpr std::size_t kMaximumParseDepth = 64;

struct Tail {
  std::string text;
  std::uint64_t fileSize = 0;
};

// The last `limit` bytes of the file (all of it when smaller), starting at a line boundary when cut,
// and the file's size.
std::optional<Tail> readTail(const fs::path& path, std::uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  auto size = static_cast<std::uint64_t>(info.st_size);
  std::uint64_t start = size > limit ? size - limit : 0;
  std::string text;
  text.resize(static_cast<std::size_t>(size - start));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t got = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(start + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // a file that shrank meanwhile ends early
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  text.resize(done);
  if (start > 0) {
    // The first piece is the end of a line cut in two.
    auto newline = text.find('\n');
    text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
  }
  return Tail{std::move(text), size};
}

// Appends the text to the log file. A file that does not end with a line feed (a write cut short)
// gets one first, so that the torn line is skipped when read and the new ones are not. False when
// the file cannot be appended to (missing folder, not a regular file, a link): it is then written
// anew. `created` tells whether the file was made.
bool appendToFile(const fs::path& path, std::string_view text, bool& created, std::string& failure) {
  created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    created = fd >= 0;
  }
  if (fd < 0) {
    failure = std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    failure = "not a regular file";
    return false;
  }
  std::string joined;
  if (info.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
      joined.reserve(text.size() + 1);
      joined += '\n';
      joined += text;
      text = joined;
    }
  }
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      failure = std::strerror(errno);
      ::close(fd);
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) {
    failure = std::strerror(errno);
    return false;
  }
  return true;
}

std::optional<nlohmann::json> parseStoredLine(const std::string& piece) {
  return QVParseJSON(piece, nullptr, kMaximumParseDepth);
}

}  // namespace

fs::path QVModuleLog::logFilePath(const std::string& bundleID, const std::string& uid) {
  if (!platform::files::isPlainFileNamePart(bundleID) || !platform::files::isPlainFileNamePart(uid) ||
      (!bundleID.empty() && bundleID.front() == '.')) {
    return {};
  }
  fs::path folder = platform::paths::applicationSupportDirectory() / "Logs";
  platform::files::createDirectory(folder);
  return folder / (bundleID + "_" + uid + ".log");
}

std::shared_ptr<QVModuleLog> QVModuleLog::logForModule(const std::string& bundleID, const std::string& uid) {
  if (uid.empty()) platform::log("No uid");
  fs::path path = logFilePath(bundleID, uid);
  if (path.empty())
    platform::log("Not keeping a log file for the module \"{}\": its name is not a file name", bundleID);
  return logWithPath(std::move(path));
}

std::shared_ptr<QVModuleLog> QVModuleLog::logWithPath(fs::path path) {
  std::shared_ptr<QVModuleLog> log(new QVModuleLog(std::move(path)));
  // Held weakly: a pending save does not keep the log, whose destructor writes what is unsaved.
  log->saveCall_ =
      platform::DeferredCall::make(platform::Seconds(kSaveDelay), [weak = std::weak_ptr<QVModuleLog>(log)] {
        if (auto self = weak.lock()) self->handOverSave();
      });
  log->loadLogIfNeeded();
  return log;
}

QVModuleLog::QVModuleLog(fs::path path) : path_(std::move(path)) {}

QVModuleLog::~QVModuleLog() {
  if (saveCall_) saveCall_->cancel();
  // No write of this log is pending (a pending one holds the log), so the file is written here
  // directly: this may be the writer's own thread, releasing its last write.
  if (unsaved_.load() && !path_.empty() && !removed_.load()) {
    if (writeFile().folderChanged) platform::files::syncFolder(path_.parent_path());
  }
}

std::shared_ptr<platform::BackgroundFileWriter> QVModuleLog::fileWriter() {
  // Kept for the whole process: logs may still be saved while static objects go.
  static const auto* writer = new std::shared_ptr<platform::BackgroundFileWriter>(
      platform::BackgroundFileWriter::make("Module logs"));
  return *writer;
}

void QVModuleLog::addLogLine(QVModuleLogLine::Pointer line) {
  if (!line) return;
  line = QVModuleLogLine::keptLine(line);
  assert(line->jsonDict().is_null() &&
         (!line->logString() || line->logString()->size() <= QVModuleLogLine::kMaximumKeptLineBytes));
  const std::uint64_t storedBytes = line->jsonString().size() + 1;
  announce(true);
  {
    std::lock_guard lock(linesMutex_);
    lines_.push_back({std::move(line), storedBytes});
    keptBytes_ += storedBytes;
    ++unwrittenLines_;
    unwrittenBytes_ += storedBytes;
    if (lines_.size() >= kMaximumLines + 1) dropOldestLine();
    while (keptBytes_ > kMaximumKeptBytes && lines_.size() > 1) dropOldestLine();
    // Appending what the file lacks would take it past its bounds: it is written anew instead.
    if (fileLines_ + unwrittenLines_ > kMaximumFileLines || fileBytes_ + unwrittenBytes_ > kMaximumFileBytes)
      rewrite_ = true;
  }
  announce(false);
  save();
}

void QVModuleLog::dropOldestLine() {
  keptBytes_ -= lines_.front().storedBytes;
  // A line dropped before it was written never reaches the file.
  if (unwrittenLines_ > lines_.size() - 1) {
    --unwrittenLines_;
    unwrittenBytes_ -= lines_.front().storedBytes;
  }
  lines_.pop_front();
}

std::vector<QVModuleLogLine::Pointer> QVModuleLog::logLines() const {
  std::vector<QVModuleLogLine::Pointer> copy;
  std::lock_guard lock(linesMutex_);
  copy.reserve(lines_.size());
  for (const auto& kept : lines_) copy.push_back(kept.line);
  return copy;
}

void QVModuleLog::save() {
  if (removed_.load()) return;
  unsaved_.store(true);
  // A tool without a main queue has no termination that would save what is pending: write at once.
  if (!platform::MainQueue::shared()) {
    actuallySave();
    return;
  }
  // Moves the write to a tenth of a second from now; no thread is woken until then.
  saveCall_->request();
}

bool QVModuleLog::hasPendingSave() const { return unsaved_.load() || handingOver_.load() > 0; }

void QVModuleLog::actuallySave() {
  saveCall_->cancel();
  if (!handOverSave()) return;
  fileWriter()->waitUntilWritten(path_, platform::Seconds(kWriteWaitLimit));
}

bool QVModuleLog::handOverSave() {
  ++handingOver_;
  unsaved_.store(false);
  if (path_.empty() || removed_.load()) {
    --handingOver_;
    return false;
  }
  // The lines are read and written on the writer's thread; the log stays until then.
  fileWriter()->perform(
      path_,
      [self = shared_from_this()]() -> platform::BackgroundFileWriter::Outcome {
        if (self->removed_.load()) return {};
        return self->writeFile();
      },
      "the log " + path_.filename().string());
  --handingOver_;
  return true;
}

platform::BackgroundFileWriter::Outcome QVModuleLog::writeFile() {
  std::string text;
  bool replace = false;
  {
    std::lock_guard lock(linesMutex_);
    replace = rewrite_;
    // Every line when the file is written anew, else the newest ones it lacks.
    const std::size_t first = replace ? 0 : lines_.size() - std::min(unwrittenLines_, lines_.size());
    text.reserve(replace ? keptBytes_ : unwrittenBytes_);
    for (std::size_t i = first; i < lines_.size(); ++i) {
      text += lines_[i].line->jsonString();
      text += '\n';
    }
    if (replace) {
      fileLines_ = lines_.size();
      fileBytes_ = text.size();
    } else {
      fileLines_ += unwrittenLines_;
      fileBytes_ += unwrittenBytes_;
    }
    unwrittenLines_ = 0;
    unwrittenBytes_ = 0;
    rewrite_ = false;
  }
  // An empty log leaves the file as it was.
  if (text.empty()) return {};
  platform::files::createDirectory(path_.parent_path());
  platform::BackgroundFileWriter::Outcome outcome;
  if (!replace) {
    bool created = false;
    std::string failure;
    if (appendToFile(path_, text, created, failure)) return {true, created, {}};
    // Not a file that can be appended to: it is replaced by one holding every kept line.
    std::lock_guard lock(linesMutex_);
    text.clear();
    for (const auto& kept : lines_) {
      text += kept.line->jsonString();
      text += '\n';
    }
    fileLines_ = lines_.size();
    fileBytes_ = text.size();
  }
  platform::Error error;
  if (platform::files::writeAtomicallyLeavingFolderUnsynced(path_, text, &error)) return {true, true, {}};
  // What the file holds is unknown: the next write replaces it.
  std::lock_guard lock(linesMutex_);
  rewrite_ = true;
  return {false, false, error.description};
}

void QVModuleLog::loadLogIfNeeded() {
  std::deque<KeptLine> loaded;
  std::uint64_t bytes = 0;
  std::uint64_t fileSize = 0;
  std::uint64_t fileLines = 0;
  if (!path_.empty()) {
    if (auto tail = readTail(path_, kMaximumFileBytes)) {
      fileSize = tail->fileSize;
      for (const auto& piece : platform::json::splitByNewlines(tail->text)) {
        ++fileLines;
        if (piece.find_first_not_of(" \t") == std::string::npos) continue;
        auto value = parseStoredLine(piece);
        if (!value || !value->is_object()) continue;
        loaded.push_back({QVModuleLogLine::lineWithLogDict(*value), piece.size() + 1});
        bytes += loaded.back().storedBytes;
        if (loaded.size() > kMaximumLoadedLines) {
          bytes -= loaded.front().storedBytes;
          loaded.pop_front();
        }
      }
    }
  }
  std::lock_guard lock(linesMutex_);
  lines_ = std::move(loaded);
  keptBytes_ = bytes;
  unwrittenLines_ = 0;
  unwrittenBytes_ = 0;
  // A file larger than what is read of it is trimmed at its next write.
  fileLines_ = fileSize > kMaximumFileBytes ? kMaximumFileLines + 1 : fileLines;
  fileBytes_ = fileSize;
  rewrite_ = fileSize > kMaximumFileBytes || fileLines > kMaximumFileLines;
}

void QVModuleLog::willBeRemoved() {
  removed_.store(true);
  saveCall_->cancel();
  unsaved_.store(false);
  if (path_.empty()) return;
  // A write under way finishes before the file goes, so it cannot bring the file back.
  fileWriter()->waitUntilWritten(path_, platform::Seconds(kWriteWaitLimit));
  std::error_code ec;
  if (fs::symlink_status(path_, ec).type() != fs::file_type::not_found) platform::files::removeItem(path_);
}

std::uint64_t QVModuleLog::addLogLinesObserver(LogLinesObserver observer) {
  std::lock_guard lock(observersMutex_);
  std::uint64_t token = nextToken_++;
  observers_.emplace(token, std::move(observer));
  return token;
}

void QVModuleLog::removeLogLinesObserver(std::uint64_t token) {
  std::lock_guard lock(observersMutex_);
  observers_.erase(token);
}

void QVModuleLog::announce(bool prior) {
  std::vector<LogLinesObserver> observers;
  {
    std::lock_guard lock(observersMutex_);
    for (const auto& [token, observer] : observers_) observers.push_back(observer);
  }
  for (const auto& observer : observers) observer(*this, prior);
}
