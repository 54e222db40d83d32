#pragma once

#include <sys/types.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLocalSocket;
class QSocketNotifier;
class QTimer;

// One running application per data folder (two data sets of a user run side by side). The first start
// takes the instance lock in the data folder, listens on a local socket and writes into the lock where
// it listens; a later start reads that there, whatever its own environment says, connects, hands over
// its arguments (paths made absolute) and exits once the running one has answered. The running one
// keeps what arrives until it is ready (its modules have loaded), then hands each argument list to its
// handler in arrival order and answers it, so that a start during the first one's loading is answered
// after loading and never lost. The answer says that the arguments were taken, or why they were refused; a
// handler may give it later, once it is done with them.
class QVSingleInstance : public QObject {
  Q_OBJECT

 public:
  // Takes a start's arguments; the start is answered that they were taken.
  using Handler = std::function<void(const QStringList& arguments)>;
  // What a start is answered: nothing when its arguments were taken, else why they were refused (one
  // text for each that was). Called once, on the main thread.
  using Answer = std::function<void(const QStringList& refusals)>;
  // Takes a start's arguments and answers it when it is done with them.
  using AnsweringHandler = std::function<void(const QStringList& arguments, Answer answer)>;

  // How a start ended up.
  enum class Role { Primary, HandedOff, Refused, Failed };
  // Whether a start may become the running instance, or only hand its arguments to one.
  enum class Becoming { RunningOrHandingOver, HandingOverOnly };

  // Where a start listens when it becomes the running instance: $XDG_RUNTIME_DIR/<socketFileName()>
  // ($QV_INSTANCE_SOCKET overrides it), when the runtime folder is an absolute path of one of this
  // user's folders, not a link, with mode 0700 (a folder others may write to, such as a shared sticky
  // one, lets anyone take the name first). Without such a runtime folder it lies in
  // $TMPDIR/quorvane-dashboard-<uid>, a name any local user could take first: that folder is used only
  // when it passes the same check. Otherwise it lies in the user's own private folder
  // $XDG_CACHE_HOME/<bundle id>/Instance. When that one too is refused, or a folder chosen is too long
  // a path for a socket (Qt takes at most 106 bytes), this is empty: the instance listens at a fresh
  // random name in the abstract namespace, which no one can compute and take first, as it does too
  // wherever it cannot listen where it wanted. Either way a start finds it through the lock. Why it
  // chose a place other than the runtime folder is logged, or with `why` put there instead.
  static QString socketPath(std::string* why = nullptr);
  // The socket's file name, after the data set: a short hash of what identifies the instance lock
  // (its device and inode; the data folder's real path where no lock file can be had), so that
  // instances of two data sets of one user keep to their own sockets in one runtime folder, and
  // starts that reach one data folder by different paths (a link, "a/./b") find the same socket.
  static QString socketFileName();
  // A message is one JSON array of strings on one line; longer lines are refused.
  static constexpr qint64 kMaximumMessageSize = 1 << 20;
  // The lock the running instance holds for its whole life: $XDG_DATA_HOME/<bundle id>/Instance.lock,
  // mode 0600. It holds one line that says where the instance listens, {"socket": "<path or @name>"}.
  // A start that finds something else there (a folder, a link, a named pipe, a file of another user)
  // moves it aside to "Instance.lock.moved-aside-<random>" and makes a proper lock in its place, so that
  // one instance runs per data folder whatever was left there; but only where no process holds a lock
  // on it (a lock it may open tells, else the kernel's table of locks): one that a process of another
  // user holds is that user's running instance, and the start does not run beside it.
  static QString lockPath();
  // A start that finds the lock held waits this long for the holder's socket to answer a connection.
  static constexpr int kReachTimeoutMs = 3000;
  // The listening socket's queue of connections not yet taken: a burst of connections (another user's
  // flood among them) waits there instead of turning a start of the user's away.
  static constexpr int kListenBacklog = 4096;
  // Connections taken per turn of the event loop: a flood keeps the rest of the application going,
  // and a start of the user's waits behind at most the connections queued before it.
  static constexpr int kAcceptBatch = 256;
  // Connections of other users are refused unread, counted, and logged at most once per this long.
  static constexpr int kRefusalLogIntervalMs = 60000;
  // A connection has this long to send its whole message; then it is closed.
  static constexpr int kMessageTimeoutMs = 5000;
  // At most this many connections wait at once, for their message or for the instance to become
  // ready. One more closes the oldest that is still sending its message, or, when every waiting one
  // has sent its message, is refused.
  static constexpr std::size_t kMaximumWaitingConnections = 32;

  explicit QVSingleInstance(QObject* parent = nullptr);
  ~QVSingleInstance() override;

  // start() needs no application object: a start that hands over ends before anything needs one (or a
  // display). The running instance takes connections on the main thread's event loop from here on;
  // start() calls this itself when an application object exists already. Connections made before
  // wait in the socket's queue. Why it listens where it does is logged here, not before.
  void acceptStarts();

