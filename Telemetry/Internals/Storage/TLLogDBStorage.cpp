/*
 * Keeps telemetry logs in one SQLite table on top of TLDBStorage: each log is archived to Base64
 * text, with its group, an encrypted first target token, a target key, a priority from the low
 * byte of the flags and a millisecond timestamp. When SQLite reports the store full, a save evicts
 * rows of equal or lower priority, lowest priority and oldest first, inside a transaction, so a
 * log that still cannot fit leaves every row in place; a batch of logs shares one transaction,
 * with a savepoint around each eviction. Loading hands out a group's rows under a fresh batch id,
 * and the in-memory batch map keeps those rows out of later loads until the batch is deleted. Rows
 * that cannot be decoded are deleted as they are read; decoded logs that are not valid are deleted
 * too and kept in memory per group. A full disk is told apart from the store's own limit by the
 * free pages left, and is reported once per change of state.
 */
#include "Telemetry/Internals/Storage/TLLogDBStorage.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Telemetry/Internals/Model/TLArchiving.h"
#include "Telemetry/Internals/Model/TLEventSchemaLog.h"
#include "Telemetry/Internals/Util/TLLogger.h"
#include "Telemetry/Internals/Util/TLUtility.h"
#include "platform/Base64.h"
#include "platform/UUID.h"

namespace {

// Column names shared by the schema, the migration steps and every query; an existing file keeps
// the names it was made with, so a renamed constant would make queries name a column that file
// lacks.
constexpr const char* kIdColumn = "id";
constexpr const char* kGroupIdColumn = "groupId";
constexpr const char* kLogColumn = "log";
constexpr const char* kTargetTokenColumn = "targetToken";
constexpr const char* kTargetKeyColumn = "targetKey";
constexpr const char* kPriorityColumn = "priority";
constexpr const char* kTimestampColumn = "timestamp";

// Every table and column name in this file goes through this, so names reach SQL double-quoted
// with inner quotes doubled.
std::string q(const char* name) { return TLDBStorage::quoteIdentifier(name); }

// A comma-separated list of "?" for an IN clause, for example 3 gives "?,?,?". Every caller checks
// that its list is not empty first, so no query gets an empty "IN ()".
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
  return out;
}

// Eviction candidates read at a time.
constexpr std::size_t kEvictionChunk = 64;

// A write that fails as full while the store's own limit leaves at least this many pages beyond
// what it needed failed on the disk: the file system (or the user's quota) has no room left.
constexpr std::int64_t kDiskFullMarginPages = 8;

// The bytes a row takes, as eviction weighs it.
std::string rowSizeExpression() {
  // Mirrors the estimate prepareRow makes for a new row (text lengths plus the same fixed 64), so
  // the bytes a row needs and the bytes an evicted row frees are weighed alike. The token and key
  // columns may be NULL, hence the ifnull.
  return "length(" + q(kLogColumn) + ") + ifnull(length(" + q(kTargetTokenColumn) + "), 0) + ifnull(length(" +
         q(kTargetKeyColumn) + "), 0) + length(" + q(kGroupIdColumn) + ") + 64";
}

// Rows that a log of the bound priority may replace.
std::string evictableRows() {
  // Binds one value, the new log's priority; the chunk query and the total-size query both use it,
  // so they weigh the same set of rows.
  return " FROM " + q(kTLLogsTableName) + " WHERE " + q(kPriorityColumn) + " <= ?";
}

// The next chunk of them: id and size, lowest priority first, oldest first.
std::string evictionChunkQuery() {
  // Column 0 is the id and column 1 the size; callers read both as 64-bit integers. Ids come from
  // AUTOINCREMENT and only grow, so ascending id is oldest first.
  return "SELECT " + q(kIdColumn) + ", " + rowSizeExpression() + evictableRows() + " ORDER BY " +
         q(kPriorityColumn) + " ASC, " + q(kIdColumn) + " ASC LIMIT " + std::to_string(kEvictionChunk);
}

// Seconds since 1970 to whole milliseconds, truncated toward zero: 1.9999 s gives 1999. Stored
// timestamps and the date filters all go through this, so they compare alike.
std::int64_t milliseconds(const platform::Date& date) {
  return static_cast<std::int64_t>(std::trunc(date.timeIntervalSince1970() * 1000.0));
}

// Only for log messages: integers and texts are written out, and a NULL adds nothing but its
// separator.
std::string joined(const std::vector<TLDBValue>& values, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += separator;
    if (const auto* n = std::get_if<std::int64_t>(&values[i])) {
      out += std::to_string(*n);
    } else if (const auto* s = std::get_if<std::string>(&values[i])) {
      out += *s;
    }
  }
  return out;
}

// Ignores characters outside the Base64 alphabet, as the stored text may carry line breaks.
std::optional<platform::Data> decodeLenient(const std::string& text) {
  // Drops every character outside the Base64 alphabet (for example "\n") before decoding. The
  // optional result of base64Decode is passed on unchanged, and logsWithCondition treats an empty
  // one as a broken row.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
        c == '=')
      clean += c;
  }
  return platform::base64Decode(clean);
}

}  // namespace

// The column order here sets the positions that "SELECT *" returns. migrateDatabase appends the
// later columns in this same order, so an upgraded file has the same positions as a new one.
TLDBSchema TLLogDBStorage::logsSchema() {
  return {{kTLLogsTableName,
           {{kIdColumn, {"INTEGER", "PRIMARY KEY", "AUTOINCREMENT"}},
            {kGroupIdColumn, {"TEXT", "NOT NULL"}},
            {kLogColumn, {"TEXT", "NOT NULL"}},
            {kTargetTokenColumn, {"TEXT"}},
            {kTargetKeyColumn, {"TEXT"}},
            {kPriorityColumn, {"INTEGER"}},
            {kTimestampColumn, {"INTEGER"}}}}};
}

