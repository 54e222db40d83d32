#include "engine/QVModuleLog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <utility>

#include "engine/QVArchiveReading.h"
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
// A stored line is parsed whole only while it holds at most this many values (this log writes three
// or four, and a line's text is a string): the memory that loading a file from outside costs stays
// near its size, not many times that. A line of more values (another writer's, whose "log" is a long
// array or object) is read by its members instead (StoredLineMembers).
constexpr std::size_t kMaximumStoredLineValues = 4096;
// Containers nested deeper than this inside a stored "log" read by its members are written as an
// ellipsis, as a log shows such values anyway.
constexpr std::size_t kMaximumLogTextDepth = 32;

// A line the log writes may carry, after its own members, "keep": how many of the file's newest lines
// the log holds from then on (kMaximumLines). The first line of a file written anew carries it, and
// so does the first line appended to a file that tells another count or none; lines appended to a file
// that could not be written anew carry the count of lines the log holds then, which may be fewer. The
// file is appended to, so it also holds lines the log has dropped since it was last written anew;
// loading keeps only the newest lines of it, as many as its last "keep" says and never more than
// kMaximumLines (and within kMaximumKeptBytes), the lines the log held. A file without it (an older
// log's, another program's) gives the newest kMaximumLines. Readers that know only the three members
// of a line read it as before.
constexpr const char* kKeepKey = "keep";

// What the logs share about a backup import that replaces their files (QVModuleLog::holdFileWrites).
// Nothing is called into with its lock held: a write begins (`writing`) under the lock, is handed over
// or done without it, and ends under it again, so that a hold can wait until no write begun before it
// is still on its way.
struct FileWriteHold {
  std::mutex mutex;
  std::condition_variable settled;
  int holds = 0;
  int writing = 0;
  // Logs made before the last retirement (their generation is lower) never write again.
  std::uint64_t generation = 0;
  // Logs whose save was asked for while writes were held.
  std::vector<std::weak_ptr<QVModuleLog>> waiting;
};

FileWriteHold& fileWriteHold() {
  // Never destroyed: logs may still be let go while static objects go.
  static auto* hold = new FileWriteHold();
  return *hold;
}

std::uint64_t currentGeneration() {
  auto& hold = fileWriteHold();
  std::lock_guard lock(hold.mutex);
  return hold.generation;
}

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

// Appends the text to the log file. A file that does not end with a line feed (a write cut short by a
// full disk, a kill or a power loss) gets one first, so that only the torn line is lost when the file
// is read, never the new ones glued to it. False when the file cannot be appended to: missing, not a
// regular file, a link, a file with other names (a hard link: the lines would land in another file
// too), or one whose end cannot be read; it is then written anew.
bool appendToFile(const fs::path& path, std::string_view text, std::string& failure) {
  // Opened for reading too: the last byte is read to see whether the file ends with a line feed.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    failure = std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
    ::close(fd);
    failure = "not a regular file of its own";
    return false;
  }
  std::string joined;
  if (info.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, info.st_size - 1) != 1) {
      failure = "its last byte cannot be read";
      ::close(fd);
      return false;
    }
    if (last != '\n') {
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

// The number of the file's newest lines a log holds as this stored line tells it ("keep"), or 0 when
// the line carries none. Counts past what a log ever holds are told as they are (capped), so that a
// load can tell them from the log's own count.
std::size_t keptLineCount(const nlohmann::json& line) {
  auto found = line.find(kKeepKey);
  if (found == line.end() || !found->is_number_unsigned()) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(found->get<std::uint64_t>(), SIZE_MAX));
}

// The stored form of a line that carries the count of lines the log holds (see kKeepKey).
std::string withKeptCount(std::string stored, std::size_t keep) {
  // A stored line is an object with members: the count goes in as its last member.
  stored.insert(stored.size() - 1, fmt::format(",\"{}\":{}", kKeepKey, keep));
  return stored;
}

