/*
 * Runs the application on a fake platform, shows its window and checks what an operator would see
 * after typing, clicking or a change of state. init() makes a fresh platform for every test row,
 * the test gets an App from it, and show() hands over that app and waits for an active window.
 * From there the helpers look up visible items by object name and send input to them. Home screen
 * tests set the buffer length directly and emit the heartbeat by hand, so they need no real
 * downloads. cleanup() takes things down from the window pointer to the app to the platform.
 */
#include "app/app.h"
#include "platform/fakeaudioplayer.h"
#include "screens/homescreen.h"
#include "services/files.h"
#include "services/playbackpolicy.h"
#include "services/player.h"
#include "support/apptestplatform.h"
#include "support/quickitems.h"

#include <QAccessible>
#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <chrono>

#include <memory>
#include <optional>

namespace {

// The boundary of the home screen tests, in microseconds: at exactly this value the play button is
// still faint, and one microsecond more makes it ready.
constexpr qint64 Threshold = HomeScreen::BufferThreshold;

// validationLine shows this hint when there is nothing to report, so "no message" is a comparison
// with this text and not with an empty string.
const QString NoMessageLine = QStringLiteral("вводите только цифры");

} // namespace

// The real QML in an offscreen window, driven as an operator would: keys and mouse clicks on
// items found by their object names.
class ScreensTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::AppTestPlatform> m_platform;
    // Declared after m_platform so that it is destroyed before it: the app works with services
    // that the platform supplies.
    testsupport::Settled<App> m_app;
    // Belongs to the app. It has to be cleared when m_app is reset, or it would dangle.
    QQuickWindow *m_window = nullptr;

    /// What a screen reader announces for the visible item of that name.
    QString accessibleName(const QString &name) const {
        // A missing item and one without an accessible interface both give an empty string, so
        // comparing with an expected name fails cleanly.
        QQuickItem *found = item(name);
        QAccessibleInterface *accessible =
            found ? QAccessible::queryAccessibleInterface(found) : nullptr;
        return accessible ? accessible->text(QAccessible::Name) : QString();
    }

    /// The visible item of that name, or null (popups live in the window's overlay).
    QQuickItem *item(const QString &name) const {
        // Looks once and does not wait, which is why callers wrap it in QTRY_VERIFY when the item
        // may still be on its way. m_window must be set.
        return testsupport::findVisibleItem(m_window->contentItem(), name);
    }

    // Takes over the app and goes on until its window is both exposed and active, so that tests
    // can send keys straight afterwards.
    void show(testsupport::Settled<App> app) {
        m_app = std::move(app);
        m_window = m_app->show();
        QVERIFY(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        // Exposure alone gives no keyboard focus: without activation hasActiveFocus() would stay
        // false for the code field.
        m_window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(m_window));
    }

    /// Waits for the next frame: layouts and positions are settled once it is drawn.
    void settle() {
        QSignalSpy swapped(m_window, &QQuickWindow::frameSwapped);
        // Asks for a frame even when nothing changed; on a still screen none might come and the
        // wait would run out after two seconds.
        m_window->update();
        QVERIFY(swapped.wait(2000));
    }

    // Clicks the middle of the item in window coordinates. An unscaled item of 100 by 40 at scene
    // position (20, 300) is clicked at (70, 320). The frame awaited first makes the geometry
    // final; after it the item must be there, as the lookup is not retried.
    void click(const QString &name) {
        settle();
        QQuickItem *target = item(name);
        QVERIFY2(target, qPrintable(name + " is not shown"));
        const QPointF centre =
            target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(m_window, Qt::LeftButton, {}, centre.toPoint());
    }

    // Keys go to whichever item has the focus, so the field must have it first. Characters must be
    // Latin-1, because toLatin1() turns others into 0.
    void type(const QString &text) {
        for (const QChar c : text)
            QTest::keyClick(m_window, c.toLatin1());
    }

    // A hidden item gives a marker text, so a failed comparison tells "not shown" from "shown but
    // empty".
    QString textOf(const QString &name) const {
        const QQuickItem *target = item(name);
        return target ? target->property("text").toString() : QStringLiteral("<not shown>");
    }

    // Brings an activated app to the home screen with a chosen buffer length. The current slot is
    // placed first, which also gives the playlist the data that the clearing test relies on.
    void showHomeWithBuffer(qint64 micros) {
        show(m_platform->startedActiveApp());
        m_platform->placeCurrentSlot(*m_app);
        Files &files = *m_app->appState()->files();
        files.storeBufferForTest(micros);
        // Makes listeners of the heartbeat refresh now, with the stored buffer, instead of at the
        // next regular beat.
        Q_EMIT m_app->appState()->heartbeatChanged(!m_app->appState()->heartbeat());
    }