// A null encrypter is replaced by a default one. initialize() runs in this constructor body, so
// the hooks it calls reach this class's overrides of customizeDatabase and migrateDatabase.
TLLogDBStorage::TLLogDBStorage(std::shared_ptr<TLEncrypter> encrypter, std::string filename)
    : TLDBStorage(logsSchema(), kTLLogsDBVersion, std::move(filename)),
      targetTokenEncrypter_(encrypter ? std::move(encrypter) : std::make_shared<TLEncrypter>()) {
  initialize();
  // Positions are taken from logsSchema, which matches both new and migrated files;
  // logsWithCondition indexes each row with them.
  auto indexes = columnsIndexes(logsSchema())[kTLLogsTableName];
  idColumnIndex_ = indexes[kIdColumn];
  groupIdColumnIndex_ = indexes[kGroupIdColumn];
  logColumnIndex_ = indexes[kLogColumn];
  targetTokenColumnIndex_ = indexes[kTargetTokenColumn];
}

// Each file gets this exactly once, either when it is created (customizeDatabase) or when it
// migrates from version 2 or below. The statement has no IF NOT EXISTS, so a second call on the
// same file would fail. Eviction and loading both order by priority.
int TLLogDBStorage::createPriorityIndex(sqlite3* db) {
  return executeNonSelectionQuery(
      "CREATE INDEX \"ix_logs_priority\" ON " + q(kTLLogsTableName) + " (" + q(kPriorityColumn) + ")", db);
}

void TLLogDBStorage::customizeDatabase(sqlite3* db) { createPriorityIndex(db); }

// The cases fall through, so a file at version n gets every step from n on: from 1 it gains
// targetKey, then priority with its index, then timestamp. Rows that existed before get priority 1
// and timestamp 0. Results are not checked.
void TLLogDBStorage::migrateDatabase(sqlite3* db, std::uint32_t fromVersion) {
  const std::string table = q(kTLLogsTableName);
  switch (fromVersion) {
    case 0:
      executeNonSelectionQuery("ALTER TABLE " + table + " ADD COLUMN " + q(kTargetTokenColumn) + " TEXT", db);
      [[fallthrough]];
    case 1:
      executeNonSelectionQuery("ALTER TABLE " + table + " ADD COLUMN " + q(kTargetKeyColumn) + " TEXT", db);
      [[fallthrough]];
    case 2:
      executeNonSelectionQuery(
          "ALTER TABLE " + table + " ADD COLUMN " + q(kPriorityColumn) + " INTEGER DEFAULT 1", db);
      createPriorityIndex(db);
      [[fallthrough]];
    case 3:
      executeNonSelectionQuery(
          "ALTER TABLE " + table + " ADD COLUMN " + q(kTimestampColumn) + " INTEGER DEFAULT 0", db);
      break;
    default:
      break;
  }
}

// ---- Saving ----

TLLogDBStorage::PreparedRow TLLogDBStorage::prepareRow(const std::shared_ptr<TLLog>& log,
                                                       const std::string& groupId, std::uint64_t flags) {
  // A log without a timestamp is stored as 0: the "after" date filter (>=) leaves it out for dates
  // after 1970, and countLogsBeforeDate (<=) counts it.
  std::int64_t timestamp = log->timestamp() ? milliseconds(*log->timestamp()) : 0;
  std::string base64 = platform::base64Encode(TLArchivedData(platform::ArchiveObject(log)));
  // Only the low 8 bits of the flags are kept, giving a priority from 0 to 255: flags 0x103 give
  // 3.
  auto priority = static_cast<std::int64_t>(flags & 0xFF);
  TLDBValue token;
  TLDBValue targetKey;
  // Only event-schema logs carry target tokens, and only the first token of the set is stored. If
  // encryption fails, the token column stays NULL while the target key is still stored.
  if (std::dynamic_pointer_cast<TLEventSchemaLog>(log)) {
    auto tokens = log->transmissionTargetTokens();
    if (tokens && !tokens->empty()) {
      const std::string& plain = *tokens->begin();
      if (auto sealed = targetTokenEncrypter_->encryptString(plain)) {
        token = *sealed;
      } else {
        TLLogError(kTLLogTag, "Failed to encrypt the target token of a log.");
      }
      if (auto key = TLUtility::targetKeyFromTargetToken(plain)) targetKey = *key;
    }
  }
  // The same bytes that rowSizeExpression computes in SQL, so this row's needs and the room an
  // eviction frees are weighed alike.
  std::size_t rowBytes = base64.size() + groupId.size() + 64;
  if (const auto* t = std::get_if<std::string>(&token)) rowBytes += t->size();
  if (const auto* k = std::get_if<std::string>(&targetKey)) rowBytes += k->size();
  // The binding order matches insertQuery's column list; values[1] is the Base64 text, which both
  // size checks read.
  return {TLDBBindings{groupId, std::move(base64), token, targetKey, priority, timestamp}, priority,
          rowBytes};
}

// The columns are listed in the order prepareRow binds its values; id is left to AUTOINCREMENT.
std::string TLLogDBStorage::insertQuery() {
  // Built per call, not kept in a static: the logs queue may still store while the process exits.
  return "INSERT INTO " + q(kTLLogsTableName) + " (" + q(kGroupIdColumn) + ", " + q(kLogColumn) + ", " +
         q(kTargetTokenColumn) + ", " + q(kTargetKeyColumn) + ", " + q(kPriorityColumn) + ", " +
         q(kTimestampColumn) + ") VALUES (?, ?, ?, ?, ?, ?)";
}