// Reads a stored line by the members a line is made of, for a line of more values than is parsed
// whole: the root object's "date", "type" and "keep" as they are (when they are no containers), and
// its "log" as the text a log shows for it (an array or object as compact JSON, very deep nesting as
// an ellipsis), built while the line is read, so that no value of it is ever made, and cut as a log
// keeps a long text. Every other member is passed over. One pass; the memory it costs is that of the
// text.
class StoredLineMembers {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(json()); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return scalar(json(value)); }
  bool string(json::string_t& value) { return scalar(json(std::move(value))); }
  bool binary(json::binary_t&) { return scalar(json()); }
  bool start_object(std::size_t) { return open('{'); }
  bool start_array(std::size_t) { return open('['); }
  bool end_object() { return close('}'); }
  bool end_array() { return close(']'); }
  bool key(json::string_t& name) {
    if (depth_ == 1) {
      key_ = std::move(name);
      return true;
    }
    if (!inText() || hidden_ > 0) return true;
    separate();
    text_ += platform::json::dump(json(name));
    text_ += ':';
    afterValue_ = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // The line's members as an object of them; nullopt when the line was no object.
  std::optional<json> result() {
    if (!isObject_) return std::nullopt;
    return std::move(members_);
  }

 private:
  bool inText() const { return textDepth_ > 0; }
  void separate() {
    if (afterValue_) text_ += ',';
  }
  bool member(json value) {
    if (key_ == "date" || key_ == "type" || key_ == kKeepKey || key_ == "log")
      members_[key_] = std::move(value);
    return true;
  }
  bool scalar(json value) {
    if (depth_ == 0) return false;  // a line is an object
    if (!inText()) return depth_ == 1 ? member(std::move(value)) : true;
    if (hidden_ > 0) return true;
    separate();
    text_ += platform::json::dump(value);
    afterValue_ = true;
    return true;
  }
  bool open(char bracket) {
    if (depth_ == 0) {
      if (bracket != '{') return false;
      isObject_ = true;
      members_ = json::object();
      depth_ = 1;
      return true;
    }
    ++depth_;
    if (!inText()) {
      if (depth_ == 2 && key_ == "log") {
        textDepth_ = depth_;
        text_.clear();
        afterValue_ = false;
      } else {
        return true;
      }
    }
    if (hidden_ > 0) {
      ++hidden_;
      return true;
    }
    separate();
    if (depth_ - textDepth_ >= kMaximumLogTextDepth) {
      text_ += bracket == '{' ? "{\u2026}" : "[\u2026]";
      hidden_ = 1;
      return true;
    }
    text_ += bracket;
    afterValue_ = false;
    return true;
  }
  bool close(char bracket) {
    if (inText()) {
      if (hidden_ > 0) {
        if (--hidden_ == 0) afterValue_ = true;
      } else {
        text_ += bracket;
        afterValue_ = true;
      }
      if (depth_ == textDepth_) {
        textDepth_ = 0;
        members_["log"] = QVModuleLogLine::keptText(text_);
        text_ = std::string();
      }
    }
    --depth_;
    return true;
  }

  json members_;
  bool isObject_ = false;
  // Containers open around the value being read: 1 inside the line's root object.
  std::size_t depth_ = 0;
  std::string key_;
  // While the root's "log" container is read: the depth at which it opened, and its text so far.
  std::size_t textDepth_ = 0;
  std::string text_;
  bool afterValue_ = false;
  // Containers open inside the outermost one written as an ellipsis, itself included.
  std::size_t hidden_ = 0;
};

// A stored line as an object of its members, or nullopt when the piece is no JSON object.
std::optional<nlohmann::json> parseStoredLine(const std::string& piece) {
  if (auto whole = QVParseJSON(piece, nullptr, kMaximumParseDepth, kMaximumStoredLineValues)) return whole;
  StoredLineMembers members;
  try {
    if (!nlohmann::json::sax_parse(piece.begin(), piece.end(), &members)) return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return members.result();
}

}  // namespace

namespace {

// The log file's path, or empty with the reason in `why`.
fs::path logFilePathOrWhyNot(const std::string& bundleID, const std::string& uid, const char** why) {
  // The names are a module's stored ones: held to what keeps them naming their file (see
  // platform::files::isStoredFileNamePart), not to what a new name may hold.
  if (!platform::files::isStoredFileNamePart(bundleID) || !platform::files::isStoredFileNamePart(uid) ||
      (!bundleID.empty() && bundleID.front() == '.')) {
    *why = "its name is not a file name";
    return {};
  }
  fs::path folder = platform::paths::applicationSupportDirectory() / "Logs";
  platform::files::createDirectory(folder);
  const std::string name = bundleID + "_" + uid + ".log";
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (name.size() > static_cast<std::size_t>(limit > 0 ? limit : NAME_MAX)) {
    *why = "its name is too long for a file name";
    return {};
  }
  return folder / name;
}

}  // namespace

fs::path QVModuleLog::logFilePath(const std::string& bundleID, const std::string& uid) {
  const char* why = nullptr;
  return logFilePathOrWhyNot(bundleID, uid, &why);
}

