// Application updates: the Windows manifest check, the installer download and start against the
// local service over loopback (the platform chosen through the update settings), the Android
// store path with a fake store, and the dialogs' views.

#include "localservice.h"
#include "platform/codesignature.h"
#include "platform/processlauncher.h"
#include "platform/storeupdate.h"
#include "screens/updatedialogpresenter.h"
#include "services/update_service.h"
#include "services/updatedialogs.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStringEncoder>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <optional>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

using namespace localservice;

// Runs the updater against a scripted HTTP service and fake platform tools, and checks what it
// requested, logged, saved, launched and presented. A typical test scripts the service's answers,
// builds a Harness, runs one of the updater's coroutines to its end with runTask and then reads
// the fakes. The service and the captured log are shared by all tests, so init empties them before
// each data row and gives the row a new documents directory. Scripts have to be in place before
// the updater's task starts. Pure rules such as version numbers and file names are called
// directly, and the last test loads the real QML views.
Q_DECLARE_METATYPE(EUpdatePlatform)
Q_DECLARE_METATYPE(EUpdateAvailability)
Q_DECLARE_METATYPE(EAppUpdateResult)

namespace {

// Serves both as the path the service is scripted with and, appended to its base address, as the
// manifest's URL. It needs the leading slash, because requestsFor compares whole paths.
const std::string ManifestPath = "/updates/version.json";

// The lines written to the update's logging category, in order.
QStringList updateLog;
// Set by initTestCase and put back by cleanupTestCase, so that messages still reach the handler
// that was there before the tests.
QtMessageHandler previousHandler = nullptr;

// Records the text of messages in the update category and then passes every message on, recorded
// or not. The tests address the lines by position, so lines of other categories must stay out of
// the list.
void captureUpdateLog(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    // The category can be null in a message context, hence the first test. The view compares the
    // characters, where two char pointers would compare addresses.
    if (context.category && QByteArrayView(context.category) == "melodeck.update")
        updateLog.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

// Builds a complete manifest that is valid by default, so a test names only the part it varies.
// Both platforms' file names are present, which lets one manifest serve the Windows and the macOS
// rows.
QByteArray manifestJson(const QString &version,
                        const QJsonArray &description = {QStringLiteral("Fixes")},
                        const QString &windowsFile = QStringLiteral("win/setup.exe"),
                        const QString &macFile = QStringLiteral("mac/setup.dmg")) {
    QJsonObject object;
    object.insert(QStringLiteral("version"), version);
    object.insert(QStringLiteral("description"), description);
    object.insert(QStringLiteral("windows_file_name"), windowsFile);
    object.insert(QStringLiteral("macos_file_name"), macFile);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Wraps a body as a scripted answer. The content type is a parameter because the updater decodes
// the body by its charset, and the status because a good body with a bad status must still be
// refused.
ScriptedAnswer jsonAnswer(const QByteArray &body,
                          const std::string &contentType = "application/json; charset=utf-8",
                          int status = 200) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = body.toStdString();
    answer.contentType = contentType;
    return answer;
}

// Fills the buffer with a pattern of letters that repeats every 26 bytes: A, H, O, V, C and so on.
// The chunk sizes used here are no multiples of 26 (16384 leaves 4), so a lost or swapped chunk
// changes the contents and a comparison finds it.
QByteArray installerBytes(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char('A' + (i * 7) % 26);
    return bytes;
}

// One updater with fakes, its host's state and what it presented.
struct Harness {
    // Read through the host's callback when the updater asks, so a test can still change it after
    // the harness is built, as check() does.
    QString runningVersion = QStringLiteral("1.2.3");
    int progressReports = 0;
    // One presented dialog with the view asked for. The pointer turns null when the dialog is
    // destroyed, so a test that looks too late gets null and not a dangling pointer.
    struct Shown {
        QPointer<QObject> dialog;
        Updater::DialogView view;
    };
    QList<Shown> shown;
    // The three fakes belong to the updater, which receives them through UpdateTools. These
    // pointers only borrow them, so they must not be used once the updater is gone.
    FakeCodeSignature *signature = nullptr;
    FakeProcessLauncher *launcher = nullptr;
    FakeStoreUpdate *store = nullptr;
    // Declared last and therefore destroyed first: the callbacks given to the updater use the
    // members above through `this`. For the same reason a harness has to stay where it was built.
    std::unique_ptr<Updater> updater;

    // Wires an updater to the service and to new fakes. Nothing is requested here; a test first
    // prepares the fakes and then starts a task. `recordDialogs` chooses between noting dialogs in
    // `shown` and the real presenter without a window.
    Harness(const LocalService &service, const QString &documents, EUpdatePlatform platform,
            bool recordDialogs = true, int receiveTimeoutMs = 30'000) {
        UpdateSettings settings;
        settings.receiveTimeoutMs = receiveTimeoutMs;
        settings.manifestUrl = QUrl(QString::fromStdString(service.baseUrl() + ManifestPath));
        // The installer's name is appended to this address, so the slash at the end is needed:
        // "win/setup.exe" becomes /updates/win/setup.exe, the path that the download tests script.
        settings.installerBaseUrl =
            QString::fromStdString(service.baseUrl()) + QStringLiteral("/updates/");
        settings.documentsDirectory = [documents] {
            return documents;
        };
        settings.platform = platform;

        UpdateHost host;
        host.runningVersion = [this] {
            return runningVersion;
        };

        UpdateTools tools;
        auto fakeSignature = std::make_unique<FakeCodeSignature>();
        auto fakeLauncher = std::make_unique<FakeProcessLauncher>();
        auto fakeStore = std::make_unique<FakeStoreUpdate>();
        // The plain pointers must be taken before the moves below, which leave the unique_ptrs
        // null.
        signature = fakeSignature.get();
        launcher = fakeLauncher.get();
        store = fakeStore.get();
        tools.codeSignature = std::move(fakeSignature);
        tools.launcher = std::move(fakeLauncher);
        tools.store = std::move(fakeStore);

        updater = std::make_unique<Updater>(std::move(settings), std::move(host), std::move(tools));
        if (recordDialogs) {
            // Only notes the dialog and shows nothing, so these tests need no window and can work
            // on the model directly.
            updater->setDialogPresenter([this](QObject *dialog, Updater::DialogView view) {
                shown.append({dialog, view});
            });
        } else {
            // The screens' presenter, for a root view that is no longer in a window.
            updater->setDialogPresenter([](QObject *dialog, Updater::DialogView view) {
                presentUpdateDialog(nullptr, dialog, view);
            });
        }
        // The updater is also the context object, so the connection ends with it and the counter
        // is not touched afterwards.
        QObject::connect(updater.get(), &Updater::downloadProgressChanged, updater.get(),
                         [this] { ++progressReports; });
    }

    // Gives null when nothing was presented, when the dialog has been destroyed, and when the last
    // one was the alert dialog of the store path, because the cast then fails.
    UpdateDialog *lastUpdateDialog() const {
        return shown.isEmpty() ? nullptr : qobject_cast<UpdateDialog *>(shown.last().dialog.data());
    }
};

// Runs a task and tells whether it failed.
bool fails(QCoro::Task<> task) {
    // Waits for the task to end. Only exceptions derived from std::exception count as a failure; a
    // task that never finishes does not come back as true but ends the program in runTask.
    try {
        testsupport::runTask(std::move(task));
    } catch (const std::exception &) {
        return true;
    }
    return false;
}

// Items of a window by object name, popups included, in visual-tree order.
QList<QQuickItem *> itemsNamed(QQuickWindow *window, const QString &name) {
    QList<QQuickItem *> found;
    // The climb to the topmost parent makes the search start above the content, so popups that
    // hang beside it in the window's overlay are found too.
    QQuickItem *root = window->contentItem();
    while (root->parentItem())
        root = root->parentItem();
    QList<QQuickItem *> pending{root};
    // Takes items from the front and adds their children at the back, which visits the tree level
    // by level and keeps siblings in order. The guard ends the search after 100,000 items, so a
    // huge tree cannot hang the test.
    for (int guard = 0; !pending.isEmpty() && guard < 100'000; ++guard) {
        QQuickItem *item = pending.takeFirst();
        if (item->objectName() == name)
            found.append(item);
        pending.append(item->childItems());
    }
    return found;
}

// Every file and directory under a directory, as sorted paths relative to it.
QStringList entriesUnder(const QString &directory) {
    QStringList entries;
    // Hidden entries are included so that a temporary file with a leading dot would be noticed as
    // a leftover. The dot entries are left out, so an empty directory gives an empty list.
    QDirIterator it(directory, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries.append(QDir(directory).relativeFilePath(it.next()));
    // The iterator promises no order; sorting lets callers compare with a fixed list.
    entries.sort();
    return entries;
}

// Mode 0700 in Unix terms. The execute bit is part of it because a directory cannot be entered
// without it.
constexpr QFile::Permissions OwnerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Who may read, write or enter: the owner's, the group's and the others' bits (not Qt's "user"
// bits, which describe the running process's own access).
QFile::Permissions accessBits(const QString &path) {
    // With mode 0755, for example, the read and execute bits of group and others remain after the
    // mask, so the result differs from OwnerOnly and the comparison fails.
    const QFile::Permissions all = OwnerOnly | QFile::ReadGroup | QFile::WriteGroup |
                                   QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                                   QFile::ExeOther;
    return QFileInfo(path).permissions() & all;
}

// The installer's directory: a new one in `documents`, holding only the installer, with
// owner-only access.
void verifyInstallerDirectory(const QString &documents, const QString &path) {
    // A failed check returns from this helper only; the calling test is marked as failed but runs
    // on, so callers should not rely on the directory being right afterwards.
    const QFileInfo installer(path);
    const QString directory = installer.absolutePath();
    // absolutePath of the directory is its parent, so this demands that it lies directly in
    // `documents` and not deeper.
    QCOMPARE(QFileInfo(directory).absolutePath(), QFileInfo(documents).absoluteFilePath());
    const QString name = QFileInfo(directory).fileName();
    QVERIFY2(name.startsWith(QLatin1String("melodeck-installer-")), qPrintable(name));
    // The directory's name sorts before the longer path that begins with it, which fixes the order
    // of the two entries. A partial download or a second directory would add a third entry and
    // fail here.
    QCOMPARE(entriesUnder(documents), (QStringList{name, name + u'/' + installer.fileName()}));
#ifdef Q_OS_UNIX
    QCOMPARE(accessBits(directory), OwnerOnly);
#endif
}

} // namespace

// Qt Test calls the private slots by name: each X_data fills a table and X runs once for every
// row, with init before it. One service runs for the whole class, while the documents directory
// and the recorded state belong to a single row.
class UpdateServiceTest : public QObject {
    Q_OBJECT

private:
    LocalService m_service;
    // Replaced by init for every row. Destroying the old QTemporaryDir deletes its contents, so no
    // installer of one row is seen by the next.
    std::unique_ptr<QTemporaryDir> m_documents;

    QString documents() const { return m_documents->path(); }
    // Counts the recorded requests whose path matches exactly. Tests expect 1 or 0, so a repeated
    // request shows as 2 and is noticed as well as a missing one.
    int requestsFor(const std::string &path) const {
        int count = 0;
        for (const RecordedRequest &request : m_service.requests())
            count += request.path == path ? 1 : 0;
        return count;
    }

private Q_SLOTS:
    void initTestCase() {
        // The log lines checked here are debug lines, which release builds leave off by default.
        QLoggingCategory::setFilterRules(QStringLiteral("melodeck.update.debug=true"));
        // Has to come before the first updater runs, or its log lines would be missed. The
        // returned handler is kept for forwarding and for cleanupTestCase.
        previousHandler = qInstallMessageHandler(captureUpdateLog);
        // Qt Quick Controls fixes its style when the first control is loaded, so this must run
        // before viewsShowTheModels creates its window.
        QQuickStyle::setStyle(QStringLiteral("Material"));
        m_service.start();
    }

    void cleanupTestCase() {
        m_service.stop();
        qInstallMessageHandler(previousHandler);
        QLoggingCategory::setFilterRules(QString());
    }

    // Runs before every test and every data row. Without it, an answer scripted earlier, an old
    // request or an old log line would falsify the counts and positions checked next.
    void init() {
        m_service.clearScripts();
        m_service.clearRequests();
        updateLog.clear();
        // The assignment creates the new directory first and then removes the old one, so the two
        // never share a path.
        m_documents = std::make_unique<QTemporaryDir>();
        QVERIFY(m_documents->isValid());
    }

    // --- Pure rules ---------------------------------------------------------------------------

    void versionNumber_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<qint64>("expected"); // -1: not a version

        // The number is first * 100,000 + second * 1,000 + third: 1.2.3 gives 100,000 + 2,000 + 3
        // = 102,003. This is why 1.10.0 (110,000) ranks above 1.9.99 (109,099), which a comparison
        // as text would get wrong.
        QTest::newRow("1.2.3") << "1.2.3" << qint64(102'003);
        QTest::newRow("2.0.15") << "2.0.15" << qint64(200'015);
        QTest::newRow("1.10.0") << "1.10.0" << qint64(110'000);
        QTest::newRow("1.9.99") << "1.9.99" << qint64(109'099);
        // The parts are not limited to their share of the number, so 0.100.0 gives 100,000, the
        // same as 1.0.0. check() relies on this in its "equal by number" row.
        QTest::newRow("0.100.0") << "0.100.0" << qint64(100'000);
        QTest::newRow("four parts count three") << "1.2.3.4" << qint64(102'003);
        QTest::newRow("leading zeros") << "01.02.003" << qint64(102'003);
        QTest::newRow("two parts") << "1.2" << qint64(-1);
        QTest::newRow("text after the third") << "1.2.3.beta" << qint64(-1);
        QTest::newRow("empty part") << "1..3" << qint64(-1);
        QTest::newRow("trailing dot") << "1.2.3." << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
        QTest::newRow("unknown") << "Unknown" << qint64(-1);
        QTest::newRow("space") << "1.2.3 " << qint64(-1);
        // Signs and spaces are refused although common integer parsers accept them; only digits
        // make a part.
        QTest::newRow("sign") << "1.+2.3" << qint64(-1);
        QTest::newRow("negative") << "1.2.-3" << qint64(-1);
        // The part itself fits in 64 bits, but multiplied by 100,000 it comes to about 1e22,
        // beyond the limit of about 9.2e18. It must be refused and not wrap round. The next row
        // fails earlier, since its part alone does not fit.
        QTest::newRow("too large") << "99999999999999999.0.0" << qint64(-1);
        QTest::newRow("beyond 64 bits") << "1.2.99999999999999999999" << qint64(-1);
    }

    void versionNumber() {
        QFETCH(QString, version);
        QFETCH(qint64, expected);
        // QVERIFY_THROWS_EXCEPTION accepts exactly this kind of failure, so a version that was
        // wrongly taken and one that threw another exception both fail the row.
        if (expected < 0) {
            QVERIFY_THROWS_EXCEPTION(UpdateError, Updater::getExtendedVersionNumber(version));
        } else {
            QCOMPARE(Updater::getExtendedVersionNumber(version), expected);
        }
    }

    void progressLine_data() {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("line");

        // The percentage is received / total * 100 in floating point, printed with at least one
        // decimal, so a whole result still reads "50.0".
        QTest::newRow("half") << qint64(1) << qint64(2) << "Rec: 1 , Total: 2, 50.0%";
        QTest::newRow("third") << qint64(1) << qint64(3) << "Rec: 1 , Total: 3, 33.33333333333333%";
        QTest::newRow("nothing yet") << qint64(0) << qint64(4096) << "Rec: 0 , Total: 4096, 0.0%";
        QTest::newRow("all") << qint64(4096) << qint64(4096) << "Rec: 4096 , Total: 4096, 100.0%";
        QTest::newRow("fraction") << qint64(1) << qint64(8) << "Rec: 1 , Total: 8, 12.5%";
        // An unknown size of -1 is not treated specially: 5 / -1 * 100 gives -500.0. The empty
        // body below divides 0 by 0 and prints NaN; neither case may stop a download.
        QTest::newRow("unknown total") << qint64(5) << qint64(-1) << "Rec: 5 , Total: -1, -500.0%";
        QTest::newRow("empty body") << qint64(0) << qint64(0) << "Rec: 0 , Total: 0, NaN%";
    }

    void progressLine() {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(QString, line);
        QCOMPARE(update::progressLine(received, total), line);
    }

    void shortestDecimal_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");

        // Whole values keep ".0", and other values get the fewest digits that read back as the
        // same double, so 0.1 stays "0.1".
        QTest::newRow("whole") << 50.0 << "50.0";
        QTest::newRow("tenth") << 0.1 << "0.1";
        QTest::newRow("negative") << -2.5 << "-2.5";
        // From 1e21 on the exponent form is used, without ".0". The next row, 1e20, is still
        // written out in full, which pins the switch between the two.
        QTest::newRow("large") << 1e21 << "1e+21";
        QTest::newRow("below large") << 1e20 << "100000000000000000000.0";
        QTest::newRow("small") << 1e-7 << "1e-7";
        QTest::newRow("zero") << 0.0 << "0.0";
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << "Infinity";
    }

    void shortestDecimal() {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(update::shortestDecimal(value), text);
    }

    void installerFileName_data() {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("localName"); // empty: refused

        QTest::newRow("plain") << "setup.exe"
                               << "setup.exe";
        // Folders in the manifest's name serve only the download address; the local file takes the
        // last part. All parts are checked, so one bad folder refuses the whole name.
        QTest::newRow("folder") << "win/setup.exe"
                                << "setup.exe";
        QTest::newRow("folders") << "win/x64/Melodeck Setup 1.2.4.exe"
                                 << "Melodeck Setup 1.2.4.exe";
        // A part ".." could lead out of the intended directory, on the server as well as locally.
        // Such names are refused whole and not shortened to their last part.
        QTest::newRow("climbs") << "../x"
                                << "";
        QTest::newRow("climbs inside") << "win/../setup.exe"
                                       << "";
        // A backslash separates folders on Windows, so "a\b" would be a path there although it
        // looks like one name elsewhere.
        QTest::newRow("backslash") << "a\\b"
                                   << "";
        QTest::newRow("dot dot") << ".."
                                 << "";
        QTest::newRow("dot") << "."
                             << "";
        QTest::newRow("ends in a folder") << "win/.."
                                          << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("trailing slash") << "win/"
                                        << "";
        QTest::newRow("double slash") << "win//setup.exe"
                                      << "";
        QTest::newRow("absolute") << "/setup.exe"
                                  << "";
        // On Windows a colon after a letter names a drive, and one after a file name an alternate
        // data stream, as in the next row. Neither would create the plain file that the name
        // suggests.
        QTest::newRow("drive") << "C:setup.exe"
                               << "";
        QTest::newRow("stream") << "setup.exe:payload"
                                << "";
        QTest::newRow("trailing dots") << "..."
                                       << "";
        // Windows drops dots and spaces at the end of a name, so ".. " would become "..".
        QTest::newRow("trailing space") << ".. "
                                        << "";
        // Windows treats NUL as a device even with an extension, so writing to this name would
        // store nothing.
        QTest::newRow("device") << "NUL.exe"
                                << "";
        QTest::newRow("control character") << QStringLiteral("set\nup.exe") << "";
        QTest::newRow("query") << "setup.exe?x=1"
                               << "";
        // Only programs are started.
        QTest::newRow("upper case") << "win/SETUP.EXE"
                                    << "SETUP.EXE";
        QTest::newRow("other kind") << "setup.msi"
                                    << "";
        QTest::newRow("disk image") << "mac/setup.dmg"
                                    << "";
        QTest::newRow("exe inside") << "setup.exe.txt"
                                    << "";
        QTest::newRow("exe folder") << "setup.exe/readme"
                                    << "";
        // The extension alone is not enough; something must stand before it.
        QTest::newRow("no name before") << ".exe"
                                        << "";
        QTest::newRow("no extension") << "setup"
                                      << "";
    }

    void installerDirectoryIsNewAndOwnerOnly() {
        // Two levels of this path do not exist yet, so the function has to create the parents as
        // well as the directory itself.
        const QString parent = documents() + QStringLiteral("/not/yet");
        const QString first = update::makeInstallerDirectory(parent);
        // The same parent again, to show that a second download gets a directory of its own and
        // does not reuse the first.
        const QString second = update::makeInstallerDirectory(parent);
        QVERIFY(first != second);
        for (const QString &directory : {first, second}) {
            QCOMPARE(QFileInfo(directory).absolutePath(), QFileInfo(parent).absoluteFilePath());
            QVERIFY(QDir(directory).isEmpty());
#ifdef Q_OS_UNIX
            QCOMPARE(accessBits(directory), OwnerOnly);
#endif
        }
        // A parent that cannot be a directory.
        QFile blocker(documents() + QStringLiteral("/file"));
        // A regular file stands where the parent directory should be, so nothing can be created
        // below it. This fails for every user, unlike a directory without write permission, which
        // an administrator could still write to.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY_THROWS_EXCEPTION(UpdateError, update::makeInstallerDirectory(blocker.fileName()));
    }

    void installerFileName() {
        QFETCH(QString, fileName);
        QFETCH(QString, localName);
        // A refusal gives no value and is turned into an empty string here, which matches the
        // empty column in the table.
        const std::optional<QString> name = update::installerFileName(fileName);
        QCOMPARE(name.value_or(QString()), localName);
    }

    void settingsMustBeSafe_data() {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("https") << "https://files.example/m.json"
                               << "https://files.example/d/" << true;
        // Plain http is accepted for the loopback addresses. The other tests depend on this
        // exception, since their service has no https address.
        QTest::newRow("loopback http") << "http://127.0.0.1:9/m.json"
                                       << "http://localhost:9/" << true;
        QTest::newRow("plain http manifest") << "http://files.example/m.json"
                                             << "https://files.example/" << false;
        QTest::newRow("plain http base") << "https://files.example/m.json"
                                         << "http://files.example/" << false;
        // Names are appended to the base as text; without the slash, "setup.exe" would give
        // /dsetup.exe.
        QTest::newRow("base without slash") << "https://files.example/m.json"
                                            << "https://files.example/d" << false;
        // This address does end in a slash, but inside its query, so an appended name would become
        // part of the query and not of the path.
        QTest::newRow("base with query") << "https://files.example/m.json"
                                         << "https://files.example/?a=/" << false;
        QTest::newRow("not an address") << "version.json"
                                        << "https://files.example/" << false;
    }

    void settingsMustBeSafe() {
        QFETCH(QString, manifest);
        QFETCH(QString, base);
        QFETCH(bool, accepted);
        UpdateSettings settings;
        settings.manifestUrl = QUrl(manifest);
        settings.installerBaseUrl = base;
        settings.documentsDirectory = [] {
            return QString();
        };
        bool made = true;
        // The addresses are checked in the constructor, before any request. Only invalid_argument
        // counts as a refusal; another exception would leave the test and fail it.
        try {
            Updater updater(std::move(settings), UpdateHost{}, UpdateTools::system());
        } catch (const std::invalid_argument &) {
            made = false;
        }
        QCOMPARE(made, accepted);
    }

    void builtInAddressesAreHttps() {
        const UpdateSettings settings = UpdateSettings::fromBuild();
        QCOMPARE(settings.manifestUrl.scheme(), QStringLiteral("https"));
        QVERIFY(settings.installerBaseUrl.startsWith(QLatin1String("https://")));
        Updater updater(UpdateSettings::fromBuild(), UpdateHost{}, UpdateTools::system());
        // Creating the updater from the build's own settings also shows that they pass the
        // constructor's check. The arguments are the ones that download() expects at the launch.
        QCOMPARE(updater.installerArguments(), (QStringList{"-t", "-l", "1000"}));
    }

    // --- Windows check over loopback ----------------------------------------------------------

    void check_data() {
        QTest::addColumn<QString>("running");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<bool>("dialog");
        QTest::addColumn<bool>("failure");

        QTest::newRow("patch newer") << "1.2.3"
                                     << "1.2.4" << true << false;
        QTest::newRow("same") << "1.2.3"
                              << "1.2.3" << false << false;
        // 1.1.999 counts as 101,999 and 1.2.3 as 102,003, so the offer is older in spite of its
        // large last part.
        QTest::newRow("older") << "1.2.3"
                               << "1.1.999" << false << false;
        QTest::newRow("minor ten beats nine") << "1.9.99"
                                              << "1.10.0" << true << false;
        QTest::newRow("equal by number") << "1.0.0"
                                         << "0.100.0" << false << false;
        QTest::newRow("four parts, equal") << "1.2.3"
                                           << "1.2.3.4" << false << false;
        // The fourth part is ignored: the offer counts as 102,003 against 102,002, and the newer
        // third part alone opens the dialog.
        QTest::newRow("four parts, newer") << "1.2.2"
                                           << "1.2.3.4" << true << false;
        QTest::newRow("two parts") << "1.2.3"
                                   << "1.2" << false << true;
        QTest::newRow("beta") << "1.2.3"
                              << "1.2.3.beta" << false << true;
        // A running version that is no version makes the check fail; it is not taken as older than
        // everything.
        QTest::newRow("running unknown") << "Unknown"
                                         << "1.2.4" << false << true;
    }

    void check() {
        QFETCH(QString, running);
        QFETCH(QString, offered);
        QFETCH(bool, dialog);
        QFETCH(bool, failure);

        m_service.script(ManifestPath, jsonAnswer(manifestJson(offered)));
        Harness harness(m_service, documents(), EUpdatePlatform::windows);
        harness.runningVersion = running;

        // Equal and older versions end the check normally, without a dialog; only versions that
        // cannot be read make it fail.
        QCOMPARE(fails(harness.updater->_checkForUpdates()), failure);
        QCOMPARE(harness.shown.size(), dialog ? 1 : 0);
        QCOMPARE(requestsFor(ManifestPath), 1);
        // Both lines are expected in the failing rows too, so the answer and the running version
        // are logged before the versions are compared. That keeps a failed check traceable.
        QVERIFY(updateLog.size() >= 2);
        // The keys come in alphabetical order, since the manifest is held in a QVariantMap;
        // strings appear without quotes.
        QCOMPARE(updateLog.at(0),
                 QStringLiteral("Response: {description: [Fixes], macos_file_name: "
                                "mac/setup.dmg, version: %1, windows_file_name: "
                                "win/setup.exe}")
                     .arg(offered));
        QCOMPARE(updateLog.at(1), QStringLiteral("Cuurent version: ") + running);
        if (dialog) {
            UpdateDialog *shown = harness.lastUpdateDialog();
            QVERIFY(shown);
            QCOMPARE(harness.shown.last().view, Updater::DialogView::update);
            QCOMPARE(shown->title(), QStringLiteral("Доступна новая версия ") + offered);
            QCOMPARE(shown->whatsNew(), QStringLiteral("Что нового: ") + offered);
            QVERIFY(shown->showUpdateButton());
            QCOMPARE(shown->updateButtonText(), QStringLiteral("Обновить:)"));
        }
        // Nothing is downloaded before the operator asks.
        QCOMPARE(int(m_service.requests().size()), 1);
    }

    void dialogRows_data() {
        QTest::addColumn<QJsonArray>("description");
        QTest::addColumn<QStringList>("rows");

        QTest::newRow("empty") << QJsonArray() << QStringList();
        QTest::newRow("lines in order") << QJsonArray{"Быстрее", "Надёжнее", "Fixes"}
                                        << QStringList{"Быстрее", "Надёжнее", "Fixes"};
        // Entries that are not strings are shown as text and do not fail the check. Whole numbers
        // have no decimals (2, not 2.0), and nested values are written in the same brace and
        // bracket form as the log.
        QTest::newRow("other values as text")
            << QJsonArray{2, 1.5, true, QJsonValue(), QJsonObject{{"a", 1}}, QJsonArray{1, "x"}}
            << QStringList{"2", "1.5", "true", "null", "{a: 1}", "[1, x]"};
    }

    void dialogRows() {
        QFETCH(QJsonArray, description);
        QFETCH(QStringList, rows);

        m_service.script(ManifestPath,
                         jsonAnswer(manifestJson(QStringLiteral("1.2.4"), description)));
        Harness harness(m_service, documents(), EUpdatePlatform::windows);
        testsupport::runTask(harness.updater->_checkForUpdates());
        UpdateDialog *shown = harness.lastUpdateDialog();
        QVERIFY(shown);
        QCOMPARE(shown->rows(), rows);
        QCOMPARE(shown->whatsNew(), QStringLiteral("Что нового: 1.2.4"));
        QVERIFY(shown->showUpdateButton());
    }

    void manifestFailures_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        // A manifest that would open a dialog. With it in the first three rows, the status alone
        // can be the reason for the refusal.
        const QByteArray good = manifestJson(QStringLiteral("1.2.4"));
        QTest::newRow("not found") << 404 << good;
        QTest::newRow("server error") << 500 << good;
        QTest::newRow("bad request") << 400 << good;
        // The array holds a usable manifest, but the top level must be an object; the first
        // element is not taken instead.
        QTest::newRow("array") << 200 << QByteArray("[{\"version\":\"1.2.4\",\"description\":[]}]");
        QTest::newRow("not JSON") << 200 << QByteArray("version=1.2.4");
        QTest::newRow("empty body") << 200 << QByteArray();
        // The version must be a string; a number is not converted, although release notes of other
        // types are.
        QTest::newRow("number version")
            << 200 << QByteArray("{\"version\":124,\"description\":[]}");
        QTest::newRow("no version") << 200 << QByteArray("{\"description\":[]}");
        QTest::newRow("description not a list")
            << 200 << QByteArray("{\"version\":\"1.2.4\",\"description\":\"Fixes\"}");
        QTest::newRow("no description") << 200 << QByteArray("{\"version\":\"1.2.4\"}");
        // A manifest is small; a valid one over 1 MB is refused as it arrives.
        QTest::newRow("over 1 MB")
            << 200 << manifestJson(QStringLiteral("1.2.4"), {QString(1 << 20, QLatin1Char('x'))});
    }

    void manifestFailures() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        m_service.script(ManifestPath, jsonAnswer(body, "application/json; charset=utf-8", status));
        Harness harness(m_service, documents(), EUpdatePlatform::windows);
        QVERIFY(fails(harness.updater->_checkForUpdates()));
        // No dialog may open on a partly usable answer, and the single request shows that a
        // failure is not retried at once.
        QVERIFY(harness.shown.isEmpty());
        QCOMPARE(requestsFor(ManifestPath), 1);
    }

    void noConnection() {
        // A port on which nobody listens any more.
        QTcpServer probe;
        // Listening without a port lets the system pick a free one. Closing the socket then leaves
        // a port number where a connection should be refused at once, so the test does not wait
        // for a time-out.
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();

        Harness harness(m_service, documents(), EUpdatePlatform::windows);
        UpdateSettings settings;
        settings.manifestUrl = QUrl(QStringLiteral("http://127.0.0.1:%1/version.json").arg(port));
        settings.installerBaseUrl = QStringLiteral("http://127.0.0.1:%1/").arg(port);
        settings.documentsDirectory = [this] {
            return documents();
        };
        settings.platform = EUpdatePlatform::windows;
        Updater updater(std::move(settings), UpdateHost{}, UpdateTools::system());
        // Calls loadJson directly, to check that a network failure arrives as UpdateError and not
        // as some other exception.
        QVERIFY_THROWS_EXCEPTION(UpdateError, testsupport::runTask(updater.loadJson()));
    }

    void manifestTimesOut() {
        ScriptedAnswer answer = jsonAnswer(manifestJson(QStringLiteral("1.2.4")));
        // The answer comes after 3,000 ms, the updater waits 300 ms. The limit of 2,500 ms checked
        // below lies between the two, so it tells a real time-out from a late answer even on a
        // slow machine.
        answer.delayBeforeHeaders = std::chrono::milliseconds(3'000);
        m_service.script(ManifestPath, answer);
        Harness harness(m_service, documents(), EUpdatePlatform::windows, true, 300);
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY_THROWS_EXCEPTION(UpdateError, testsupport::runTask(harness.updater->loadJson()));
        // Given up at the time-out, not when the answer finally came.
        QVERIFY2(elapsed.elapsed() < 2'500, qPrintable(QString::number(elapsed.elapsed())));
    }

    void charset_data() {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("note"); // the release note's bytes in the body
        QTest::addColumn<QString>("row");     // how it is shown; empty: the check fails

        const QString russian = QStringLiteral("Исправления");
        const QByteArray utf8 = russian.toUtf8();
        QStringEncoder toCp1251("windows-1251");
        const QByteArray cp1251 = toCp1251.encode(russian);
        // The last letter becomes the single byte 0xE9. In UTF-8 that byte starts a sequence of
        // three, but a quote follows it in the body, so the text is invalid there.
        const QByteArray latin1 = QStringLiteral("Café").toLatin1();

        QTest::newRow("utf-8") << QByteArray("application/json; charset=utf-8") << utf8 << russian;
        // The parameter's name and value are matched without regard to case, and quotes around the
        // value are removed.
        QTest::newRow("quoted, upper case")
            << QByteArray("application/json; Charset=\"UTF-8\"") << utf8 << russian;
        QTest::newRow("windows-1251")
            << QByteArray("application/json; charset=windows-1251") << cp1251 << russian;
        // Without a charset each byte becomes one character: the 11 Cyrillic letters are 22 bytes
        // in UTF-8 and show as 22 characters. The check succeeds with the wrong letters and does
        // not guess the encoding.
        QTest::newRow("none: Latin-1")
            << QByteArray("application/json") << utf8 << QString::fromLatin1(utf8);
        QTest::newRow("text/plain: Latin-1")
            << QByteArray("text/plain") << latin1 << QStringLiteral("Café");
        QTest::newRow("unsupported: Latin-1")
            << QByteArray("application/json; charset=x-no-such-charset") << utf8
            << QString::fromLatin1(utf8);
        QTest::newRow("invalid utf-8")
            << QByteArray("application/json; charset=utf-8") << latin1 << QString();
        // Removes the second byte of the last letter. A sequence cut short must fail the check and
        // not be shown with a replacement character.
        QTest::newRow("cut utf-8") << QByteArray("application/json; charset=utf-8")
                                   << utf8.left(utf8.size() - 1) << QString();
        QTest::newRow("not ascii")
            << QByteArray("application/json; charset=us-ascii") << latin1 << QString();
    }

    void charset() {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, note);
        QFETCH(QString, row);

        // Joined from raw bytes because QJsonDocument writes UTF-8 only and could not produce the
        // other encodings.
        const QByteArray body =
            QByteArray("{\"version\":\"1.2.4\",\"description\":[\"") + note + QByteArray("\"]}");
        m_service.script(ManifestPath, jsonAnswer(body, contentType.toStdString()));
        Harness harness(m_service, documents(), EUpdatePlatform::windows);
        const bool failed = fails(harness.updater->_checkForUpdates());
        QCOMPARE(failed, row.isEmpty());
        if (!row.isEmpty()) {
            QVERIFY(harness.lastUpdateDialog());
            QCOMPARE(harness.lastUpdateDialog()->rows(), QStringList{row});
        } else {
            QVERIFY(harness.shown.isEmpty());
        }
    }

    // --- Installer download and start ---------------------------------------------------------

    void download_data() {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("localName");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("chunk");

        // 200,000 bytes in chunks of 16,384 arrive in 13 pieces, so the progress can move in
        // steps. The next row has chunk 0 and sends the body in one piece.
        QTest::newRow("folder") << "win/setup.exe"
                                << "setup.exe" << 200'000 << 16'384;
        QTest::newRow("plain, one piece") << "Melodeck-1.2.4.exe"
                                          << "Melodeck-1.2.4.exe" << 3'000 << 0;
        // The space has to be encoded in the request's address but stay a space in the local
        // file's name.
        QTest::newRow("deep, with space") << "win/x64/Melodeck Setup.exe"
                                          << "Melodeck Setup.exe" << 50'000 << 4'096;
    }

    void download() {
        QFETCH(QString, fileName);
        QFETCH(QString, localName);
        QFETCH(int, size);
        QFETCH(int, chunk);

        const QByteArray bytes = installerBytes(size);
        ScriptedAnswer answer;
        answer.body = bytes.toStdString();
        answer.contentType = "application/octet-stream";
        answer.chunkSize = size_t(chunk);
        // The service sees the path decoded.
        const std::string served = "/updates/" + fileName.toStdString();
        m_service.script(served, answer);

        Harness harness(m_service, documents(), EUpdatePlatform::windows);
        // The fake accepts a signature by file name; without this line the file would be saved but
        // not launched.
        harness.signature->trustFileName(localName);
        testsupport::runTask(harness.updater->downloadNewVersion(fileName));

        // Fetched from the base address followed by the name, saved under the last part in a
        // directory of its own.
        QCOMPARE(requestsFor(served), 1);
        const QString path = harness.updater->installerPath();
        QCOMPARE(QFileInfo(path).fileName(), localName);
        verifyInstallerDirectory(documents(), path);
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), bytes);

        // Verified, then started without a shell with exactly the three arguments.
        QCOMPARE(harness.signature->verified(), QStringList{path});
        QCOMPARE(harness.launcher->launches().size(), 1);
        QCOMPARE(harness.launcher->launches().first().program, path);
        QCOMPARE(harness.launcher->launches().first().arguments, (QStringList{"-t", "-l", "1000"}));
        // It runs in its own directory, where nothing else lies.
        QCOMPARE(harness.launcher->launches().first().workingDirectory,
                 QFileInfo(path).absolutePath());

        // The log: the name, progress lines ending at 100.0%, then where it went.
        QVERIFY2(updateLog.size() >= 3, qPrintable(updateLog.join(u'\n')));
        QCOMPARE(updateLog.first(), fileName);
        const QString total = QString::number(size);
        // Both places marked %1 take the same number, so the line demands that the received bytes
        // equal the total.
        QCOMPARE(updateLog.at(updateLog.size() - 2),
                 QStringLiteral("Rec: %1 , Total: %1, 100.0%").arg(total));
        QCOMPARE(updateLog.last(), QStringLiteral("File Downloaded Path: ") + path);
        const int progressLines = int(updateLog.filter(QStringLiteral("Rec: ")).size());
        QVERIFY(progressLines >= 1);
        // The progress is the updater's own state: it ends at the whole size.
        QVERIFY(harness.progressReports >= 1);
        // A change of progress is reported at most once for each logged line; a line that repeats
        // the same numbers need not report one.
        QVERIFY(harness.progressReports <= progressLines);
        QCOMPARE(harness.updater->bytesReceived(), qint64(size));
        QCOMPARE(harness.updater->bytesTotal(), qint64(size));
    }

    void refusedNames_data() {
        QTest::addColumn<QString>("fileName");

        QTest::newRow("climbs") << "../x";
        QTest::newRow("backslash") << "a\\b";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("empty") << "";
        QTest::newRow("climbs inside") << "win/../../setup.exe";
        QTest::newRow("stream") << "setup.exe:payload";
    }

    void refusedNames() {
        QFETCH(QString, fileName);

        ScriptedAnswer answer;
        answer.body = "MZ";
        // Answers are ready under the paths that these names could lead to, raw or resolved. If a
        // name were let through, its download could succeed and leave traces, which the checks
        // below would find.
        for (const char *path :
             {"/updates/x", "/x", "/updates/a\\b", "/setup.exe", "/updates/setup.exe"})
            m_service.script(path, answer);
        Harness harness(m_service, documents(), EUpdatePlatform::windows);
        harness.signature->trustFileName(QStringLiteral("x"));

        // A refused name is not an error: the task must end without an exception, as one would
        // fail the test here.
        testsupport::runTask(harness.updater->downloadNewVersion(fileName));
        // The name is judged before anything else happens, so there is neither a request nor a
        // directory, not even an empty one.
        QVERIFY(m_service.requests().empty());
        QVERIFY(entriesUnder(documents()).isEmpty());
        QVERIFY(harness.updater->installerPath().isEmpty());
        QCOMPARE(harness.progressReports, 0);
        QVERIFY(harness.launcher->launches().isEmpty());
    }

    void failedDownload_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("dropAfter");          // -1: never
        QTest::addColumn<quint64>("announcedBytes"); // 0: the body as it is

        QTest::newRow("not found") << 404 << -1 << quint64(0);
        QTest::newRow("server error") << 500 << -1 << quint64(0);
        // The connection breaks after 30,000 of 100,000 bytes. A good status is not enough; the
        // body must be complete.
        QTest::newRow("cut off") << 200 << 30'000 << quint64(0);
        // Over the installer's limit of 1 GB: refused before its body comes.
        QTest::newRow("announces 2 GB") << 200 << -1 << (quint64(2) << 30);
    }

    void failedDownload() {
        QFETCH(int, status);
        QFETCH(int, dropAfter);
        QFETCH(quint64, announcedBytes);

        ScriptedAnswer answer;
        answer.status = status;
        answer.body = installerBytes(100'000).toStdString();
        answer.contentType = "application/octet-stream";
        answer.chunkSize = 8'192;
        if (dropAfter >= 0)
            answer.dropAfterBytes = size_t(dropAfter);
        // Makes the service announce 2 * 2^30 = 2,147,483,648 bytes without the test holding such
        // a body in memory.
        if (announcedBytes > 0)
            answer.repeatedBodyBytes = announcedBytes;
        m_service.script("/updates/win/setup.exe", answer);

        Harness harness(m_service, documents(), EUpdatePlatform::windows);
        harness.signature->trustFileName(QStringLiteral("setup.exe"));
        QVERIFY(fails(harness.updater->downloadNewVersion(QStringLiteral("win/setup.exe"))));
        // The download's directory goes with it.
        QVERIFY2(entriesUnder(documents()).isEmpty(),
                 qPrintable(entriesUnder(documents()).join(u',')));
        QVERIFY(harness.launcher->launches().isEmpty());
        // An incomplete file must not even reach the signature check.
        QVERIFY(harness.signature->verified().isEmpty());
        if (announcedBytes > 0)
            QCOMPARE(harness.updater->bytesReceived(), qint64(0)); // not one byte taken
    }

    // The receive time-out grows with the installer's size at 64 kB/s: a large one on a slow
    // line arrives, one that trickles slower is cut off.
    void installerTimeOutScalesWithSize_data() {
        QTest::addColumn<int>("chunk");
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<bool>("arrives");

        // 200 kB in about 1.3 s: longer than the 300 ms time-out, within the 3.4 s it grows to.
        QTest::newRow("slow but steady") << 8'192 << 50 << true;
        // 200 kB at 10 kB/s would take 20 s.
        QTest::newRow("trickles") << 1'024 << 100 << false;
    }

    // The time allowed is 300 ms + 200,000 / 64,000 s = 3.4 s. Chunks of 8,192 bytes make 25
    // pieces at 50 ms, about 1.25 s, which fits; chunks of 1,024 make 196 pieces at 100 ms, about
    // 19.6 s, which does not.
    void installerTimeOutScalesWithSize() {
        QFETCH(int, chunk);
        QFETCH(int, pauseMs);
        QFETCH(bool, arrives);

        const QByteArray bytes = installerBytes(200'000);
        ScriptedAnswer answer;
        answer.body = bytes.toStdString();
        answer.contentType = "application/octet-stream";
        answer.chunkSize = size_t(chunk);
        answer.chunkPause = std::chrono::milliseconds(pauseMs);
        m_service.script("/updates/setup.exe", answer);
        Harness harness(m_service, documents(), EUpdatePlatform::windows, true, 300);
        harness.signature->trustFileName(QStringLiteral("setup.exe"));

        QElapsedTimer elapsed;
        elapsed.start();
        const bool failed = fails(harness.updater->downloadNewVersion(QStringLiteral("setup.exe")));
        QCOMPARE(failed, !arrives);
        if (arrives) {
            QFile saved(harness.updater->installerPath());
            QVERIFY(saved.open(QIODevice::ReadOnly));
            QCOMPARE(saved.readAll(), bytes);
        } else {
            QVERIFY2(entriesUnder(documents()).isEmpty(),
                     qPrintable(entriesUnder(documents()).join(u',')));
            // The limit lies well above the 3.4 s allowed and below the 19.6 s of the whole body,
            // so passing it means that the transfer was cut off and did not simply end.
            QVERIFY2(elapsed.elapsed() < 15'000, qPrintable(QString::number(elapsed.elapsed())));
        }
    }

#ifdef Q_OS_UNIX
    void fullDiskStopsTheDownload() {
        ScriptedAnswer answer;
        answer.body = installerBytes(200'000).toStdString();
        answer.contentType = "application/octet-stream";
        answer.chunkSize = 8'192;
        m_service.script("/updates/win/setup.exe", answer);
        Harness harness(m_service, documents(), EUpdatePlatform::windows);
        harness.signature->trustFileName(QStringLiteral("setup.exe"));

        // A file size limit stands in for a full disk: writes past 20 kB fail (EFBIG) while the
        // download is still arriving, and the updater stops it from inside its progress.
        rlimit previous{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
        // By default SIGXFSZ ends the process. It must be ignored before the limit is set, so that
        // a write past it returns an error that the updater can handle.
        const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = previous;
        // Only the soft limit is lowered. The hard limit stays, since raising that again would
        // need special rights.
        small.rlim_cur = 20'000;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        // The result is only stored here. A check that failed at this point would return early and
        // leave the small limit on the whole process, so the limit and the signal are restored
        // first.
        const bool failed =
            fails(harness.updater->downloadNewVersion(QStringLiteral("win/setup.exe")));
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousSignal);

        QVERIFY(failed);
        // The download's directory goes with it.
        QVERIFY2(entriesUnder(documents()).isEmpty(),
                 qPrintable(entriesUnder(documents()).join(u',')));
        QVERIFY(harness.signature->verified().isEmpty());
        QVERIFY(harness.launcher->launches().isEmpty());
    }
#endif

    void installerStart_data() {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("launcherFails");
        QTest::addColumn<bool>("failure");
        QTest::addColumn<int>("launches");

        QTest::newRow("verified") << true << false << false << 1;
        // A file that is not verified is no failure of the download: the task ends normally and
        // nothing is launched.
        QTest::newRow("not verified") << false << false << false << 0;
        // The fake counts the attempt although it fails, so one launch is expected together with
        // the exception.
        QTest::newRow("cannot start") << true << true << true << 1;
    }

    void installerStart() {
        QFETCH(bool, trusted);
        QFETCH(bool, launcherFails);
        QFETCH(bool, failure);
        QFETCH(int, launches);

        ScriptedAnswer answer;
        answer.body = installerBytes(10'000).toStdString();
        m_service.script("/updates/win/setup.exe", answer);
        Harness harness(m_service, documents(), EUpdatePlatform::windows);
        if (trusted)
            harness.signature->trustFileName(QStringLiteral("setup.exe"));
        harness.launcher->setFailing(launcherFails);

        QCOMPARE(fails(harness.updater->downloadNewVersion(QStringLiteral("win/setup.exe"))),
                 failure);
        const QString path = harness.updater->installerPath();
        // The signature is checked once in every row, also when the launch fails later; a failed
        // launch does not lead to a second check.
        QCOMPARE(harness.signature->verified(), QStringList{path});
        QCOMPARE(harness.launcher->launches().size(), launches);
        // A complete download stays, started or not.
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("setup.exe"));
        verifyInstallerDirectory(documents(), path);
    }

    void noVerifierStartsNothing() {
        // Without a verifier of the platform every signature fails, so nothing is started.
        UnavailableCodeSignature verifier;
        // The file exists and can be read, so a refusal cannot come from a missing file.
        QFile file(documents() + QStringLiteral("/setup.exe"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("MZ");
        file.close();
        QVERIFY(!testsupport::runTask(verifier.verify(file.fileName())));
#ifndef Q_OS_WIN
        // Left out on Windows, where the platform may bring its own verifier; elsewhere the
        // factory must give one that refuses.
        QVERIFY(!testsupport::runTask(createCodeSignature()->verify(file.fileName())));
#endif
    }

    void updateButtonDownloads_data() {
        QTest::addColumn<EUpdatePlatform>("platform");
        QTest::addColumn<std::string>("served");
        QTest::addColumn<QString>("localName");
        QTest::addColumn<int>("launches");

        QTest::newRow("windows") << EUpdatePlatform::windows
                                 << std::string("/updates/win/setup.exe") << "setup.exe" << 1;
        // Only programs are fetched: a disk image is not.
        QTest::newRow("macos") << EUpdatePlatform::macos << std::string("/updates/mac/setup.dmg")
                               << "" << 0;
    }

    void updateButtonDownloads() {
        QFETCH(EUpdatePlatform, platform);
        QFETCH(std::string, served);
        QFETCH(QString, localName);
        QFETCH(int, launches);

        ScriptedAnswer answer;
        answer.body = installerBytes(5'000).toStdString();
        m_service.script(served, answer);
        m_service.script(ManifestPath, jsonAnswer(manifestJson(QStringLiteral("1.2.4"))));
        Harness harness(m_service, documents(), platform);
        harness.signature->trustFileName(localName);

        // Loads the manifest and opens the dialog by hand. The normal start makes no check on
        // macOS, as platforms() shows, so the macOS row could not reach the button that way.
        const QVariantMap manifest = testsupport::runTask(harness.updater->loadJson());
        harness.updater->showUpdateDialog(manifest);
        UpdateDialog *dialog = harness.lastUpdateDialog();
        QVERIFY(dialog);
        QSignalSpy closed(dialog, &UpdateDialog::closed);
        // The button closes the dialog and the download goes on after the call has returned, so
        // the results are awaited with QTRY below.
        dialog->update();
        dialog->update(); // closed already: no second download
        QCOMPARE(closed.size(), 1);
        QVERIFY(!dialog->isOpen());

        if (localName.isEmpty()) {
            // The refusal is visible only in the log, and exactly one line also proves that the
            // second press started nothing.
            QTRY_VERIFY(updateLog.filter(QStringLiteral("not a safe installer name")).size() == 1);
            QCOMPARE(requestsFor(served), 0);
            QVERIFY(harness.updater->installerPath().isEmpty());
            QVERIFY(entriesUnder(documents()).isEmpty());
            return;
        }
        QTRY_VERIFY(!updateLog.filter(QStringLiteral("File Downloaded Path: ")).isEmpty());
        const QString path = harness.updater->installerPath();
        QCOMPARE(QFileInfo(path).fileName(), localName);
        QVERIFY(updateLog.contains(QStringLiteral("File Downloaded Path: ") + path));
        // The launch comes after the signature check and thus after the log line awaited above, so
        // it needs a wait of its own.
        if (launches > 0)
            QTRY_COMPARE(harness.launcher->launches().size(), launches);
        QCOMPARE(requestsFor(served), 1);
        QCOMPARE(harness.launcher->launches().size(), launches);
    }

    void tapOutsideCloses() {
        m_service.script(ManifestPath, jsonAnswer(manifestJson(QStringLiteral("1.2.4"))));
        Harness harness(m_service, documents(), EUpdatePlatform::windows);
        testsupport::runTask(harness.updater->_checkForUpdates());
        UpdateDialog *dialog = harness.lastUpdateDialog();
        QVERIFY(dialog);
        QSignalSpy requested(dialog, &UpdateDialog::updateRequested);
        // Stands for the tap outside. After it, the button's action must no longer emit
        // updateRequested, so no download can follow a closed dialog.
        dialog->close();
        QVERIFY(!dialog->isOpen());
        dialog->update();
        QCOMPARE(requested.size(), 0);
        QCOMPARE(requestsFor(ManifestPath), 1);
        QCOMPARE(int(m_service.requests().size()), 1);
    }

    // --- Choice of platform -------------------------------------------------------------------

    void platforms_data() {
        QTest::addColumn<EUpdatePlatform>("platform");
        QTest::addColumn<int>("manifestRequests");
        QTest::addColumn<int>("storeChecks");

        QTest::newRow("windows") << EUpdatePlatform::windows << 1 << 0;
        QTest::newRow("android") << EUpdatePlatform::android << 0 << 1;
        QTest::newRow("macos") << EUpdatePlatform::macos << 0 << 0;
        QTest::newRow("ios") << EUpdatePlatform::ios << 0 << 0;
        QTest::newRow("linux") << EUpdatePlatform::linux << 0 << 0;
        QTest::newRow("other") << EUpdatePlatform::other << 0 << 0;
    }

    void platforms() {
        QFETCH(EUpdatePlatform, platform);
        QFETCH(int, manifestRequests);
        QFETCH(int, storeChecks);

        // 9.0.0 is newer than the harness's 1.2.3, so any platform that reads the manifest would
        // open a dialog and be counted.
        m_service.script(ManifestPath, jsonAnswer(manifestJson(QStringLiteral("9.0.0"))));
        Harness harness(m_service, documents(), platform);
        testsupport::runTask(harness.updater->_startUpdateService());
        // The check may still be running when the start returns, so its dialog is awaited before
        // the second start.
        if (manifestRequests > 0)
            QTRY_COMPARE(harness.shown.size(), 1);
        // A second start does nothing.
        testsupport::runTask(harness.updater->_startUpdateService());
        // Compared after both starts, so a second check would show as 2. The store is not told of
        // an update here, and the Android row therefore expects no dialog.
        QCOMPARE(harness.store->checkCount(), storeChecks);
        QCOMPARE(requestsFor(ManifestPath), manifestRequests);
        QCOMPARE(harness.shown.size(), manifestRequests);
    }

    void defaultPlatformIsTheBuilds() {
#if defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID)
        // Android defines Q_OS_LINUX too, which is why the condition above excludes it; there the
        // default would be another platform.
        QCOMPARE(currentUpdatePlatform(), EUpdatePlatform::linux);
        QCOMPARE(UpdateSettings().platform, EUpdatePlatform::linux);
#else
        QSKIP("this build runs elsewhere");
#endif
    }

    // --- Android ------------------------------------------------------------------------------

    void android_data() {
        QTest::addColumn<EUpdateAvailability>("availability");
        QTest::addColumn<EAppUpdateResult>("result");
        QTest::addColumn<bool>("checkFails");
        QTest::addColumn<bool>("startFails");
        QTest::addColumn<bool>("dialog");
        QTest::addColumn<int>("starts");

        const auto available = EUpdateAvailability::updateAvailable;
        const auto success = EAppUpdateResult::success;
        // The dialog needs both an available update and a successful flexible start. `starts`
        // tells the two stages apart: 0 when the availability already stops it, 1 when the start
        // was tried and failed or was declined.
        QTest::newRow("success") << available << success << false << false << true << 1;
        QTest::newRow("no update")
            << EUpdateAvailability::updateNotAvailable << success << false << false << false << 0;
        QTest::newRow("unknown") << EUpdateAvailability::unknown << success << false << false
                                 << false << 0;
        QTest::newRow("in progress") << EUpdateAvailability::developerTriggeredUpdateInProgress
                                     << success << false << false << false << 0;
        QTest::newRow("declined") << available << EAppUpdateResult::userDeniedUpdate << false
                                  << false << false << 1;
        QTest::newRow("store failed")
            << available << EAppUpdateResult::inAppUpdateFailed << false << false << false << 1;
        // An exception from the store becomes a plain "no" in both stages; the row differs from
        // the next only in whether the start was reached.
        QTest::newRow("check throws") << available << success << true << false << false << 0;
        QTest::newRow("start throws") << available << success << false << true << false << 1;
    }

    void android() {
        QFETCH(EUpdateAvailability, availability);
        QFETCH(EAppUpdateResult, result);
        QFETCH(bool, checkFails);
        QFETCH(bool, startFails);
        QFETCH(bool, dialog);
        QFETCH(int, starts);

        Harness harness(m_service, documents(), EUpdatePlatform::android);
        harness.store->setAvailability(availability);
        harness.store->setResult(result);
        harness.store->setCheckFailing(checkFails);
        harness.store->setStartFailing(startFails);

        QCOMPARE(testsupport::runTask(harness.updater->updateService().checkForFlexibleUpdate()),
                 dialog);
        // Read before the second run below, which goes through the store again and raises the
        // count.
        QCOMPARE(harness.store->startCount(), starts);

        // The same path from the updater's usual entry, which also opens the dialog. It must not
        // throw in the failing rows either.
        testsupport::runTask(harness.updater->_startUpdateService());
        QCOMPARE(harness.shown.size(), dialog ? 1 : 0);
        QVERIFY(m_service.requests().empty());
        if (!dialog)
            return;
        QCOMPARE(harness.shown.first().view, Updater::DialogView::storeUpdateReady);
        auto *alert = qobject_cast<CustomAlertDialog *>(harness.shown.first().dialog.data());
        QVERIFY(alert);
        // The presented dialog is the one the updater holds, not a copy, so closing it here closes
        // it for the updater too.
        QCOMPARE(alert, harness.updater->alertDialog());
        QCOMPARE(alert->updateText(), QStringLiteral("Обновить приложение"));
        QCOMPARE(alert->cancelText(), QStringLiteral("Отмена"));

        // Installing leaves the dialog open, and a failure of the store is ignored.
        harness.store->setCompleteFailing(true);
        alert->update();
        // The installation runs after update() has returned, so its count is awaited; the failing
        // call is counted as well.
        QTRY_COMPARE(harness.store->completeCount(), 1);
        QVERIFY(alert->isOpen());
        alert->cancel();
        QVERIFY(!alert->isOpen());
        QCOMPARE(harness.store->completeCount(), 1);
    }

    void androidCheckForUpdateGivesNoneOnFailure() {
        Harness harness(m_service, documents(), EUpdatePlatform::android);
        harness.store->setAvailability(EUpdateAvailability::updateAvailable);
        std::optional<AppUpdateInfo> info =
            testsupport::runTask(harness.updater->updateService()._checkForUpdate());
        QVERIFY(info);
        QCOMPARE(info->updateAvailability, EUpdateAvailability::updateAvailable);
        // The same failure that gives an empty result here must not appear as an exception, so
        // callers have only one case to handle.
        harness.store->setCheckFailing(true);
        info = testsupport::runTask(harness.updater->updateService()._checkForUpdate());
        QVERIFY(!info);
        harness.store->setCompleteFailing(true);
        // Returning normally is the check: completing swallows the store's failure, and the count
        // shows that it was really tried.
        testsupport::runTask(harness.updater->updateService().completeFlexibilityUpdate());
        QCOMPARE(harness.store->completeCount(), 1);
    }

    void androidWithoutWindowFails() {
        // The root view has left the user interface when the dialog is to open.
        Harness harness(m_service, documents(), EUpdatePlatform::android, false);
        harness.store->setAvailability(EUpdateAvailability::updateAvailable);
        // Unlike failures of the store, a dialog that cannot be shown is passed on to the caller.
        // The count below shows that the store's part had already been done.
        QVERIFY(fails(harness.updater->_startUpdateService()));
        QCOMPARE(harness.store->startCount(), 1);
    }

    // --- The views ----------------------------------------------------------------------------

    void viewsShowTheModels() {
        // Declared first so that it is destroyed last, after the updater with its dialogs and
        // after the window, all of which depend on it.
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml")); // as the root view's engine does
        QQmlComponent windowComponent(&engine);
        windowComponent.setData(
            "import QtQuick\nimport QtQuick.Controls\nApplicationWindow { width: 360; "
            "height: 640; visible: true }",
            QUrl(QStringLiteral("qrc:/test/Window.qml")));
        std::unique_ptr<QObject> created(windowComponent.create());
        auto *window = qobject_cast<QQuickWindow *>(created.get());
        // The component's error text is the message, since a QML mistake shows only as a null
        // window.
        QVERIFY2(window, qPrintable(windowComponent.errorString()));

        m_service.script(ManifestPath, jsonAnswer(manifestJson(
                                           QStringLiteral("1.2.4"),
                                           QJsonArray{"Быстрее", "Тише", "<b>Громче</b><br>ещё"})));
        UpdateHost host;
        UpdateSettings settings;
        settings.manifestUrl = QUrl(QString::fromStdString(m_service.baseUrl() + ManifestPath));
        settings.installerBaseUrl =
            QString::fromStdString(m_service.baseUrl()) + QStringLiteral("/updates/");
        settings.documentsDirectory = [this] {
            return documents();
        };
        settings.platform = EUpdatePlatform::windows;
        host.runningVersion = [] {
            return QStringLiteral("1.2.3");
        };
        UpdateTools tools;
        tools.codeSignature = std::make_unique<FakeCodeSignature>();
        tools.launcher = std::make_unique<FakeProcessLauncher>();
        tools.store = std::make_unique<FakeStoreUpdate>();
        // Declared after the window and so destroyed before it; its presenter captures the plain
        // window pointer.
        Updater updater(std::move(settings), std::move(host), std::move(tools));
        updater.setDialogPresenter([window](QObject *dialog, Updater::DialogView view) {
            presentUpdateDialog(window, dialog, view);
        });

        testsupport::runTask(updater._checkForUpdates());
        UpdateDialog *dialog = updater.updateDialog();
        QVERIFY(dialog);
        // The view is a child object of its dialog model, so it is found there, and it goes when
        // the model goes.
        QObject *view = dialog->findChild<QObject *>(QStringLiteral("updateDialog"));
        QVERIFY(view);
        // `opened` becomes true only when the opening transition has ended. Clicks sent earlier
        // could meet a popup that is still moving.
        QTRY_VERIFY(view->property("opened").toBool());
        QCOMPARE(view->property("title").toString(), QStringLiteral("Доступна новая версия 1.2.4"));
        QStringList notes;
        const QList<QQuickItem *> noteItems = itemsNamed(window, QStringLiteral("noteText"));
        for (QQuickItem *item : noteItems)
            notes.append(item->property("text").toString());
        QCOMPARE(notes, (QStringList{"Быстрее", "Тише", "<b>Громче</b><br>ещё"}));
        // A manifest's markup shows as its characters: rendered, the <br> would make two lines.
        QCOMPARE(noteItems.last()->property("lineCount").toInt(), 1);
        const QList<QQuickItem *> buttons = itemsNamed(window, QStringLiteral("updateButton"));
        QCOMPARE(buttons.size(), 1);
        QVERIFY(buttons.first()->isVisible());
        QCOMPARE(buttons.first()->property("text").toString(), QStringLiteral("Обновить:)"));

        // A tap outside the dialog closes it and tells the model.
        QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY(!dialog->isOpen());
        // The model closes at once, the popup after its closing transition, so both are awaited
        // before the next dialog opens.
        QTRY_VERIFY(!view->property("visible").toBool());

        // The update-ready dialog: its two choices, "Отмена" closes it.
        updater.showAlertDialog();
        CustomAlertDialog *alert = updater.alertDialog();
        QVERIFY(alert);
        QObject *alertView = alert->findChild<QObject *>(QStringLiteral("customAlertDialog"));
        QVERIFY(alertView);
        QTRY_VERIFY(alertView->property("opened").toBool());
        // Joining the two searches in this order puts the update choice at index 0 and the cancel
        // choice at 1, wherever they lie in the tree.
        const QList<QQuickItem *> choices = itemsNamed(window, QStringLiteral("updateChoice")) +
                                            itemsNamed(window, QStringLiteral("cancelChoice"));
        QCOMPARE(choices.size(), 2);
        QCOMPARE(choices.at(0)->property("text").toString(), QStringLiteral("Обновить приложение"));
        QCOMPARE(choices.at(1)->property("text").toString(), QStringLiteral("Отмена"));
        QCOMPARE(choices.at(0)->height(), 50.0);
        QQuickItem *cancel = choices.at(1);
        // Clicks the middle of the item in window coordinates, so the test does not depend on the
        // layout.
        QTest::mouseClick(
            window, Qt::LeftButton, {},
            cancel->mapToScene(QPointF(cancel->width() / 2, cancel->height() / 2)).toPoint());
        QTRY_VERIFY(!alert->isOpen());
    }
};

// Supplies main with a GUI application, which the window test needs. The moc file included below
// is required because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(UpdateServiceTest)
#include "updateservicetest.moc"