bool TLLogDBStorage::saveLog(const std::shared_ptr<TLLog>& log, const std::string& groupId,
                             std::uint64_t flags) {
  // A null log is refused before any connection is opened.
  if (!log) return false;
  PreparedRow row = prepareRow(log, groupId, flags);
  std::int64_t newId = 0;
  bool diskFull = false;
  int result = executeQueryUsingBlock([&](sqlite3* db) {
    // The limit in force is read from the connection. A log whose text alone reaches it can never
    // fit, so it is refused with SQLITE_ERROR before any eviction is tried.
    std::int64_t sizeInForce = getMaxPageCountInOpenedDatabase(db) * pageSize();
    const auto& text = std::get<std::string>(row.values[1]);
    if (static_cast<std::int64_t>(text.size()) >= sizeInForce) {
      TLLogError(
          kTLLogTag,
          "Log is too large ({} bytes) to store in database. Current maximum database size is {} bytes.",
          text.size(), sizeInForce);
      return SQLITE_ERROR;
    }
    int inserted = insertWithEviction(db, row.values, row.priority, row.rowBytes, &diskFull);
    if (inserted == SQLITE_OK) newId = sqlite3_last_insert_rowid(db);
    return inserted;
  });
  if (result == SQLITE_OK) TLLogVerbose(kTLLogTag, "Log is stored with id: '{}'", newId);
  // The disk state changes only on success (room again) or on a full disk; any other failure
  // leaves it as it was.
  if (result == SQLITE_OK || diskFull) noteDiskFull(diskFull);
  return result == SQLITE_OK;
}

// The write failed as full while the store's own limit still leaves room for the row plus 8 pages,
// so the file system ran out. With 4096-byte pages and a 1000-byte row, 33768 or more free bytes
// means a full disk.
bool TLLogDBStorage::filledTheDisk(sqlite3* db, std::size_t rowBytes) const {
  return freeRoomInOpenedDatabase(db) >=
         static_cast<std::int64_t>(rowBytes) + kDiskFullMarginPages * pageSize();
}

void TLLogDBStorage::noteDiskFull(bool full) {
  // Logs only when the state changes, so a run of failed saves on a full disk reports it once.
  if (full == diskFull_) return;
  diskFull_ = full;
  if (full) {
    TLLogError(kTLLogTag, "The disk is full; logs are discarded until it has room again.");
  } else {
    TLLogInfo(kTLLogTag, "The disk has room again; logs are stored again.");
  }
}

std::vector<bool> TLLogDBStorage::saveLogs(const std::vector<Item>& items, const std::string& groupId) {
  // With no item or one item a transaction saves nothing, so each item is saved alone; an empty
  // list gives an empty result.
  if (items.size() < 2) {
    std::vector<bool> stored(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) stored[i] = saveLog(items[i].log, groupId, items[i].flags);
    return stored;
  }
  std::vector<std::optional<PreparedRow>> rows = prepareRows(items, groupId);
  BatchSave batch(items.size());
  int result = executeQueryUsingBlock([&](sqlite3* db) { return saveBatchInTransaction(db, rows, batch); });
  // A failure the block reports (corruption after its rebuild) leaves no log counted as stored.
  if (result != SQLITE_OK) batch.storeNothing();
  for (std::size_t i = 0; i < batch.alone; ++i)
    if (batch.stored[i]) TLLogVerbose(kTLLogTag, "Log is stored with id: '{}'", batch.ids[i]);
  if (std::find(batch.stored.begin(), batch.stored.end(), true) != batch.stored.end() || batch.diskFull)
    noteDiskFull(batch.diskFull);
  // On a full disk the remaining rows are not retried, because eviction cannot give the disk room;
  // they stay false.
  if (batch.diskFull) return batch.stored;
  // Rows the shared transaction did not store are saved one by one (with eviction when the store is
  // full).
  for (std::size_t i = batch.alone; i < items.size(); ++i)
    if (rows[i]) batch.stored[i] = saveLog(items[i].log, groupId, items[i].flags);
  // The result has one entry per item, true only for logs that were stored.
  return batch.stored;
}

// Keeps one entry per item, nullopt for a null log, so indexes match items, batch.stored and
// batch.ids.
std::vector<std::optional<TLLogDBStorage::PreparedRow>> TLLogDBStorage::prepareRows(
    const std::vector<Item>& items, const std::string& groupId) {
  std::vector<std::optional<PreparedRow>> rows;
  rows.reserve(items.size());
  for (const auto& item : items) {
    if (item.log) {
      rows.push_back(prepareRow(item.log, groupId, item.flags));
    } else {
      rows.emplace_back();
    }
  }
  return rows;
}

int TLLogDBStorage::saveBatchInTransaction(sqlite3* db, std::vector<std::optional<PreparedRow>>& rows,
                                           BatchSave& batch) {
  // The batch is reset on each run, because executeQueryUsingBlock may run this block again after
  // rebuilding a corrupt file.
  batch.storeNothing();
  batch.diskFull = false;
  Transaction transaction(db);
  // If BEGIN fails, nothing is stored and no failure is reported to executeQueryUsingBlock, which
  // would otherwise treat it as a query error.
  if (transaction.beginResult() != SQLITE_OK) return SQLITE_OK;
  std::int64_t batchBytes = 0;
  for (const auto& row : rows)
    if (row) batchBytes += static_cast<std::int64_t>(row->rowBytes);
  if (int inserted = insertBatchMakingRoom(db, transaction, rows, batchBytes, batch); inserted != SQLITE_OK)
    return inserted;
  return commitBatch(db, transaction, batchBytes, batch);
}