  // Hands the arguments to a running instance (waiting up to answerTimeoutMs for its answer), or
  // becomes the running instance: the one start that holds the instance lock (lockPath()), so that two
  // starts at once, or a start that cannot find the running one's socket, never both run. A start
  // that finds the lock held hands over where the lock says the holder listens. Where the lock says
  // nothing (an earlier build holds it), it looks where earlier builds listened (socketPath(), or the
  // name in the abstract namespace they computed from the user and the lock; at one name for every
  // data set, "quorvane-dashboard.socket"; at a name after the text of the lock's path), and hands
  // over there, in the same form, only to the process that holds the lock. Finding no one answering
  // within kReachTimeoutMs, it says so and fails; an instance whose queue of connections is full (busy,
  // or flooded by another user) is tried again for up to answerTimeoutMs. A start that may only hand
  // over fails, too, where no instance runs (it lets the lock go at once). Where no lock file can be
  // had at all, the name in the abstract namespace that every start computes stands for the lock: a
  // start that finds it taken by another user does not run. A start whose files (the data folder, the
  // settings folder and file, or where they are missing the folder they would be made in) belong to
  // another user, or that finds another user's instance holding the lock, fails before it makes or
  // moves anything, and failure() says why. Needs no application object.
  Role start(const QStringList& arguments, int answerTimeoutMs = 120000,
             Becoming becoming = Becoming::RunningOrHandingOver);
  // Why the running instance refused this start's arguments (Role::Refused).
  const QStringList& refusals() const { return refusals_; }
  // Why this start neither runs nor hands over, in words for one line that the caller says (nothing
  // else is logged about it), where the user must hear it (Role::Failed): the data folder or the
  // settings belong to another user, or another user's instance holds the lock. Empty otherwise.
  const QString& failure() const { return failure_; }

  // Where this start, the running instance, listens: a path, or a name in the abstract namespace
  // written with a leading "@"; empty unless start() made it the running instance.
  const QString& listeningAt() const { return listeningAt_; }

  // From now on argument lists go to the handler: those already waiting first, in order.
  void setReady(Handler handler);
  void setReady(AnsweringHandler handler);
  bool isReady() const { return static_cast<bool>(handler_); }

  // The time a connection has to send its message (kMessageTimeoutMs unless set).
  void setMessageTimeout(int milliseconds) { messageTimeoutMs_ = milliseconds; }

 private:
  struct Pending {
    QPointer<QLocalSocket> socket;
    QStringList arguments;
  };
  // How handing the arguments to whoever listens at a socket went.
  enum class HandOff {
    handedOff,       // it answered "ok"
    notReached,      // no one listens there
    busy,            // its queue of connections is full: it listens, but takes none now
    anotherUser,     // a process of another user listens there: nothing was sent
    anotherDataSet,  // a process that does not hold the lock asked for listens there: nothing was sent
    refused,         // it answered why it refused them
    noAnswer,        // it took the arguments but gave no answer it could read
  };
  // With `lockHeld`, the listener must be the process that holds the lock on that file. A refusal's
  // reasons go to `refusals`.
  static HandOff handOff(const QString& path, const QStringList& arguments, int answerTimeoutMs,
                         QStringList* refusals, const struct stat* lockHeld = nullptr);
  // The lock on `fd` is held by another start: hands off to it, or takes the lock once it is gone.
  static Role handOffToHolder(int fd, const std::string& lock, const QString& path,
                              const QStringList& arguments, int answerTimeoutMs, QStringList* refusals);
  // Hands over as handOff() does, trying again while the one listening there is busy, up to the
  // answer's time.
  static HandOff handOffWhileBusy(const QString& path, const QStringList& arguments, int answerTimeoutMs,
                                  QStringList* refusals);
  // Listens at the path or "@name"; false (logged) when it cannot. Holding the lock, a socket file
  // found at the path is left over and replaced; without it, only one that no one listens on.
  bool listen(const QString& at, bool holdingTheLock);
  // Takes the connections waiting in the socket's queue (at most kAcceptBatch at a time).
  void acceptConnections();
  void takeConnection(QLocalSocket* socket);
  // A connection of another user was refused: counted, and logged at most once per interval.
  void noteRefusal(std::optional<uid_t> user);
  void logRefusals();
  void readMessage(QLocalSocket* socket);
  // The socket's message has come (or it is given up on): it no longer counts as sending one.
  void stopReading(QLocalSocket* socket);
  void deliver(Pending pending);
  // Connections that wait now: sending their message, or sent it and wait for readiness.
  std::size_t waitingConnections();

  // The listening socket, and (for a path) the socket file's device and inode, removed at the end.
  int listener_ = -1;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  QSocketNotifier* acceptor_ = nullptr;
  QString listeningAt_;
  // Refusals not logged yet, and the users they came from (the first few).
  std::size_t refused_ = 0;
  std::set<long long> refusedUsers_;
  QTimer* refusalLog_ = nullptr;
  AnsweringHandler handler_;
  QStringList refusals_;
  QString failure_;
  std::vector<Pending> pending_;
  // Connections still sending their message, oldest first.
  std::deque<QPointer<QLocalSocket>> reading_;
  int messageTimeoutMs_ = kMessageTimeoutMs;
  // The instance lock's descriptor while this start is the running instance.
  int lock_ = -1;
  // Why it listens where it does, when not in the runtime folder: said once it takes starts, so that a
  // start that ends before (no display) says nothing of it.
  std::string socketNote_;
};