std::shared_ptr<QVModuleLog> QVModuleLog::logForModule(const std::string& bundleID, const std::string& uid) {
  if (uid.empty()) platform::log("No uid");
  const char* why = nullptr;
  fs::path path = logFilePathOrWhyNot(bundleID, uid, &why);
  if (path.empty())
    platform::log("Not keeping a log file for the module \"{}\": {}", platform::files::visibleText(bundleID),
                  why);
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

QVModuleLog::QVModuleLog(fs::path path) : path_(path.native()), generation_(currentGeneration()) {}

std::uint64_t QVModuleLog::heldBytesWhenEmpty(std::size_t pathLength) {
  constexpr std::uint64_t kWord = sizeof(void*);
  constexpr std::uint64_t kBlock = kQVAllocationBytes;
  // The log, and the counts of the pointer that holds it.
  constexpr std::uint64_t kLog = sizeof(QVModuleLog) + kBlock + 3 * kWord + kBlock;
  // A list of lines takes its map of 8 blocks and one block of 512 bytes before it holds a line.
  constexpr std::uint64_t kLines = 8 * kWord + kBlock + 512 + kBlock;
  // The pending save: the deferred call and its counts, its function and the block it wraps (a weak
  // pointer to the log), and its state (a lock and the waiting entry).
  constexpr std::uint64_t kSave = sizeof(platform::DeferredCall) + kBlock + 3 * kWord + kBlock +
                                  sizeof(std::function<void()>) + 2 * kWord + kBlock + 2 * kWord + kBlock +
                                  sizeof(std::mutex) + sizeof(std::uint64_t) + 2 * kWord + kBlock;
  return kLog + kLines + kSave + QVTextBytes(pathLength);
}

std::uint64_t QVModuleLog::mostHeldBytesWhenEmpty() {
  // "<application support>/Logs/<name>", whose name is a file name.
  const std::size_t folder = platform::paths::applicationSupportDirectoryPath().native().size() + 5;
  return heldBytesWhenEmpty(folder + 1 + NAME_MAX);
}

QVModuleLog::~QVModuleLog() {
  if (saveCall_) saveCall_->cancel();
  // No write of this log is pending (a pending one holds the log), so the file is written here
  // directly: this may be the writer's own thread, releasing its last write.
  if (unsaved_.load() && !path_.empty() && !removed_.load()) {
    bool held = false;
    if (!beginFileWrite(false, &held)) {
      // A retired log's lines belong to the data an import replaced: they are let go without a word.
      if (held)
        platform::log("The newest lines of the log {} are not written: a backup import replaces the logs",
                      path().filename().string());
      return;
    }
    if (writeFile().folderChanged) platform::files::syncFolder(path().parent_path());
    endFileWrite();
  }
}

void QVModuleLog::holdFileWrites() {
  auto& hold = fileWriteHold();
  std::unique_lock lock(hold.mutex);
  ++hold.holds;
  // A write begun before is handed over or done before this returns.
  hold.settled.wait(lock, [&] { return hold.writing == 0; });
}

void QVModuleLog::endFileWriteHold(bool retireExistingLogs) {
  auto& hold = fileWriteHold();
  std::vector<std::weak_ptr<QVModuleLog>> waiting;
  {
    std::lock_guard lock(hold.mutex);
    if (retireExistingLogs) ++hold.generation;
    assert(hold.holds > 0);
    if (hold.holds > 0 && --hold.holds == 0) waiting.swap(hold.waiting);
  }
  // Retired logs ask in vain.
  for (const auto& weak : waiting) {
    if (auto log = weak.lock()) {
      log->waitingForHold_.store(false);
      log->save();
    }
  }
}

bool QVModuleLog::beginFileWrite(bool saveAfterHold, bool* held) {
  auto& hold = fileWriteHold();
  std::lock_guard lock(hold.mutex);
  if (generation_ != hold.generation) return false;
  if (hold.holds > 0) {
    if (held) *held = true;
    if (saveAfterHold && !waitingForHold_.exchange(true)) hold.waiting.push_back(weak_from_this());
    return false;
  }
  ++hold.writing;
  return true;
}

void QVModuleLog::endFileWrite() {
  auto& hold = fileWriteHold();
  {
    std::lock_guard lock(hold.mutex);
    --hold.writing;
  }
  hold.settled.notify_all();
}

std::shared_ptr<platform::BackgroundFileWriter> QVModuleLog::fileWriter() {
  // Kept for the whole process: logs may still be saved while static objects go. Its thread is joined
  // when the process ends.
  static const auto* writer = [] {
    auto* made = new std::shared_ptr<platform::BackgroundFileWriter>(
        platform::BackgroundFileWriter::make("Module logs"));
    (*made)->joinThreadAtExit();
    return made;
  }();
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
    if (lines_.size() >= kMaximumLines + 1) dropOldestLine(lock);
    while (keptBytes_ > kMaximumKeptBytes && lines_.size() > 1) dropOldestLine(lock);
    if (needsRewrite(lock)) rewrite_ = true;
  }
  announce(false);
  save();
}