int TLLogDBStorage::insertBatchMakingRoom(sqlite3* db, const Transaction& transaction,
                                          std::vector<std::optional<PreparedRow>>& rows,
                                          std::int64_t batchBytes, BatchSave& batch) {
  // When the rows might not fit in the room left, each row checks the room before its insert and
  // makes room by eviction inside this transaction (undone alone, to a savepoint, when it cannot),
  // so a full store costs no commit per log. The insert is tried only once the room is there: SQLite
  // may undo a whole transaction on a full database.
  BatchInsert context{
      db, transaction, freeRoomInOpenedDatabase(db) < 2 * batchBytes + 4 * pageSize(), insertQuery(), {}};
  // The same too-large check as saveLog. A too-large row is reset so the one-by-one path does not
  // retry it.
  const std::int64_t sizeInForce = getMaxPageCountInOpenedDatabase(db) * pageSize();
  std::size_t next = 0;
  for (; next < rows.size(); ++next) {
    if (!rows[next]) continue;
    const auto& text = std::get<std::string>(rows[next]->values[1]);
    if (static_cast<std::int64_t>(text.size()) >= sizeInForce) {
      TLLogError(
          kTLLogTag,
          "Log is too large ({} bytes) to store in database. Current maximum database size is {} bytes.",
          text.size(), sizeInForce);
      rows[next].reset();
      continue;
    }
    int result = SQLITE_OK;
    const BatchRow outcome = insertBatchRow(context, *rows[next], batch, &result);
    // Corruption is returned at once; leaving saveBatchInTransaction's scope rolls the transaction
    // back and the base class rebuilds the file.
    if (outcome == BatchRow::corrupt) return result;
    if (outcome == BatchRow::stopped) break;
    if (outcome == BatchRow::discarded) {
      rows[next].reset();
      continue;
    }
    batch.stored[next] = true;
    batch.ids[next] = sqlite3_last_insert_rowid(db);
  }
  // alone is the first index the transaction did not handle. When every row was handled it equals
  // rows.size(), so saveLogs retries nothing.
  batch.alone = next;
  return SQLITE_OK;
}

TLLogDBStorage::BatchRow TLLogDBStorage::insertBatchRow(BatchInsert& context, const PreparedRow& row,
                                                        BatchSave& batch, int* corruption) {
  sqlite3* db = context.db;
  EvictionCandidates& candidates = context.candidates;
  std::optional<Savepoint> savepoint;
  std::size_t evicted = 0;
  if (context.mayFill) {
    // Two pages beyond the row's estimate, since the freed bytes count whole pages and the insert
    // may need new ones.
    const std::int64_t needed = static_cast<std::int64_t>(row.rowBytes) + 2 * pageSize();
    if (freeRoomInOpenedDatabase(db) < needed) {
      // Evictions for this row are undone alone if they cannot make room, leaving earlier rows of
      // the batch in place.
      savepoint.emplace(db, "eviction");
      if (savepoint->beginResult() != SQLITE_OK) return BatchRow::stopped;
      int made = makeRoomInTransaction(db, row.priority, needed, candidates, evicted);
      if (made != SQLITE_OK) {
        savepoint->rollback();
        // The rows read may be back.
        candidates = {};
        if (isCorruption(made)) {
          *corruption = made;
          return BatchRow::corrupt;
        }
        // FULL with the transaction still open means the rows of equal or lower priority cannot
        // make room: only this row is dropped, and the batch goes on. If SQLite ended the
        // transaction, the batch stops.
        if (made == SQLITE_FULL && context.transaction.isOpen()) {
          TLLogError(kTLLogTag,
                     "Storage is full and no logs with equal or lower priority exist; discarding the log.");
          return BatchRow::discarded;
        }
        return BatchRow::stopped;
      }
    }
  }
  int inserted = executeNonSelectionQuery(context.insert, db, row.values);
  // A full insert whose limit still shows ample room marks the disk full, so saveLogs does not
  // retry the remaining rows.
  if (inserted == SQLITE_FULL && filledTheDisk(db, row.rowBytes)) batch.diskFull = true;
  if (inserted != SQLITE_OK) {
    // Leaving scope rolls the savepoint back.
    if (isCorruption(inserted)) {
      *corruption = inserted;
      return BatchRow::corrupt;
    }
    // Full, or another failure: what was inserted so far is committed, the rest is saved alone.
    return BatchRow::stopped;
  }
  // Releasing keeps the evictions inside the transaction; they take effect only when commitBatch
  // commits.
  if (savepoint) {
    savepoint->release();
    TLLogDebug(kTLLogTag,
               "Log storage was over capacity, {} oldest log(s) with equal or lower priority deleted.",
               evicted);
  }
  // The new row may now be a candidate ahead of the ones read: they are read again.
  if (row.priority < candidates.priority || (row.priority == candidates.priority && candidates.complete))
    candidates = {};
  return BatchRow::stored;
}

