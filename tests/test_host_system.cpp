// The run on systems that differ from a desktop's: a container whose first process never reaps
// orphans, and a port that belongs to root's group. In a program of its own, as this one becomes
// a subreaper for a while, which takes in every orphan of its descendants.
#include "advice.h"
#include "fixtures.h"
#include "flash_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The state letter of process `pid` ('R', 'S', 'Z', ...) and its parent; 0 when it is gone.
char process_state(pid_t pid, pid_t* parent) {
  const QByteArray stat = read_file(QStringLiteral("/proc/%1/stat").arg(pid));
  const qsizetype after_name = stat.lastIndexOf(')');
  const QList<QByteArray> fields = stat.mid(after_name + 2).split(' ');
  if (after_name < 0 || fields.size() < 2)
    return 0;
  *parent = static_cast<pid_t>(fields[1].toInt());
  return fields[0].front();
}

// The zombies whose parent is this process, each reaped once, as far as /proc lists them.
int reap_own_zombies() {
  int reaped = 0;
  for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    const pid_t pid = static_cast<pid_t>(name.toInt());
    pid_t parent = 0;
    if (pid > 0 && process_state(pid, &parent) == 'Z' && parent == ::getpid() &&
        ::waitpid(pid, nullptr, WNOHANG) == pid)
      ++reaped;
  }
  return reaped;
}

} // namespace

class TestHostSystem : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void zombie_of_the_tools_group_is_not_waited_for();
  void port_of_root_s_group_is_no_group_to_join();

private:
  HttpsServer server_;
  QTemporaryDir temp_;
};

void TestHostSystem::initTestCase() {
  const QString problem = server_.start();
  QVERIFY2(problem.isEmpty(), qPrintable(problem));
  QVERIFY(temp_.isValid());
  server_.put_board(QStringLiteral("NodeMCU"), QStringLiteral("/nodemcu.bin"),
                    firmware_image(4096));
}

void TestHostSystem::zombie_of_the_tools_group_is_not_waited_for() {
  // This process stands for a container's first process that takes the orphans in and never
  // reaps them. The tool leaves a child of its group that has exited: a zombie, which nothing
  // can end, is no program left running, and the flash is a success without a wait.
  const QByteArray saved_path = qgetenv("PATH");
  QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
  const auto restore = qScopeGuard([&saved_path] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    qputenv("PATH", saved_path);
    reap_own_zombies();
  });
  qputenv("PATH", TEST_SOURCE_DIR "/standin_zombie:" + saved_path);
  Recorder recorder;
  CapturedStream echo;
  CapturedStream standard_error;
  flash_firmware(QStringLiteral("NodeMCU"), QStringLiteral("/dev/ttyUSB0"),
                 {.window = recorder.operations(),
                  .network = server_.network(),
                  .temp_dir = temp_.path(),
                  .echo = echo.echo(),
                  .standard_error = standard_error.echo()});

  const QStringList appended = recorder.appended();
  QVERIFY2(appended.size() >= 4, qPrintable(appended.join(QString())));
  const QString zombie = appended[appended.size() - 4];
  QVERIFY2(zombie.startsWith("zombie "), qPrintable(zombie));
  const pid_t pid = static_cast<pid_t>(zombie.mid(7).trimmed().toInt());
  // The row stands only if the zombie was this process's to reap, and still there.
  pid_t parent = 0;
  QCOMPARE(process_state(pid, &parent), 'Z');
  QCOMPARE(parent, ::getpid());
  QCOMPARE(appended.last(),
           success_line(QStringLiteral("NodeMCU"),
                        QFileInfo(temp_.filePath(QStringLiteral("firmware.bin"))).size(), false) +
               '\n');
  QCOMPARE(::waitpid(pid, nullptr, WNOHANG), pid);
  QCOMPARE(reap_own_zombies(), 0);
}

void TestHostSystem::port_of_root_s_group_is_no_group_to_join() {
  // A port of root's group that the group may read and write (0660, root:root): nobody is told
  // to join root's group, which would give them far more than the port. The advice is asked as
  // an ordinary user, a terminal made here standing for the port.
  if (::geteuid() != 0)
    QSKIP("only root can give a port to root's group and look at it as another user");
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  QVERIFY(terminal >= 0);
  const auto close_terminal = qScopeGuard([terminal] { ::close(terminal); });
  QVERIFY(::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0);
  const QByteArray port = ::ptsname(terminal);
  QVERIFY(::chown(port.constData(), 0, 0) == 0 && ::chmod(port.constData(), 0660) == 0);

  QProcess probe;
  probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  probe.start(QStringLiteral(AS_ANOTHER_USER),
              {QStringLiteral("65534"), QStringLiteral("advice-when-denied"), port});
  const auto end_probe = qScopeGuard([&probe] {
    probe.kill();
    probe.waitForFinished(10000);
  });
  QVERIFY(probe.waitForFinished(10000));
  QCOMPARE(probe.exitCode(), 0);
  const QString advice = QString::fromLocal8Bit(probe.readAllStandardOutput()).trimmed();
  // Nor that the group may not use it, which it may.
  QCOMPARE(advice, QStringLiteral("You may not read and write %1, which belongs to the group "
                                  "root, which no user should join: ask the computer's "
                                  "administrator for access.")
                       .arg(QString::fromLocal8Bit(port)));
}

QTEST_MAIN(TestHostSystem)
#include "test_host_system.moc"