void QVModuleLog::dropOldestLine(const Locked&) {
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
  if (!beginFileWrite(true)) {
    // Held by an import: saved once it ends (unless it replaced the files).
    unsaved_.store(true);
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
      "the log " + path().filename().string());
  endFileWrite();
  --handingOver_;
  return true;
}

std::size_t QVModuleLog::keptCount(const Locked&) const {
  assert(lines_.size() <= kMaximumLines);
  return kMaximumLines;
}

bool QVModuleLog::needsRewrite(const Locked& lock) const {
  // Appending what the file lacks must not take it past its bounds, which leave room for as many
  // lines again as the log keeps.
  return fileLines_ + unwrittenLines_ > 2 * std::uint64_t(keptCount(lock)) ||
         fileBytes_ + unwrittenBytes_ > kMaximumFileBytes;
}

std::string QVModuleLog::newestLinesText(const Locked&, std::size_t count, std::size_t keep) const {
  std::string text;
  count = std::min(count, lines_.size());
  std::uint64_t bytes = 0;
  for (std::size_t i = lines_.size() - count; i < lines_.size(); ++i) bytes += lines_[i].storedBytes;
  text.reserve(bytes + 16);
  for (std::size_t i = lines_.size() - count; i < lines_.size(); ++i) {
    text += text.empty() && keep > 0 ? withKeptCount(lines_[i].line->jsonString(), keep)
                                     : lines_[i].line->jsonString();
    text += '\n';
  }
  return text;
}

void QVModuleLog::markUnwritten(const Locked&, std::size_t count) {
  // Lines are dropped from the front only, so the ones not written are still the newest ones, as many
  // of them as are kept.
  unwrittenLines_ = std::min(lines_.size(), unwrittenLines_ + count);
  unwrittenBytes_ = 0;
  for (std::size_t i = lines_.size() - unwrittenLines_; i < lines_.size(); ++i)
    unwrittenBytes_ += lines_[i].storedBytes;
}

std::string QVModuleLog::wholeFileText(const Locked& lock, std::size_t* unwritten) {
  *unwritten = std::min(unwrittenLines_, lines_.size());
  // An empty log writes nothing, and the file stays due to be written anew.
  if (lines_.empty()) return {};
  const std::size_t keep = keptCount(lock);
  std::string text = newestLinesText(lock, lines_.size(), keep);
  fileLines_ = lines_.size();
  fileBytes_ = text.size();
  fileKeep_ = keep;
  unwrittenLines_ = 0;
  unwrittenBytes_ = 0;
  rewrite_ = false;
  return text;
}

platform::BackgroundFileWriter::Outcome QVModuleLog::writeFile() {
  std::string text;
  std::size_t appendedLines = 0;
  bool replace = false;
  {
    std::lock_guard lock(linesMutex_);
    replace = rewrite_;
    if (replace) {
      text = wholeFileText(lock, &appendedLines);
    } else {
      // The newest lines, the ones the file lacks; the first carries the count of lines the log holds
      // when the file does not tell it yet.
      const std::size_t keep = keptCount(lock);
      appendedLines = std::min(unwrittenLines_, lines_.size());
      text = newestLinesText(lock, appendedLines, fileKeep_ != keep ? keep : 0);
      if (!text.empty()) fileKeep_ = keep;
      fileLines_ += unwrittenLines_;
      fileBytes_ += unwrittenBytes_;
      unwrittenLines_ = 0;
      unwrittenBytes_ = 0;
    }
  }
  // An empty log leaves the file as it was.
  if (text.empty()) return {};
  platform::files::createDirectory(path().parent_path());
  if (replace) return replaceFile(std::move(text), appendedLines, true);
  std::string failure;
  if (appendToFile(path_, text, failure)) {
    bytesWritten_ += text.size();
    return {true, false, {}};
  }
  // Missing, or not a file that can be appended to: it is replaced by one holding every kept line.
  {
    std::lock_guard lock(linesMutex_);
    markUnwritten(lock, appendedLines);
    text = wholeFileText(lock, &appendedLines);
  }
  return replaceFile(std::move(text), appendedLines, false);
}