int TLLogDBStorage::commitBatch(sqlite3* db, Transaction& transaction, std::int64_t batchBytes,
                                BatchSave& batch) {
  // Rows stored earlier in the loop are undone along with the transaction, so none of them counts
  // as stored.
  if (!transaction.isOpen()) {
    // SQLite undid the whole transaction (it may on a full database): nothing of it is stored.
    batch.storeNothing();
    return SQLITE_OK;
  }
  int committed = transaction.commit();
  if (committed == SQLITE_FULL && filledTheDisk(db, static_cast<std::size_t>(batchBytes)))
    batch.diskFull = true;
  if (committed != SQLITE_OK) {
    transaction.rollback();
    batch.storeNothing();
    // Only corruption is returned as a failure, so that executeQueryUsingBlock rebuilds the file;
    // any other commit failure just stores nothing.
    return isCorruption(committed) ? committed : SQLITE_OK;
  }
  return SQLITE_OK;
}

// Free pages inside the file plus pages left under the page limit (never below 0), times the page
// size. With 3 free pages, a count at the limit and 4096-byte pages, that is 12288 bytes.
std::int64_t TLLogDBStorage::freeRoomInOpenedDatabase(sqlite3* db) const {
  return (querySingleValue("PRAGMA freelist_count;", db) +
          std::max<std::int64_t>(0, getMaxPageCountInOpenedDatabase(db) - getPageCountInOpenedDatabase(db))) *
         pageSize();
}

int TLLogDBStorage::makeRoomInTransaction(sqlite3* db, std::int64_t priority, std::int64_t needed,
                                          EvictionCandidates& candidates, std::size_t& deleted) {
  // Reads the next chunk for this priority. Rows deleted in this transaction are gone from the
  // table, so the read continues where the deletions stopped. Fewer than 64 rows means the chunk
  // holds every remaining candidate.
  auto refill = [&] {
    int result = SQLITE_OK;
    candidates.rows = executeSelectionQuery(evictionChunkQuery(), db, {priority}, &result);
    candidates.priority = priority;
    candidates.next = 0;
    candidates.complete = candidates.rows.size() < kEvictionChunk;
    if (result != SQLITE_OK) candidates = {};
    return result;
  };
  // The chunk is kept across the rows of a batch and read again only when the priority differs or
  // every cached row has been used.
  if (candidates.priority != priority || candidates.next >= candidates.rows.size()) {
    if (int result = refill(); result != SQLITE_OK) return result;
  }
  std::int64_t room = freeRoomInOpenedDatabase(db);
  // Enough rows that may go? The chunk read first, every row that may go when that is not enough.
  std::int64_t available = 0;
  for (std::size_t i = candidates.next; i < candidates.rows.size(); ++i)
    available += std::get<std::int64_t>(candidates.rows[i][1]);
  // The unread cached rows are not enough and more candidates exist: the sizes of all of them are
  // summed.
  if (available + room < needed && !candidates.complete) {
    int result = SQLITE_OK;
    auto sum = executeSelectionQuery("SELECT ifnull(sum(" + rowSizeExpression() + "), 0)" + evictableRows(),
                                     db, {priority}, &result);
    if (result != SQLITE_OK) return result;
    available = sum.empty() ? 0 : std::get<std::int64_t>(sum.front().front());
  }
  // Nothing is deleted unless the candidates together can make room, so a hopeless row costs no
  // deletions.
  if (available + room < needed) return SQLITE_FULL;
  while (room < needed) {
    if (candidates.next >= candidates.rows.size()) {
      if (int result = refill(); result != SQLITE_OK) return result;
      if (candidates.rows.empty()) return SQLITE_FULL;
    }
    // The oldest run that covers the shortfall, in one statement.
    std::vector<TLDBValue> run;
    std::int64_t covered = 0;
    // A run always takes at least one row, then rows until it covers the shortfall. With 2000
    // bytes free, 9000 needed and rows of 3000, it takes 3 rows.
    while (candidates.next < candidates.rows.size() && (run.empty() || covered < needed - room)) {
      run.push_back(candidates.rows[candidates.next][0]);
      covered += std::get<std::int64_t>(candidates.rows[candidates.next][1]);
      ++candidates.next;
    }
    if (int deletion = deleteLogsFromDBWithColumnValues(run, kIdColumn, db); deletion != SQLITE_OK)
      return deletion;
    deleted += run.size();
    for (const auto& id : run)
      TLLogDebug(kTLLogTag, "Deleted a log with id {} to store a new log.", std::get<std::int64_t>(id));
    // Room is measured again, because freed pages can come to less than the estimated bytes; the
    // loop then deletes more.
    room = freeRoomInOpenedDatabase(db);
  }
  return SQLITE_OK;
}