private Q_SLOTS:
    // Runs once before the first app is built; pressingValidatesTheField() expects this very
    // version on the screen.
    void initTestCase() { QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0")); }
    // QTest calls this before each data row too, so no preferences or credentials carry over
    // between rows.
    void init() { m_platform = std::make_unique<testsupport::AppTestPlatform>(); }
    // Runs after failed tests as well. The app goes before the platform it was built on;
    // screenshots() has already reset it by the time it gets here.
    void cleanup() {
        m_window = nullptr;
        m_app.reset();
        m_platform.reset();
    }

    // Music left playing sounds before the window is made; without any, or when it does not
    // come, the window is not held back for long.
    void windowWaitsForResumedMusic_data() {
        QTest::addColumn<bool>("intent");
        QTest::addColumn<bool>("musicStarts");
        QTest::addColumn<int>("waitMs");
        // The 60 s limit is far beyond the 5 s the test waits at its end, so those rows pass only
        // if something other than the limit releases the window. The 300 ms row needs the limit
        // itself to expire.
        QTest::newRow("nothing to resume") << false << false << 60'000;
        QTest::newRow("music resumes") << true << true << 60'000;
        QTest::newRow("music does not come") << true << false << 300;
    }
    // Steps through a resume and checks at each stage whether the window callback has run: after
    // the request, after playing is chosen, and after the audio player reports its start.
    void windowWaitsForResumedMusic() {
        QFETCH(bool, intent);
        QFETCH(bool, musicStarts);
        QFETCH(int, waitMs);
        m_platform->preferencesFile = m_platform->dir.filePath(QStringLiteral("prefs.conf"));
        if (intent) {
            // The temporary QSettings writes its file when it is destroyed at the end of the
            // statement, so the intent is on disk before the app is started.
            QSettings(m_platform->preferencesFile, QSettings::IniFormat)
                .setValue(QLatin1String(PlaybackPolicy::IntentKey),
                          QLatin1String(PlaybackPolicy::IntentPlay));
        }
        m_app = m_platform->startedActiveApp();
        QVERIFY(m_app);
        // Empty means the callback has not run, which differs from a callback that delivered a
        // null window.
        std::optional<QQuickWindow *> shown;
        m_app->showAfterResume(waitMs, [&shown](QQuickWindow *window) { shown = window; });
        // Without an intent the callback must run inside the call itself; with one it must not
        // have run yet.
        QCOMPARE(shown.has_value(), !intent);
        if (musicStarts) {
            QTest::qWait(100);
            QVERIFY(!shown);
            FakeAudioPlayer *audio = testsupport::AppTestPlatform::audioPlayer(*m_app);
            QVERIFY(audio);
            // Keeps the start request pending until completePending(), which opens a gap between
            // choosing to play and actual sound.
            audio->setHolding(FakeAudioPlayer::Operation::PlayFrom);
            m_platform->placeCurrentSlot(*m_app, 600'000, 150'000);
            // Twice the threshold is enough to resume. The next check has no wait, so playback
            // must be switched on within this call.
            m_app->appState()->files()->storeBufferForTest(2 * PlaybackPolicy::BufferThreshold);
            QVERIFY(m_app->appState()->player()->isPlaying());
            // Playing is chosen, but the song has not started in the audio player yet.
            QTRY_COMPARE(audio->pending().size(), 1);
            // Gives the event loop time to show the window too early, if isPlaying() alone were
            // enough to release it.
            QTest::qWait(50);
            QVERIFY(!shown);
            audio->completePending();
            QTRY_VERIFY(shown);
        }
        QTRY_VERIFY_WITH_TIMEOUT(shown.has_value(), 5000);
        m_window = *shown;
        QVERIFY(m_window);
        QCOMPARE(m_app->window(), m_window);
    }

    // Letters are dropped and digits are grouped in fours: "12ab34" leaves 1234, then "5678x9012"
    // makes 1234-5678-9012. The thirteenth digit changes nothing.
    void codeFieldTakesDigitsOnlyAndTwelveAtMost() {
        show(m_platform->startedApp());
        QTRY_VERIFY(item(QStringLiteral("codeField")));
        QTRY_VERIFY(item(QStringLiteral("codeField"))->hasActiveFocus());
        type(QStringLiteral("12ab34"));
        QCOMPARE(textOf(QStringLiteral("codeField")), QStringLiteral("1234"));
        type(QStringLiteral("5678x9012"));
        QCOMPARE(textOf(QStringLiteral("codeField")), QStringLiteral("1234-5678-9012"));
        type(QStringLiteral("3"));
        QCOMPARE(textOf(QStringLiteral("codeField")), QStringLiteral("1234-5678-9012"));
    }

    // Two incomplete inputs with different messages: nothing at all, and 8 of the 12 digits.
    void pressingValidatesTheField_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << ""
                               << "Введите код активации";
        QTest::newRow("eight digits") << "12345678"
                                      << "Корректно введите код активации";
    }
    // Before the first press the hint stays although the field is empty; the press is what starts
    // validation.
    void pressingValidatesTheField() {
        QFETCH(QString, typed);
        QFETCH(QString, message);
        show(m_platform->startedApp());
        QTRY_VERIFY(item(QStringLiteral("activateButton")));
        QCOMPARE(textOf(QStringLiteral("validationLine")), NoMessageLine);
        QCOMPARE(textOf(QStringLiteral("versionLine")), QStringLiteral("Версия: 1.0.0"));
        click(QStringLiteral("codeField"));
        type(typed);
        click(QStringLiteral("activateButton"));
        QCOMPARE(textOf(QStringLiteral("validationLine")), message);

        // From now on the message follows the text.
        click(QStringLiteral("codeField"));
        // Types just the missing digits: after "12345678" that is "9012", after an empty field all
        // twelve. The message must vanish without a second press.
        type(QStringLiteral("123456789012").mid(typed.size()));
        QCOMPARE(textOf(QStringLiteral("validationLine")), NoMessageLine);
    }

    // The keyboard route to the same validation. Tab moves on from the current focus, so the test
    // first waits until the field has it.
    void tabGoesFromFieldToButtonAndSpacePresses() {
        show(m_platform->startedApp());
        QTRY_VERIFY(item(QStringLiteral("codeField")));
        QTRY_VERIFY(item(QStringLiteral("codeField"))->hasActiveFocus());
        QTest::keyClick(m_window, Qt::Key_Tab);
        QVERIFY(item(QStringLiteral("activateButton"))->hasActiveFocus());
        QTest::keyClick(m_window, Qt::Key_Space);
        QTRY_COMPARE(textOf(QStringLiteral("validationLine")),
                     QStringLiteral("Введите код активации"));
    }

    void homeControlsFollowTheBuffer_data() {
        QTest::addColumn<qint64>("buffer");
        QTest::addColumn<bool>("button");
        QTest::addColumn<int>("alpha");
        QTest::newRow("empty") << qint64(0) << false << 0;
        // Alpha is out of 255: 51 is 20 percent and 153 is 60 percent. The boundary itself still
        // counts as faint.
        QTest::newRow("exactly 360 s: faint") << Threshold << true << 51;
        QTest::newRow("360 s + 1 us: ready") << Threshold + 1 << true << 153;
    }
    void homeControlsFollowTheBuffer() {
        QFETCH(qint64, buffer);
        QFETCH(bool, button);
        QFETCH(int, alpha);
        showHomeWithBuffer(buffer);
        QTRY_VERIFY(item(QStringLiteral("outerRing")));
        QVERIFY(item(QStringLiteral("volumeSlider")));
        QVERIFY(item(QStringLiteral("bufferReadout")));
        // Compares the prefix only, so the footer's version may be anything.
        QCOMPARE(textOf(QStringLiteral("versionFooter")).left(3), QStringLiteral("v: "));
        QVERIFY(!item(QStringLiteral("playingMarker"))); // music is off
        QQuickItem *play = item(QStringLiteral("playButton"));
        // In the empty row the button is absent and a null pointer is the expected result; the
        // alpha column is then unused.
        QCOMPARE(play != nullptr, button);
        if (play) {
            // The faintness is in the colour of the button's content item, not in the button's
            // opacity, so the colour is read from there.
            const QColor colour = play->property("contentItem")
                                      .value<QQuickItem *>()
                                      ->property("color")
                                      .value<QColor>();
            QCOMPARE(colour.alpha(), alpha);
        }
    }

    // The same button starts and stops the music, and its accessible name must switch with the
    // state. The heartbeat is emitted so that the marker need not wait for a regular beat.
    void playButtonStartsMusicAndShowsTheMarker() {
        showHomeWithBuffer(Threshold + 1);
        QCOMPARE(accessibleName(QStringLiteral("playButton")), QStringLiteral("Воспроизвести"));
        click(QStringLiteral("playButton"));
        QTRY_VERIFY(m_app->appState()->player()->isPlaying());
        Q_EMIT m_app->appState()->heartbeatChanged(!m_app->appState()->heartbeat());
        QTRY_VERIFY(item(QStringLiteral("playingMarker")));
        QCOMPARE(accessibleName(QStringLiteral("playButton")), QStringLiteral("Остановить"));
    }

    void doubleTapOpensTheSheetAndConfirmationsCloseIt_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("НЕТ") << false;
        QTest::newRow("ДА") << true;
    }
    // Both answers close the confirmation and the sheet beneath it, but only "yes" may empty the
    // playlist; after "no" its data must still be there.
    void doubleTapOpensTheSheetAndConfirmationsCloseIt() {
        QFETCH(bool, yes);
        showHomeWithBuffer(Threshold);
        settle();
        QQuickItem *readout = item(QStringLiteral("bufferReadout"));
        QVERIFY(readout);
        const QPoint centre =
            readout->mapToScene(QPointF(readout->width() / 2, readout->height() / 2)).toPoint();
        // Sent directly because click() makes single clicks only; settle() above has made the
        // readout's position final.
        QTest::mouseDClick(m_window, Qt::LeftButton, {}, centre);
        QTRY_VERIFY(item(QStringLiteral("serviceSheet")) ||
                    item(QStringLiteral("clearPlaylistButton")));

        click(QStringLiteral("clearPlaylistButton"));
        QTRY_VERIFY(item(QStringLiteral("confirmNo")));
        QCOMPARE(textOf(QStringLiteral("confirmationText")).left(36),
                 QStringLiteral("Действительно хотите очистить плейлист?").left(36));
        click(yes ? QStringLiteral("confirmYes") : QStringLiteral("confirmNo"));
        QTRY_VERIFY(!item(QStringLiteral("confirmNo")));
        QTRY_VERIFY(!item(QStringLiteral("clearPlaylistButton")));
        QCOMPARE(m_app->appState()->playlist()->data().isEmpty(), yes);
    }

    // Checks the way back too: a tap on the title must reach the messenger, whose own state is
    // what the last line reads.
    void snackShowsTitleAndTextAndClosesOnTap() {
        show(m_platform->startedApp());
        Messenger *messenger = m_app->messenger();
        messenger->addMessage(Message{EMessageUserType::snack, QStringLiteral("Ошибка"),
                                      QStringLiteral("Устройство не найдено")});
        QTRY_VERIFY(item(QStringLiteral("snackTitle")));
        QCOMPARE(textOf(QStringLiteral("snackTitle")), QStringLiteral("Ошибка"));
        QCOMPARE(textOf(QStringLiteral("snackText")), QStringLiteral("Устройство не найдено"));
        click(QStringLiteral("snackTitle"));
        QTRY_VERIFY(!messenger->snackVisible());
    }

    // Texts from the service (ids, names, manifest lines) may hold markup; it is shown as the
    // characters it is, never rendered (an <img> would even be fetched).
    void serviceTextsShowMarkupLiterally_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("name");
        QTest::newRow("snack title") << int(EMessageUserType::snack) << "snackTitle";
        QTest::newRow("snack text") << int(EMessageUserType::snack) << "snackText";
        QTest::newRow("dialog text") << int(EMessageUserType::dialog) << "messageDialogText";
    }
    // The markup is used as title and text alike, so one message serves whichever item the row
    // names.
    void serviceTextsShowMarkupLiterally() {
        QFETCH(int, kind);
        QFETCH(QString, name);
        const QString markup = QStringLiteral("<b>a</b><br>b<br>c");
        show(m_platform->startedApp());
        m_app->messenger()->addMessage(Message{EMessageUserType(kind), markup, markup});
        QTRY_VERIFY(item(name));
        settle();
        const QQuickItem *shown = item(name);
        // The text property returns its source even when it is rendered as rich text, so this
        // proves only that nothing was altered; the line count proves the rest.
        QCOMPARE(shown->property("text").toString(), markup);
        // Rendered, the two <br> would make three lines and the tags would take no room.
        QCOMPARE(shown->property("lineCount").toInt(), 1);
        // Rules out that the single line is merely an item with nothing laid out.
        QVERIFY(shown->property("contentWidth").toReal() > 0);
    }

    // Grabs the main screens as they look; scripts/screenshots keeps them in docs/.
    void screenshots_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("waiting") << "waiting";
        QTest::newRow("activation") << "activation";
        QTest::newRow("home-light") << "home-light";
        QTest::newRow("home-dark") << "home-dark";
        QTest::newRow("snack") << "snack";
    }
    void screenshots() {
        QFETCH(QString, name);
        // Local, while m_app is a member that would outlive it. That is why this test resets the
        // app itself and does not leave it to cleanup().
        testsupport::HeldCredentialStore held;
        if (name == QLatin1String("waiting")) {
            m_platform->credentialStore = &held;
            // A stored device whose credentials are held back keeps start-up unfinished, so the
            // app stays on the waiting screen.
            m_platform->storedDevice = true;
            show(testsupport::makeApp(m_platform->services()));
            QCOMPARE(m_app->screen(), App::Screen::Waiting);
        } else if (name == QLatin1String("activation")) {
            show(m_platform->startedApp());
            click(QStringLiteral("codeField"));
            type(QStringLiteral("12345"));
            click(QStringLiteral("activateButton"));
            QCOMPARE(textOf(QStringLiteral("validationLine")),
                     QStringLiteral("Корректно введите код активации"));
        } else if (name.startsWith(QLatin1String("home"))) {
            // Set before the app is built, so it starts in the right theme.
            m_platform->darkMode.dark = name == QLatin1String("home-dark");
            // 7200 s + 754 s = 7954 s, or 2 h 12 min 34 s. The LL suffix is needed because the
            // product in microseconds does not fit in 32 bits.
            showHomeWithBuffer(2 * 3600 * 1'000'000LL + 754 * 1'000'000LL);
            m_app->appState()->player()->play();
            QTRY_VERIFY(m_app->appState()->player()->isPlaying());
            Q_EMIT m_app->appState()->heartbeatChanged(!m_app->appState()->heartbeat());
            QTRY_VERIFY(item(QStringLiteral("playingMarker")));
        } else {
            show(m_platform->startedApp());
            m_app->messenger()->setSnackHandOverDelay(std::chrono::milliseconds(0));
            m_app->messenger()->addMessage(
                Message{EMessageUserType::snack, QStringLiteral("Ошибка"),
                        QStringLiteral("Нет связи с сервером, проверьте интернет")});
            QTRY_VERIFY(item(QStringLiteral("snackTitle")));
            QTest::qWait(300); // the picture after the snack's fade-in
        }
        settle();
        settle();
        const QImage image = m_window->grabWindow();
        // grabWindow() counts device pixels, so this size assumes a scale factor of 1.
        QCOMPARE(image.size(), QSize(360, 640));
        // Something is drawn besides the background.
        const QRgb corner = image.pixel(0, image.height() / 2);
        // Compares every fourth pixel each way, at most 90 x 160 points, with one at the left edge
        // and stops at the first difference. A picture of a single colour fails.
        bool drawn = false;
        for (int y = 0; y < image.height() && !drawn; y += 4) {
            for (int x = 0; x < image.width() && !drawn; x += 4)
                drawn = image.pixel(x, y) != corner;
        }
        QVERIFY(drawn);
        // Without this variable the picture is still checked but not saved.
        const QString target = qEnvironmentVariable("MELODECK_SCREENSHOT_DIR");
        if (!target.isEmpty()) {
            QDir().mkpath(target);
            QVERIFY(image.save(QDir(target).filePath(name + QStringLiteral(".png"))));
        }
        // The controller goes before the credential store it reads from, once start-up, which
        // may wait on that store, has ended.
        held.release();
        QTRY_VERIFY(m_app->appState()->initResult() != AppState::InitResult::unset);
        testsupport::AppTestPlatform::waitForStoreListing(*m_app);
        m_window = nullptr;
        m_app.reset();
    }

    // Checks the messenger's count and the visible button separately, as the dialog must go from
    // both.
    void dialogClosesWithItsButton() {
        show(m_platform->startedApp());
        Messenger *messenger = m_app->messenger();
        messenger->addMessage(Message{EMessageUserType::dialog, QStringLiteral("Заголовок"),
                                      QStringLiteral("Текст")});
        QTRY_VERIFY(item(QStringLiteral("messageDialogClose")));
        QCOMPARE(textOf(QStringLiteral("messageDialogClose")), QStringLiteral("Закрыть"));
        click(QStringLiteral("messageDialogClose"));
        QTRY_COMPARE(messenger->dialogCount(), 0);
        QTRY_VERIFY(!item(QStringLiteral("messageDialogClose")));
    }
};

// Creates the GUI application object that a QQuickWindow needs.
QTEST_MAIN(ScreensTest)
#include "screenstest.moc"