platform::BackgroundFileWriter::Outcome QVModuleLog::replaceFile(std::string text, std::size_t missingLines,
                                                                 bool mayAppend) {
  platform::Error error;
  if (platform::files::writeAtomicallyLeavingFolderUnsynced(path_, text, &error)) {
    bytesWritten_ += text.size();
    return {true, true, {}};
  }
  // The lines the file lacks, for a file that cannot be written anew (one whose folder takes no new
  // file, say), are appended to it, the first carrying how many lines the log holds then, so that a
  // load shows those and not the lines the file holds before them.
  std::string missing;
  std::size_t held = 0;
  {
    std::lock_guard lock(linesMutex_);
    // Still due to be written anew.
    rewrite_ = true;
    markUnwritten(lock, missingLines);
    missingLines = 0;
    if (mayAppend) {
      missingLines = unwrittenLines_;
      held = lines_.size();
      missing = newestLinesText(lock, missingLines, held);
      unwrittenLines_ = 0;
      unwrittenBytes_ = 0;
    }
  }
  std::string failure;
  if (!missing.empty() && appendToFile(path_, missing, failure)) {
    bytesWritten_ += missing.size();
    std::lock_guard lock(linesMutex_);
    fileKeep_ = held;
    // Said once: while the file cannot be written anew, every write comes here.
    if (std::exchange(toldAppendingInstead_, true)) return {true, false, {}};
    return {true, false, error.description + "; its new lines are appended to it instead"};
  }
  // What the file holds is unknown, and it lacks these lines: the next write replaces it.
  std::lock_guard lock(linesMutex_);
  markUnwritten(lock, missingLines);
  return {false, false, error.description};
}

void QVModuleLog::loadLogIfNeeded() {
  std::deque<QVModuleLogLine::Pointer> read;
  std::uint64_t fileSize = 0;
  std::uint64_t fileLines = 0;
  // The lines of the file that read as lines, shown or not.
  std::uint64_t storedLines = 0;
  std::size_t keep = 0;
  if (!path_.empty()) {
    if (auto tail = readTail(path_, kMaximumFileBytes)) {
      fileSize = tail->fileSize;
      for (const auto& piece : platform::json::splitByNewlines(tail->text)) {
        ++fileLines;
        if (piece.find_first_not_of(" \t") == std::string::npos) continue;
        auto value = parseStoredLine(piece);
        if (!value || !value->is_object()) continue;
        ++storedLines;
        if (const std::size_t count = keptLineCount(*value)) keep = count;
        read.push_back(QVModuleLogLine::lineWithLogDict(*value));
        // No mark lets a log hold more than it ever keeps.
        if (read.size() > kMaximumLines) read.pop_front();
      }
    }
  }
  // A file this log wrote holds the lines it dropped since it was last written anew: only those it
  // held are loaded, as it held them. A file that tells no count, or a larger one, gives no more than
  // the log keeps; a smaller one gives no more than it tells.
  const std::size_t shown = keep > 0 ? std::min(keep, kMaximumLines) : kMaximumLines;
  while (read.size() > shown) read.pop_front();
  // Within the bytes the log keeps, counted as the log counts the lines it adds: by their stored form,
  // which for a line of another writer can be far shorter than the file's.
  std::deque<KeptLine> loaded;
  std::uint64_t bytes = 0;
  for (auto& line : read) {
    const std::uint64_t storedBytes = line->jsonString().size() + 1;
    loaded.push_back({std::move(line), storedBytes});
    bytes += storedBytes;
  }
  while (bytes > kMaximumKeptBytes && loaded.size() > 1) {
    bytes -= loaded.front().storedBytes;
    loaded.pop_front();
  }
  std::lock_guard lock(linesMutex_);
  lines_ = std::move(loaded);
  keptBytes_ = bytes;
  unwrittenLines_ = 0;
  unwrittenBytes_ = 0;
  fileKeep_ = keep;
  // A file larger than what is read of it is trimmed at its next write.
  fileLines_ = fileLines;
  fileBytes_ = fileSize;
  // The file holds lines that are not shown and tells another count than the log's (none, a smaller
  // or a larger one): the next write replaces it, for a line appended with the log's count would
  // bring them back at the load after.
  rewrite_ = needsRewrite(lock) || (storedLines > lines_.size() && fileKeep_ != keptCount(lock));
}

void QVModuleLog::willBeRemoved() {
  removed_.store(true);
  saveCall_->cancel();
  unsaved_.store(false);
  if (path_.empty()) return;
  // While an import replaces the logs, or after it did, the file at the path is not this log's.
  if (!beginFileWrite(false)) return;
  // A write under way finishes before the file goes, so it cannot bring the file back.
  fileWriter()->waitUntilWritten(path_, platform::Seconds(kWriteWaitLimit));
  std::error_code ec;
  if (fs::symlink_status(path_, ec).type() != fs::file_type::not_found) platform::files::removeItem(path_);
  endFileWrite();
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