int TLLogDBStorage::insertWithEviction(sqlite3* db, const TLDBBindings& values, std::int64_t priority,
                                       std::size_t rowBytes, bool* diskFull) {
  // The insert is tried first; eviction starts only when SQLite reports the store full.
  int result = executeNonSelectionQuery(insertQuery(), db, values);
  if (result != SQLITE_FULL) return result;
  // The disk has no room: deleting stored logs would not give it any, so they stay and this log is
  // discarded (the caller tells the cause once).
  if (filledTheDisk(db, rowBytes)) {
    *diskFull = true;
    return SQLITE_FULL;
  }
  // A check made before the transaction, so a log that no eviction could fit is dropped without
  // deleting anything.
  if (int weighed = weighEviction(db, priority, rowBytes); weighed != SQLITE_OK) return weighed;

  // Evict inside one transaction, so that a log that still does not fit leaves every row in place.
  std::size_t deleted = 0;
  std::optional<Transaction> transaction;
  // When SQLite undid the whole transaction on a full database, start again asking for more room.
  for (int attempt = 0; attempt < 3; ++attempt) {
    transaction.emplace(db);
    if (transaction->beginResult() != SQLITE_OK) return SQLITE_FULL;
    // Each attempt asks for 2 more pages: for a 1000-byte row with 4096-byte pages, 1000, then
    // 9192, then 17384 bytes.
    const std::int64_t needed = static_cast<std::int64_t>(rowBytes) + attempt * 2 * pageSize();
    result = evictThenInsert(db, *transaction, values, priority, needed, deleted);
    if (result != SQLITE_FULL || transaction->isOpen()) break;
  }
  if (result == SQLITE_OK && transaction->isOpen()) {
    result = transaction->commit();
    if (result == SQLITE_OK) {
      TLLogDebug(kTLLogTag,
                 "Log storage was over capacity, {} oldest log(s) with equal or lower priority deleted.",
                 deleted);
      return SQLITE_OK;
    }
  }
  // Rolls back only if SQLite has not ended the transaction already; the deleted rows come back.
  transaction->rollback();
  if (result == SQLITE_FULL && filledTheDisk(db, rowBytes)) {
    // The disk filled up while room was being made.
    *diskFull = true;
    return SQLITE_FULL;
  }
  if (result == SQLITE_FULL || result == SQLITE_OK)
    TLLogError(kTLLogTag,
               "Storage is full and no logs with equal or lower priority exist; discarding the log.");
  // An insert that succeeded in a transaction SQLite then ended is reported as SQLITE_FULL, since
  // nothing was stored.
  return result == SQLITE_OK ? SQLITE_FULL : result;
}

int TLLogDBStorage::weighEviction(sqlite3* db, std::int64_t priority, std::size_t rowBytes) {
  // What may go: rows of equal or lower priority, lowest first, oldest first. They are read a chunk
  // at a time (rows deleted inside the transaction drop out of the next read), so a full store of
  // many rows costs one short indexed read per save, not a read of every row.
  int selectResult = SQLITE_OK;
  auto candidates = executeSelectionQuery(evictionChunkQuery(), db, {priority}, &selectResult);
  if (selectResult != SQLITE_OK) return selectResult;
  std::int64_t freeBytes =
      (querySingleValue("PRAGMA freelist_count;", db) +
       std::max<std::int64_t>(0, getMaxPageCountInOpenedDatabase(db) - getPageCountInOpenedDatabase(db))) *
      pageSize();
  std::int64_t candidateBytes = 0;
  for (const auto& row : candidates) candidateBytes += std::get<std::int64_t>(row[1]);
  // Only a full chunk can leave candidates unread, so only then are all candidates summed.
  if (candidates.size() == kEvictionChunk &&
      candidateBytes + freeBytes < static_cast<std::int64_t>(rowBytes)) {
    // The first chunk is not enough on its own: weigh every row that may go.
    int sumResult = SQLITE_OK;
    auto rowsWithSum = executeSelectionQuery(
        "SELECT ifnull(sum(" + rowSizeExpression() + "), 0)" + evictableRows(), db, {priority}, &sumResult);
    candidateBytes = rowsWithSum.empty() ? 0 : std::get<std::int64_t>(rowsWithSum.front().front());
    if (sumResult != SQLITE_OK) return sumResult;
  }
  // With no candidate at all the log is refused even when the free pages would hold it, because
  // the insert has already failed as full.
  if (candidates.empty() || candidateBytes + freeBytes < static_cast<std::int64_t>(rowBytes)) {
    TLLogError(kTLLogTag,
               "Storage is full and no logs with equal or lower priority exist; discarding the log.");
    return SQLITE_FULL;
  }
  return SQLITE_OK;
}

// An insert that succeeds, fails otherwise, or fails as full with no candidate left ends the loop.
// A full insert with candidates left deletes more; if SQLite ends the transaction, the loop stops
// and returns FULL, and insertWithEviction tries again.
int TLLogDBStorage::evictThenInsert(sqlite3* db, const Transaction& transaction, const TLDBBindings& values,
                                    std::int64_t priority, std::int64_t needed, std::size_t& deleted) {
  // Rows go until the free pages hold the new row (SQLite may undo a whole transaction on a full
  // database, so the insert is tried only once the room is there): first the shortest oldest-first
  // run that covers the shortfall, then row by row.
  const std::string insert = insertQuery();
  const std::string chunkQuery = evictionChunkQuery();
  int selectResult = SQLITE_OK;
  auto candidates = executeSelectionQuery(chunkQuery, db, {priority}, &selectResult);
  std::size_t next = 0;
  // Counts only this attempt's deletions, since an ended transaction undid those of earlier
  // attempts.
  deleted = 0;
  bool firstRun = true;
  int result = SQLITE_FULL;
  while (transaction.isOpen()) {
    std::int64_t room = freeRoomInOpenedDatabase(db);
    if (next >= candidates.size()) {
      candidates = executeSelectionQuery(chunkQuery, db, {priority}, &selectResult);
      next = 0;
    }
    // When the candidates are used up or cannot be read, the insert is still tried once and its
    // result is final.
    bool exhausted = selectResult != SQLITE_OK || candidates.empty();
    if (room >= needed || exhausted) {
      result = executeNonSelectionQuery(insert, db, values);
      if (result != SQLITE_FULL || exhausted) break;
    }
    std::vector<TLDBValue> run{candidates[next][0]};
    std::int64_t covered = std::get<std::int64_t>(candidates[next][1]);
    ++next;
    // Only the first run covers the whole shortfall at once; after that rows go one at a time,
    // because the free-room estimate was already short once.
    while (firstRun && next < candidates.size() && covered < needed - room) {
      run.push_back(candidates[next][0]);
      covered += std::get<std::int64_t>(candidates[next][1]);
      ++next;
    }
    firstRun = false;
    int deletion = deleteLogsFromDBWithColumnValues(run, kIdColumn, db);
    if (deletion != SQLITE_OK) return deletion;
    deleted += run.size();
    for (const auto& id : run)
      TLLogDebug(kTLLogTag, "Deleted a log with id {} to store a new log.", std::get<std::int64_t>(id));
  }
  return result;
}

// ---- Reading ----

std::optional<std::vector<TLLogDBStorage::LoadedRow>> TLLogDBStorage::logsWithCondition(
    const std::string& condition, const TLDBBindings& bindings, std::size_t* rawCount) {
  // Reads every column, so rows are indexed with the positions from logsSchema. The condition may
  // also carry ORDER BY and LIMIT, as loadLogsWithGroupId appends them.
  std::string query = "SELECT * FROM " + q(kTLLogsTableName);
  if (!condition.empty()) query += " WHERE " + condition;
  auto rows = executeSelectionQuery(query, bindings);
  if (!rows) return std::nullopt;
  // rawCount is the number of rows read, before broken rows are dropped; loadLogsWithGroupId uses
  // it to tell whether more rows remain.
  if (rawCount) *rawCount = rows->size();
  std::vector<LoadedRow> out;
  std::vector<TLDBValue> broken;
  for (const auto& row : *rows) {
    // Rows too short to hold a token column, or without an integer id, are skipped and not
    // deleted.
    if (row.size() <= targetTokenColumnIndex_) continue;
    const auto* id = std::get_if<std::int64_t>(&row[idColumnIndex_]);
    if (!id) continue;
    std::shared_ptr<TLLog> log;
    std::string reason = "The log deserialized to NULL.";
    if (const auto* text = std::get_if<std::string>(&row[logColumnIndex_])) {
      if (auto data = decodeLenient(*text)) {
        try {
          log = TLUnarchivedObject(*data).asObjectOfClass<TLLog>();
        } catch (const std::exception& exception) {
          reason = exception.what();
        }
      }
    }
    // An invalid log is kept in memory under its group, if the row has a text group, and its row
    // is deleted like an undecodable one.
    if (log && !log->isValid()) {
      reason = "The log is not valid.";
      const auto* group = std::get_if<std::string>(&row[groupIdColumnIndex_]);
      if (group) discarded_[*group].push_back(log);
      log.reset();
    }
    if (!log) {
      TLLogError(kTLLogTag, "Deserialization failed for log with Id {}: {}", *id, reason);
      broken.emplace_back(*id);
      continue;
    }
    // A token that cannot be decrypted is logged and the log is still returned, without it.
    if (const auto* token = std::get_if<std::string>(&row[targetTokenColumnIndex_])) {
      if (token->empty()) {
        TLLogError(kTLLogTag, "Unexpected empty target token for log with Id {}.", *id);
      } else if (auto plain = targetTokenEncrypter_->decryptString(*token)) {
        log->addTransmissionTargetToken(*plain);
      } else {
        TLLogError(kTLLogTag, "Failed to decrypt the target token for log with Id {}.", *id);
      }
    }
    out.push_back({*id, std::move(log)});
  }
  // Broken rows are deleted with their own connection, after the read has finished.
  if (!broken.empty()) deleteLogsFromDBWithColumnValues(broken, kIdColumn);
  return out;
}

bool TLLogDBStorage::loadLogsWithGroupId(const std::string& groupId, std::uint64_t limit,
                                         const std::vector<std::string>& excludedTargetKeys,
                                         const std::optional<platform::Date>& afterDate,
                                         const std::optional<platform::Date>& beforeDate,
                                         const LoadCompletion& completion) {
  std::vector<std::int64_t> pendingIds;
  // Ids already handed out for this group in batches not yet deleted are left out, so a row
  // belongs to one batch at a time.
  for (const auto& [key, ids] : batches_)
    if (key.first == groupId) pendingIds.insert(pendingIds.end(), ids.begin(), ids.end());

  std::string condition = q(kGroupIdColumn) + " = ?";
  TLDBBindings bindings{groupId};
  if (!excludedTargetKeys.empty()) {
    condition += " AND " + q(kTargetKeyColumn) + " NOT IN (" + placeholders(excludedTargetKeys.size()) + ")";
    for (const auto& key : excludedTargetKeys) bindings.emplace_back(key);
  }
  if (!pendingIds.empty()) {
    condition += " AND " + q(kIdColumn) + " NOT IN (" + placeholders(pendingIds.size()) + ")";
    for (auto id : pendingIds) bindings.emplace_back(id);
  }
  if (afterDate) {
    condition += " AND " + q(kTimestampColumn) + " >= ?";
    bindings.emplace_back(milliseconds(*afterDate));
  }
  if (beforeDate) {
    condition += " AND " + q(kTimestampColumn) + " < ?";
    bindings.emplace_back(milliseconds(*beforeDate));
  }
  // Highest priority first, then oldest first.
  condition += " ORDER BY " + q(kPriorityColumn) + " DESC, " + q(kIdColumn) + " ASC LIMIT ?";
  bool unlimited = limit >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // One row beyond the limit shows whether more remain: a limit of 50 reads up to 51. A limit at
  // or above the largest 64-bit value binds -1, which SQLite reads as no limit.
  bindings.emplace_back(unlimited ? std::int64_t{-1} : static_cast<std::int64_t>(limit + 1));

  std::size_t rawCount = 0;
  auto rows = logsWithCondition(condition, bindings, &rawCount);
  // A failed read is treated as no rows.
  std::vector<LoadedRow> loaded = rows ? std::move(*rows) : std::vector<LoadedRow>{};
  bool more = false;
  // With a limit of 0, a single matching row gives an empty batch with more set to true.
  if (!unlimited && loaded.size() > limit) {
    loaded.resize(limit);
    more = true;
  } else if (!unlimited && rawCount > limit) {
    // Rows deleted as undecodable made room in this batch; the rows behind them are still there.
    more = true;
  }
  Logs logs;
  std::vector<std::int64_t> ids;
  for (auto& row : loaded) {
    ids.push_back(row.id);
    logs.push_back(std::move(row.log));
  }
  std::optional<std::string> batchId;
  // A batch id is made only when logs were loaded; the completion gets nullopt otherwise.
  if (!logs.empty()) {
    std::string upper = platform::makeUUIDString();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    batchId = upper;
    std::vector<TLDBValue> idValues(ids.begin(), ids.end());
    TLLogVerbose(kTLLogTag, "Load log(s) with id(s) '{}' as batch Id:{}", joined(idValues, "','"), *batchId);
    // The batch records its ids, so later loads skip them until deleteLogsWithBatchId or
    // deleteLogsWithGroupId removes the entry.
    batches_[{groupId, *batchId}] = std::move(ids);
  }
  // The completion runs before this returns, with empty logs as well.
  if (completion) completion(logs, batchId);
  return more;
}

std::optional<TLStorage::Logs> TLLogDBStorage::logsWithGroupId(const std::string& groupId) {
  // Reads all of the group's rows, including those handed out in batches, and registers no batch.
  auto rows = logsWithCondition(q(kGroupIdColumn) + " = ?", {groupId});
  if (!rows) return std::nullopt;
  Logs logs;
  logs.reserve(rows->size());
  for (auto& row : *rows) logs.push_back(std::move(row.log));
  return logs;
}

// ---- Deleting ----

int TLLogDBStorage::deleteLogsFromDBWithColumnValues(const std::vector<TLDBValue>& values,
                                                     const std::string& columnName, sqlite3* db) {
  // An empty list returns SQLITE_OK without a statement, which also avoids an empty IN list.
  if (values.empty()) return SQLITE_OK;
  std::string query = "DELETE FROM " + q(kTLLogsTableName) + " WHERE " + quoteIdentifier(columnName) +
                      " IN (" + placeholders(values.size()) + ")";
  return executeNonSelectionQuery(query, db, values);
}

int TLLogDBStorage::deleteLogsFromDBWithColumnValues(const std::vector<TLDBValue>& values,
                                                     const std::string& columnName) {
  // Opens its own connection, so it must not run while another operation holds a write transaction
  // on the same store.
  int result = executeQueryUsingBlock(
      [&](sqlite3* db) { return deleteLogsFromDBWithColumnValues(values, columnName, db); });
  std::string trace =
      "Deletion of log(s) by " + columnName + " with value(s) '" + joined(values, "','") + "'";
  if (result == SQLITE_OK) {
    TLLogVerbose(kTLLogTag, "{} succeeded.", trace);
  } else {
    TLLogError(kTLLogTag, "{} failed.", trace);
  }
  return result;
}

void TLLogDBStorage::deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) {
  // An unknown pair of group and batch id does nothing.
  auto found = batches_.find({groupId, batchId});
  if (found == batches_.end()) return;
  std::vector<TLDBValue> ids(found->second.begin(), found->second.end());
  deleteLogsFromDBWithColumnValues(ids, kIdColumn);
  // The entry is removed whatever the deletion returned, so these ids are no longer excluded from
  // loads.
  batches_.erase(found);
}

TLStorage::Logs TLLogDBStorage::deleteLogsWithGroupId(const std::string& groupId) {
  Logs logs;
  // Reading first also deletes broken rows and keeps invalid logs in memory; if the read fails, no
  // logs are returned but the group's rows are still deleted.
  if (auto rows = logsWithCondition(q(kGroupIdColumn) + " = ?", {groupId})) {
    for (auto& row : *rows) logs.push_back(std::move(row.log));
  }
  deleteLogsFromDBWithColumnValues({groupId}, kGroupIdColumn);
  // The group's batches are forgotten, since their rows are gone.
  for (auto it = batches_.begin(); it != batches_.end();) {
    if (it->first.first == groupId) {
      it = batches_.erase(it);
    } else {
      ++it;
    }
  }
  return logs;
}

// ---- Counting ----

std::optional<std::uint64_t> TLLogDBStorage::countLogs() { return countEntriesForTable(kTLLogsTableName); }

std::optional<std::uint64_t> TLLogDBStorage::countLogsWithGroupId(const std::string& groupId) {
  return countEntriesForTable(kTLLogsTableName, q(kGroupIdColumn) + " = ?", {groupId});
}

std::optional<std::uint64_t> TLLogDBStorage::countLogsBeforeDate(const platform::Date& date) {
  // Inclusive of the date; rows stored without a timestamp (0) count for any date from 1970 on.
  return countEntriesForTable(kTLLogsTableName, q(kTimestampColumn) + " <= ?", {milliseconds(date)});
}

TLStorage::Logs TLLogDBStorage::takeDiscardedLogsWithGroupId(const std::string& groupId) {
  // The logs are moved out and the entry erased, so a second call for the same group returns
  // nothing.
  auto found = discarded_.find(groupId);
  if (found == discarded_.end()) return {};
  Logs logs = std::move(found->second);
  discarded_.erase(found);
  return logs;
}
